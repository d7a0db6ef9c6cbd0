#include "datasources/roster.h"

#include <utility>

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
  RosterMap decoded;
  auto is_object = codec::ParseJsonMembers(
      text,
      [&decoded](std::string_view id, const codec::JsonNode& v) -> Status {
        RosterMinion entry;
        if (auto st = codec::DecodeJson(entry, v, id); !st) return st;
        decoded.insert_or_assign(std::string(id), std::move(entry));
        return {};
      },
      after);
  if (!is_object) return Fail(is_object.error());
  if (*is_object) out = std::move(decoded);
  return *is_object;
}

}  // namespace varnhold::datasources
