/*
 * Tests the minion record. It decodes the example device and VM files and round-trips them through
 * JSON. It checks the decoder's order of checks and that a failed decode leaves the target
 * untouched. It covers how a null vault and an absent licensing part are written, and that the
 * generic JSON reader uses the record's own decoder. It also checks the YAML key names, the
 * masking of secrets in dumps, and XML's refusal of maps.
 */
#include "datasources/minion.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "codec/dump.h"
#include "codec/json_reader.h"
#include "codec/json_writer.h"
#include "codec/xml.h"
#include "codec/yaml.h"
#include "datasources/test_util.h"
#include "errs/errs.h"

namespace varnhold::datasources {
namespace {

using testing::LoadYaml;
using testing::TestData;

// A failed decode is recorded as a non-fatal expectation and the record is still returned, so the
// test that called it continues and reports its own checks as well.
Minion Decode(const std::string& text) {
  Minion m;
  auto st = m.UnmarshalJSON(text);
  EXPECT_TRUE(st.has_value()) << st.error().Text();
  return m;
}

// Returns no keys for an unparsable or non-object input, so a failed comparison shows an empty
// list.
std::vector<std::string> TopKeys(const std::string& json) {
  auto v = codec::ParseJson(json);
  std::vector<std::string> keys;
  if (!v || !v->is_object()) return keys;
  for (const auto& [k, _] : v->as_object()) keys.push_back(k);
  return keys;
}

TEST(MinionTest, DecodesTheExampleDeviceAndVm) {
  Minion server = Decode(TestData("minion_server.json"));
  ASSERT_TRUE(std::holds_alternative<netbox::Server>(server.NetBox));
  EXPECT_FALSE(server.IsVirtual);
  EXPECT_FALSE(server.Inventory().IsVirtual());
  EXPECT_EQ(server.ID, "web01.fra1.example.net");
  EXPECT_EQ(server.Inventory().GetPrimaryIP4()->String(), "192.0.2.10");
  ASSERT_TRUE(server.Licensing.has_value());
  EXPECT_EQ(server.Licensing->Licenses->size(), 2u);
  const auto& dev = std::get<netbox::Server>(server.NetBox);
  ASSERT_TRUE(dev.Tenant && dev.Tenant->Group && dev.Tenant->Group->Parent);
  EXPECT_EQ(dev.Tenant->Group->Parent->Base.Name, "Customers");
  // Exact numbers survive in free-form maps.
  EXPECT_EQ(dev.ConfigContext->Find("max_conn")->as_number().text, "12345678901234567890");
  ASSERT_EQ(dev.Ifaces.size(), 2u);
  EXPECT_EQ(dev.Ifaces[0].Addresses[0].Family->Value, 4u);

  Minion vm = Decode(TestData("minion_vm.json"));
  ASSERT_TRUE(std::holds_alternative<netbox::VM>(vm.NetBox));
  EXPECT_TRUE(vm.Inventory().IsVirtual());
  EXPECT_FALSE(vm.Licensing.has_value());
  EXPECT_FALSE(vm.Inventory().GetPrimaryIP4().has_value());
  EXPECT_EQ(vm.Inventory().GetPrimaryIP6()->String(), "2001:db8:20::2");
  // The private key text is trimmed on reading.
  EXPECT_EQ(vm.Vault.SaltKeys->Private->Text.substr(0, 5), "-----");
  EXPECT_EQ(vm.Vault.SaltKeys->Private->Text.back(), '-');
}

TEST(MinionTest, JsonRoundTripKeepsTheRecord) {
  for (const char* file : {"minion_server.json", "minion_vm.json"}) {
    SCOPED_TRACE(file);
    Minion m = Decode(TestData(file));
    const std::string once = codec::ToJson(m, true);
    // The example holds an empty custom-field map, which writing omits; from then on the
    // record is a fixed point of write and read.
    Minion again = Decode(once);
    // The second write must equal the first, and decoding it must give back an equal record,
    // because operator== is defaulted.
    EXPECT_EQ(codec::ToJson(again, true), once);
    EXPECT_EQ(Decode(codec::ToJson(again, true)), again);
    // The written top-level keys are exactly those the decoder requires, plus "licensing".
    EXPECT_EQ(TopKeys(once),
              (std::vector<std::string>{"ID", "is_virtual", "licensing", "netbox", "vault"}));
  }
}

TEST(MinionTest, DecoderChecksInOrderAndLeavesTargetOnFailure) {
  const std::string nb = R"("netbox": {"id": 1, "name": "h1", "device_type": {"id": 2}})";
  struct Case {
    const char* name;
    std::string text;
    // kCustom expects exactly ErrCustomUnmarshal. kOther expects a non-empty error of some other
    // kind, from the parser or a part's decoder.
    enum { kOk, kCustom, kOther } want;
    bool licensing = false;
  };
  const std::vector<Case> cases = {
      {"complete", R"({"ID": "h1", "vault": {}, "is_virtual": false, )" + nb + "}", Case::kOk},
      {"lacks licensing only", R"({"ID": "h1", "vault": null, "is_virtual": true, )" + nb + "}",
       Case::kOk},
      {"missing is_virtual", R"({"ID": "h1", "vault": {}, )" + nb + "}", Case::kCustom},
      {"id in lower case", R"({"id": "h1", "vault": {}, "is_virtual": false, )" + nb + "}",
       Case::kCustom},
      {"missing vault", R"({"ID": "h1", "is_virtual": false, )" + nb + "}", Case::kCustom},
      {"missing netbox", R"({"ID": "h1", "vault": {}, "is_virtual": false})", Case::kCustom},
      {"ID a number", R"({"ID": 5, "vault": {}, "is_virtual": false, )" + nb + "}", Case::kCustom},
      {"is_virtual a string", R"({"ID": "h1", "vault": {}, "is_virtual": "true", )" + nb + "}",
       Case::kCustom},
      {"licensing null",
       R"({"ID": "h1", "vault": {}, "licensing": null, "is_virtual": false, )" + nb + "}",
       Case::kOk},
      {"licensing empty",
       R"({"ID": "h1", "vault": {}, "licensing": {"mid": "h1", "licenses": {}},
        "is_virtual": false, )" +
           nb + "}",
       Case::kOk},
      {"licensing without map",
       R"({"ID": "h1", "vault": {}, "licensing": {"mid": "h1"},
        "is_virtual": false, )" +
           nb + "}",
       Case::kOk},
      {"licensing with one",
       R"({"ID": "h1", "vault": {}, "is_virtual": false,
        "licensing": {"mid": "h1", "licenses": {"x": {"id": 1, "name": "x"}}}, )" +
           nb + "}",
       Case::kOk, true},
      {"private key not a string",
       R"({"ID": "h1", "vault": {"minion_key": {"private": 42}}, "is_virtual": false, )" + nb + "}",
       Case::kOther},
      {"vault checked before is_virtual", R"({"ID": "h1", "vault": [], )" + nb + "}", Case::kOther},
      {"bad licence date",
       R"({"ID": "h1", "vault": {}, "is_virtual": false, "licensing":
        {"licenses": {"x": {"purchase_date": "2024-01-01"}}}, )" +
           nb + "}",
       Case::kOther},
      {"not an object", "[1, 2]", Case::kOther},
      {"empty text", "", Case::kOther},
      {"truncated", R"({"ID": "h1", "vault": {)", Case::kOther},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Minion m;
    // A sentinel ID shows whether any failed decode wrote part of the record.
    m.ID = "before";
    auto st = m.UnmarshalJSON(c.text);
    switch (c.want) {
      case Case::kOk:
        ASSERT_TRUE(st.has_value()) << st.error().Text();
        EXPECT_EQ(m.ID, "h1");
        EXPECT_EQ(m.Licensing.has_value(), c.licensing);
        // The variant's alternative must always agree with IsVirtual.
        EXPECT_EQ(std::holds_alternative<netbox::VM>(m.NetBox), m.IsVirtual);
        EXPECT_EQ(m.Inventory().GetName(), "h1");
        break;
      case Case::kCustom:
        ASSERT_FALSE(st.has_value());
        EXPECT_EQ(st.error(), errs::ErrCustomUnmarshal);
        EXPECT_EQ(st.error().Text(), "an error occurred during custom unmarshaling");
        EXPECT_EQ(m.ID, "before");
        break;
      case Case::kOther:
        ASSERT_FALSE(st.has_value());
        EXPECT_NE(st.error(), errs::ErrCustomUnmarshal);
        EXPECT_FALSE(st.error().Text().empty());
        EXPECT_EQ(m.ID, "before");
        break;
    }
  }
}

