#include "datasources/netbox/records.h"

#include "codec/json_reader.h"

namespace varnhold::netbox {
namespace {

std::optional<IpAddr> AddrOf(const std::optional<IpAddressReference>& ref) {
  if (!ref) return std::nullopt;
  return platform::AddrOfPrefixText(ref->Address);
}

// The first address of the wanted family over every interface, in order. The family is the
// one the lookups set on the reference part; the text is the address's own.
template <class Nic>
std::optional<IpAddr> WalkIfaces(const std::vector<Nic>& ifaces, std::uint64_t family) {
  for (const auto& nic : ifaces) {
    for (const auto& a : nic.Addresses) {
      if (a.Ref.AddressFamily != family) continue;
      if (auto ip = platform::AddrOfPrefixText(a.Address)) return ip;
    }
  }
  return std::nullopt;
}

// The lenient order: primary_ip of the wanted family, else the family's own primary address,
// else the interfaces; an address that does not parse falls through to the next step.
template <class Item>
std::optional<IpAddr> Primary(const Item& item, const std::optional<IpAddressReference>& own,
                              std::uint64_t family) {
  if (item.PrimaryIP && item.PrimaryIP->AddressFamily == family) {
    if (auto ip = AddrOf(item.PrimaryIP)) return ip;
  }
  if (auto ip = AddrOf(own)) return ip;
  return WalkIfaces(item.Ifaces, family);
}

std::vector<std::string> Roles(const BaseServer& s) {
  return s.SaltRoles ? *s.SaltRoles : std::vector<std::string>{};
}

}  // namespace

Status DecodeJson(IpAddressReference& v, codec::Value& in) {
  if (auto st = codec::DecodeJson(v.Base, in); !st || in.is_null()) return st;
  Status st;
  codec::ForEachField<IpAddressReference>([&](const auto& f) {
    if (!st || f.tag.embedded) return;
    codec::Value* item = in.as_object().Find(f.tag.json);
    if (item == nullptr) return;
    if (f.tag.json == "family" && item->is_object()) {
      if (const codec::Value* number = item->Find("value")) {
        codec::Value unwrapped = *number;
        *item = std::move(unwrapped);
      }
    }
    st = codec::DecodeJson(v.*(f.ptr), *item, f.tag.json);
  });
  return st;
}

std::string Server::GetName() const { return Base.Name.value_or(""); }
std::string VM::GetName() const { return Base.Name.value_or(""); }
std::vector<std::string> Server::GetRoles() const { return Roles(Salt); }
std::vector<std::string> VM::GetRoles() const { return Roles(Salt); }

std::optional<IpAddr> Server::GetPrimaryIP4() const {
  // A device's IPv4 lookup stops at the first primary address that names the family, even
  // when its text does not parse.
  if (PrimaryIP && PrimaryIP->AddressFamily == 4) return AddrOf(PrimaryIP);
  if (PrimaryIP4) return AddrOf(PrimaryIP4);
  return WalkIfaces(Ifaces, 4);
}

std::optional<IpAddr> Server::GetPrimaryIP6() const { return Primary(*this, PrimaryIP6, 6); }
std::optional<IpAddr> VM::GetPrimaryIP4() const { return Primary(*this, PrimaryIP4, 4); }
std::optional<IpAddr> VM::GetPrimaryIP6() const { return Primary(*this, PrimaryIP6, 6); }

}  // namespace varnhold::netbox
