// The origins of an assembled record's values, for an explain query. The record is assembled
// as an inventory lookup assembles it (same steps, same caches) with Vault kept from every
// write; this part then tells, leaf by leaf, where each value came from:
//   netbox     the NetBox object (its API path) and field; a route computed from a prefix and
//              resolvers from the DefResolvers setting are the server's
//   vault      the secret's path in the key/value (or PKI) mount and the version read
//   licences   the licence row
//   server     settings and values the server computes
//   would-generate / would-issue   what the first lookup would make and store
// Values under the pillar precedence list every level looked at with the version it held:
// service pillars their minion, tenant-group, tenant and service levels; shared secrets those
// of the shared role without the minion's; role secrets the minion's own secret; merged pillars
// the minion's own value, its role secret, then the service levels. The versions are read again here, through the same shared answer cache, so
// that a normal lookup keeps nothing it does not need.
//
// Thread-safety: ExplainAssembly reads the clients only; it may run on many threads at once.
#pragma once

#include <memory>
#include <string>

#include "datasources/explain.h"
#include "datasources/minion.h"
#include "platform/error.h"

namespace varnhold::vault {
class LiveMinion;
}

namespace varnhold::server::sources {

struct Clients;

// What an explanation takes from the assembly besides the record.
struct AssemblyTrace {
  std::shared_ptr<vault::LiveMinion> vault;  // filled without writes (LiveMinion::noWrite)
  std::string tenant_group;
  std::string tenant;
};

Result<datasources::Explanation> ExplainAssembly(const datasources::Minion& record,
                                                 const AssemblyTrace& trace, Clients& clients);

}  // namespace varnhold::server::sources