// The null "vault" decodes to a default vault part, whose fields are then written out. The empty
// licence map drops the licensing part, which is written as null.
TEST(MinionTest, NullVaultAndAbsentLicensingAreWrittenAsTheDecoderExpects) {
  Minion m;
  ASSERT_TRUE(m.UnmarshalJSON(
      R"({"ID": "h1", "vault": null, "licensing": {"licenses": {}}, "is_virtual": false,
          "netbox": {"id": 3}})"));
  const std::string out = codec::ToJson(m, false);
  EXPECT_NE(out.find(R"("licensing":null)"), std::string::npos) << out;
  EXPECT_NE(out.find(R"("vault":{"mid":"","root_password":null)"), std::string::npos) << out;
}

// Each map value goes through the DecodeJson hook. "is_virtual" true yields a VM even though
// "netbox" has a "device_type" field.
TEST(MinionTest, TheJsonReaderUsesTheRecordsOwnDecoder) {
  std::map<std::string, Minion> many;
  auto st = codec::FromJson(R"({"a": {"ID": "a", "vault": {}, "is_virtual": true,
                                       "netbox": {"id": 1, "device_type": {"id": 9}}}})",
                            many);
  ASSERT_TRUE(st.has_value()) << st.error().Text();
  EXPECT_TRUE(std::holds_alternative<netbox::VM>(many["a"].NetBox));
  std::map<std::string, Minion> bad;
  st = codec::FromJson(R"({"a": {"ID": "a", "vault": {}, "netbox": {}}})", bad);
  ASSERT_FALSE(st.has_value());
  // Is is used because the generic reader may wrap the hook's error.
  EXPECT_TRUE(Is(st.error(), errs::ErrCustomUnmarshal));
}

