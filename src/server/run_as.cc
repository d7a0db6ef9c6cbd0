/*
 * Lets --check-config run as the service's user. BecomeUser finds the account by name or numeric
 * ID, collects its groups from the group database and, for kServiceUser, the groups named in the
 * service's unit files, then calls setgroups, setgid and setuid in that order. CheckSocketReach
 * then uses the process's identity and groups to judge whether the configured socket group can be
 * set, and whether each allowed user or group gets write access to the socket file under the
 * configured mode.
 */
#include "server/run_as.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include <fmt/format.h>

#include "platform/strings.h"

namespace varnhold::server {
namespace {

struct Account {
  uid_t uid = 0;
  gid_t gid = 0;
  std::string name;
};

// The name is tried first, so a user whose name is all digits wins over the UID with that number.
std::optional<Account> FindUser(const std::string& name_or_id) {
  const passwd* pw = ::getpwnam(name_or_id.c_str());
  if (pw == nullptr && !name_or_id.empty() &&
      std::all_of(name_or_id.begin(), name_or_id.end(),
                  [](char c) { return c >= '0' && c <= '9'; })) {
    pw = ::getpwuid(static_cast<uid_t>(std::stoul(name_or_id)));
  }
  if (pw == nullptr) return std::nullopt;
  return Account{pw->pw_uid, pw->pw_gid, pw->pw_name};
}

std::string UserName(uid_t uid) {
  const passwd* pw = ::getpwuid(uid);
  // An unknown UID is shown as its number.
  return pw != nullptr ? pw->pw_name : std::to_string(uid);
}

std::string GroupName(gid_t gid) {
  const group* gr = ::getgrgid(gid);
  return gr != nullptr ? gr->gr_name : std::to_string(gid);
}

// The groups the group database gives a user, its primary group included.
std::vector<gid_t> GroupsOf(const std::string& name, gid_t primary) {
  // getgrouplist returns -1 when the buffer is too small and sets n to the count it needs; the
  // loop grows the buffer and retries, and the final resize trims it to the count actually filled.
  int n = 32;
  std::vector<gid_t> groups(static_cast<std::size_t>(n));
  while (::getgrouplist(name.c_str(), primary, groups.data(), &n) < 0) {
    groups.resize(static_cast<std::size_t>(n));
  }
  groups.resize(static_cast<std::size_t>(n));
  return groups;
}

// The process's own supplementary groups.
std::vector<gid_t> OwnGroups() {
  // The first getgroups call only asks for the count; a failure there or in the fill call gives an
  // empty list.
  std::vector<gid_t> groups(static_cast<std::size_t>(std::max(0, ::getgroups(0, nullptr))));
  const int n = ::getgroups(static_cast<int>(groups.size()), groups.data());
  groups.resize(static_cast<std::size_t>(std::max(0, n)));
  return groups;
}

// The groups the service's unit files add with SupplementaryGroups= (an empty assignment
// clears the earlier ones, as systemd reads it). The unit, then its drop-ins in name order.
std::vector<std::string> UnitSupplementaryGroups() {
  namespace fs = std::filesystem;
  std::vector<fs::path> files;
  // Every one of these files that exists is read, in this order, and drop-ins after units; a later
  // assignment therefore comes after an earlier one.
  for (const char* dir :
       {"/usr/lib/systemd/system", "/lib/systemd/system", "/etc/systemd/system"}) {
    fs::path unit = fs::path(dir) / "varnhold-server.service";
    std::error_code ec;
    if (fs::is_regular_file(unit, ec)) files.push_back(unit);
  }
  for (const char* dir :
       {"/usr/lib/systemd/system", "/etc/systemd/system", "/run/systemd/system"}) {
    std::vector<fs::path> dropins;
    std::error_code ec;
    // With the error_code overload, a missing drop-in directory yields no entries instead of
    // throwing.
    for (const auto& e : fs::directory_iterator(fs::path(dir) / "varnhold-server.service.d", ec)) {
      if (e.path().extension() == ".conf") dropins.push_back(e.path());
    }
    std::sort(dropins.begin(), dropins.end());
    files.insert(files.end(), dropins.begin(), dropins.end());
  }
  std::vector<std::string> groups;
  for (const auto& file : files) {
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
      std::string_view text = platform::TrimSpace(line);
      constexpr std::string_view kKey = "SupplementaryGroups=";
      // The key must open the trimmed line exactly; "SupplementaryGroups = a" with spaces is not
      // matched.
      if (!text.starts_with(kKey)) continue;
      std::istringstream words{std::string(text.substr(kKey.size()))};
      std::string word;
      bool any = false;
      while (words >> word) {
        groups.push_back(word);
        any = true;
      }
      // Example: "SupplementaryGroups=a b", then "SupplementaryGroups=", then
      // "SupplementaryGroups=c" leave only c.
      if (!any) groups.clear();
    }
  }
  return groups;
}

// Four octal digits, e.g. 0660 gives "0660" and 0600 gives "0600".
std::string Mode(mode_t mode) { return fmt::format("{:04o}", static_cast<unsigned>(mode)); }

}  // namespace

