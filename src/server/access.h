// Who may query the server: the peer's credentials as the kernel reports them for a Unix socket
// connection (SO_PEERCRED, and SO_PEERGROUPS for the supplementary groups), checked against the
// configured users and groups. With both lists empty every peer that can open the socket is
// admitted (the socket file's mode and group are then the only gate).
//
// Thread-safety: AccessPolicy is an immutable value; the functions are independent calls.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "platform/error.h"

namespace varnhold::server {

struct PeerCred {
  pid_t pid = 0;
  uid_t uid = static_cast<uid_t>(-1);
  gid_t gid = static_cast<gid_t>(-1);
  std::vector<gid_t> groups;  // supplementary groups; read only when a policy names groups
};

struct AccessPolicy {
  std::vector<uid_t> users;
  std::vector<gid_t> groups;

  bool Open() const { return users.empty() && groups.empty(); }
  // The user is listed, or the primary or a supplementary group is.
  bool Admits(const PeerCred& peer) const;
};

// The credentials of the peer of the connected socket `fd`; `with_groups` also reads its groups.
Result<PeerCred> ReadPeerCred(int fd, bool with_groups);

// A user or group given by name or by numeric ID. Names are looked up in the system's user and
// group databases; an unknown name is an error, a number is taken as it is.
Result<uid_t> ResolveUser(const std::string& name_or_id);
Result<gid_t> ResolveGroup(const std::string& name_or_id);

}  // namespace varnhold::server
