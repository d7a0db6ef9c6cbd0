/*
 * Exercises the network-default arithmetic through table-driven cases: DefaultRoutes with
 * PrefixRange for computed and configured gateways up to the ends of both address families,
 * ResolverTexts for the choice between a site's "dns_servers" field and the fallback, and
 * ParseResolvers for in-order parsing. Each table row is fed through the same calls and compared
 * as text, so results can be read directly in the rows.
 */
#include "datasources/netbox/source/defaults.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "codec/json_reader.h"
#include "errs/errs.h"

namespace varnhold::netbox {
namespace {

// Renders an optional address as "[text]" or "none", so an unset IpAddr that is present shows as
// "[]" and stays distinct from an absent gateway.
std::string Text(const std::optional<IpAddr>& a) { return a ? "[" + a->String() + "]" : "none"; }

// Dereferences the parse result unchecked, so every text given here must be a valid address.
IpAddr Ip(const char* text) { return *IpAddr::Parse(text); }

// Computed gateways stay inside their prefix, also at the ends of the address space.
TEST(DefaultRoutesTest, ComputedAndConfiguredGateways) {
  struct Case {
    const char* prefix;
    std::optional<bool> gennat;
    std::optional<IpAddr> gw, gw_nat;
    const char* route;
    const char* lan_route;
  };
  const Case cases[] = {
      {"192.0.2.0/24", false, {}, {}, "[192.0.2.1]", "none"},
      {"192.0.2.77/24", std::nullopt, {}, {}, "[192.0.2.1]", "none"},
      {"192.0.2.0/24", true, {}, {}, "[192.0.2.250]", "[192.0.2.1]"},
      {"192.0.2.0/24", true, Ip("192.0.2.254"), Ip("192.0.2.9"), "[192.0.2.9]", "[192.0.2.254]"},
      {"192.0.2.0/24", false, IpAddr(), {}, "[]", "none"},  // "gw": "" is present but unset
      {"255.255.255.255/32", false, {}, {}, "none", "none"},
      {"255.255.255.254/31", true, {}, {}, "none", "[255.255.255.255]"},
      {"0.0.0.0/30", true, {}, {}, "none", "[0.0.0.1]"},
      {"0.0.0.0/0", true, {}, {}, "[255.255.255.250]", "[0.0.0.1]"},
      {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff/128", false, {}, {}, "none", "none"},
      {"2001:db8::/64", true, {}, {}, "[2001:db8::ffff:ffff:ffff:fffa]", "[2001:db8::1]"},
  };
  for (const Case& c : cases) {
    const IpPrefix p = *IpPrefix::Parse(c.prefix);
    NetConf conf;
    conf.HasNat = c.gennat;
    conf.DefaultGateway = c.gw;
    conf.NatGateway = c.gw_nat;
    // The configuration is always passed as present here, even with every field unset; the
    // absent-configuration path is checked separately below.
    const BaseNetConf got = DefaultRoutes(p, PrefixRange(p), conf);
    EXPECT_EQ(Text(got.Route), c.route) << c.prefix;
    EXPECT_EQ(Text(got.LanRoute), c.lan_route) << c.prefix;
  }
  // No configuration at all: no NAT, the computed route.
  const IpPrefix p = *IpPrefix::Parse("10.1.0.0/16");
  EXPECT_EQ(PrefixRange(p).String(), "10.1.0.0-10.1.255.255");
  EXPECT_EQ(Text(DefaultRoutes(p, PrefixRange(p), std::nullopt).Route), "[10.1.0.1]");
}

TEST(ResolverTextsTest, SiteFieldOrFallback) {
  const std::vector<std::string> fallback{"10.0.0.53"};
  struct Case {
    const char* site_fields;  // nullptr: no custom fields at all
    std::uint64_t family;
    std::vector<std::string> want;
    bool invalid = false;
  };
  // The second and third rows show that an IPv6 family returns the fallback before the field is
  // examined, so even the non-text value 5 is not an error there; the first row shows that the
  // pieces are split but not trimmed.
  const Case cases[] = {
      {R"({"dns_servers": "192.0.2.53 , 198.51.100.53"})", 4, {"192.0.2.53 ", " 198.51.100.53"}},
      {R"({"dns_servers": "192.0.2.53 , 198.51.100.53"})", 6, fallback},
      {R"({"dns_servers": 5})", 6, fallback},
      {R"({"dns_servers": "  "})", 4, fallback},
      {R"({"dns_servers": null})", 4, fallback},
      {"{}", 4, fallback},
      {nullptr, 4, fallback},
      {R"({"dns_servers": ["192.0.2.53"]})", 4, {}, true},
  };
  for (const Case& c : cases) {
    codec::AnyMap fields;
    // Without JSON the map stays default-constructed, standing for a record that has no custom
    // fields.
    if (c.site_fields != nullptr) fields = codec::ParseJson(c.site_fields)->as_object();
    auto got = ResolverTexts(fields, c.family, fallback);
    const char* name = c.site_fields ? c.site_fields : "(none)";
    if (c.invalid) {
      ASSERT_FALSE(got) << name;
      // Is checks that the returned error wraps the sentinel rather than equals it.
      EXPECT_TRUE(Is(got.error(), errs::ErrInvalidNetBoxValue));
      continue;
    }
    ASSERT_TRUE(got) << name;
    EXPECT_EQ(*got, c.want) << name;
  }
}

TEST(ResolverTextsTest, ParsedInOrderFirstBadEntryFails) {
  // Leading and trailing blanks, tabs included, are trimmed before parsing, and the results keep
  // the input order.
  auto ok = ParseResolvers({" 192.0.2.53 ", "\t2001:db8::53"});
  ASSERT_TRUE(ok);
  EXPECT_EQ((*ok)[0].String(), "192.0.2.53");
  EXPECT_EQ((*ok)[1].String(), "2001:db8::53");
  // An empty entry in the middle fails the whole list, as does an IPv4 octet above 255.
  EXPECT_FALSE(ParseResolvers({"192.0.2.53", "", "192.0.2.54"}));
  EXPECT_FALSE(ParseResolvers({"192.0.2.300"}));
}

}  // namespace
}  // namespace varnhold::netbox
