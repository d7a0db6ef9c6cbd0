/*
 * Table-driven tests for the struct validator. Field tables attach rule text to each field of the
 * test types. Validate runs over records edited case by case, and the error text is compared
 * against lines built by Key, in field order. A second test covers the required_struct option and
 * unknown tags. A third calls each single-value check directly with inputs it should accept or
 * reject.
 */
#include "codec/validate.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace varnhold::codec::validatetest {

// Pattern and Count are checked by the rules in its field table; a zero Inner is both the
// empty-pattern case and the all-zero record for required_struct.
struct Inner {
  std::string Pattern;
  std::int32_t Count = 0;
};
// Defaults pass every rule except In.Pattern, which starts empty: Mode "unix" is one of the oneof
// words, Port 1 passes gt=0, Ratio 0.5 lies within gt=0,lte=1, Name "ab" has two characters under
// lt=4, and the empty Items and Id are skipped by omitempty.
struct Outer {
  std::string Mode = "unix";
  std::optional<std::string> Server;
  std::uint16_t Port = 1;
  double Ratio = 0.5;
  std::string Name = "ab";
  std::vector<std::string> Items;
  std::string Id;
  Inner In;
  std::optional<Inner> Maybe;
  std::string Skipped;
};
// Its only rule list contains a tag the validator does not know.
struct Bad {
  std::string X;
};

}  // namespace varnhold::codec::validatetest

namespace vt = varnhold::codec::validatetest;
template <>
struct varnhold::codec::Record<vt::Inner> {
  static constexpr std::string_view kTypeName = "test.Inner";
  static constexpr auto kFields = std::tuple{
      F(&vt::Inner::Pattern, "Pattern", {.validate = "required"}),
      F(&vt::Inner::Count, "Count", {.validate = "gte=0,lt=10"}),
  };
};
template <>
struct varnhold::codec::Record<vt::Outer> {
  // The expected keys start with "Outer", so the validator shortens "test.Outer" to its last part
  // for the record path.
  static constexpr std::string_view kTypeName = "test.Outer";
  // Maybe has no rules yet is still descended into when present, and the "-" on Skipped keeps the
  // validator off it whatever it holds.
  static constexpr auto kFields = std::tuple{
      F(&vt::Outer::Mode, "Mode", {.validate = "omitempty,oneof=unix http grpc tls"}),
      F(&vt::Outer::Server, "Server",
        {.validate = "omitempty,unix_addr|hostname_rfc1123|ip|http_url|hostname_port"}),
      F(&vt::Outer::Port, "Port", {.validate = "gt=0"}),
      F(&vt::Outer::Ratio, "Ratio", {.validate = "gt=0,lte=1"}),
      F(&vt::Outer::Name, "Name", {.validate = "required,lt=4"}),
      F(&vt::Outer::Items, "Items", {.validate = "omitempty,gt=1"}),
      F(&vt::Outer::Id, "Id", {.validate = "omitempty,uuid"}),
      F(&vt::Outer::In, "In", {.validate = "required"}),
      F(&vt::Outer::Maybe, "Maybe"),
      F(&vt::Outer::Skipped, "Skipped", {.validate = "-"}),
  };
};
template <>
struct varnhold::codec::Record<vt::Bad> {
  static constexpr std::string_view kTypeName = "test.Bad";
  static constexpr auto kFields =
      std::tuple{F(&vt::Bad::X, "X", {.validate = "required,nosuchrule"})};
};