// YAML uses the display names given to K, so the ID field is written as "id".
TEST(MinionTest, YamlKeysLoadBack) {
  Minion m = Decode(TestData("minion_server.json"));
  bool ok = false;
  codec::Value y = LoadYaml(codec::ToYaml(m), ok);
  ASSERT_TRUE(ok);
  ASSERT_TRUE(y.is_object());
  std::vector<std::string> keys;
  for (const auto& [k, _] : y.as_object()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"Is Virtual", "Licensing Keys", "NetBox Data",
                                            "Vault Secrets", "id"}));
  const codec::Value* nb = y.Find("NetBox Data");
  ASSERT_NE(nb, nullptr);
  EXPECT_EQ(nb->Find("baseitem")->Find("Name")->as_string(), "web01.fra1.example.net");
  EXPECT_EQ(nb->Find("baseserver")->Find("Roles")->as_array().size(), 3u);
  EXPECT_EQ(nb->Find("Serial")->as_string(), "7XK2M93");
  EXPECT_TRUE(y.Find("Is Virtual")->is_bool());
  const codec::Value* keypair = y.Find("Vault Secrets")->Find("Salt Minion Keys");
  EXPECT_EQ(keypair->Find("Private Key")->as_string(), m.Vault.SaltKeys->Private->Text);
}

// A debug dump of a record shows its shape but none of its secrets.
TEST(MinionTest, DumpMasksSecrets) {
  Minion m = Decode(TestData("minion_server.json"));
  const std::string dump = codec::Dump(m);
  EXPECT_TRUE(dump.find("web01.fra1.example.net") != std::string::npos);
  // A 40-character slice from inside the private key text, which a masked dump must not contain.
  // The literal strings are fixed values that must not appear either.
  for (const std::string& secret :
       {*m.Vault.RootPassword, m.Vault.SaltKeys->Private->Text.substr(40, 40),
        *m.Vault.Cert->PfxPassword, m.Licensing->Licenses->at("Veeam Agent").LicenseKey,
        std::string("Kd93!mXq7Lr2")}) {
    EXPECT_EQ(dump.find(secret), std::string::npos) << secret;
  }
  // The parts are masked on their own too, for logs that dump them directly.
  const std::string vault_dump = codec::Dump(m.Vault);
  for (const std::string& secret :
       {*m.Vault.RootPassword, *m.Vault.MonPassword, m.Vault.SaltKeys->Private->Text.substr(40, 40),
        m.Vault.Cert->Key->substr(40, 40), std::string("Kd93!mXq7Lr2"),
        std::string("tok-8f3b2a91c4d7e650")}) {
    EXPECT_EQ(vault_dump.find(secret), std::string::npos) << secret;
  }
}

TEST(MinionTest, XmlFailsOnTheFirstMap) {
  Minion m = Decode(TestData("minion_vm.json"));
  auto xml = codec::ToXml(m);
  // Converting to XML must fail with "unsupported type" once the writer reaches a map.
  ASSERT_FALSE(xml.has_value());
  EXPECT_NE(xml.error().Text().find("unsupported type"), std::string::npos);
}

}  // namespace
}  // namespace varnhold::datasources
