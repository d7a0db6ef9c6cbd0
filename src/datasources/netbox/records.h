// NetBox records: the inventory items (`Server`, a NetBox device; `VM`, a virtual machine) and
// the objects nested in them (interfaces, addresses, prefixes, sites, tenants), with their
// JSON keys (NetBox's REST form, which is also what the server sends), YAML and XML keys.
//
// Conventions of these records:
//   - optional values are std::optional (self-nesting parents: codec::Box); absent is written
//     as null in JSON/YAML and not at all in XML;
//   - lists that are never omitted are std::optional<std::vector<T>> so that a missing list
//     (null) and an empty one ([]) survive a round trip; lists omitted when empty are vectors;
//   - custom fields, local and config contexts are codec::AnyMap: absent and empty differ
//     (the roster's sudo/TTY rules depend on it).
// Fields filled by the lookups later (interfaces, addresses, prefixes, network settings) are
// here already so the records round-trip through the server's JSON.
//
// Thread-safety: plain value types; concurrent reads are safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "codec/box.h"
#include "codec/hooks.h"
#include "codec/record.h"
#include "codec/value.h"
#include "datasources/keys.h"
#include "platform/error.h"
#include "platform/ip.h"

namespace varnhold::netbox {

using platform::IpAddr;
using platform::IpPrefix;
using platform::IpRange;

// The common head of every NetBox object.
struct BaseItem {
  // NetBoxID carries no omit flag in its key table, so every encoded item writes its "id", which
  // is 0 when it was never set.
  std::uint64_t NetBoxID = 0;
  // Unlike NetBoxID, each of these optional head fields is flagged kOmit in the key table below.
  std::optional<std::string> Name;
  std::optional<std::string> URL;
  std::optional<std::string> Display;
  std::optional<std::string> DisplayName;
  std::optional<std::string> Slug;
  friend bool operator==(const BaseItem&, const BaseItem&) = default;
};

// A label/value pair with a text value. Status, interface Type and TagMode use this shape.
struct LabeledString {
  std::string Label;
  std::string Value;
  friend bool operator==(const LabeledString&, const LabeledString&) = default;
};

// The same pair with a numeric value. IpAddress::Family and IpAddressPrefix::Family keep the whole
// {"value": 4, "label": "IPv4"} object, while IpAddressReference::AddressFamily keeps only the
// number.
struct NumberedValue {
  std::string Label;
  std::uint64_t Value = 0;
  friend bool operator==(const NumberedValue&, const NumberedValue&) = default;
};

// The head is an embedded part, so its "id", "name" and similar keys are read and written beside
// "vid" in the same object rather than under a nested key.
struct VlanId {
  BaseItem Base;
  std::uint64_t VlanID = 0;
  friend bool operator==(const VlanId&, const VlanId&) = default;
};

struct ServerDeviceType {
  BaseItem Base;
  // Only a BaseItem head for the manufacturer, not a full record with custom fields.
  std::optional<BaseItem> Manufacturer;
  std::optional<std::string> Model;
  friend bool operator==(const ServerDeviceType&, const ServerDeviceType&) = default;
};

// A site as fetched by its URL.
struct Facility {
  BaseItem Base;
  codec::AnyMap CustomFields;
  friend bool operator==(const Facility&, const Facility&) = default;
};

struct TenantGroup {
  BaseItem Base;
  codec::AnyMap CustomFields;
  // A Box rather than std::optional, because std::optional needs a complete type and TenantGroup
  // is still incomplete inside its own definition. Each level of the "parent" chain is itself a
  // TenantGroup with its own Parent.
  codec::Box<TenantGroup> Parent;
  // Read from the "_depth" key; the member's default is 0.
  std::int64_t Depth = 0;
  bool populated = false;  // the full form has been fetched; not encoded
  // The defaulted comparison includes populated, so a fetched group and an otherwise identical
  // unfetched one compare unequal, even though their encodings match.
  friend bool operator==(const TenantGroup&, const TenantGroup&) = default;
};

struct Tenant {
  BaseItem Base;
  codec::AnyMap CustomFields;
  // The tenant's group, which can in turn carry its own Parent chain.
  std::optional<TenantGroup> Group;
  friend bool operator==(const Tenant&, const Tenant&) = default;
};

struct Region {
  BaseItem Base;
  codec::AnyMap CustomFields;
  // A Box for the same reason as TenantGroup::Parent: a Region cannot hold a std::optional of its
  // own incomplete type.
  codec::Box<Region> Parent;
  std::int64_t Depth = 0;
  // Like TenantGroup::populated, it has no entry in the key table, so it never appears in any
  // encoding, but it does take part in ==.
  bool populated = false;
  friend bool operator==(const Region&, const Region&) = default;
};

struct SiteGroup {
  BaseItem Base;
  codec::AnyMap CustomFields;
  // A self-nesting parent chain, held in a Box like the Region and TenantGroup chains.
  codec::Box<SiteGroup> Parent;
  std::int64_t Depth = 0;
  bool populated = false;
  friend bool operator==(const SiteGroup&, const SiteGroup&) = default;
};

struct Site {
  BaseItem Base;
  codec::AnyMap CustomFields;
  // The member name hides the type of the same name inside Site, so the type is written as
  // netbox::Region. Server::Tenant, VM::Tenant and IpAddress::NetConf are qualified for the same
  // reason.
  std::optional<netbox::Region> Region;
  std::optional<SiteGroup> Group;
  // Not encoded, but compared by the defaulted ==.
  bool populated = false;
  friend bool operator==(const Site&, const Site&) = default;
};

// Network settings of an address.
struct BaseNetConf {
  // The JSON key is "default_route".
  std::optional<IpAddr> Route;
  std::optional<IpAddr> LanRoute;
  // std::optional<std::vector> following the header's convention: a missing "dns_resolvers" (null)
  // and an empty [] stay distinct.
  std::optional<std::vector<IpAddr>> Resolvers;
  friend bool operator==(const BaseNetConf&, const BaseNetConf&) = default;
};

// The network-configuration custom fields of a prefix; JSON keys are the custom-field names.
struct NetConf {
  // An embedded part, so "default_route", "lan_route" and "dns_resolvers" are read from the same
  // custom-field object as "bootp_enable", "gendhcp" and the other keys.
  BaseNetConf Base;
  std::optional<bool> HasBootp;
  std::optional<std::string> Routing;
  std::optional<bool> HasDhcp;
  std::optional<bool> HasNat;
  std::optional<bool> HasRdns;
  std::optional<IpAddr> DefaultGateway;
  std::optional<IpAddr> NatGateway;
  std::optional<std::string> BootpFile;
  std::optional<IpAddr> BootpServer;
  // A range of addresses rather than a single address; the JSON key is "dynpool".
  std::optional<IpRange> DynamicPool;
  std::optional<std::string> DnsOverride;
  friend bool operator==(const NetConf&, const NetConf&) = default;
};

// An address as NetBox nests it inside another object (e.g. a primary address).
struct IpAddressReference {
  // An embedded part. The DecodeJson below decodes it from the same JSON object before the
  // reference's own fields.
  BaseItem Base;
  std::uint64_t AddressFamily = 0;  // 4 or 6
  std::string Address;              // with mask: 192.0.2.10/24
  std::optional<IpAddr> IPAddress;  // without mask
  // Network settings under "net_conf". IpAddress has its own "net_conf" key as well.
  std::optional<BaseNetConf> NetConf;
  friend bool operator==(const IpAddressReference&, const IpAddressReference&) = default;
};
// NetBox 3.x writes a nested address's "family" as the number 4, 4.x as {"value": 4,
// "label": "IPv4"}; both are read. Everything else follows the field table.
Status DecodeJson(IpAddressReference& v, codec::Value& in);

struct IpAddressPrefix {
  BaseItem Base;
  // Keeps the label/value object form of "family", unlike IpAddressReference, which holds only the
  // number.
  std::optional<NumberedValue> Family;
  // Prefix text with its mask; it is never omitted.
  std::string Prefix;
  std::optional<VlanId> Vlan;
  std::optional<LabeledString> Status;
  bool IsPool = false;
  // Only a bare head, although its JSON key is "site"; Server and VM hold a full Site under that
  // key.
  std::optional<BaseItem> Facility;
  codec::AnyMap CustomFields;
  // Parsed forms kept beside the text Prefix under their own keys ("ip_prefix", "ip_range"), so
  // they survive a round trip through the server's JSON.
  std::optional<IpPrefix> IPPrefix;
  std::optional<IpRange> IPRange;
  friend bool operator==(const IpAddressPrefix&, const IpAddressPrefix&) = default;
};

// A NetBox IP-address object. Its own "family", "address" and "net_conf" shadow those of the
// reference part in JSON and XML.
struct IpAddress {
  // When the interface walk picks an address by family, it compares Ref.AddressFamily, not the
  // Family member below.
  IpAddressReference Ref;
  std::optional<NumberedValue> Family;
  std::optional<BaseItem> VRF;
  // A plain string from "dns_name"; it is written even when empty.
  std::string FQDN;
  // The text the interface walk parses with platform::AddrOfPrefixText. Ref.Address is not
  // consulted there. For example, Ref.AddressFamily 6 with Address "2001:db8::5/64" is a candidate
  // for an IPv6 lookup; text that gives no address is skipped and the walk moves on.
  std::string Address;
  // Flagged kOmit, under the key "address_prefix_config".
  std::optional<IpAddressPrefix> Prefix;
  std::optional<netbox::NetConf> NetConf;
  // Read from "dflt_net_conf", separate from NetConf.
  std::optional<BaseNetConf> DefaultNetConf;
  friend bool operator==(const IpAddress&, const IpAddress&) = default;
};

// A device interface.
struct ServerNIC {
  BaseItem Base;
  // A plain string, written even when empty.
  std::string Label;
  std::optional<LabeledString> Type;
  bool Enabled = false;
  std::optional<BaseItem> ParentIface;
  std::optional<BaseItem> LAG;
  // Flagged kOmitJson only, so JSON skips it while the other encodings still carry it. VmNIC::MTU
  // carries plain kOmit instead.
  std::optional<std::uint64_t> MTU;
  std::optional<std::string> MAC;
  bool MgmtOnly = false;
  std::optional<LabeledString> TagMode;
  std::optional<VlanId> UntaggedVlan;
  // A plain vector that is omitted when empty, whereas Tags below is an optional vector that is
  // always written.
  std::vector<VlanId> TaggedVlans;
  bool MarkConnected = false;
  std::optional<std::vector<BaseItem>> Tags;
  codec::AnyMap CustomFields;
  // Filled by the lookups. The order of the interfaces, and of the addresses within each one,
  // decides which address the interface walk returns first.
  std::vector<IpAddress> Addresses;
  friend bool operator==(const ServerNIC&, const ServerNIC&) = default;
};

// A virtual-machine interface.
struct VmNIC {
  BaseItem Base;
  bool Enabled = false;
  // Flagged kOmitJson | kOmitXml, while ServerNIC's "parent" carries no omit flag.
  std::optional<BaseItem> ParentIface;
  std::optional<BaseItem> LAG;
  std::optional<std::uint64_t> MTU;
  std::optional<std::string> MAC;
  std::optional<LabeledString> TagMode;
  std::optional<VlanId> UntaggedVlan;
  std::vector<VlanId> TaggedVlans;
  std::optional<std::vector<BaseItem>> Tags;
  codec::AnyMap CustomFields;
  std::vector<IpAddress> Addresses;
  friend bool operator==(const VmNIC&, const VmNIC&) = default;
};

// The Salt settings added to a device or VM (filled from NetBox custom fields).
struct BaseServer {
  // GetRoles returns a copy of this list, and an empty list whether it is absent or empty. The two
  // cases still stay distinct in the record.
  std::optional<std::vector<std::string>> SaltRoles;
  std::optional<std::string> AdDomain;
  std::optional<std::string> AdOU;
  std::optional<std::string> SaltMaster;
  std::optional<bool> EnableSaltSSH;
  friend bool operator==(const BaseServer&, const BaseServer&) = default;
};

// The operations common to a device and a virtual machine.
class InventoryItem {
 public:
  // Virtual, so deleting a Server or VM through an InventoryItem pointer runs the derived
  // destructor.
  virtual ~InventoryItem() = default;

