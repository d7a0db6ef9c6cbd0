#include "datasources/vault/records.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "codec/json_reader.h"
#include "codec/json_writer.h"
#include "codec/xml.h"
#include "codec/yaml.h"
#include "datasources/test_util.h"

namespace varnhold::vault {
namespace {

using datasources::testing::LoadYaml;
using datasources::testing::TestData;

bool Contains(const std::string& hay, std::string_view needle) {
  return hay.find(needle) != std::string::npos;
}

TEST(VaultRecordsTest, OnlyAnIdWritesEveryKeyAsNull) {
  Minion m;
  ASSERT_TRUE(codec::FromJson(R"({"mid": "web1", "unknown": 1})", m));
  EXPECT_EQ(m.ID, "web1");
  EXPECT_EQ(codec::ToJson(m, false),
            R"({"mid":"web1","root_password":null,"mon_password":null,"mon_realm_password":null,)"
            R"("mon_realm":null,"minion_key":null,"cert":null,"tenant_grp_pillars":null,)"
            R"("tenant_pillars":null,"cluster_pillars":null,"role_pillars":null,)"
            R"("merged_pillars":null,"other_values":null,"shared_pillars":null})");
}

TEST(VaultRecordsTest, PrivateKeyJsonForm) {
  struct Case {
    const char* name;
    std::string json;
    bool ok;
    std::optional<std::string> want;
  };
  const std::vector<Case> cases = {
      {"trimmed",
       R"({"private": " \n\t-----BEGIN RSA PRIVATE KEY-----\nAB\n-----END RSA PRIVATE KEY-----\n\n"})",
       true, "-----BEGIN RSA PRIVATE KEY-----\nAB\n-----END RSA PRIVATE KEY-----"},
      {"null is absent", R"({"private": null})", true, std::nullopt},
      {"only blanks", R"({"private": "   "})", true, ""},
      {"a number", R"({"private": 1})", false, std::nullopt},
      {"an object", R"({"private": {"pem": "x"}})", false, std::nullopt},
      {"a list", R"({"private": ["x"]})", false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SaltKeypair kp;
    auto st = codec::FromJson(c.json, kp);
    ASSERT_EQ(st.has_value(), c.ok);
    if (!c.ok) {
      // The reader names the key; the key text itself is not echoed.
      EXPECT_TRUE(Contains(st.error().Text(), "private")) << st.error().Text();
      continue;
    }
    EXPECT_EQ(kp.Private.has_value(), c.want.has_value());
    if (c.want) {
      EXPECT_EQ(kp.Private->Text, *c.want);
    }
  }
  SaltKeypair kp;
  kp.Private = SaltPrivateKey{"K\"1"};
  EXPECT_EQ(codec::ToJson(kp, false), R"({"private":"K\"1","public":null})");
}

TEST(VaultRecordsTest, CertListsNullInJsonAbsentInXml) {
  Cert c;
  c.HasClient = true;
  c.Serial = "01:02";
  EXPECT_TRUE(Contains(codec::ToJson(c, false), R"("issuer_certs":null)"));
  auto xml = codec::ToXml(c);
  ASSERT_TRUE(xml.has_value()) << xml.error().Text();
  EXPECT_EQ(*xml, R"(<Cert hasClient="true" hasServer="false" serial="01:02"></Cert>)");

  c.Issuers = std::vector<std::string>{"I1", "I2"};
  c.FullChain = std::vector<std::string>{"C", "I1"};
  c.Key = "K";
  xml = codec::ToXml(c);
  ASSERT_TRUE(xml.has_value());
  EXPECT_TRUE(Contains(*xml, "<issuerCerts><issuer>I1</issuer><issuer>I2</issuer></issuerCerts>"));
  EXPECT_TRUE(Contains(*xml, "<fullchainCerts><cert>C</cert><cert>I1</cert></fullchainCerts>"));
  Cert back;
  ASSERT_TRUE(codec::FromXml(*xml, back));
  EXPECT_EQ(back, c);
  // An empty, present list is written as [] in JSON.
  c.Issuers = std::vector<std::string>{};
  EXPECT_TRUE(Contains(codec::ToJson(c, false), R"("issuer_certs":[])"));
}

TEST(VaultRecordsTest, ExampleKeysInEveryFormat) {
  auto all = codec::ParseJson(TestData("minion_server.json"));
  ASSERT_TRUE(all);
  Minion m;
  ASSERT_TRUE(codec::DecodeJson(m, *all->as_object().Find("vault")));
  EXPECT_EQ(m.SharedValues->at("webserver")->at("monitoring")->Find("api_token")->as_string(),
            "tok-8f3b2a91c4d7e650");
  EXPECT_FALSE(m.RoleValues->at("base").has_value());  // null inner map stays null

  const std::string json = codec::ToJson(m, true);
  Minion again;
  ASSERT_TRUE(codec::FromJson(json, again));
  EXPECT_EQ(again, m);

  bool ok = false;
  codec::Value y = LoadYaml(codec::ToYaml(m), ok);
  ASSERT_TRUE(ok);
  EXPECT_EQ(y.Find("Minion ID")->as_string(), "web01.fra1.example.net");
  EXPECT_EQ(y.Find("Root/Administrator Password")->as_string(), *m.RootPassword);
  EXPECT_EQ(y.Find("Salt Minion Keys")->Find("Private Key")->as_string(),
            m.SaltKeys->Private->Text);
  EXPECT_TRUE(y.Find("X.509 Certificate")->Find("Has Server Capabilities?")->as_bool());
  EXPECT_EQ(y.Find("X.509 Certificate")->Find("Full Certificate Chain")->as_array().size(), 3u);
  EXPECT_TRUE(y.Find("Role Pillars")->Find("base")->is_null());
  EXPECT_EQ(y.Find("Shared Pillars")
                ->Find("webserver")
                ->Find("monitoring")
                ->Find("api_token")
                ->as_string(),
            "tok-8f3b2a91c4d7e650");

  auto xml = codec::ToXml(m);
  ASSERT_FALSE(xml.has_value());
  EXPECT_TRUE(Contains(xml.error().Text(), "unsupported type"));

  // Without pillars the Vault part has an XML form that reads back.
  m.TenantGroupValues.reset();
  m.TenantValues.reset();
  m.ClusterValues.reset();
  m.RoleValues.reset();
  m.MergedValues.reset();
  m.OtherValues.reset();
  m.SharedValues.reset();
  xml = codec::ToXml(m);
  ASSERT_TRUE(xml.has_value()) << xml.error().Text();
  EXPECT_TRUE(Contains(*xml, "<saltMinionKey><private>-----BEGIN RSA PRIVATE KEY-----"));
  Minion back;
  ASSERT_TRUE(codec::FromXml(*xml, back));
  EXPECT_EQ(back, m);
}

}  // namespace
}  // namespace varnhold::vault
