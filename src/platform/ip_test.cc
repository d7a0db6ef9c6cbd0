/*
 * Checks IP parsing and text forms with table-driven cases, where each row either must fail or
 * must print a given normalized text. Other tests cover the empty-means-unset text hooks, prefix
 * and range rules, stepping across byte boundaries, family ordering and the edges of the private
 * ranges.
 */
#include "platform/ip.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace varnhold::platform {
namespace {

TEST(IpAddrTest, ParseAndTextForm) {
  struct Case {
    std::string in;
    int family;  // 0: parse error
    std::string text;
  };
  const std::vector<Case> cases = {
      {"192.0.2.10", 4, "192.0.2.10"},
      {"0.0.0.0", 4, "0.0.0.0"},
      {"2001:DB8:0:0:0:0:0:1", 6, "2001:db8::1"},           // RFC 5952: lower case, "::"
      {"2001:db8:0:0:1:0:0:1", 6, "2001:db8::1:0:0:1"},     // the first longest run
      {"2001:db8:0:1:1:1:1:1", 6, "2001:db8:0:1:1:1:1:1"},  // a single zero group stays
      {"::", 6, "::"},
      {"::ffff:192.0.2.1", 6, "::ffff:192.0.2.1"},
      {"", 0, ""},
      {"192.0.2", 0, ""},
      {"192.0.2.256", 0, ""},
      {"010.0.0.1", 0, ""},  // leading zeros are ambiguous (octal): refused
      {"192.0.2.10/24", 0, ""},
      {"fe80::1%eth0", 0, ""},
      {"1:2:3:4:5:6:7:8:9", 0, ""},
      {std::string("1.2.3.4\0", 8), 0, ""},
      {std::string(200, '1'), 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto a = IpAddr::Parse(c.in);
    if (c.family == 0) {
      EXPECT_FALSE(a.has_value());
      continue;
    }
    // On an unexpected failure the parse error text is printed, and ASSERT stops the case before a
    // is dereferenced.
    ASSERT_TRUE(a.has_value()) << a.error().Text();
    EXPECT_EQ(a->family(), c.family);
    EXPECT_EQ(a->String(), c.text);
    // MarshalText must match String exactly, because the hook only forwards to it.
    EXPECT_EQ(MarshalText(*a), c.text);
  }
}

TEST(IpAddrTest, TextHooksTreatEmptyAsUnset) {
  IpAddr a = *IpAddr::Parse("192.0.2.1");
  // Status converts to true on success. Empty text turns a set address into the unset one.
  ASSERT_TRUE(UnmarshalText(a, ""));
  EXPECT_FALSE(a.is_valid());
  EXPECT_EQ(MarshalText(a), "");
  EXPECT_FALSE(UnmarshalText(a, "nope"));

  IpPrefix p;
  ASSERT_TRUE(UnmarshalText(p, "192.0.2.10/24"));
  EXPECT_EQ(MarshalText(p), "192.0.2.10/24");  // kept as given, not masked
  EXPECT_EQ(p.Masked().String(), "192.0.2.0");
  ASSERT_TRUE(UnmarshalText(p, ""));
  EXPECT_EQ(MarshalText(p), "");

  IpRange r;
  ASSERT_TRUE(UnmarshalText(r, "192.0.2.100-192.0.2.200"));
  EXPECT_EQ(MarshalText(r), "192.0.2.100-192.0.2.200");
  EXPECT_TRUE(r.Contains(*IpAddr::Parse("192.0.2.150")));
  EXPECT_FALSE(r.Contains(*IpAddr::Parse("192.0.2.201")));
  // The same range object is reused for IPv6, and the assignment replaces both ends.
  ASSERT_TRUE(UnmarshalText(r, "2001:db8::1-2001:db8::ff"));
  EXPECT_EQ(MarshalText(r), "2001:db8::1-2001:db8::ff");
}

TEST(IpPrefixTest, ParseRules) {
  struct Case {
    std::string in;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"192.0.2.10/24", true},   {"192.0.2.10/0", true},   {"192.0.2.10/32", true},
      {"2001:db8::1/128", true}, {"192.0.2.10/33", false}, {"2001:db8::1/129", false},
      {"192.0.2.10", false},     {"192.0.2.10/", false},   {"192.0.2.10/024", false},
      {"192.0.2.10/-1", false},  {"/24", false},           {"192.0.2.10/2a", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    // Each row goes through Parse and through AddrOfPrefixText, and both must agree on which texts
    // are accepted.
    EXPECT_EQ(IpPrefix::Parse(c.in).has_value(), c.ok);
    EXPECT_EQ(AddrOfPrefixText(c.in).has_value(), c.ok);
  }
  EXPECT_EQ(AddrOfPrefixText("2001:db8:10::10/64")->String(), "2001:db8:10::10");
  auto p = *IpPrefix::Parse("10.1.2.3/12");
  EXPECT_EQ(p.Masked().String(), "10.0.0.0");
  EXPECT_TRUE(p.Contains(*IpAddr::Parse("10.15.255.255")));
  EXPECT_FALSE(p.Contains(*IpAddr::Parse("10.16.0.0")));
}

TEST(IpRangeTest, RejectsBadRanges) {
  // The rows cover a reversed range, mixed families, a missing dash and each empty end.
  for (const char* in : {"192.0.2.200-192.0.2.100", "192.0.2.1-2001:db8::1", "192.0.2.1",
                         "192.0.2.1-", "-192.0.2.1"}) {
    SCOPED_TRACE(in);
    EXPECT_FALSE(IpRange::Parse(in).has_value());
  }
}

TEST(IpAddrTest, NextPrevCompareAndPrivate) {
  auto a = [](const char* s) { return *IpAddr::Parse(s); };
  // The last byte wraps to 0 and carries into the third byte.
  EXPECT_EQ(a("192.0.2.255").Next(), a("192.0.3.0"));
  EXPECT_EQ(a("192.0.3.0").Prev(), a("192.0.2.255"));
  EXPECT_FALSE(a("255.255.255.255").Next().is_valid());
  EXPECT_FALSE(a("::").Prev().is_valid());
  EXPECT_EQ(a("2001:db8::ffff").Next(), a("2001:db8::1:0"));
  EXPECT_LT(a("10.0.0.1"), a("10.0.0.2"));
  // Family is compared before bytes, so the highest IPv4 address sorts below the lowest IPv6 one.
  EXPECT_LT(a("255.255.255.255"), a("::"));  // IPv4 sorts before IPv6
  EXPECT_LT(IpAddr(), a("0.0.0.0"));
  for (const char* p : {"10.1.1.1", "172.16.0.1", "172.31.255.255", "192.168.0.1", "fd00::1"}) {
    EXPECT_TRUE(a(p).IsPrivate()) << p;
  }
  for (const char* p : {"172.32.0.1", "192.0.2.1", "2001:db8::1", "11.0.0.1"}) {
    EXPECT_FALSE(a(p).IsPrivate()) << p;
  }
}

}  // namespace
}  // namespace varnhold::platform
