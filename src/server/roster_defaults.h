// How the server builds each minion's roster entry from its configuration:
//
//   1. start from the configured defaults ([roster.Defaults]);
//   2. if the minion has an override ([roster.Minions."<ID>"]), drop every default named in its
//      UnsetDefaults (by TOML key such as "Sudo" or "PrivKey"; the JSON key "sudo" and the field
//      name "DoSudo" are accepted too), then put every setting the override gives on top (lists
//      replace lists, they are not appended);
//   3. hand that entry to `Roster` with the minion's record, which sets the host (always from the
//      NetBox item, so an override's host has no effect), the password from Vault when there is
//      one, and the sudo/TTY rules.
//
// Thread-safety: immutable after construction; Build may run on many threads at once.
#pragma once

#include <string>
#include <string_view>

#include "datasources/minion.h"
#include "datasources/roster.h"
#include "platform/error.h"

namespace varnhold::server {

class RosterDefaults {
 public:
  RosterDefaults() = default;
  explicit RosterDefaults(datasources::RosterConfig cfg) : cfg_(std::move(cfg)) {}

  // Steps 1 and 2: the entry `Roster` starts from for `id`.
  datasources::RosterMinion DefaultFor(std::string_view id) const;
  // All three steps. The entry carries no links to the record or the configuration.
  Result<datasources::RosterMinion> Build(std::string_view id, const datasources::Minion& m) const;

 private:
  datasources::RosterConfig cfg_;
};

}  // namespace varnhold::server
