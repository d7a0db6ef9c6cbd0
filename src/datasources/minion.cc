/*
 * Decodes the minion record from JSON. UnmarshalJSON parses the text itself, while DecodeJson
 * receives an already parsed node; both pass it to DecodeMinion. DecodeMinion checks the keys in a
 * fixed order and decodes each part into a local. It assigns to the record only after every check
 * has passed, so a failure leaves the target as it was. Inventory returns the common base of
 * whichever item the variant holds.
 */
#include "datasources/minion.h"

#include <utility>

#include "codec/json_reader.h"
#include "errs/errs.h"

namespace varnhold::datasources {
namespace {

// The whole decode, on a parsed value; commits to `out` only at the end.
Status DecodeMinion(Minion& out, const codec::JsonNode& obj) {
  if (!obj.is_object()) return Fail(codec::json_detail::WrongKind("object", obj));

  // "ID" is matched case-sensitively, so "id" is rejected.
  const auto id = obj.Find("ID");
  if (!id || !id->is_string()) return Fail(errs::ErrCustomUnmarshal);

  // A null "vault" is still found here and passes to the vault decoder. Only an absent key fails
  // with ErrCustomUnmarshal.
  const auto raw_vault = obj.Find("vault");
  if (!raw_vault) return Fail(errs::ErrCustomUnmarshal);
  vault::Minion vault_part;
  // A malformed "vault" returns the vault decoder's error before "is_virtual" is looked at.
  if (auto st = codec::DecodeJson(vault_part, *raw_vault, "vault"); !st) return st;

  std::optional<licenses::Minion> licensing;
  if (const auto raw_lic = obj.Find("licensing")) {
    licenses::Minion lic;
    if (auto st = codec::DecodeJson(lic, *raw_lic, "licensing"); !st) return st;
    // The licensing part is kept only when it holds at least one licence. A null part, or one
    // without a map or with an empty map, leaves Licensing absent.
    if (lic.Licenses && !lic.Licenses->empty()) licensing = std::move(lic);
  }

  const auto is_virtual = obj.Find("is_virtual");
  if (!is_virtual || !is_virtual->is_bool()) return Fail(errs::ErrCustomUnmarshal);

  const auto raw_netbox = obj.Find("netbox");
  if (!raw_netbox) return Fail(errs::ErrCustomUnmarshal);
  std::variant<netbox::Server, netbox::VM> item;
  // "is_virtual" alone picks the VM or the device decoder, whatever fields the "netbox" object
  // holds.
  if (is_virtual->as_bool()) {
    netbox::VM vm;
    if (auto st = codec::DecodeJson(vm, *raw_netbox, "netbox"); !st) return st;
    item = std::move(vm);
  } else {
    netbox::Server server;
    if (auto st = codec::DecodeJson(server, *raw_netbox, "netbox"); !st) return st;
    item = std::move(server);
  }

  out.ID = std::string(id->text());
  out.NetBox = std::move(item);
  out.Vault = std::move(vault_part);
  out.Licensing = std::move(licensing);
  out.IsVirtual = is_virtual->as_bool();
  return {};
}

}  // namespace

const netbox::InventoryItem& Minion::Inventory() const {
  // Both alternatives bind to an InventoryItem reference, so one lambda serves either one.
  return std::visit([](const auto& i) -> const netbox::InventoryItem& { return i; }, NetBox);
}

netbox::InventoryItem& Minion::Inventory() {
  return std::visit([](auto& i) -> netbox::InventoryItem& { return i; }, NetBox);
}

Status Minion::UnmarshalJSON(std::string_view text) {
  codec::JsonDoc doc;
  if (auto st = codec::ParseJsonDoc(text, doc); !st) return st;
  return DecodeMinion(*this, doc.root());
}

Status DecodeJson(Minion& m, const codec::JsonNode& in) {
  // Null leaves the record unchanged. Any other value gets the same checks as UnmarshalJSON.
  if (in.is_null()) return {};
  return DecodeMinion(m, in);
}

}  // namespace varnhold::datasources
