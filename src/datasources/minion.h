// The minion record: everything the server knows about one Salt minion (its NetBox item, its
// Vault part, its licences, whether it is a virtual machine), as decoded from the server's
// answer to an inventory query and written again by the output step.
//
// Decoding goes through the record's own JSON decoder (UnmarshalJSON, also the DecodeJson
// hook that the JSON reader calls with the record's place in the parsed document): it requires "ID", "vault", "is_virtual" and "netbox",
// chooses a VM or a device by "is_virtual" alone, keeps the licensing part only when it holds
// at least one licence, and leaves the target untouched on any failure. Writing uses the
// ordinary walkers; the NetBox member is written as the record it holds.
//
// The Vault and licensing parts are tagged secret: a debug dump of a minion masks them whole.
//
// Thread-safety: a plain value type; concurrent reads are safe, UnmarshalJSON needs exclusive
// access to the target.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "codec/hooks.h"
#include "codec/record.h"
#include "codec/value.h"
#include "datasources/keys.h"
#include "datasources/licenses/records.h"
#include "datasources/netbox/records.h"
#include "datasources/vault/records.h"
#include "platform/error.h"

namespace varnhold::datasources {

struct Minion {
  std::string ID;
  std::variant<netbox::Server, netbox::VM> NetBox;
  vault::Minion Vault;
  std::optional<licenses::Minion> Licensing;
  bool IsVirtual = false;

  // The NetBox item, device or VM.
  const netbox::InventoryItem& Inventory() const;
  netbox::InventoryItem& Inventory();

  // Decodes the server's JSON form. Errors: the JSON reader's, or errs::ErrCustomUnmarshal for
  // a missing or wrongly typed "ID", "vault", "is_virtual" or "netbox".
  Status UnmarshalJSON(std::string_view text);

  friend bool operator==(const Minion&, const Minion&) = default;
};

// The JSON reader's hook: the same rules as UnmarshalJSON on an already parsed value; null
// leaves the record unchanged.
Status DecodeJson(Minion& m, const codec::JsonNode& in);

}  // namespace varnhold::datasources

namespace varnhold::codec {

template <>
struct Record<datasources::Minion> {
  static constexpr std::string_view kTypeName = "datasources.Minion";
  static constexpr std::string_view kXmlName = "Minion";
  static constexpr auto kFields = [] {
    using namespace datasources::keys;
    using M = datasources::Minion;
    return std::tuple{
        F(&M::ID, "ID", K("ID", "id", "ID")),
        F(&M::NetBox, "NetBox", K("netbox", "NetBox Data", "netBox")),
        F(&M::Vault, "Vault", K("vault", "Vault Secrets", "vault") | kSecret),
        F(&M::Licensing, "Licensing", K("licensing", "Licensing Keys", "licensing") | kSecret),
        F(&M::IsVirtual, "IsVirtual", K("is_virtual", "Is Virtual", "isVirtual")),
    };
  }();
};

}  // namespace varnhold::codec
