/*
 * Tests the licence date types and the licensing record built on them. The text tests check which
 * inputs each layout accepts and rejects and how accepted values print back. The JSON tests cover
 * the precedence of "datetime" over "formatted" and which failures report ErrInvalidLicenseTime. A
 * sample minion from test data is then read and written in JSON, YAML and XML, checking how absent
 * values appear in each format.
 */
#include "datasources/licenses/records.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "codec/json_reader.h"
#include "codec/json_writer.h"
#include "codec/xml.h"
#include "codec/yaml.h"
#include "datasources/test_util.h"
#include "errs/errs.h"

namespace varnhold::licenses {
namespace {

using datasources::testing::LoadYaml;
using datasources::testing::TestData;

bool Contains(const std::string& hay, std::string_view needle) {
  return hay.find(needle) != std::string::npos;
}

TEST(LicenseDateTest, TextForms) {
  struct Case {
    std::string in;
    bool ok;
    std::string out;  // text written back
  };
  const std::vector<Case> dates = {
      {"2024-05-01", true, "2024-05-01"},  {"2024-02-29", true, "2024-02-29"},
      {"0001-01-01", true, "0001-01-01"},  {"2023-02-29", false, ""},
      {"2024-13-01", false, ""},           {"2024-5-01", false, ""},
      {"05/01/2024", false, ""},           {"2024-05-01 ", false, ""},
      {"2024-05-01T00:00:00Z", false, ""}, {"24-05-01", false, ""},
  };
  for (const auto& c : dates) {
    SCOPED_TRACE(c.in);
    LicenseDate d;
    // A rejected input must leave the value equal to this copy, because UnmarshalText parses
    // before assigning.
    const LicenseDate before = d;
    auto st = UnmarshalText(d, c.in);
    ASSERT_EQ(st.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(MarshalText(d), c.out);
    } else {
      EXPECT_EQ(d, before);
      EXPECT_TRUE(Contains(st.error().Text(), "parsing time")) << st.error().Text();
    }
  }
  // A one-digit hour is accepted and printed back zero-padded; hour 24, a missing seconds field
  // and the 12-hour form are all refused by the 24-hour parser.
  const std::vector<Case> times = {
      {"2024-05-01 13:45:00", true, "2024-05-01 13:45:00"},
      {"2024-05-01 9:05:07", true, "2024-05-01 09:05:07"},
      {"2024-05-01 00:00:00", true, "2024-05-01 00:00:00"},
      {"2024-05-01 24:00:00", false, ""},
      {"2024-05-01 13:45", false, ""},
      {"2024-05-01 01:45 PM", false, ""},
  };
  for (const auto& c : times) {
    SCOPED_TRACE(c.in);
    LicenseDateTime t;
    ASSERT_EQ(UnmarshalText(t, c.in).has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(MarshalText(t), c.out);
    }
  }
  // Empty text changes nothing.
  LicenseDate d;
  ASSERT_TRUE(UnmarshalText(d, "2020-01-02"));
  ASSERT_TRUE(UnmarshalText(d, ""));
  EXPECT_EQ(MarshalText(d), "2020-01-02");
}

// Each case names the target type; `invalid_time` is set only where the input is an object with
// neither "datetime" nor "formatted".
TEST(LicenseDateTest, JsonForms) {
  struct Case {
    const char* name;
    std::string json;
    bool datetime;     // LicenseDateTime, else LicenseDate
    std::string want;  // written JSON, or "" for an error
    bool invalid_time = false;
  };
  const std::vector<Case> cases = {
      {"formatted only, PM", R"({"formatted": "2024-05-01 01:45 PM"})", true,
       R"({"datetime":"2024-05-01 13:45:00","formatted":"2024-05-01 01:45 PM"})"},
      {"formatted only, 12 AM", R"({"formatted": "2024-05-01 12:05 AM"})", true,
       R"({"datetime":"2024-05-01 00:05:00","formatted":"2024-05-01 12:05 AM"})"},
      {"12 PM is noon", R"({"formatted": "2024-05-01 12:30 PM"})", true,
       R"({"datetime":"2024-05-01 12:30:00","formatted":"2024-05-01 12:30 PM"})"},
      {"datetime wins", R"({"datetime": "2024-05-01 13:45:00", "formatted": "junk"})", true,
       R"({"datetime":"2024-05-01 13:45:00","formatted":"2024-05-01 01:45 PM"})"},
      {"bad datetime does not fall back",
       R"({"datetime": "05/01/2024", "formatted": "2024-05-01"})", false, ""},
      {"date", R"({"datetime": "2024-05-01", "formatted": "2024-05-01"})", false,
       R"({"datetime":"2024-05-01","formatted":"2024-05-01"})"},
      {"date from formatted", R"({"formatted": "2024-05-01"})", false,
       R"({"datetime":"2024-05-01","formatted":"2024-05-01"})"},
      {"neither key", R"({"date": "2024-05-01"})", false, "", true},
      {"empty object", R"({})", true, "", true},
      {"plain string", R"("2024-05-01")", false, ""},
      {"member not a string", R"({"datetime": 20240501})", false, ""},
      {"13 PM", R"({"formatted": "2024-05-01 13:45 PM"})", true, ""},
      {"lower-case pm", R"({"formatted": "2024-05-01 01:45 pm"})", true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Status st;
    std::string out;
    if (c.datetime) {
      LicenseDateTime t;
      st = codec::FromJson(c.json, t);
      if (st) out = codec::ToJson(t, false);
    } else {
      LicenseDate d;
      st = codec::FromJson(c.json, d);
      if (st) out = codec::ToJson(d, false);
    }
    if (c.want.empty()) {
      ASSERT_FALSE(st.has_value());
      // A plain string or a non-string member fails with a different error, so only the
      // neither-key cases match this identity check.
      EXPECT_EQ(st.error() == errs::ErrInvalidLicenseTime, c.invalid_time) << st.error().Text();
    } else {
      ASSERT_TRUE(st.has_value()) << st.error().Text();
      EXPECT_EQ(out, c.want);
    }
  }
}

TEST(LicenseRecordsTest, ExampleInEveryFormat) {
  auto all = codec::ParseJson(TestData("minion_server.json"));
  ASSERT_TRUE(all);
  Minion m;
  ASSERT_TRUE(codec::DecodeJson(m, *all->as_object().Find("licensing")));
  ASSERT_EQ(m.Licenses->size(), 2u);
  const License& veeam = m.Licenses->at("Veeam Agent");
  // The free seat count is signed, so a negative value read from the data is kept as is.
  EXPECT_EQ(veeam.FreeSeats, -1);
  EXPECT_FALSE(veeam.PurchaseDate.has_value());
  EXPECT_EQ(MarshalText(*veeam.Created), "2023-11-05 00:30:00");

  const std::string json = codec::ToJson(m, false);
  // Absent optionals are written as JSON null rather than left out, because these fields carry no
  // omit modifier.
  EXPECT_TRUE(Contains(json, R"("purchase_date":null)"));
  EXPECT_TRUE(Contains(json, R"("id":402,"name":"Veeam Agent","company":null)"));
  Minion again;
  ASSERT_TRUE(codec::FromJson(json, again));
  EXPECT_EQ(again, m);

  bool ok = false;
  // YAML uses the YAML key names, and the embedded base object sits under its lower-cased type
  // name, "baseobject".
  codec::Value y = LoadYaml(codec::ToYaml(m), ok);
  ASSERT_TRUE(ok);
  const codec::Value* rhel = y.Find("Licenses")->Find("RHEL Subscription");
  EXPECT_EQ(rhel->Find("baseobject")->Find("ID")->as_number().text, "311");
  EXPECT_EQ(rhel->Find("Purchase Date")->as_string(), "2024-02-01");
  EXPECT_EQ(rhel->Find("Created")->as_string(), "2024-02-01 09:12:44");
  EXPECT_EQ(rhel->Find("Free Seats")->as_number().text, "12");
  EXPECT_TRUE(y.Find("Licenses")->Find("Veeam Agent")->Find("Purchase Date")->is_null());

  // The licence map has no XML form; a single licence has.
  auto xml = codec::ToXml(m);
  ASSERT_FALSE(xml.has_value());
  EXPECT_TRUE(Contains(xml.error().Text(), "unsupported type"));
  auto lx = codec::ToXml(veeam);
  ASSERT_TRUE(lx.has_value()) << lx.error().Text();
  // The base object's id and name become attributes of the License element, while the absent
  // termination date is left out entirely.
  EXPECT_TRUE(Contains(*lx, R"( purchaseDate="")")) << *lx;  // absent: an empty attribute
  EXPECT_TRUE(Contains(*lx, R"(<License id="402" name="Veeam Agent")")) << *lx;
  EXPECT_TRUE(Contains(*lx, "<created>2023-11-05 00:30:00</created>")) << *lx;
  EXPECT_FALSE(Contains(*lx, "terminationDate")) << *lx;
  License back;
  // The empty purchaseDate attribute reads back as absent, since empty text leaves the optional
  // date unset, so the round trip is exact.
  ASSERT_TRUE(codec::FromXml(*lx, back));
  EXPECT_EQ(back, veeam);
  auto rx = codec::ToXml(m.Licenses->at("RHEL Subscription"));
  ASSERT_TRUE(rx.has_value());
  EXPECT_TRUE(Contains(*rx, R"( purchaseDate="2024-02-01")")) << *rx;
  EXPECT_TRUE(Contains(*rx, R"(<allowedActions checkout="true" checkin="true")")) << *rx;
}

}  // namespace
}  // namespace varnhold::licenses
