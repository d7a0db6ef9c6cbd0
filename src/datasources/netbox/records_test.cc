/*
 * Checks how the NetBox records are written and read in JSON, YAML and XML through the codec
 * walkers, and how a device and a VM pick their primary addresses. Most tests decode the "netbox"
 * member of an example JSON file from the test data, write it in one format, then read the output
 * back as a free-form codec::Value or as a record and probe keys, nulls and omissions. JSON
 * flattens embedded parts into snake_case keys, YAML nests them under their part names with
 * display-name keys, and XML uses its own element names and cannot hold free-form maps.
 */
#include "datasources/netbox/records.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "codec/json_reader.h"
#include "codec/json_writer.h"
#include "codec/xml.h"
#include "codec/yaml.h"
#include "datasources/test_util.h"

namespace varnhold::netbox {
namespace {

using datasources::testing::LoadYaml;
using datasources::testing::TestData;

// Decodes the "netbox" member of a test-data JSON file into a T; parse and decode failures are
// recorded as test failures, the decode failure with the decoder's error text.
template <class T>
T FromExample(const char* file) {
  auto all = codec::ParseJson(TestData(file));
  EXPECT_TRUE(all.has_value());
  T out;
  auto st = codec::DecodeJson(out, *all->as_object().Find("netbox"));
  EXPECT_TRUE(st.has_value()) << st.error().Text();
  return out;
}

// Parses JSON text into a free-form value; on a parse error the test is marked failed and a
// default codec::Value is returned instead.
codec::Value Json(const std::string& text) {
  auto v = codec::ParseJson(text);
  EXPECT_TRUE(v.has_value());
  return v ? *v : codec::Value();
}

bool Contains(const std::string& hay, std::string_view needle) {
  return hay.find(needle) != std::string::npos;
}

// Writes the example device as JSON and checks that embedded parts' keys appear beside the
// device's own, that optional and null-valued fields keep their null, and that writing and reading
// again reach a fixed point.
TEST(NetboxRecordsTest, ServerJsonKeysAndRoundTrip) {
  const Server s = FromExample<Server>("minion_server.json");
  const std::string out = codec::ToJson(s, false);
  codec::Value v = Json(out);
  // Embedded parts sit at the top level beside the device's own keys.
  for (const char* k : {"id", "name", "url", "display", "roles", "saltmaster", "device_type",
                        "serial", "site", "primary_ip4", "tags", "custom_fields", "net_ifaces"}) {
    EXPECT_NE(v.Find(k), nullptr) << k;
  }
  // The embedded part's own name never appears as a JSON key.
  EXPECT_EQ(v.Find("baseitem"), nullptr);
  EXPECT_TRUE(v.Find("parent_device")->is_null());  // optional, never omitted
  EXPECT_TRUE(v.Find("ad_domain")->is_null());
  const auto& ifaces = v.Find("net_ifaces")->as_array();
  // A present MTU is written as a JSON number; the check compares its literal text.
  EXPECT_EQ(ifaces[0].Find("mtu")->as_number().text, "9000");
  EXPECT_EQ(ifaces[1].Find("mtu"), nullptr);       // omitted in JSON when absent
  EXPECT_TRUE(ifaces[1].Find("tags")->is_null());  // null list stays null
  EXPECT_TRUE(ifaces[0].Find("tags")->as_array().empty());
  // An address's own "family" (a labelled value) hides the reference part's number.
  const codec::Value& addr = ifaces[0].Find("addresses")->as_array()[0];
  EXPECT_TRUE(addr.Find("family")->is_object());
  EXPECT_EQ(addr.Find("address")->as_string(), "192.0.2.10/24");
  EXPECT_EQ(addr.Find("address_prefix_config")->Find("ip_range")->as_string(),
            "192.0.2.1-192.0.2.254");
  // A nested primary address reads "family" as its plain number.
  EXPECT_EQ(s.PrimaryIP4->AddressFamily, 4u);

  // Written and read again, the record is a fixed point (an empty custom-field map read from
  // the example is omitted on writing, so the first copy differs from `s` only there).
  Server again;
  // Reading the output back must succeed; matching the second write against the first shows the
  // text is stable, and the third read compares whole records rather than text.
  ASSERT_TRUE(codec::FromJson(out, again));
  EXPECT_EQ(codec::ToJson(again, false), out);
  Server third;
  ASSERT_TRUE(codec::FromJson(codec::ToJson(again, false), third));
  EXPECT_EQ(third, again);
}

// YAML output is read back through LoadYaml; unlike JSON, embedded parts stay nested under their
// part names (baseitem, baseserver) and keys are display names with spaces.
TEST(NetboxRecordsTest, YamlNestsPartsAndKeepsNulls) {
  const Server s = FromExample<Server>("minion_server.json");
  bool ok = false;
  codec::Value y = LoadYaml(codec::ToYaml(s), ok);
  ASSERT_TRUE(ok);
  // The device ID 1042 comes from the example file and is found under the nested baseitem part.
  EXPECT_EQ(y.Find("baseitem")->Find("ID")->as_number().text, "1042");
  EXPECT_EQ(y.Find("baseserver")->Find("SaltStack Master Profile")->as_string(), "prod");
  EXPECT_TRUE(y.Find("baseserver")->Find("Active Directory Domain")->is_null());
  EXPECT_EQ(y.Find("Device Type")->Find("Model")->as_string(), "PowerEdge R650");
  EXPECT_EQ(y.Find("Rack Position")->as_number().text, "22");
  const auto& nics = y.Find("Network Interfaces")->as_array();
  EXPECT_TRUE(nics[1].Find("MTU")->is_null());  // omitted in JSON only
  // An interface's own name sits in its nested baseitem part, not at the interface's top level.
  EXPECT_EQ(nics[0].Find("baseitem")->Find("Name")->as_string(), "eno1");
  const codec::Value& addr = nics[0].Find("Addresses")->as_array()[0];
  EXPECT_EQ(addr.Find("IP Address")->as_string(), "192.0.2.10/24");
  // The address's reference part is nested under its own key here, where JSON flattens it.
  EXPECT_NE(addr.Find("ipaddressreference"), nullptr);
}

// The example device carries free-form maps, which the XML writer refuses with an "unsupported
// type" error; once the maps are cleared, both a device and a VM write, and the VM reads back.
TEST(NetboxRecordsTest, XmlNamesAndMaps) {
  Server s = FromExample<Server>("minion_server.json");
  auto failed = codec::ToXml(s);
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(Contains(failed.error().Text(), "unsupported type"));

  // Without maps the device has an XML form.
  s.LocalContext.reset();
  s.CustomFields.reset();
  s.ConfigContext.reset();
  for (auto& nic : s.Ifaces) {
    nic.CustomFields.reset();
    for (auto& a : nic.Addresses) {
      if (a.Prefix) a.Prefix->CustomFields.reset();
    }
  }
  auto xml = codec::ToXml(s);
  ASSERT_TRUE(xml.has_value()) << xml.error().Text();
  for (const char* part : {"<deviceType>", "<site>", "<primaryIPv4>", "<mtu>9000</mtu>",
                           "<netIfaces>", "<tags>", "<ipRange>192.0.2.1-192.0.2.254</ipRange>"}) {
    EXPECT_TRUE(Contains(*xml, part)) << part;
  }
  // Cleared maps are left out of the XML rather than written as empty elements.
  EXPECT_FALSE(Contains(*xml, "<customFields"));

  VM vm = FromExample<VM>("minion_vm.json");
  vm.CustomFields.reset();
  vm.ConfigContext.reset();
  auto vxml = codec::ToXml(vm);
  ASSERT_TRUE(vxml.has_value()) << vxml.error().Text();
  // The VM's element names differ in case from the device's (Status, Site), and vCpus is written
  // with two decimals as 8.00.
  for (const char* part : {"<Status>", "<Site>", "<diskMb>500</diskMb>", "<memoryMb>32768",
                           "<vCpus>8.00</vCpus>", "<role>"}) {
    EXPECT_TRUE(Contains(*vxml, part)) << part;
  }

  VM back;
  // Reading the XML back must restore the site and disk fields compared below.
  ASSERT_TRUE(codec::FromXml(*vxml, back));
  EXPECT_EQ(back.Facility, vm.Facility);
  EXPECT_EQ(back.DiskGb, vm.DiskGb);
}

// A map with no content is omitted like an absent one, in every format; so a device whose
// custom-field map is empty can be written as XML. Disabled until the walkers count a present
// but empty free-form map (codec::AnyMap) as empty for omit-when-empty.
TEST(NetboxRecordsTest, EmptyMapsAreOmitted) {
  // Maps that are present but hold no keys, on an otherwise default device.
  Server s;
  s.CustomFields = codec::Object();
  s.LocalContext = codec::Object();
  EXPECT_FALSE(Contains(codec::ToJson(s, false), "custom_fields"));
  EXPECT_FALSE(Contains(codec::ToYaml(s), "Custom Fields"));
  auto xml = codec::ToXml(s);
  ASSERT_TRUE(xml.has_value()) << xml.error().Text();
  EXPECT_FALSE(Contains(*xml, "customFields"));
}

// A default VM interface with only its ID set: JSON and XML leave out the parent while YAML writes
// it as null, MTU is absent from both JSON and YAML, lag and tag mode keep their nulls, and
// enabled defaults to false.
TEST(NetboxRecordsTest, VmNicOmitsParentInJsonButNotYaml) {
  VmNIC nic;
  nic.Base.NetBoxID = 5;
  const std::string json = codec::ToJson(nic, false);
  EXPECT_FALSE(Contains(json, "\"parent\""));
  EXPECT_TRUE(Contains(json, "\"lag\":null"));
  EXPECT_FALSE(Contains(json, "\"mtu\""));
  bool ok = false;
  codec::Value y = LoadYaml(codec::ToYaml(nic), ok);
  ASSERT_TRUE(ok);
  EXPECT_TRUE(y.Find("Parent Network Interface")->is_null());
  EXPECT_EQ(y.Find("MTU"), nullptr);
  EXPECT_TRUE(y.Find("Tag Mode")->is_null());
  auto xml = codec::ToXml(nic);
  ASSERT_TRUE(xml.has_value());
  EXPECT_FALSE(Contains(*xml, "<parent"));
  EXPECT_TRUE(Contains(*xml, "<enabled>false</enabled>"));
}

TEST(NetboxRecordsTest, LanRouteOmittedWhenAbsent) {
  // With only the default route set, JSON omits lan_route but writes the absent resolver list as
  // null; setting both then writes them in field order, IPv6 resolvers included.
  BaseNetConf c;
  c.Route = *IpAddr::Parse("192.0.2.1");
  EXPECT_EQ(codec::ToJson(c, false), R"({"default_route":"192.0.2.1","dns_resolvers":null})");
  c.LanRoute = *IpAddr::Parse("10.0.0.1");
  c.Resolvers = std::vector<IpAddr>{*IpAddr::Parse("2001:db8::53")};
  EXPECT_EQ(
      codec::ToJson(c, false),
      R"({"default_route":"192.0.2.1","lan_route":"10.0.0.1","dns_resolvers":["2001:db8::53"]})");
}

// Primary addresses: a device stops at a primary_ip of family 4 that does not parse; a VM
// falls through to primary_ip4 and then to the interfaces.
TEST(NetboxRecordsTest, PrimaryAddressOrder) {
  const std::string iface = R"("net_ifaces": [{"id": 1, "addresses": [
      {"family": {"value": 4}, "address": "198.51.100.7/24"}]}])";
  // server4 and vm4 are the IPv4 addresses a device and a VM must choose, and six is the IPv6
  // address both must choose; an empty string means none.
  struct Case {
    const char* name;
    std::string body;
    const char* server4;
    const char* vm4;
    const char* six;
  };
  const std::vector<Case> cases = {
      {"primary_ip family 4 without mask",
       R"("primary_ip": {"family": 4, "address": "192.0.2.1"},
          "primary_ip4": {"family": 4, "address": "192.0.2.2/24"})",
       "", "192.0.2.2", ""},
      {"primary_ip family 4 valid",
       R"("primary_ip": {"family": 4, "address": "192.0.2.1/24"},
          "primary_ip4": {"family": 4, "address": "192.0.2.2/24"})",
       "192.0.2.1", "192.0.2.1", ""},
      {"primary_ip of family 6", R"("primary_ip": {"family": 6, "address": "2001:db8::1/64"},
          "primary_ip6": {"family": 6, "address": "2001:db8::2/64"})",
       "", "", "2001:db8::1"},
      {"bad primary_ip6 falls back to nothing", R"("primary_ip6": {"family": 6, "address": "x"})",
       "", "", ""},
      {"primary_ip4 without mask", R"("primary_ip4": {"family": 4, "address": "192.0.2.2"})", "",
       "", ""},
      {"nothing at all", "\"name\": \"n\"", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Server s;
    VM vm;
    // Each body is decoded into both a device and a VM, so the same JSON exercises both lookup
    // orders.
    const std::string text = "{" + c.body + "}";
    ASSERT_TRUE(codec::FromJson(text, s));
    ASSERT_TRUE(codec::FromJson(text, vm));
    // An absent address compares as the empty string; a found one is printed without its prefix
    // length.
    auto str = [](const std::optional<IpAddr>& a) { return a ? a->String() : std::string(); };
    EXPECT_EQ(str(s.GetPrimaryIP4()), c.server4);
    EXPECT_EQ(str(vm.GetPrimaryIP4()), c.vm4);
    EXPECT_EQ(str(s.GetPrimaryIP6()), c.six);
    EXPECT_EQ(str(vm.GetPrimaryIP6()), c.six);
    EXPECT_FALSE(s.IsVirtual());
    EXPECT_TRUE(vm.IsVirtual());
  }
  // The interface walk uses the family the lookups set on the reference part.
  Server s;
  // Decoding alone leaves the reference part's family unset, so the interface address is skipped
  // until it is set to 4 by hand, as CompleteAddresses does after fetching.
  ASSERT_TRUE(codec::FromJson("{" + iface + "}", s));
  EXPECT_FALSE(s.GetPrimaryIP4().has_value());
  s.Ifaces[0].Addresses[0].Ref.AddressFamily = 4;
  EXPECT_EQ(s.GetPrimaryIP4()->String(), "198.51.100.7");
  EXPECT_FALSE(s.GetPrimaryIP6().has_value());
}

