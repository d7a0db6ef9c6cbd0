// The explained record's JSON form read back, the answers it refuses, its debug form and the
// secret mask.
#include "datasources/explain.h"

#include <gtest/gtest.h>

namespace varnhold::datasources {
namespace {

Explanation Sample() {
  Explanation e;
  e["vault.cluster_pillars.web.listen"] = {
      .value = codec::Value(codec::Number{"8443"}),
      .source = "vault",
      .at = "salt/data/common/tenant_group_services/eu/web v2",
      .considered = {{"minion", "salt/data/minion_services/prod/web01/web", "absent"},
                     {"tenant-group", "salt/data/common/tenant_group_services/eu/web", "v2"},
                     {"service", "salt/data/services/web", "v1"}}};
  e["netbox.primary_ip4.address"] = {.value = "192.0.2.10/24",
                                     .source = "netbox",
                                     .at = "/api/dcim/devices/7/ primary_ip4.address",
                                     .considered = {}};
  e["vault.root_password"] = {.value = codec::Value(),
                              .source = "would-generate",
                              .at = "salt/data/minion/prod/web01",
                              .considered = {}};
  return e;
}

TEST(ExplanationTest, JsonFormReadsBackToTheSameLeaves) {
  const Explanation e = Sample();
  auto back = DecodeExplanation(ExplanationJson(e));
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(*back, e);
  // No "considered" where no precedence applies.
  EXPECT_EQ(
      ExplanationJson(e).find(R"("at":"/api/dcim/devices/7/ primary_ip4.address","considered")"),
      std::string::npos);
}

TEST(ExplanationTest, RefusesWhatIsNotAnExplainedRecord) {
  struct Case {
    const char* json;
    const char* error;
  } cases[] = {
      {"[]", "not a JSON object"},
      {R"({"a": 1})", "\"a\": not an object"},
      {R"({"a": {"source": "vault", "at": ""}})", "\"value\" is missing"},
      {R"({"a": {"value": 1, "source": "elsewhere", "at": ""}})", "unknown source \"elsewhere\""},
      {R"({"a": {"value": 1, "source": "vault"}})", "\"at\" is missing"},
      {R"({"a": {"value": 1, "source": "vault", "at": "", "considered": {}}})", "not an array"},
      {R"({"a": {"value": 1, "source": "vault", "at": "", "considered": [{"level": "x"}]}})",
       "\"at\" is missing"},
      {R"({"a": {"value": 1, "source": "vault", "at": "", "considered": [3]}})", "not an object"},
      {"{", ""},
  };
  for (const Case& c : cases) {
    auto got = DecodeExplanation(c.json);
    ASSERT_FALSE(got) << c.json;
    EXPECT_NE(got.error().Text().find(c.error), std::string::npos)
        << c.json << ": " << got.error().Text();
  }
}

TEST(ExplanationTest, DebugFormIsOneLinePerLeafWithTheLevelsUnderIt) {
  EXPECT_EQ(ExplanationDebug(Sample()),
            "netbox.primary_ip4.address = \"192.0.2.10/24\"   <- netbox /api/dcim/devices/7/ "
            "primary_ip4.address\n"
            "vault.cluster_pillars.web.listen = 8443   <- vault "
            "salt/data/common/tenant_group_services/eu/web v2\n"
            "      minion       salt/data/minion_services/prod/web01/web: absent\n"
            "      tenant-group salt/data/common/tenant_group_services/eu/web: v2\n"
            "      service      salt/data/services/web: v1\n"
            "vault.root_password = null   <- would-generate salt/data/minion/prod/web01\n");
}

TEST(ExplanationTest, MaskCountsCharactersNotBytes) {
  EXPECT_EQ(MaskedSecret(codec::Value("pässwörd")), "<secret: 8 chars>");
  EXPECT_EQ(MaskedSecret(codec::Value(codec::Number{"5432"})), "<secret: 4 chars>");
}

}  // namespace
}  // namespace varnhold::datasources
