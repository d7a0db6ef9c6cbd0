// The leaves of a minion record and the explained record built from them: every leaf of the
// record's JSON form (objects by ".key", arrays by "[n]"; null, {} and [] are leaves too) with
// the origin a source tells for it. A leaf whose origin is secret shows only its length; one
// that would be generated or issued shows null (the assembly's stand-in is never stored).
//
// Thread-safety: pure functions.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "codec/value.h"
#include "datasources/explain.h"
#include "datasources/minion.h"

namespace varnhold::server {

// One step of a leaf's path: an object key or an array position.
using PathStep = std::variant<std::string, std::size_t>;
using LeafPath = std::span<const PathStep>;

// "vault.cluster_pillars.web.listen", "netbox.interfaces[0].name".
std::string PathText(LeafPath path);

struct LeafOrigin {
  std::string source;
  std::string at;
  std::vector<datasources::ExplainLevel> considered;
  bool secret = false;
};

// Tells the origin of the leaf at `path` holding `value`; may fail (a read it needed).
using OriginOf = std::function<Result<LeafOrigin>(LeafPath path, const codec::Value& value)>;

// Every leaf of `record` with its origin; the first failure of `origin` fails the whole.
Result<datasources::Explanation> ExplainLeaves(const codec::Value& record, const OriginOf& origin);

// The record's JSON form as a free-form value.
codec::Value RecordValue(const datasources::Minion& record);

// Whether a leaf of a record is a secret, by its place alone: the passwords, private keys, the
// PKCS#12 bundle and its password, the role, shared and merged pillars, the minion's other
// stored values and the licence product keys.
bool IsSecretLeaf(LeafPath path);

}  // namespace varnhold::server