  // The record's own custom-field map (not a copy); absent when the record has none.
  virtual codec::AnyMap& GetCustomFields() = 0;
  // The const overload returns the same member by const reference.
  virtual const codec::AnyMap& GetCustomFields() const = 0;
  // The name, or empty text.
  virtual std::string GetName() const = 0;
  // Each override tries primary_ip, then the family's own primary field, then the interfaces. They
  // differ only in whether an entry that does not parse falls through to the next step.
  virtual std::optional<IpAddr> GetPrimaryIP4() const = 0;
  virtual std::optional<IpAddr> GetPrimaryIP6() const = 0;
  // The Salt roles, or an empty list.
  virtual std::vector<std::string> GetRoles() const = 0;
  // Server returns false and VM returns true.
  virtual bool IsVirtual() const = 0;

 protected:
  // Protected special members let only Server and VM construct, copy or move the base part.
  // Copying or assigning through an InventoryItem reference, which would slice, is therefore
  // rejected, while the derived records keep their defaulted copies.
  InventoryItem() = default;
  InventoryItem(const InventoryItem&) = default;
  InventoryItem(InventoryItem&&) = default;
  InventoryItem& operator=(const InventoryItem&) = default;
  InventoryItem& operator=(InventoryItem&&) = default;

 public:
  // No state of its own: lets the records default their comparison.
  friend bool operator==(const InventoryItem&, const InventoryItem&) { return true; }
};

// A NetBox device.
struct Server final : InventoryItem {
  // An embedded part, so "id", "name" and the other head keys sit at the device's top level.
  BaseItem Base;
  // Also embedded: "roles", "ad_domain" and the other Salt keys are read at the device's top
  // level, not from a nested object.
  BaseServer Salt;
  std::optional<ServerDeviceType> DeviceType;
  std::optional<BaseItem> DeviceRole;
  std::optional<netbox::Tenant> Tenant;
  std::optional<BaseItem> Platform;
  // A plain string, written even when empty.
  std::string Serial;
  std::optional<std::string> AssetTag;
  // A full Site under the JSON key "site", possibly with Region and SiteGroup chains.
  std::optional<Site> Facility;
  std::optional<BaseItem> Cage;
  std::optional<BaseItem> Rack;
  std::optional<std::uint64_t> RackSlot;
  std::optional<BaseItem> Parent;
  std::optional<LabeledString> Status;
  // The generic "primary_ip" reference. Both lookups use it only when its AddressFamily equals the
  // family asked for.
  std::optional<IpAddressReference> PrimaryIP;
  // For Server::GetPrimaryIP4 its mere presence ends the search: an unparsable primary_ip4 gives
  // no address, and the interfaces are not walked.
  std::optional<IpAddressReference> PrimaryIP4;
  std::optional<IpAddressReference> PrimaryIP6;
  std::optional<BaseItem> Cluster;
  codec::AnyMap LocalContext;
  std::optional<std::vector<BaseItem>> Tags;
  codec::AnyMap CustomFields;
  codec::AnyMap ConfigContext;
  // Under "net_ifaces", omitted when empty. The address lookups walk these last.
  std::vector<ServerNIC> Ifaces;

