// The response's JSON, YAML and XML keys, checked through the codec walkers.
#include <gtest/gtest.h>

#include "codec/json.h"
#include "codec/xml.h"
#include "codec/yaml.h"
#include "socketmsg/response.h"

namespace varnhold::socketmsg {
namespace {

// Status 21 and checksum 7 exercise the attribute fields. The first pair carries one original, and
// the second has an empty value and no originals, so empty forms are covered too.
Response Sample() {
  Response r;
  r.Status = 21;
  r.Checksum = 7;
  ResponseRecord rec;
  rec.Pairs.push_back({"error", "boom", {{"orig", "v"}}});
  rec.Pairs.push_back({"n", "", {}});
  ResponseRecordGroup g;
  g.Records.push_back(std::move(rec));
  r.RecordGroups.push_back(std::move(g));
  return r;
}

// The empty value of "n" leaves out the "value" key, yet its originals still appear as an empty
// "orig_fvp" array.
TEST(ResponseForms, Json) {
  EXPECT_EQ(codec::ToJson(Sample(), false),
            R"({"status":21,"cksum":7,"rg":[{"rec":[{"fvp":[)"
            R"({"name":"error","value":"boom","orig_fvp":[{"name":"orig","value":"v"}]},)"
            R"({"name":"n","orig_fvp":[]}]}]}]})");
}

// Reading the compact JSON back must rebuild every field, the originals included.
TEST(ResponseForms, JsonReadsBack) {
  Response back;
  ASSERT_TRUE(codec::FromJson(codec::ToJson(Sample(), false), back));
  EXPECT_EQ(back, Sample());
}

// Only the keys are searched for, not their layout or order.
TEST(ResponseForms, Yaml) {
  const std::string y = codec::ToYaml(Sample());
  for (const char* key : {"Status: 21", "Checksum: 7", "Record Groups:", "Records:",
                          "Field/Value Pairs:", "Name: error", "Value: boom",
                          "Original Field Values:"}) {
    EXPECT_NE(y.find(key), std::string::npos) << key << "\n" << y;
  }
}

// Status and checksum become attributes, a pair's name becomes an attribute and its value the
// element text. An empty originals list still yields an empty `originalFvp` element.
TEST(ResponseForms, Xml) {
  auto x = codec::ToXml(Sample());
  ASSERT_TRUE(x) << x.error().Text();
  EXPECT_EQ(*x,
            R"(<response status="21" cksum="7"><recordGroups><recordGroup><records><record>)"
            R"(<fvPairs><fvPair name="error">boom<originalFvp><fvPair name="orig">v</fvPair>)"
            R"(</originalFvp></fvPair><fvPair name="n"><originalFvp></originalFvp></fvPair></fvPairs></record></records>)"
            R"(</recordGroup></recordGroups></response>)");
  Response back;
  ASSERT_TRUE(codec::FromXml(*x, back));
  EXPECT_EQ(back, Sample());
}

}  // namespace
}  // namespace varnhold::socketmsg