// Exercises the InventoryItem view: a default VM has an empty name, no roles and no custom-field
// map, and after decoding the same values are read through a base-class reference.
TEST(NetboxRecordsTest, InventoryOperations) {
  VM vm;
  EXPECT_EQ(vm.GetName(), "");
  EXPECT_TRUE(vm.GetRoles().empty());
  EXPECT_FALSE(vm.GetCustomFields().has_value());
  ASSERT_TRUE(codec::FromJson(
      R"({"name": "db1", "roles": ["a", "b"], "custom_fields": {"salt_roles": "x"}})", vm));
  InventoryItem& item = vm;
  EXPECT_EQ(item.GetName(), "db1");
  EXPECT_EQ(item.GetRoles(), (std::vector<std::string>{"a", "b"}));
  // The record's own map, not a copy.
  item.GetCustomFields()->Erase("salt_roles");
  EXPECT_TRUE(vm.CustomFields->empty());
}

// A three-level tenant-group chain decodes with each parent nested in its child, a null parent as
// an absent optional, and _depth into Depth; malformed device inputs must then fail to decode.
TEST(NetboxRecordsTest, SelfNestingParentsDecodeAndWrongKindsFail) {
  Tenant t;
  ASSERT_TRUE(codec::FromJson(
      R"({"id": 1, "group": {"id": 2, "_depth": 2, "parent": {"id": 3, "_depth": 1,
          "parent": {"id": 4, "parent": null}}}})",
      t));
  ASSERT_TRUE(t.Group && t.Group->Parent && t.Group->Parent->Parent);
  EXPECT_EQ(t.Group->Parent->Parent->Base.NetBoxID, 4u);
  EXPECT_FALSE(t.Group->Parent->Parent->Parent.has_value());
  EXPECT_EQ(t.Group->Depth, 2);

  // Each input breaks one rule: a family given as a string, a negative ID, an address that is not
  // an IP, tags as an object instead of a list, and a fractional rack position.
  for (const char* bad : {R"({"primary_ip": {"family": "4"}})", R"({"id": -1})",
                          R"({"primary_ip4": {"ip_address": "not an ip"}})",
                          R"({"tags": {"id": 1}})", R"({"position": 1.5})"}) {
    Server s;
    EXPECT_FALSE(codec::FromJson(bad, s).has_value()) << bad;
  }
}

}  // namespace
}  // namespace varnhold::netbox
