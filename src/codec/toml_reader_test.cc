/*
 * Tests FromToml on a Settings record that holds a nested Vault record. Each test parses TOML text
 * with toml++, fills a fresh Settings and checks the result. The first test covers embedded keys,
 * kept defaults, skipped "-" keys, text forms, maps of records and free-form Value/Object
 * conversion. The second checks that every wrong kind or range reports the exact dotted key path,
 * with [i] for list items.
 */
#include "codec/toml_reader.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tt {

// MarshalText and UnmarshalText sit in namespace tt, so argument-dependent lookup finds them and
// the reader takes Addr from a TOML string.
struct Listen {  // has a text form
  std::string host;
  int port = 0;
};
inline std::string MarshalText(const Listen& l) { return l.host + ":" + std::to_string(l.port); }
inline varnhold::Status UnmarshalText(Listen& l, std::string_view s) {
  auto colon = s.rfind(':');
  if (colon == std::string_view::npos) {
    return varnhold::Fail(varnhold::Error::New("missing port"));
  }
  l.host = std::string(s.substr(0, colon));
  l.port = std::stoi(std::string(s.substr(colon + 1)));
  return {};
}

struct AppRole {
  std::string RoleID;
  std::string SecretID;
};

struct Realm {
  std::string Path;
  std::vector<std::int64_t> Ids;
};

// BaseURL and Ignored carry defaults so that the tests can see a missing key and a "-" key leave
// the field alone.
struct Vault {
  AppRole role;
  std::string BaseURL = "http://default";
  // uint16_t caps Port at 65535, which makes 70000 and -1 out of range.
  std::uint16_t Port = 0;
  bool TLS = false;
  // int32_t makes 3000000000 out of range; a present key emplaces the optional before reading.
  std::optional<std::int32_t> Retries;
  std::vector<std::string> Mounts;
  std::map<std::string, Realm> Realms;
  varnhold::codec::Value Extra;
  varnhold::codec::Object Ctx;
  Listen Addr;
  std::string Ignored = "kept";
  // A double field accepts a TOML integer too: "Ratio = 2" reads as 2.0.
  double Ratio = 0;
};

struct Settings {
  Vault vault;
  std::string Name;
};

}  // namespace tt

template <>
struct varnhold::codec::Record<tt::AppRole> {
  static constexpr std::string_view kTypeName = "tt.AppRole";
  static constexpr auto kFields = std::tuple{
      F(&tt::AppRole::RoleID, "RoleID", {.toml = "role_id"}),
      F(&tt::AppRole::SecretID, "SecretID", {.toml = "secret_id", .secret = true}),
  };
};
template <>
struct varnhold::codec::Record<tt::Realm> {
  static constexpr std::string_view kTypeName = "tt.Realm";
  static constexpr auto kFields = std::tuple{
      F(&tt::Realm::Path, "Path"),
      F(&tt::Realm::Ids, "Ids"),
  };
};
// role is embedded and not optional, so role_id and secret_id are read in place from the [vault]
// table itself, not from a [vault.role] table.
template <>
struct varnhold::codec::Record<tt::Vault> {
  static constexpr std::string_view kTypeName = "tt.Vault";
  static constexpr auto kFields = std::tuple{
      F(&tt::Vault::role, "role", {.embedded = true}),
      F(&tt::Vault::BaseURL, "BaseURL", {.toml = "base_url"}),
      F(&tt::Vault::Port, "Port"),
      F(&tt::Vault::TLS, "TLS"),
      F(&tt::Vault::Retries, "Retries"),
      F(&tt::Vault::Mounts, "Mounts"),
      F(&tt::Vault::Realms, "Realms"),
      F(&tt::Vault::Extra, "Extra"),
      F(&tt::Vault::Ctx, "Ctx"),
      F(&tt::Vault::Addr, "Addr"),
      F(&tt::Vault::Ignored, "Ignored", {.toml = "-"}),
      F(&tt::Vault::Ratio, "Ratio"),
  };
};
template <>
struct varnhold::codec::Record<tt::Settings> {
  static constexpr std::string_view kTypeName = "tt.Settings";
  static constexpr auto kFields = std::tuple{
      F(&tt::Settings::vault, "vault", {.toml = "vault"}),
      F(&tt::Settings::Name, "Name"),
  };
};