namespace varnhold::codec::validatetest {
namespace {

// Builds one expected failure line in the validator's format, for example Key("Outer.Port",
// "Port", "gt=0") for a zero port.
std::string Key(const std::string& ns, const std::string& field, const std::string& tag) {
  return "Key: '" + ns + "' Error:Field validation for '" + field + "' failed on the '" + tag +
         "' tag";
}

TEST(ValidateTest, RulesOnRecords) {
  const std::string kServer = "unix_addr|hostname_rfc1123|ip|http_url|hostname_port";
  // Each case edits a valid Outer. For a field with alternatives the reported tag is the whole
  // alternative list, as kServer shows, and an edit that fails a later tag reports only that tag,
  // as with Ratio 1.5 failing lte=1 after passing gt=0.
  const struct Case {
    const char* name;
    void (*edit)(Outer&);
    std::string want;  // "" = valid
  } cases[] = {
      {"valid", [](Outer&) {}, ""},
      {"empty pattern in a nested record", [](Outer& o) { o.In.Pattern.clear(); },
       Key("Outer.In.Pattern", "Pattern", "required")},
      {"oneof is exact", [](Outer& o) { o.Mode = "UNIX"; },
       Key("Outer.Mode", "Mode", "oneof=unix http grpc tls")},
      {"omitempty skips an empty mode", [](Outer& o) { o.Mode.clear(); }, ""},
      {"absent optional is skipped", [](Outer& o) { o.Server.reset(); }, ""},
      {"any alternative passes", [](Outer& o) { o.Server = "https://127.0.0.1:8443/"; }, ""},
      {"host and port", [](Outer& o) { o.Server = "vh.example.com:4443"; }, ""},
      {"no alternative fits", [](Outer& o) { o.Server = std::string(200, '/'); },
       Key("Outer.Server", "Server", kServer)},
      {"gt on an unsigned", [](Outer& o) { o.Port = 0; }, Key("Outer.Port", "Port", "gt=0")},
      {"lte on a float", [](Outer& o) { o.Ratio = 1.5; }, Key("Outer.Ratio", "Ratio", "lte=1")},
      {"required stops at the first failing tag", [](Outer& o) { o.Name.clear(); },
       Key("Outer.Name", "Name", "required")},
      {"lt counts characters, not bytes", [](Outer& o) { o.Name = "\xc3\xa9\xc3\xa9\xc3\xa9"; },
       ""},
      {"lt on text", [](Outer& o) { o.Name = "abcd"; }, Key("Outer.Name", "Name", "lt=4")},
      {"gt on a list", [](Outer& o) { o.Items = {"one"}; }, Key("Outer.Items", "Items", "gt=1")},
      {"uuid", [](Outer& o) { o.Id = "123e4567-e89b-12d3-a456-42661417400"; },
       Key("Outer.Id", "Id", "uuid")},
      {"present optional record is descended into",
       [](Outer& o) {
         // Pattern "p" passes required, so only Count 10 fails, on lt=10.
         o.Maybe = Inner{"p", 10};
       },
       Key("Outer.Maybe.Count", "Count", "lt=10")},
      {"signed bound", [](Outer& o) { o.In.Count = -1; }, Key("Outer.In.Count", "Count", "gte=0")},
      {"every failing field is reported",
       [](Outer& o) {
         // Port comes before In in the field table, so its line leads and the two lines are joined
         // by a newline.
         o.Port = 0;
         o.In.Pattern.clear();
       },
       Key("Outer.Port", "Port", "gt=0") + "\n" + Key("Outer.In.Pattern", "Pattern", "required")},
      {"a dash skips the field", [](Outer& o) { o.Skipped = "anything"; }, ""},
  };
  for (const Case& c : cases) {
    // A fresh Outer per case keeps one case's edit out of the next.
    Outer o;
    // Setting Server and In.Pattern before the edit makes the unedited record valid, so each case
    // changes one thing from a passing baseline.
    o.Server = "/run/varnhold/server.sock";
    o.In.Pattern = "web*";
    c.edit(o);
    Status st = Validate(o);
    // A passing Status converts to true, so success is compared as the empty string to match want.
    EXPECT_EQ(st ? std::string() : st.error().Text(), c.want) << c.name;
  }
}

TEST(ValidateTest, RequiredOnNestedRecordsAndUnknownTags) {
  // Left at its defaults, In has an empty Pattern and a zero Count, so it is an all-zero record.
  Outer o;
  // Default settings: "required" on the nested record is not its own check; the validator
  // descends and reports the empty field.
  EXPECT_EQ(Validate(o).error().Text(), Key("Outer.In.Pattern", "Pattern", "required"));
  // With required structs, an all-zero record fails as a whole.
  o.In = Inner{};
  // With required_struct and "required" on In, the record itself is reported and the validator
  // does not descend, so no Pattern line appears.
  EXPECT_EQ(Validate(o, {.required_struct = true}).error().Text(),
            Key("Outer.In", "In", "required"));
  // Count 3 makes In non-zero, so the required check on the record passes and the validator
  // descends, finding the empty Pattern.
  o.In.Count = 3;
  EXPECT_EQ(Validate(o, {.required_struct = true}).error().Text(),
            Key("Outer.In.Pattern", "Pattern", "required"));

  // "x" passes required, so the unknown tag is reached and reported in its own wording rather than
  // in the Key format.
  Status bad = Validate(Bad{"x"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "Key: 'Bad.X' Error:unknown validation tag 'nosuchrule'");
}

// Each row calls one single-value check directly; name only labels the failure output.
TEST(ValidateTest, ValueChecks) {
  const struct {
    bool (*check)(std::string_view);
    const char* name;
    std::string in;
    bool ok;
  } cases[] = {
      {IsUnixAddr, "unix_addr", "/run/varnhold/server.sock", true},
      {IsUnixAddr, "unix_addr", "@abstract", true},
      {IsUnixAddr, "unix_addr", "/" + std::string(107, 'a'), false},
      {IsUnixAddr, "unix_addr", "", false},
      {IsHostnameRFC1123, "hostname", "vh-01.example.com", true},
      {IsHostnameRFC1123, "hostname", "1host", true},
      {IsHostnameRFC1123, "hostname", "-host", false},
      {IsHostnameRFC1123, "hostname", "a..b", false},
      {IsHostnameRFC1123, "hostname", "host.", false},
      {IsHostnameRFC1123, "hostname", "under_score", false},
      {IsIP, "ip", "127.0.0.1", true},
      {IsIP, "ip", "::1", true},
      {IsIP, "ip", "2001:db8::1", true},
      {IsIP, "ip", "256.1.1.1", false},
      {IsIP, "ip", "1.2.3", false},
      {IsIP, "ip", "fe80::1%eth0", false},
      {IsURL, "url", "mailto:a@b", true},
      {IsURL, "url", "ftp://host/x", true},
      {IsURL, "url", "http://", false},
      {IsURL, "url", "/just/a/path", false},
      {IsURL, "url", "http://a b", false},
      {IsHttpURL, "http_url", "https://127.0.0.1:8443/", true},
      {IsHttpURL, "http_url", "HTTP://x", true},
      {IsHttpURL, "http_url", "ftp://x", false},
      {IsHttpURL, "http_url", "http:x", false},
      {IsHostnamePort, "hostname_port", "host:80", true},
      {IsHostnamePort, "hostname_port", ":80", true},
      {IsHostnamePort, "hostname_port", "host:0", false},
      {IsHostnamePort, "hostname_port", "host:65536", false},
      {IsHostnamePort, "hostname_port", "host", false},
      {IsHostnamePort, "hostname_port", "[::1]:80", false},  // the host must be a name
      {IsHostnamePort, "hostname_port", "a:b:80", false},
      {IsUUID, "uuid", "123e4567-e89b-12d3-a456-426614174000", true},
      {IsUUID, "uuid", "123E4567-E89B-12D3-A456-426614174000", true},
      {IsUUID, "uuid", "123e4567e89b12d3a456426614174000", false},
      {IsUUID, "uuid", "123e4567-e89b-12d3-a456-42661417400g", false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.check(c.in), c.ok) << c.name << " " << c.in;
}

}  // namespace
}  // namespace varnhold::codec::validatetest
