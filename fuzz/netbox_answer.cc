// NetBox's answers as the NetBox client reads them: every list page (devices, virtual machines,
// interfaces, addresses, prefixes), single items (tenants, tenant groups, sites) and the custom
// fields read from prefixes (network configuration) and from devices and VMs (Salt settings and
// roles). Each must fail cleanly or give a value; nothing may crash, leak or hang.
// fuzz-args: -max_len=65536
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "codec/json.h"
#include "datasources/netbox/records.h"
#include "datasources/netbox/source/client.h"
#include "datasources/netbox/source/salt.h"

namespace codec = varnhold::codec;
namespace netbox = varnhold::netbox;

namespace {

template <class T>
bool Decode(const codec::Value& doc, T& out) {
  codec::Value copy = doc;
  return static_cast<bool>(codec::DecodeJson(out, copy));
}

template <class T>
void Completed(const codec::Value& doc) {
  T item;
  if (!Decode(doc, item)) return;
  netbox::SetRolesRaw(item);
  netbox::SetSaltFields(item);
  (void)codec::ToJson(item, false);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto doc = codec::ParseJson(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!doc) return 0;
  if (netbox::IpPrefixSearchResult prefixes; Decode(*doc, prefixes)) {
    for (auto& p : prefixes.Results) (void)netbox::GetNetConf(p.CustomFields);
  }
  if (netbox::IpSearchResult addresses; Decode(*doc, addresses)) {
    for (auto& a : addresses.Results) (void)netbox::Parse(a.Ref, std::nullopt);
  }
  netbox::ServerIfaceSearchResult ifaces;
  (void)Decode(*doc, ifaces);
  netbox::VmIfaceSearchResult vm_ifaces;
  (void)Decode(*doc, vm_ifaces);
  netbox::Tenant tenant;
  (void)Decode(*doc, tenant);
  netbox::TenantGroup group;
  (void)Decode(*doc, group);
  netbox::Site site;
  (void)Decode(*doc, site);
  Completed<netbox::Server>(*doc);
  Completed<netbox::VM>(*doc);
  return 0;
}
