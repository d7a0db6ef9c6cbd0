// `--check-config` as the user the server runs as. Run as root (before `systemctl reload`, as the
// guide says), a check that reads the files with root's rights passes token files, a socket group
// and a metrics port that the service's user then fails on. So the check first becomes that user,
// with the groups the service gets (its own, plus the unit's SupplementaryGroups=), and then
// checks what only follows from the configuration: whether that user may give the socket its
// group, and whether each allowed user or group can open the socket at all.
//
// Thread-safety: BecomeUser changes the whole process; call it before any thread starts.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "platform/error.h"
#include "server/config.h"

namespace varnhold::server {

// The user the package's service runs as.
inline constexpr const char* kServiceUser = "varnhold";

// The user `--check-config` checks as: `requested` when given; else, for root, the service's
// user when it exists; else empty (the process as it is).
std::string UserToCheckAs(const std::string& requested);

// Makes the process `user` (a name or a numeric ID) for good: its primary group, the groups the
// group database gives it and, for the service's user, the SupplementaryGroups= of the service's
// unit files. Only root can do that; checking as oneself needs nothing.
Status BecomeUser(const std::string& user);

// With the process now the server's user: refuses a socket_group it is not a member of, and
// allowed users or groups that the socket's mode and group would keep out.
Status CheckSocketReach(const ServerConfig& cfg);

}  // namespace varnhold::server