namespace varnhold::codec {
namespace {

// toml::parse throws on bad syntax. The catch turns that into a test failure and a plain error, so
// callers only ever see a Status.
Status Read(std::string_view text, tt::Settings& s) {
  toml::table t;
  try {
    t = toml::parse(text);
  } catch (const toml::parse_error& e) {
    ADD_FAILURE() << e.description();
    return Fail(Error::New("parse"));
  }
  return FromToml(t, s);
}

TEST(Toml, ReadsNestedTablesByTheTable) {
  tt::Settings s;
  // Unknown = 1 has no field and must be ignored; base_url is left out on purpose.
  auto st = Read(R"(
Name = "main"
Unknown = 1
[vault]
role_id = "r-1"
secret_id = "s-1"
Port = 8200
TLS = true
Retries = 3
Mounts = ["kv", "pki"]
Addr = "127.0.0.1:8200"
Ignored = "from file"
Ratio = 2
Extra = [1, 2.5, "x", true, 1979-05-27T07:32:00Z, { a = 1e3 }]
[vault.Ctx]
b = "two"
a = 1
[vault.Realms.eu]
Path = "realm/eu"
Ids = [1, 2]
[vault.Realms.us]
Path = "realm/us"
)",
                 s);
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(s.Name, "main");
  EXPECT_EQ(s.vault.role.RoleID, "r-1");
  EXPECT_EQ(s.vault.role.SecretID, "s-1");
  EXPECT_EQ(s.vault.BaseURL, "http://default");  // missing: default kept
  EXPECT_EQ(s.vault.Port, 8200);
  EXPECT_TRUE(s.vault.TLS);
  EXPECT_EQ(s.vault.Retries, 3);
  EXPECT_EQ(s.vault.Mounts, (std::vector<std::string>{"kv", "pki"}));
  EXPECT_EQ(s.vault.Addr.host, "127.0.0.1");
  EXPECT_EQ(s.vault.Addr.port, 8200);
  EXPECT_EQ(s.vault.Ignored, "kept");
  EXPECT_EQ(s.vault.Ratio, 2.0);
  ASSERT_EQ(s.vault.Realms.size(), 2u);
  EXPECT_EQ(s.vault.Realms["eu"].Path, "realm/eu");
  EXPECT_EQ(s.vault.Realms["eu"].Ids, (std::vector<std::int64_t>{1, 2}));
  EXPECT_EQ(s.vault.Realms["us"].Path, "realm/us");

  // The float 1e3 is 1000, whose shortest text "1000" has no '.' or 'e', so FloatText appends ".0"
  // and gives "1000.0". The date-time becomes its ISO text, and an integer stays Value::Int.
  Array want_extra = {Value::Int(1),
                      Value(Number{"2.5"}),
                      Value("x"),
                      Value(true),
                      Value("1979-05-27T07:32:00Z"),
                      Value(Object::FromMembers({{"a", Value(Number{"1000.0"})}}))};
  EXPECT_EQ(s.vault.Extra, Value(want_extra));
  // The text lists b before a, but the expected object has a first, in ascending key order.
  EXPECT_EQ(s.vault.Ctx, Object::FromMembers({{"a", Value::Int(1)}, {"b", Value("two")}}));
}

TEST(Toml, WrongKindsNameTheKeyPath) {
  struct Case {
    std::string toml;
    std::string error;
  };
  // An embedded field's path does not name the part: secret_id reports "vault.secret_id". List
  // items add [index] and map entries add their key, so "vault.Realms.eu.Ids[1]" is built from
  // both. Ratio accepts integer or float, so a date fails with "expected float".
  const std::vector<Case> cases = {
      {"Name = 1", "toml: key \"Name\": expected string, got integer"},
      {"vault = 1", "toml: key \"vault\": expected table, got integer"},
      {"[vault]\nPort = \"8200\"", "toml: key \"vault.Port\": expected integer, got string"},
      {"[vault]\nPort = 70000", "toml: key \"vault.Port\": integer out of range"},
      {"[vault]\nPort = -1", "toml: key \"vault.Port\": integer out of range"},
      {"[vault]\nRetries = 3000000000", "toml: key \"vault.Retries\": integer out of range"},
      {"[vault]\nTLS = \"yes\"", "toml: key \"vault.TLS\": expected boolean, got string"},
      {"[vault]\nMounts = \"kv\"", "toml: key \"vault.Mounts\": expected array, got string"},
      {"[vault]\nMounts = [\"kv\", 2]",
       "toml: key \"vault.Mounts[1]\": expected string, got integer"},
      {"[vault]\nRealms = [1]", "toml: key \"vault.Realms\": expected table, got array"},
      {"[vault.Realms.eu]\nIds = [1, \"2\"]",
       "toml: key \"vault.Realms.eu.Ids[1]\": expected integer, got string"},
      {"[vault]\nCtx = 5", "toml: key \"vault.Ctx\": expected table, got integer"},
      {"[vault]\nAddr = \"no-port\"", "toml: key \"vault.Addr\": missing port"},
      {"[vault]\nRatio = 1979-05-27", "toml: key \"vault.Ratio\": expected float, got date"},
      {"[vault]\nsecret_id = 123456",
       "toml: key \"vault.secret_id\": expected string, got integer"},
  };
  for (const auto& c : cases) {
    tt::Settings s;
    auto st = Read(c.toml, s);
    ASSERT_FALSE(st) << c.toml;
    EXPECT_EQ(st.error().Text(), c.error) << c.toml;
  }
}

}  // namespace
}  // namespace varnhold::codec
