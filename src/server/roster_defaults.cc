/*
 * Builds a minion's roster entry. DefaultFor copies the configured defaults, then, for a minion
 * with an override, walks every RosterBase field, clearing the fields that UnsetDefaults names and
 * copying in the override's set fields. Build passes that entry to Roster with the record.
 */
#include "server/roster_defaults.h"

#include <algorithm>
#include <optional>
#include <type_traits>
#include <vector>

#include "codec/walk.h"

namespace varnhold::server {
namespace {

template <class M>
bool IsSet(const M& v) {
  // An optional counts as set when it has a value, and any other field (a list) when it is
  // non-empty; an override's empty list therefore leaves the default in place, and only
  // UnsetDefaults can clear it.
  if constexpr (codec::walk::IsStdOptional<M>::value) {
    return v.has_value();
  } else {
    return !v.empty();  // lists
  }
}

bool Named(const std::vector<std::string>& names, std::string_view toml, std::string_view json,
           std::string_view field) {
  return std::any_of(names.begin(), names.end(), [&](const std::string& n) {
    return n == toml || n == json || n == field;
  });
}

}  // namespace

datasources::RosterMinion RosterDefaults::DefaultFor(std::string_view id) const {
  datasources::RosterBase base = cfg_.Defaults;
  auto ov = cfg_.Minions.find(std::string(id));
  if (ov != cfg_.Minions.end()) {
    const datasources::MinionOverride& o = ov->second;
    codec::ForEachField<datasources::RosterBase>([&](const auto& f) {
      // Clearing comes before copying within each field, so a field that is both named in
      // UnsetDefaults and given by the override takes the override's value.
      if (Named(o.UnsetDefaults, f.tag.toml, f.tag.json, f.name)) base.*f.ptr = {};
      if (o.Entry.Base && IsSet((*o.Entry.Base).*f.ptr)) base.*f.ptr = (*o.Entry.Base).*f.ptr;
    });
  }
  datasources::RosterMinion entry;
  // A base equal to an empty RosterBase leaves Base unset rather than set to empty.
  if (base != datasources::RosterBase{}) entry.Base = std::move(base);
  return entry;
}

Result<datasources::RosterMinion> RosterDefaults::Build(std::string_view id,
                                                        const datasources::Minion& m) const {
  datasources::RosterMinion entry = DefaultFor(id);
  auto built = datasources::Roster(m, {&entry});
  if (built.err) return Fail(built.err);
  // Clearing the links keeps the returned entry from pointing into `m` or the configuration, so it
  // can outlive both.
  entry.MinionLink = nullptr;
  entry.DefaultsLink = nullptr;
  entry.OverrideLink = nullptr;
  return entry;
}

}  // namespace varnhold::server
