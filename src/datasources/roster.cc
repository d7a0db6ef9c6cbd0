#include "datasources/roster.h"

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

#include "codec/json_reader.h"
#include "codec/json_writer.h"
#include "codec/yaml.h"
#include "errs/errs.h"
#include "platform/strings.h"

namespace varnhold::datasources {
std::string MarshalText(const RosterSSHOption& v) { return v.OptionName + "=" + v.Value; }

Status UnmarshalText(RosterSSHOption& v, std::string_view text) {
  const auto eq = text.find('=');
  if (eq == std::string_view::npos) {
    v.OptionName = std::string(text);
    v.Value.clear();
  } else {
    v.OptionName = std::string(text.substr(0, eq));
    v.Value = std::string(text.substr(eq + 1));
  }
  return {};
}

void EncodeJson(const RosterMinionCfgOpts& v, codec::JsonWriter& w) { w.Write(v.Opts); }

Status DecodeJson(RosterMinionCfgOpts& v, codec::Value& in) {
  if (in.is_null()) return {};
  if (!in.is_object()) return Fail(codec::json_detail::WrongKind("object", in));
  v.Opts = std::move(in.as_object());
  return {};
}

void EncodeYaml(const RosterMinionCfgOpts& v, codec::YamlWriter& w) { w.WriteObject(v.Opts); }

std::string MarshalText(const RosterMinionCfgOpts& v) { return codec::ToJson(v.Opts, false); }

Status UnmarshalText(RosterMinionCfgOpts& v, std::string_view text) {
  auto parsed = codec::ParseJson(text);
  if (!parsed) return Fail(parsed.error());
  if (!parsed->is_object()) return Fail(codec::json_detail::WrongKind("object", *parsed));
  v.Opts = std::move(parsed->as_object());
  return {};
}

Status applyCustomFields(RosterMinion* r) {
  if (r == nullptr) return Fail(errs::ErrNilRosterMinionApply);
  if (r->MinionLink == nullptr) return {};
  // Only a record that carries a custom-field map at all gets the rules; an empty map counts.
  if (!r->MinionLink->Inventory().GetCustomFields().has_value()) return {};
  if (!r->Base) return {};
  RosterBase& b = *r->Base;
  if (b.SudoUser && !platform::IsBlank(*b.SudoUser)) b.DoSudo = defTrue;
  if (b.DoSudo && *b.DoSudo) b.DoTTY = defTrue;
  return {};
}

Status RosterMinion::Parse() { return applyCustomFields(this); }

Status MinionOverride::Parse() { return applyCustomFields(&Entry); }

RosterResult Roster(const Minion& m, std::initializer_list<RosterMinion*> dflt) {
  RosterResult res;
  for (RosterMinion* d : dflt) {
    if (d != nullptr) {
      res.entry = d;
      break;
    }
  }
  if (res.entry == nullptr) {
    res.owned = std::make_unique<RosterMinion>();
    res.entry = res.owned.get();
  }
  RosterMinion& e = *res.entry;

  const netbox::InventoryItem& item = m.Inventory();
  if (auto ip4 = item.GetPrimaryIP4()) {
    e.Host = ip4->String();
  } else if (auto ip6 = item.GetPrimaryIP6()) {
    e.Host = ip6->String();
  } else {
    e.Host = item.GetName();
  }

  e.MinionLink = &m;

  if (m.Vault.RootPassword) {
    if (!e.Base) e.Base.emplace();
    e.Base->Password = *m.Vault.RootPassword;
  }

  if (auto st = applyCustomFields(&e); !st) res.err = st.error();
  return res;
}

Result<bool> DecodeRosterJson(std::string_view text, RosterMap& out, codec::TextAfterParse after) {
  // Answers come in no particular order. Inserting each entry into the map as it arrives walks
  // the tree through nodes scattered over the heap (most of a large roster's decoding time), so
  // the entries are kept as detached map nodes, their IDs copied side by side into one small
  // buffer and sorted there, and the nodes then linked into the map in ID order, each at its end.
  struct Pending {
    std::uint64_t head;        // the ID's first eight bytes, big-end first: most comparisons end here
    std::size_t offset, size;  // of the ID in `ids`
    std::size_t arrival;       // of equal IDs the last one to arrive wins
  };
  std::string ids;
  std::vector<Pending> order;
  std::vector<RosterMap::node_type> nodes;
  RosterMap staging;  // always empty: where one node is made before it is detached
  auto is_object = codec::ParseJsonMembers(
      text,
      [&](std::string_view id, const codec::JsonNode& v) -> Status {
        auto node = staging.extract(staging.try_emplace(std::string(id)).first);
        if (auto st = codec::DecodeJson(node.mapped(), v, id); !st) return st;
        std::uint64_t head = 0;
        for (std::size_t i = 0; i < 8; ++i) {
          head = head << 8 | (i < id.size() ? static_cast<unsigned char>(id[i]) : 0U);
        }
        order.push_back({head, ids.size(), id.size(), nodes.size()});
        ids.append(id);
        nodes.push_back(std::move(node));
        return {};
      },
      after);
  if (!is_object) return Fail(is_object.error());
  if (!*is_object) return false;

  const auto id_of = [&ids](const Pending& p) {
    return std::string_view(ids).substr(p.offset, p.size);
  };
  std::sort(order.begin(), order.end(), [&id_of](const Pending& a, const Pending& b) {
    if (a.head != b.head) return a.head < b.head;
    const int c = id_of(a).compare(id_of(b));
    return c != 0 ? c < 0 : a.arrival < b.arrival;
  });
  RosterMap decoded;
  for (std::size_t i = 0; i < order.size(); ++i) {
    if (i + 1 < order.size() && id_of(order[i]) == id_of(order[i + 1])) continue;
    decoded.insert(decoded.end(), std::move(nodes[order[i].arrival]));
  }
  out = std::move(decoded);
  return true;
}

}  // namespace varnhold::datasources