  codec::AnyMap& GetCustomFields() override { return CustomFields; }
  const codec::AnyMap& GetCustomFields() const override { return CustomFields; }
  // Returns Base.Name, or "" when the name is absent.
  std::string GetName() const override;
  // A primary address of family 4 that does not parse ends the search (no fallback).
  std::optional<IpAddr> GetPrimaryIP4() const override;
  // Uses the lenient order: primary_ip if its family is 6 and its text parses, else primary_ip6 if
  // it parses, else the first parsing family-6 interface address. For example, a family-6
  // primary_ip with unparsable text and a primary_ip6 of "2001:db8::1/64" yields the latter.
  std::optional<IpAddr> GetPrimaryIP6() const override;
  std::vector<std::string> GetRoles() const override;
  bool IsVirtual() const override { return false; }

  // Defaulted: it compares the InventoryItem base, which is always equal, and then every member in
  // declaration order.
  friend bool operator==(const Server&, const Server&) = default;
};

// A NetBox virtual machine.
struct VM final : InventoryItem {
  BaseItem Base;
  BaseServer Salt;
  std::optional<LabeledString> Status;
  // A full Site, like Server::Facility.
  std::optional<Site> Facility;
  std::optional<netbox::Tenant> Tenant;
  std::optional<BaseItem> Cluster;
  std::optional<BaseItem> VmRole;
  std::optional<BaseItem> Platform;
  std::optional<IpAddressReference> PrimaryIP;
  std::optional<IpAddressReference> PrimaryIP4;
  std::optional<IpAddressReference> PrimaryIP6;
  // Held as text, not a number; the JSON key is "vcpus".
  std::optional<std::string> CPUCount;
  std::optional<std::uint64_t> RamMb;
  std::optional<std::uint64_t> DiskGb;
  codec::AnyMap LocalContext;
  std::optional<std::vector<BaseItem>> Tags;
  codec::AnyMap CustomFields;
  codec::AnyMap ConfigContext;
  // Interface addresses are consulted only after both primary fields fail.
  std::vector<VmNIC> Ifaces;

