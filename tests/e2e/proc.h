// Runs a real program for the end-to-end tests: argv, environment, working directory, captured
// standard output and error, exit status, and a time limit after which the child is killed.
//
// Thread-safety: each call is independent; the child is started with posix_spawn, which is safe
// in a process that runs fake-server threads.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace varnhold::e2e {

struct ProcResult {
  int status = -1;  // exit status, or -1 when killed by a signal
  int signal = 0;   // the signal that ended it, 0 when it exited
  bool timed_out = false;
  std::string out;
  std::string err;
};

struct ProcOptions {
  std::string cwd{};                         // empty: inherit
  std::map<std::string, std::string> env{};  // added to / replacing the inherited environment
  std::vector<std::string> unset_env{};
  std::chrono::milliseconds timeout{20000};
};

ProcResult RunProc(const std::vector<std::string>& argv, const ProcOptions& opts = {});

// Paths of the built programs and of the source tree.
std::string ClientBin();
std::string ServerBin();
std::string SourceDir();

// A fresh private directory under $TMPDIR, removed with everything in it on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& bytes);

}  // namespace varnhold::e2e

namespace varnhold::e2e {

// A program running in the background (e.g. varnhold-server); stopped with SIGTERM on
// destruction unless Stop was called.
class Background {
 public:
  Background(const std::vector<std::string>& argv, const std::string& stderr_file);
  ~Background();
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;
  // Sends `sig` and waits; returns the exit status (-1 when killed by a signal).
  int Stop(int sig = 15);
  // Sends `sig` without waiting (e.g. SIGHUP).
  void Signal(int sig);
  int Pid() const { return pid_; }
  bool Running();

 private:
  int pid_ = -1;
};

// Polls `done` until it holds: a wait for a state the test cannot be told of otherwise (a log
// line, a request the fake holds). `timeout` only catches a hang; the last poll decides.
bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout);

// Waits until `path` exists as a socket; false after `timeout`.
bool WaitForSocket(const std::string& path, std::chrono::milliseconds timeout);

// Connects to `path`, sends `bytes`, then reads until the peer ends the stream or `timeout`
// passes. `*closed` tells whether the peer ended the stream.
std::string Exchange(const std::string& path, const std::string& bytes,
                     std::chrono::milliseconds timeout, bool* closed = nullptr);

}  // namespace varnhold::e2e