std::string UserToCheckAs(const std::string& requested) {
  if (!requested.empty()) return requested;
  // Root without a service user on the system checks as itself (empty result).
  if (::geteuid() == 0 && ::getpwnam(kServiceUser) != nullptr) return kServiceUser;
  return {};
}

Status BecomeUser(const std::string& user) {
  auto account = FindUser(user);
  if (!account) return Fail(Error::New(fmt::format("--user: unknown user \"{}\"", user)));
  // Both the real and the effective UID already match, so nothing needs changing, and no root is
  // needed.
  if (account->uid == ::geteuid() && account->uid == ::getuid()) return {};
  if (::geteuid() != 0) {
    return Fail(Error::New(fmt::format(
        "--user {}: only root can check as another user; run the check as root or as {}", user,
        account->name)));
  }
  std::vector<gid_t> groups = GroupsOf(account->name, account->gid);
  if (account->name == kServiceUser) {
    for (const std::string& name : UnitSupplementaryGroups()) {
      const group* gr = ::getgrnam(name.c_str());
      if (gr == nullptr) {
        return Fail(Error::New(fmt::format(
            "the service's SupplementaryGroups= names the unknown group \"{}\"", name)));
      }
      groups.push_back(gr->gr_gid);
    }
  }
  // setgroups and setgid need root's rights, so they come before setuid gives those rights up.
  if (::setgroups(groups.size(), groups.data()) != 0 || ::setgid(account->gid) != 0 ||
      ::setuid(account->uid) != 0) {
    return Fail(Error::New(
        fmt::format("--user {}: cannot become that user: {}", user, std::strerror(errno))));
  }
  return {};
}

Status CheckSocketReach(const ServerConfig& cfg) {
  // A name starting with '@' has no file, so there is no mode, owner or group to judge.
  if (cfg.socket_path.starts_with('@')) return {};  // no file: only the peer checks apply
  const uid_t owner = ::geteuid();
  // Without a configured socket_group, the socket keeps the process's effective group.
  const gid_t sock_group = cfg.socket_group.value_or(::getegid());
  const std::string me = UserName(owner);
  // Root may give the socket any group, and the process's own effective group needs no membership;
  // only other groups are checked against the supplementary list.
  if (cfg.socket_group && owner != 0 && *cfg.socket_group != ::getegid()) {
    const std::vector<gid_t> mine = OwnGroups();
    if (std::find(mine.begin(), mine.end(), sock_group) == mine.end()) {
      const std::string g = GroupName(sock_group);
      return Fail(Error::New(fmt::format(
          "config: server.socket_group: the user {} is not a member of the group {}, so the "
          "server cannot give the socket that group (chown: Operation not permitted); add "
          "SupplementaryGroups={} to the service (systemctl edit varnhold-server), or add {} to "
          "the group (usermod -aG {} {})",
          me, g, g, me, g, me)));
    }
  }
  const mode_t mode = cfg.socket_mode;
  const std::string where = fmt::format("the socket '{}' (mode {}, owner {}, group {})",
                                        cfg.socket_path, Mode(mode), me, GroupName(sock_group));
  const std::string fix =
      "give the socket a group it is in (socket_group) and socket_mode \"0660\"";
  for (uid_t uid : cfg.access.users) {
    // Root passes every permission check, and a world-writable mode lets anyone in, so neither
    // needs more checking.
    if (uid == 0 || (mode & 0002) != 0) continue;
    bool can = false;
    // Connecting needs write permission: the owner needs 0200. Another user needs group write
    // (0020) and the socket group among its database groups; an unknown UID stays refused.
    // Example: with mode 0660 and group g, a user in g passes; with 0600, that user fails.
    if (uid == owner) {
      can = (mode & 0200) != 0;
    } else if (const passwd* pw = ::getpwuid(uid)) {
      const auto groups = GroupsOf(pw->pw_name, pw->pw_gid);
      can =
          (mode & 0020) != 0 && std::find(groups.begin(), groups.end(), sock_group) != groups.end();
    }
    if (!can) {
      return Fail(
          Error::New(fmt::format("config: server.allowed_users: the user {} cannot open {}; {}",
                                 UserName(uid), where, fix)));
    }
  }
  for (gid_t gid : cfg.access.groups) {
    // A group passes only by world write or by being the socket's own group with group write; a
    // group whose members all happen to be in the socket group still fails.
    if ((mode & 0002) != 0 || (gid == sock_group && (mode & 0020) != 0)) continue;
    return Fail(Error::New(
        fmt::format("config: server.allowed_groups: the members of the group {} cannot open {}; {}",
                    GroupName(gid), where, fix)));
  }
  return {};
}

}  // namespace varnhold::server