  codec::AnyMap& GetCustomFields() override { return CustomFields; }
  const codec::AnyMap& GetCustomFields() const override { return CustomFields; }
  std::string GetName() const override;
  // Lenient, unlike Server's IPv4 lookup. A family-4 primary_ip whose text does not parse (e.g.
  // "not-an-ip") falls through to primary_ip4 and then to the interfaces, where Server would
  // return no address.
  std::optional<IpAddr> GetPrimaryIP4() const override;
  std::optional<IpAddr> GetPrimaryIP6() const override;
  std::vector<std::string> GetRoles() const override;
  // The only distinction the shared interface exposes between the two item kinds.
  bool IsVirtual() const override { return true; }

  friend bool operator==(const VM&, const VM&) = default;
};

// Paged NetBox list responses; read only, never written.
struct BaseSearchResult {
  std::uint64_t Count = 0;
  // The URL of the following page, null on the last one.
  std::optional<std::string> Next;
};
struct IpPrefixSearchResult {
  BaseSearchResult Base;
  // One page of items under "results".
  std::vector<IpAddressPrefix> Results;
};
struct IpSearchResult {
  BaseSearchResult Base;
  std::vector<IpAddress> Results;
};
struct ServerIfaceSearchResult {
  BaseSearchResult Base;
  std::vector<ServerNIC> Results;
};
struct VmIfaceSearchResult {
  BaseSearchResult Base;
  std::vector<VmNIC> Results;
};

}  // namespace varnhold::netbox

