/*
 * Turns user-given paths into absolute, lexically clean ones. CanonicalPath expands a leading "~"
 * or "~name" through HomeOf and prefixes the working directory to relative paths. It then hands
 * the result to CleanPath, which works on the text alone.
 */
#include "platform/path.h"

#include <fmt/format.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <vector>

namespace varnhold::platform {
namespace {

// Looks up a user's home directory in the passwd file; `name` empty means the current user.
// The file is read directly (as statically linked programs on Linux usually do) rather than
// through the name-service switch: the client is linked statically, and glibc's name-service
// modules cannot be loaded safely into a static program.
Result<std::string> HomeOf(const std::string& name) {
  // For the current user, HOME wins when it is set and non-empty; otherwise, and for any named
  // user, the passwd file decides.
  if (name.empty()) {
    const char* home = std::getenv("HOME");
    if (home != nullptr && *home != '\0') return std::string(home);
  }
  // The "e" mode opens the file close-on-exec.
  std::FILE* f = std::fopen("/etc/passwd", "re");
  if (f == nullptr) {
    return Fail(Error::New(fmt::format("cannot read the user database: {}", std::strerror(errno))));
  }
  const uid_t uid = getuid();
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  std::string home;
  bool matched = false;
  for (;;) {
    int rc = fgetpwent_r(f, &pw, buf.data(), buf.size(), &found);
    // ERANGE means the entry did not fit. The buffer doubles from 16 KiB up to 1 MiB; beyond that,
    // ERANGE ends the scan with no match.
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);  // the entry is retried with the larger buffer
      continue;
    }
    if (rc != 0 || found == nullptr) break;
    // With no name, the entry is chosen by the real user id.
    if (name.empty() ? pw.pw_uid == uid : name == pw.pw_name) {
      matched = true;
      if (pw.pw_dir != nullptr) home = pw.pw_dir;
      break;
    }
  }
  std::fclose(f);
  if (!matched) {
    if (name.empty()) return Fail(Error::New("cannot find the home directory of the current user"));
    // {:?} quotes and escapes the user name.
    return Fail(Error::New(fmt::format("cannot expand \"~{}\": unknown user {:?}", name, name)));
  }
  if (home.empty()) {
    return Fail(Error::New(fmt::format("user {:?} has no home directory", name)));
  }
  return home;
}

}  // namespace

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i < path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view elem = path.substr(i, j - i);
    i = j + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      // ".." removes the previous element unless that is itself a kept ".."; at the top, a rooted
      // path stays at "/" while a relative one keeps "..". For example, "a/../../b" pops "a",
      // keeps "..", and gives "../b".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(elem);
      }
      continue;
    }
    parts.push_back(elem);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  // Only a relative path can clean to nothing, for example "a/..", which gives ".".
  return out.empty() ? "." : out;
}

Result<std::string> CanonicalPath(std::string_view path) {
  if (path.empty()) return Fail(Error::New("empty path"));
  std::string p(path);
  if (p.front() == '~') {
    std::size_t slash = p.find('/');
    // "~name/rest" yields the name "name", while "~" or "~/x" yields the empty name, meaning the
    // current user.
    std::string name = p.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
    auto home = HomeOf(name);
    if (!home) return Fail(home.error());
    p = *home + (slash == std::string::npos ? "" : p.substr(slash));
  }
  if (p.front() != '/') {
    std::vector<char> buf(4096);
    // getcwd fails with ERANGE when the buffer is too small; the buffer doubles up to 1 MiB before
    // any other failure is reported.
    while (getcwd(buf.data(), buf.size()) == nullptr) {
      if (errno != ERANGE || buf.size() >= (1u << 20)) {
        return Fail(
            Error::New(fmt::format("cannot read the working directory: {}", std::strerror(errno))));
      }
      buf.resize(buf.size() * 2);
    }
    p = std::string(buf.data()) + "/" + p;
  }
  return CleanPath(p);
}

}  // namespace varnhold::platform
