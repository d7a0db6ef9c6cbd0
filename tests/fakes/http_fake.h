// Test support for the HTTP fakes: runs one Python fake (built on tests/fakes/httpfake.py) as a
// child process and talks to its control endpoints over a plain socket.
//
//   fakes::HttpFake vault("vault_fake.py", {"--some-option"});
//   client settings.base_url = vault.base_url();
//   vault.Config(R"({"fail_status": 503, "fail_count": 1})");
//   auto stats = codec::ParseJson(vault.Stats());
//
// Failures to start or to reach the fake throw std::runtime_error: they are faults of the test
// set-up, not results under test.
//
// Thread-safety: Control/Stats may be called from several threads (each opens its own
// connection); construction and destruction belong to one thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace varnhold::fakes {

class HttpFake {
 public:
  // Starts `python3 <source>/tests/fakes/<script> args...` and waits (10 s at most) for its
  // "PORT <n>" line.
  explicit HttpFake(const std::string& script, const std::vector<std::string>& args = {});
  // Closes the fake's stdin, sends SIGTERM and waits for it (SIGKILL after 5 s).
  ~HttpFake();
  HttpFake(const HttpFake&) = delete;
  HttpFake& operator=(const HttpFake&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:<port>"
  std::string base_url() const;

  // One blocking HTTP/1.1 request to the fake; returns the response body. Throws on a transport
  // failure or a status of 400 or above.
  std::string Control(std::string_view method, std::string_view path,
                      std::string_view json_body = {}) const;
  // As Control, but nullopt when the fake answers 404 (it holds no such thing); any other
  // failure still throws.
  std::optional<std::string> ControlIfFound(std::string_view method, std::string_view path) const;
  // Shorthands for the control endpoints every fake has.
  std::string Stats() const { return Control("GET", "/_fake/stats"); }
  void Config(std::string_view json) const { (void)Control("POST", "/_fake/config", json); }
  void Reset() const { (void)Control("POST", "/_fake/reset"); }

 private:
  void Stop();
  // One request; the status and the body.
  std::pair<int, std::string> Exchange(std::string_view method, std::string_view path,
                                       std::string_view json_body) const;

  int pid_ = -1;
  int stdin_fd_ = -1;
  int stdout_fd_ = -1;
  int port_ = 0;
};

// A loopback listener that completes TCP connections (through the kernel's backlog) and never
// reads or answers: requests to it end only by the client's time-out.
class SilentListener {
 public:
  SilentListener();
  ~SilentListener();
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;
  int port() const { return port_; }
  std::string base_url() const;

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A loopback port on which nothing listens, so connecting is refused.
int RefusedPort();

}  // namespace varnhold::fakes
