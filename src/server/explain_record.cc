/*
 * Walks a record's free-form value depth first, keeping the path of keys and positions that leads
 * to the current value, and asks the `origin` callback about each leaf it reaches. The told source
 * decides what the leaf shows: nothing for a value that would be generated or issued, a masked
 * form for a secret, the value itself otherwise. The first failure of `origin` ends the walk and
 * fails the whole explanation. `PathText` gives each path as the explanation's key, and
 * `IsSecretLeaf` decides secrecy from the path alone.
 */
#include "server/explain_record.h"

#include <fmt/format.h>

#include "codec/json.h"

namespace varnhold::server {
namespace {

bool KeyIs(const PathStep& step, std::string_view key) {
  const auto* s = std::get_if<std::string>(&step);
  return s != nullptr && *s == key;
}

struct Walker {
  const OriginOf& origin;
  datasources::Explanation& out;
  std::vector<PathStep> path;

  // An empty object or array is neither `object` nor `array` here, so `{}` and `[]` fall through
  // and are explained as leaves of their own.
  Status Walk(const codec::Value& v) {
    const bool object = v.is_object() && !v.as_object().empty();
    const bool array = v.is_array() && !v.as_array().empty();
    if (object) {
      for (const auto& [key, member] : v.as_object()) {
        path.emplace_back(key);
        Status st = Walk(member);
        // The step is popped before a failure is passed up, so `path` always matches the depth of
        // the value being walked.
        path.pop_back();
        if (!st) return st;
      }
      return {};
    }
    if (array) {
      const codec::Array& items = v.as_array();
      for (std::size_t i = 0; i < items.size(); ++i) {
        path.emplace_back(i);
        Status st = Walk(items[i]);
        path.pop_back();
        if (!st) return st;
      }
      return {};
    }
    // The callback gets the full path from the root to this leaf, for example ["netbox",
    // "interfaces", 0, "name"], together with the leaf's value.
    auto told = origin(path, v);
    if (!told) return Fail(told.error());
    datasources::ExplainLeaf leaf;
    // What would be made has no value yet: the one the assembly made up is never stored.
    const bool made_up = told->source == datasources::kSourceWouldGenerate ||
                         told->source == datasources::kSourceWouldIssue;
    if (made_up) {
      leaf.value = codec::Value();
    } else if (told->secret && !v.is_null()) {
      leaf.value = datasources::MaskedSecret(v);
    } else {
      leaf.value = v;
    }
    leaf.source = std::move(told->source);
    leaf.at = std::move(told->at);
    leaf.considered = std::move(told->considered);
    out.emplace(PathText(path), std::move(leaf));
    return {};
  }
};

}  // namespace

// Keys are joined with '.', and positions are appended as "[n]" with no dot: ["netbox",
// "interfaces", 0, "name"] gives "netbox.interfaces[0].name". A leading position gives "[0]…", and
// an empty path gives "".
std::string PathText(LeafPath path) {
  std::string out;
  for (const PathStep& step : path) {
    if (const auto* key = std::get_if<std::string>(&step)) {
      if (!out.empty()) out += '.';
      out += *key;
    } else {
      out += fmt::format("[{}]", std::get<std::size_t>(step));
    }
  }
  return out;
}

Result<datasources::Explanation> ExplainLeaves(const codec::Value& record, const OriginOf& origin) {
  datasources::Explanation out;
  Walker w{origin, out, {}};
  if (auto st = w.Walk(record); !st) return Fail(st.error());
  return out;
}

codec::Value RecordValue(const datasources::Minion& record) {
  // Round-trips the record through its compact JSON text; if the text cannot be parsed back, the
  // result is a null value.
  auto v = codec::ParseJson(codec::ToJson(record, /*indent=*/false));
  return v ? std::move(*v) : codec::Value();
}

bool IsSecretLeaf(LeafPath path) {
  // Under "licensing", any path of two or more steps that ends in "product_key" is secret, at any
  // depth.
  if (path.size() >= 2 && KeyIs(path[0], "licensing")) {
    return KeyIs(path.back(), "product_key");
  }
  if (path.size() < 2 || !KeyIs(path[0], "vault")) return false;
  const PathStep& part = path[1];
  // These names under "vault" make every leaf below them secret, however deep.
  for (std::string_view key : {"root_password", "mon_password", "mon_realm_password",
                               "role_pillars", "shared_pillars", "merged_pillars"}) {
    if (KeyIs(part, key)) return true;
  }
  if (KeyIs(part, "other_values")) {
    // Every leaf under vault.other_values is secret except exactly
    // vault.other_values.created_by_Varnhold; a deeper path under that key is still secret.
    return !(path.size() == 3 && KeyIs(path[2], "created_by_Varnhold"));
  }
  if (path.size() == 3 && KeyIs(part, "minion_key")) return KeyIs(path[2], "private");
  // The private key and the certificate fields count only at exactly three steps: ["vault",
  // "cert", "key"] is secret, while ["vault", "cert", "crt"] and ["vault", "cert", "key", "x"] are
  // not.
  if (path.size() == 3 && KeyIs(part, "cert")) {
    for (std::string_view key : {"key", "key8", "pfx_bundle", "pfx_passwd"}) {
      if (KeyIs(path[2], key)) return true;
    }
  }
  return false;
}

}  // namespace varnhold::server
