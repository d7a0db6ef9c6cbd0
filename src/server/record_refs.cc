/*
 * Lists the NetBox objects a minion record was built from, as "<model>:<id>" texts. RecordRefs
 * visits the record's NetBox item, and Collect adds the item, its site, its tenant with the
 * tenant's group chain, its primary addresses, and each interface with its addresses, their
 * prefixes and the prefixes' sites into a Refs. Take then sorts the list and drops repeats.
 */
#include "server/record_refs.h"

#include <fmt/format.h>

#include <algorithm>
#include <type_traits>
#include <variant>

namespace varnhold::server {
namespace {

class Refs {
 public:
  void Add(std::string_view model, std::uint64_t id) {
    // An ID of 0 is taken as no object, so nothing is added for it.
    if (id != 0) out_.push_back(RecordRef(model, id));
  }
  void Address(const netbox::IpAddress& addr) {
    Add("ipaddress", addr.Ref.Base.NetBoxID);
    if (!addr.Prefix) return;
    Add("prefix", addr.Prefix->Base.NetBoxID);
    if (addr.Prefix->Facility) Add("site", addr.Prefix->Facility->NetBoxID);
  }
  void Primary(const std::optional<netbox::IpAddressReference>& ref) {
    if (ref) Add("ipaddress", ref->Base.NetBoxID);
  }
  void Tenant(const std::optional<netbox::Tenant>& tenant) {
    if (!tenant) return;
    Add("tenant", tenant->Base.NetBoxID);
    if (!tenant->Group) return;
    // Walks Parent links upward from the tenant's own group, adding each group, until a group has
    // no parent.
    for (const netbox::TenantGroup* g = &*tenant->Group; g != nullptr;
         g = g->Parent ? &*g->Parent : nullptr) {
      Add("tenantgroup", g->Base.NetBoxID);
    }
  }
  std::vector<std::string> Take() {
    // Sorting before unique puts repeats next to each other; a primary address that is also on an
    // interface, e.g. ipaddress:33, then appears once.
    std::sort(out_.begin(), out_.end());
    out_.erase(std::unique(out_.begin(), out_.end()), out_.end());
    return std::move(out_);
  }

 private:
  std::vector<std::string> out_;
};

template <class Item>
void Collect(const Item& item, Refs& refs) {
  // Only netbox::VM gets the VM model names; every other item type is named as a device.
  constexpr bool kVM = std::is_same_v<Item, netbox::VM>;
  refs.Add(kVM ? "virtualmachine" : "device", item.Base.NetBoxID);
  if (item.Facility) refs.Add("site", item.Facility->Base.NetBoxID);
  refs.Tenant(item.Tenant);
  refs.Primary(item.PrimaryIP);
  refs.Primary(item.PrimaryIP4);
  refs.Primary(item.PrimaryIP6);
  for (const auto& nic : item.Ifaces) {
    refs.Add(kVM ? "vminterface" : "interface", nic.Base.NetBoxID);
    for (const auto& addr : nic.Addresses) refs.Address(addr);
  }
}

}  // namespace

std::string RecordRef(std::string_view model, std::uint64_t id) {
  return fmt::format("{}:{}", model, id);
}

std::vector<std::string> RecordRefs(const datasources::Minion& record) {
  Refs refs;
  std::visit([&](const auto& item) { Collect(item, refs); }, record.NetBox);
  return refs.Take();
}

}  // namespace varnhold::server
