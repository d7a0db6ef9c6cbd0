/*
 * Checks a Unix-socket peer against the configured users and groups, and turns configured names
 * into IDs. ReadPeerCred takes the peer's pid, uid and gid from the kernel, plus its supplementary
 * groups when asked, and AccessPolicy::Admits matches them against the lists. ResolveUser and
 * ResolveGroup take a decimal ID as it is and otherwise query the user or group database.
 */
#include "server/access.h"

#include <grp.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <optional>

#include <fmt/format.h>

namespace varnhold::server {
namespace {

template <class T>
bool Contains(const std::vector<T>& v, T x) {
  return std::find(v.begin(), v.end(), x) != v.end();
}

// A decimal ID that fits the type; nullopt for anything else (names included).
template <class T>
std::optional<T> NumericID(const std::string& s) {
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Empty input, a parse failure or trailing characters, as in "12a" or any name, give nullopt.
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  // With a 32-bit uid_t the cap is 4294967295, so "4294967295" and "5000000000" are both rejected;
  // unsigned from_chars already refuses a sign.
  if (v >= static_cast<std::uint64_t>(static_cast<T>(-1))) return std::nullopt;  // -1 is "no ID"
  return static_cast<T>(v);
}

constexpr std::size_t kMaxLookupBuffer = 1u << 20;

std::size_t LookupBufferSize() {
  long n = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when the system sets no suggested size; 16384 is then the starting size.
  return n > 0 ? static_cast<std::size_t>(n) : 16384;
}

}  // namespace

bool AccessPolicy::Admits(const PeerCred& peer) const {
  if (Open()) return true;
  if (Contains(users, peer.uid)) return true;
  if (Contains(groups, peer.gid)) return true;
  return std::any_of(peer.groups.begin(), peer.groups.end(),
                     [&](gid_t g) { return Contains(groups, g); });
}

Result<PeerCred> ReadPeerCred(int fd, bool with_groups) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    return Fail(Error::New(fmt::format("peer credentials: {}", std::strerror(errno))));
  }
  PeerCred peer{.pid = cred.pid, .uid = cred.uid, .gid = cred.gid, .groups = {}};
  if (with_groups) {
    std::vector<gid_t> groups(64);
    // If all four attempts meet ERANGE, peer.groups stays empty.
    for (int attempt = 0; attempt < 4; ++attempt) {
      // On ERANGE the kernel writes back the size it needs into bytes, and the resize below is
      // sized from it.
      socklen_t bytes = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
      if (::getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &bytes) == 0) {
        groups.resize(bytes / sizeof(gid_t));
        peer.groups = std::move(groups);
        break;
      }
      if (errno != ERANGE) break;  // without the groups only the primary group counts
      groups.resize(bytes / sizeof(gid_t) + 1);
    }
  }
  return peer;
}

Result<uid_t> ResolveUser(const std::string& name_or_id) {
  if (auto id = NumericID<uid_t>(name_or_id)) return *id;
  std::vector<char> buf(LookupBufferSize());
  passwd pw{};
  passwd* found = nullptr;
  int rc = 0;
  // A buffer too small for the entry (ERANGE) is grown, up to a sane bound.
  while ((rc = ::getpwnam_r(name_or_id.c_str(), &pw, buf.data(), buf.size(), &found)) == ERANGE &&
         buf.size() < kMaxLookupBuffer) {
    // From 16384 the buffer doubles up to 1 MiB; an ERANGE still left then ends as the
    // unknown-user error.
    buf.resize(buf.size() * 2);
  }
  // A missing entry gives rc 0 with found null, so both that and a failed lookup are reported
  // alike.
  if (rc != 0 || found == nullptr) {
    return Fail(Error::New(fmt::format("unknown user \"{}\"", name_or_id)));
  }
  return found->pw_uid;
}

Result<gid_t> ResolveGroup(const std::string& name_or_id) {
  if (auto id = NumericID<gid_t>(name_or_id)) return *id;
  std::vector<char> buf(LookupBufferSize());
  group gr{};
  group* found = nullptr;
  int rc = 0;
  // Groups with many members need more room than the suggested size.
  while ((rc = ::getgrnam_r(name_or_id.c_str(), &gr, buf.data(), buf.size(), &found)) == ERANGE &&
         buf.size() < kMaxLookupBuffer) {
    buf.resize(buf.size() * 2);
  }
  if (rc != 0 || found == nullptr) {
    return Fail(Error::New(fmt::format("unknown group \"{}\"", name_or_id)));
  }
  return found->gr_gid;
}

}  // namespace varnhold::server