// ---- Key tables -------------------------------------------------------------------------
namespace varnhold::codec {

// Stringizes the member name as the field's name. For example, VH_NB_F(BaseItem, Name, K(...))
// becomes F(&netbox::BaseItem::Name, "Name", K(...)). Embedded parts call F directly and use the
// part's type name instead.
#define VH_NB_F(T, m, ...) F(&netbox::T::m, #m, __VA_ARGS__)

// Each table is built by an immediately invoked constexpr lambda, so the using-directive for the
// key helpers stays inside the lambda. The first K argument is the JSON key that the custom
// DecodeJson compares against f.tag.json.
template <>
struct Record<netbox::BaseItem> {
  static constexpr std::string_view kTypeName = "netbox.BaseItem";
  static constexpr auto kFields = [] {
    using namespace datasources::keys;
    return std::tuple{
        VH_NB_F(BaseItem, NetBoxID, K("id", "ID", "id")),
        VH_NB_F(BaseItem, Name, K("name", "Name", "name") | kOmit),
        VH_NB_F(BaseItem, URL, K("url", "URL", "url") | kOmit),
        VH_NB_F(BaseItem, Display, K("display", "Display", "display") | kOmit),
        VH_NB_F(BaseItem, DisplayName, K("display_name", "Display Name", "displayName") | kOmit),
        VH_NB_F(BaseItem, Slug, K("slug", "Slug", "slug") | kOmit),
    };
  }();
};

// Both keys are always written; neither carries an omit flag.
template <>
struct Record<netbox::LabeledString> {
  static constexpr std::string_view kTypeName = "netbox.LabeledString";
  static constexpr auto kFields = [] {
    using namespace datasources::keys;
    return std::tuple{
        VH_NB_F(LabeledString, Label, K("label", "Label", "label")),
        VH_NB_F(LabeledString, Value, K("value", "Value", "value")),
    };
  }();
};

template <>
struct Record<netbox::NumberedValue> {
  static constexpr std::string_view kTypeName = "netbox.NumberedValue";
  static constexpr auto kFields = [] {
    using namespace datasources::keys;
    return std::tuple{
        VH_NB_F(NumberedValue, Label, K("label", "Label", "label")),
        VH_NB_F(NumberedValue, Value, K("value", "Value", "value")),
    };
  }();
};

// Part() marks Base as embedded, which is what DecodeJson tests through f.tag.embedded.
template <>
struct Record<netbox::VlanId> {
  static constexpr std::string_view kTypeName = "netbox.VlanId";
  static constexpr auto kFields = [] {
    using namespace datasources::keys;
    return std::tuple{
        F(&netbox::VlanId::Base, "BaseItem", Part()),
        VH_NB_F(VlanId, VlanID, K("vid", "VLAN ID", "vlanID")),
    };
  }();
};

template <>
struct Record<netbox::ServerDeviceType> {
  static constexpr std::string_view kTypeName = "netbox.ServerDeviceType";
  static constexpr auto kFields = [] {
    using namespace datasources::keys;
    return std::tuple{
        F(&netbox::ServerDeviceType::Base, "BaseItem", Part()),
        VH_NB_F(ServerDeviceType, Manufacturer, K("manufacturer", "Manufacturer", "manufacturer")),
        VH_NB_F(ServerDeviceType, Model, K("model", "Model", "model")),
    };
  }();
};

template <>
struct Record<netbox::Facility> {
  static constexpr std::string_view kTypeName = "netbox.Facility";
  static constexpr auto kFields = [] {
    using namespace datasources::keys;
    return std::tuple{
        F(&netbox::Facility::Base, "BaseItem", Part()),
        VH_NB_F(Facility, CustomFields,
                K("custom_fields", "Custom Fields", "customFields") | kOmit),
    };
  }();
};

// populated has no entry here, which is why it is never encoded.
template <>
struct Record<netbox::TenantGroup> {
  static constexpr std::string_view kTypeName = "netbox.TenantGroup";
  static constexpr auto kFields = [] {
    using namespace datasources::keys;
    return std::tuple{
        F(&netbox::TenantGroup::Base, "BaseItem", Part()),
        VH_NB_F(TenantGroup, CustomFields,
                K("custom_fields", "Custom Fields", "customFields") | kOmit),
        VH_NB_F(TenantGroup, Parent, K("parent", "Parent", "parent")),
        VH_NB_F(TenantGroup, Depth, K("_depth", "Depth", "depth")),
    };
  }();
};

template <>
struct Record<netbox::Tenant> {
  static constexpr std::string_view kTypeName = "netbox.Tenant";
  static constexpr auto kFields = [] {
    using namespace datasources::keys;
    return std::tuple{
        F(&netbox::Tenant::Base, "BaseItem", Part()),
        VH_NB_F(Tenant, CustomFields, K("custom_fields", "Custom Fields", "customFields") | kOmit),
        VH_NB_F(Tenant, Group, K("group", "Group", "group")),
    };
  }();
};

template <>
struct Record<netbox::Region> {
  static constexpr std::string_view kTypeName = "netbox.Region";
  static constexpr auto kFields = [] {
    using namespace datasources::keys;
    return std::tuple{
        F(&netbox::Region::Base, "BaseItem", Part()),
        VH_NB_F(Region, CustomFields, K("custom_fields", "Custom Fields", "customFields") | kOmit),
        VH_NB_F(Region, Parent, K("parent", "Parent", "parent")),
        VH_NB_F(Region, Depth, K("_depth", "Depth", "depth")),
    };
  }();
};

template <>
struct Record<netbox::SiteGroup> {
  static constexpr std::string_view kTypeName = "netbox.SiteGroup";
  static constexpr auto kFields = [] {
    using namespace datasources::keys;
    return std::tuple{
        F(&netbox::SiteGroup::Base, "BaseItem", Part()),
        VH_NB_F(SiteGroup, CustomFields,
                K("custom_fields", "Custom Fields", "customFields") | kOmit),
        VH_NB_F(SiteGroup, Parent, K("parent", "Parent", "parent")),
        VH_NB_F(SiteGroup, Depth, K("_depth", "Depth", "depth")),
    };
  }();
};

template <>
struct Record<netbox::Site> {
  static constexpr std::string_view kTypeName = "netbox.Site";
  static constexpr auto kFields = [] {
    using namespace datasources::keys;
    return std::tuple{
        F(&netbox::Site::Base, "BaseItem", Part()),
        VH_NB_F(Site, CustomFields, K("custom_fields", "Custom Fields", "customFields") | kOmit),
        VH_NB_F(Site, Region, K("region", "Region", "region")),
        VH_NB_F(Site, Group, K("group", "Group", "group")),
    };
  }();
};

// "lan_route" is the only entry here flagged kOmit.
template <>
struct Record<netbox::BaseNetConf> {
  static constexpr std::string_view kTypeName = "netbox.BaseNetConf";
  static constexpr auto kFields = [] {
    using namespace datasources::keys;
    return std::tuple{
        VH_NB_F(BaseNetConf, Route, K("default_route", "True Default Route", "defaultRoute")),
        VH_NB_F(BaseNetConf, LanRoute, K("lan_route", "LAN Route", "lanRoute") | kOmit),
        VH_NB_F(BaseNetConf, Resolvers, K("dns_resolvers", "DNS Resolvers", "dnsResolvers")),
    };
  }();
};

// The JSON keys are the prefix's custom-field names ("gendhcp", "gw_nat" and so on), not names
// derived from the members.
template <>
struct Record<netbox::NetConf> {
  static constexpr std::string_view kTypeName = "netbox.NetConf";
  static constexpr auto kFields = [] {
    using namespace datasources::keys;
    return std::tuple{
        F(&netbox::NetConf::Base, "BaseNetConf", Part()),
        VH_NB_F(NetConf, HasBootp, K("bootp_enable", "BOOTP Enabled", "hasBootp")),
        VH_NB_F(NetConf, Routing, K("routedness", "Routing Profile", "routing")),
        VH_NB_F(NetConf, HasDhcp, K("gendhcp", "Has DHCP", "hasDhcp")),
        VH_NB_F(NetConf, HasNat, K("gennat", "Has NAT", "hasNat")),
        VH_NB_F(NetConf, HasRdns, K("genrdns", "Has rDNS/PTR", "hasRdns")),
        VH_NB_F(NetConf, DefaultGateway, K("gw", "Default Gateway", "defaultGateway")),
        VH_NB_F(NetConf, NatGateway, K("gw_nat", "NAT Gateway", "natGateway")),
        VH_NB_F(NetConf, BootpFile, K("bootp_file", "BOOTP File", "bootpFile")),
        VH_NB_F(NetConf, BootpServer, K("bootp_server", "BOOTP Server", "bootpServer")),
        VH_NB_F(NetConf, DynamicPool, K("dynpool", "Dynamic Pool", "dynamicPool")),
        VH_NB_F(NetConf, DnsOverride, K("dns_override", "DNS Override", "dnsOverride")),
    };
  }();
};

// Also drives the custom DecodeJson. It decodes the embedded BaseItem from the same object first
// and returns straight away on failure or a null input. It then walks the non-embedded entries in
// table order, skips absent keys and stops at the first error. When "family" is {"value": 4,
// "label": "IPv4"}, the object in the caller's Value is replaced in place by its "value" (4)
// before decoding, so the input no longer holds the object form afterwards.
template <>
struct Record<netbox::IpAddressReference> {
  static constexpr std::string_view kTypeName = "netbox.IpAddressReference";
  static constexpr auto kFields = [] {
    using namespace datasources::keys;
    return std::tuple{
        F(&netbox::IpAddressReference::Base, "BaseItem", Part()),
        VH_NB_F(IpAddressReference, AddressFamily, K("family", "Address Family", "family")),
        VH_NB_F(IpAddressReference, Address, K("address", "Address", "address")),
        VH_NB_F(IpAddressReference, IPAddress,
                K("ip_address", "IP Address (Simplified)", "ip_address")),
        VH_NB_F(IpAddressReference, NetConf, K("net_conf", "Network Configuration", "NetConf")),
    };
  }();
};

// "vlan" and "custom_fields" are omittable; "status", "site", "ip_prefix" and "ip_range" have no
// omit flag.
template <>
struct Record<netbox::IpAddressPrefix> {
  static constexpr std::string_view kTypeName = "netbox.IpAddressPrefix";
  static constexpr auto kFields = [] {
    using namespace datasources::keys;
    return std::tuple{
        F(&netbox::IpAddressPrefix::Base, "BaseItem", Part()),
        VH_NB_F(IpAddressPrefix, Family, K("family", "Family", "family")),
        VH_NB_F(IpAddressPrefix, Prefix, K("prefix", "Prefix", "prefix")),
        VH_NB_F(IpAddressPrefix, Vlan, K("vlan", "VLAN", "vlan") | kOmit),
        VH_NB_F(IpAddressPrefix, Status, K("status", "Status", "status")),
        VH_NB_F(IpAddressPrefix, IsPool, K("is_pool", "Is an Address Pool", "isPool")),
        VH_NB_F(IpAddressPrefix, Facility, K("site", "Facility", "facility")),
        VH_NB_F(IpAddressPrefix, CustomFields,
                K("custom_fields", "Custom Fields", "customFields") | kOmit),
        VH_NB_F(IpAddressPrefix, IPPrefix, K("ip_prefix", "Address Prefix", "ipPrefix")),
        VH_NB_F(IpAddressPrefix, IPRange, K("ip_range", "Address Range", "ipRange")),
    };
  }();
};

// The embedded IpAddressReference and this record both define "family", "address" and "net_conf",
// so the same keys appear in both tables.
template <>
struct Record<netbox::IpAddress> {
  static constexpr std::string_view kTypeName = "netbox.IpAddress";
  static constexpr auto kFields = [] {
    using namespace datasources::keys;
    return std::tuple{
        F(&netbox::IpAddress::Ref, "IpAddressReference", Part()),
        VH_NB_F(IpAddress, Family, K("family", "Address Family", "family")),
        VH_NB_F(IpAddress, VRF, K("vrf", "VRF", "vrf")),
        VH_NB_F(IpAddress, FQDN, K("dns_name", "DNS Name (FQDN)", "dnsName")),
        VH_NB_F(IpAddress, Address, K("address", "IP Address", "address")),
        VH_NB_F(IpAddress, Prefix,
                K("address_prefix_config", "Address Prefix Config", "addressPrefixConfig") | kOmit),
        VH_NB_F(IpAddress, NetConf, K("net_conf", "Network Configuration", "NetConf")),
        VH_NB_F(IpAddress, DefaultNetConf,
                K("dflt_net_conf", "Default Network Prefix Configuration", "defaultNetConf")),
    };
  }();
};

// Only MTU uses kOmitJson alone; "parent", "lag" and "mode" carry no omit flag.
template <>
struct Record<netbox::ServerNIC> {
  static constexpr std::string_view kTypeName = "netbox.ServerNIC";
  static constexpr auto kFields = [] {
    using namespace datasources::keys;
    return std::tuple{
        F(&netbox::ServerNIC::Base, "BaseItem", Part()),
        VH_NB_F(ServerNIC, Label, K("label", "Label", "label")),
        VH_NB_F(ServerNIC, Type, K("type", "Type", "type") | kOmit),
        VH_NB_F(ServerNIC, Enabled, K("enabled", "Enabled", "enabled")),
        VH_NB_F(ServerNIC, ParentIface, K("parent", "Parent Network Interface", "parent")),
        VH_NB_F(ServerNIC, LAG, K("lag", "Link Aggregation Group", "lag")),
        VH_NB_F(ServerNIC, MTU, K("mtu", "MTU", "mtu") | kOmitJson),
        VH_NB_F(ServerNIC, MAC, K("mac_address", "MAC Address", "macAddress") | kOmit),
        VH_NB_F(ServerNIC, MgmtOnly, K("mgmt_only", "Management Only", "mgmtOnly")),
        VH_NB_F(ServerNIC, TagMode, K("mode", "VLAN Tag Mode", "mode")),
        VH_NB_F(ServerNIC, UntaggedVlan,
                K("untagged_vlan", "Untagged VLAN", "untaggedVlan") | kOmit),
        VH_NB_F(ServerNIC, TaggedVlans, K("tagged_vlans", "Tagged VLANs", "taggedVlans") | kOmit),
        VH_NB_F(ServerNIC, MarkConnected,
                K("mark_connected", "Force-Marked As Connected", "markConnected")),
        VH_NB_F(ServerNIC, Tags, K("tags", "Tags", "tags")),
        VH_NB_F(ServerNIC, CustomFields,
                K("custom_fields", "Custom Fields", "customFields") | kOmit),
        VH_NB_F(ServerNIC, Addresses, K("addresses", "Addresses", "addresses") | kOmit),
    };
  }();
};

// "parent" is flagged kOmitJson | kOmitXml, and MTU is flagged kOmit, unlike in the ServerNIC
// table.
template <>
struct Record<netbox::VmNIC> {
  static constexpr std::string_view kTypeName = "netbox.VmNIC";
  static constexpr auto kFields = [] {
    using namespace datasources::keys;
    return std::tuple{
        F(&netbox::VmNIC::Base, "BaseItem", Part()),
        VH_NB_F(VmNIC, Enabled, K("enabled", "Enabled", "enabled")),
        VH_NB_F(VmNIC, ParentIface,
                K("parent", "Parent Network Interface", "parent") | kOmitJson | kOmitXml),
        VH_NB_F(VmNIC, LAG, K("lag", "Link Aggregation Group", "lag")),
        VH_NB_F(VmNIC, MTU, K("mtu", "MTU", "mtu") | kOmit),
        VH_NB_F(VmNIC, MAC, K("mac_address", "MAC Address", "macAddress") | kOmit),
        VH_NB_F(VmNIC, TagMode, K("mode", "Tag Mode", "mode")),
        VH_NB_F(VmNIC, UntaggedVlan, K("untagged_vlan", "Untagged VLAN", "untaggedVlan") | kOmit),
        VH_NB_F(VmNIC, TaggedVlans, K("tagged_vlans", "Tagged VLANs", "taggedVlans") | kOmit),
        VH_NB_F(VmNIC, Tags, K("tags", "Tags", "tags")),
        VH_NB_F(VmNIC, CustomFields, K("custom_fields", "Custom Fields", "customFields") | kOmit),
        VH_NB_F(VmNIC, Addresses, K("addresses", "Addresses", "addresses") | kOmit),
    };
  }();
};

// These keys end up at the top level of a Server or VM because those records embed BaseServer as a
// part.
template <>
struct Record<netbox::BaseServer> {
  static constexpr std::string_view kTypeName = "netbox.BaseServer";
  static constexpr auto kFields = [] {
    using namespace datasources::keys;
    return std::tuple{
        VH_NB_F(BaseServer, SaltRoles, K("roles", "Roles", "roles")),
        VH_NB_F(BaseServer, AdDomain, K("ad_domain", "Active Directory Domain", "adDomain")),
        VH_NB_F(BaseServer, AdOU, K("ad_ou", "Active Directory Machine OU", "adOU")),
        VH_NB_F(BaseServer, SaltMaster, K("saltmaster", "SaltStack Master Profile", "saltMaster")),
        VH_NB_F(BaseServer, EnableSaltSSH,
                K("enable_salt_ssh", "Enable SaltStack SSH", "enableSaltSSH")),
    };
  }();
};

// Server and VM are the only records here that declare kXmlName, and both embed BaseItem and
// BaseServer.
template <>
struct Record<netbox::Server> {
  static constexpr std::string_view kTypeName = "netbox.Server";
  static constexpr std::string_view kXmlName = "Server";
  static constexpr auto kFields = [] {
    using namespace datasources::keys;
    return std::tuple{
        F(&netbox::Server::Base, "BaseItem", Part()),
        F(&netbox::Server::Salt, "BaseServer", Part()),
        VH_NB_F(Server, DeviceType, K("device_type", "Device Type", "deviceType")),
        VH_NB_F(Server, DeviceRole, K("device_role", "Device Role", "deviceRole")),
        VH_NB_F(Server, Tenant, K("tenant", "Tenant", "tenant") | kOmit),
        VH_NB_F(Server, Platform, K("platform", "Platform/OS/Distro", "platform") | kOmit),
        VH_NB_F(Server, Serial, K("serial", "Serial", "serial")),
        VH_NB_F(Server, AssetTag, K("asset_tag", "Asset Tag", "assetTag") | kOmit),
        VH_NB_F(Server, Facility, K("site", "Site", "site")),
        VH_NB_F(Server, Cage, K("location", "Location", "location") | kOmit),
        VH_NB_F(Server, Rack, K("rack", "Rack", "rack") | kOmit),
        VH_NB_F(Server, RackSlot, K("position", "Rack Position", "position") | kOmit),
        VH_NB_F(Server, Parent, K("parent_device", "Parent Device", "parentDevice")),
        VH_NB_F(Server, Status, K("status", "Status", "status")),
        VH_NB_F(Server, PrimaryIP, K("primary_ip", "Primary IP", "primaryIP")),
        VH_NB_F(Server, PrimaryIP4, K("primary_ip4", "Primary IPv4", "primaryIPv4")),
        VH_NB_F(Server, PrimaryIP6, K("primary_ip6", "Primary IPv6", "primaryIPv6")),
        VH_NB_F(Server, Cluster, K("cluster", "Cluster", "cluster") | kOmit),
        VH_NB_F(Server, LocalContext,
                K("local_context_data", "Local Context Data", "localContextData") | kOmit),
        VH_NB_F(Server, Tags, K("tags", "Tags", "tags")),
        VH_NB_F(Server, CustomFields, K("custom_fields", "Custom Fields", "customFields") | kOmit),
        VH_NB_F(Server, ConfigContext,
                K("config_context", "Config Context", "configContext") | kOmit),
        VH_NB_F(Server, Ifaces, K("net_ifaces", "Network Interfaces", "netIfaces") | kOmit),
    };
  }();
};

// Like the Server table, but with "role", "vcpus", "memory" and "disk" in place of the device-only
// keys.
template <>
struct Record<netbox::VM> {
  static constexpr std::string_view kTypeName = "netbox.VM";
  static constexpr std::string_view kXmlName = "VM";
  static constexpr auto kFields = [] {
    using namespace datasources::keys;
    return std::tuple{
        F(&netbox::VM::Base, "BaseItem", Part()),
        F(&netbox::VM::Salt, "BaseServer", Part()),
        VH_NB_F(VM, Status, K("status", "Status", "Status")),
        VH_NB_F(VM, Facility, K("site", "Site", "Site")),
        VH_NB_F(VM, Tenant, K("tenant", "Tenant", "tenant") | kOmit),
        VH_NB_F(VM, Cluster, K("cluster", "Cluster", "cluster") | kOmit),
        VH_NB_F(VM, VmRole, K("role", "Role", "role")),
        VH_NB_F(VM, Platform, K("platform", "Platform/OS/Distro", "platform") | kOmit),
        VH_NB_F(VM, PrimaryIP, K("primary_ip", "Primary IP", "primaryIP")),
        VH_NB_F(VM, PrimaryIP4, K("primary_ip4", "Primary IPv4", "primaryIPv4")),
        VH_NB_F(VM, PrimaryIP6, K("primary_ip6", "Primary IPv6", "primaryIPv6")),
        VH_NB_F(VM, CPUCount, K("vcpus", "Virtual CPUs", "vCpus") | kOmit),
        VH_NB_F(VM, RamMb, K("memory", "RAM (In MiB)", "memoryMb") | kOmit),
        VH_NB_F(VM, DiskGb, K("disk", "Storage (In GiB)", "diskMb") | kOmit),
        VH_NB_F(VM, LocalContext,
                K("local_context_data", "Local Context Data", "localContextData") | kOmit),
        VH_NB_F(VM, Tags, K("tags", "Tags", "tags")),
        VH_NB_F(VM, CustomFields, K("custom_fields", "Custom Fields", "customFields") | kOmit),
        VH_NB_F(VM, ConfigContext, K("config_context", "Config Context", "configContext") | kOmit),
        VH_NB_F(VM, Ifaces, K("net_ifaces", "Network Interfaces", "netIfaces") | kOmit),
    };
  }();
};

// Both keys are always present; "next" has no omit flag.
template <>
struct Record<netbox::BaseSearchResult> {
  static constexpr std::string_view kTypeName = "netbox.BaseSearchResult";
  static constexpr auto kFields = [] {
    using namespace datasources::keys;
    return std::tuple{
        VH_NB_F(BaseSearchResult, Count, K("count", "Count", "count")),
        VH_NB_F(BaseSearchResult, Next, K("next", "Next", "next")),
    };
  }();
};

// Generates one table per paged list. "netbox." #T joins into a single literal, e.g.
// "netbox.IpSearchResult".
#define VH_NB_SEARCH(T)                                            \
  template <>                                                      \
  struct Record<netbox::T> {                                       \
    static constexpr std::string_view kTypeName = "netbox." #T;    \
    static constexpr auto kFields = [] {                           \
      using namespace datasources::keys;                           \
      return std::tuple{                                           \
          F(&netbox::T::Base, "BaseSearchResult", Part()),         \
          VH_NB_F(T, Results, K("results", "Results", "results")), \
      };                                                           \
    }();                                                           \
  };
// The four paged lists share the generated layout; both macros are undefined afterwards so they do
// not leak into files that include this header.
VH_NB_SEARCH(IpPrefixSearchResult)
VH_NB_SEARCH(IpSearchResult)
VH_NB_SEARCH(ServerIfaceSearchResult)
VH_NB_SEARCH(VmIfaceSearchResult)
#undef VH_NB_SEARCH
#undef VH_NB_F

}  // namespace varnhold::codec
