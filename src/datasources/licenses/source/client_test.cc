/*
 * Tests the licence client in two groups. Without a server, it checks URL normalisation and its
 * failures, timeout settings read from TOML and JSON, and the time-out against a listener that
 * never answers. Against a fake HTTP licence service, it checks that a later row replaces an
 * earlier one of the same name, paging within MaxPages and MaxItems, the split between "no
 * licences" and real failures, and that neither the token nor a product key reaches a log. The
 * fake is started once per suite and reset before each test. Seed gives it rows and the token it
 * expects, and Stats reports the requests it received.
 */
#include "datasources/licenses/source/client.h"

#include <gtest/gtest.h>
#include <toml++/toml.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "codec/json_reader.h"
#include "codec/json_writer.h"
#include "codec/toml_reader.h"
#include "codec/validate.h"
#include "errs/errs.h"
#include "fakes/http_fake.h"
#include "platform/log_sinks.h"
#include "platform/logger.h"

namespace varnhold::licenses {
namespace {

// Fixed values planted in the requests and rows, so the log and error checks can search for them
// verbatim.
constexpr char kToken[] = "lictok-9a8b7c6d5e4f30211200ffeeddccbbaa";
constexpr char kKeyEarly[] = "PKEY-EARLY-7F3Q-K2M9";
constexpr char kKeyLate[] = "PKEY-LATER-X8W2-T4N6";

// Two rows named "Windows Server" (the later one wins), a null row and a row of another minion.
constexpr char kRows[] = R"([
  {"id": 5, "name": "Windows Server", "license_name": "web01", "seats": 2,
   "free_seats_count": 1, "product_key": "PKEY-EARLY-7F3Q-K2M9",
   "company": {"id": 1, "name": "Acme"}, "expiration_date": null,
   "purchase_date": {"datetime": "2024-01-31", "formatted": "2024-01-31"},
   "created_at": {"datetime": "2024-01-31 13:45:00", "formatted": "2024-01-31 01:45 PM"}},
  {"id": 6, "name": "Office", "license_name": "web01", "product_key": "PKEY-OFFICE-0001"},
  null,
  {"id": 7, "name": "Windows Server", "license_name": "web01", "seats": 4,
   "product_key": "PKEY-LATER-X8W2-T4N6"},
  {"id": 8, "name": "Other", "license_name": "db01", "product_key": "PKEY-OTHER-0002"}])";

// Reads the whole file into a string. A missing file yields an empty string.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(LicenceClientTest, CleanupNormalisesTheBaseURL) {
  const char* const same = "https://assets.example/api/v1/";
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"https://assets.example", same},
      {"https://assets.example/", same},
      {"https://assets.example/api/v1", same},
      {"https://assets.example/api/v1/", same},
      {"https://assets.example/api/v1///", same},
      {"http://h:8080/inventory", "http://h:8080/inventory/api/v1/"},
  };
  // Each case runs Cleanup twice, to show that a second run leaves the normalised URL as it is.
  for (const auto& c : cases) {
    Client client;
    client.BaseURL = c.in;
    ASSERT_TRUE(client.Cleanup()) << c.in;
    EXPECT_EQ(client.BaseURL, c.out) << c.in;
    ASSERT_TRUE(client.Cleanup());
    EXPECT_EQ(client.BaseURL, c.out) << "twice: " << c.in;
  }
  // Covers an empty string, a host with no scheme and a non-http scheme. Token is set, so Setup's
  // failure can only come from the URL, because Setup runs Cleanup first.
  for (const char* bad : {"", "assets.example", "ftp://assets.example"}) {
    Client client;
    client.BaseURL = bad;
    client.Token = kToken;
    EXPECT_FALSE(client.Cleanup()) << bad;
    EXPECT_FALSE(client.Setup()) << bad;
  }
}

// The time-outs read under the same keys as NetBox's, with the same defaults and rule.
TEST(LicenceClientTest, TimeoutSettings) {
  Client fromToml;
  // The TOML form uses the field names, while the JSON form below uses the snake_case keys. The
  // fields left unset must keep their defaults.
  ASSERT_TRUE(codec::FromToml(toml::parse(R"(
      BaseURL = "https://assets.example"
      Token = "t"
      TimeoutMs = 2000
  )"),
                              fromToml));
  EXPECT_EQ(fromToml.TimeoutMs, 2000);
  EXPECT_EQ(fromToml.ConnectTimeoutMs, 5000);  // default kept
  EXPECT_TRUE(codec::Validate(fromToml));

  Client fromJson;
  ASSERT_TRUE(codec::FromJson(
      R"({"base_url": "https://assets.example", "token": "t", "connect_timeout_ms": 700})",
      fromJson));
  EXPECT_EQ(fromJson.ConnectTimeoutMs, 700);
  EXPECT_EQ(fromJson.TimeoutMs, 30000);

  // Member pointers let one loop zero each time-out in turn. A value of 0 breaks the "gte=1" rule,
  // and "TimeoutMs" is a substring of both field names, so one search fits both.
  for (auto bad : {&Client::ConnectTimeoutMs, &Client::TimeoutMs}) {
    Client c;
    c.BaseURL = "https://assets.example";
    c.Token = "t";
    c.*bad = 0;
    auto st = codec::Validate(c);
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().Text().find("TimeoutMs"), std::string::npos) << st.error().Text();
    // Setup must fail as well, because it validates after Cleanup.
    EXPECT_FALSE(c.Setup());
  }
}

// A service that takes the connection and never answers ends the lookup at TimeoutMs.
TEST(LicenceClientTest, SilentServiceEndsAtTheTimeout) {
  fakes::SilentListener silent;
  Client c;
  c.BaseURL = silent.base_url();
  c.Token = kToken;
  // A 300 ms total time-out against a three-second bound on the whole lookup, leaving a wide
  // margin for the test machine.
  c.TimeoutMs = 300;
  const auto start = std::chrono::steady_clock::now();
  auto got = c.MustFetch("web01");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  ASSERT_FALSE(got);
  // The text checked here comes from the HTTP layer's own time-out message. The check after it
  // makes sure the error does not carry the token.
  EXPECT_NE(got.error().Text().find("Timeout was reached"), std::string::npos)
      << got.error().Text();
  EXPECT_EQ(got.error().Text().find(kToken), std::string::npos);
}

class LicenceFetchTest : public ::testing::Test {
 protected:
  // One fake serves the whole suite, held in a static pointer because test objects are built per
  // test.
  static void SetUpTestSuite() { fake_ = new fakes::HttpFake("fake_licenses.py"); }
  static void TearDownTestSuite() {
    delete fake_;
    fake_ = nullptr;
  }
  // Reset clears seeds, faults and recorded requests, so one test's data cannot reach the next.
  void SetUp() override { fake_->Reset(); }

  static void Seed(std::string_view json) {
    auto v = codec::ParseJson(json);
    ASSERT_TRUE(v && v->is_object()) << json;
    // Adds the token to every seed. The cases below expect a client with any other token, such as
    // "expired", to get a 401.
    v->as_object().Set("token", kToken);
    fake_->Control("POST", "/_fake/seed", codec::ToJson(*v, false));
  }

  static Client NewClient(std::string token = kToken) {
    Client c;
    c.BaseURL = fake_->base_url();
    c.Token = std::move(token);
    return c;
  }

  static fakes::HttpFake* fake_;
};
fakes::HttpFake* LicenceFetchTest::fake_ = nullptr;

// The row with ID 7, "Windows Server", comes after ID 5 in kRows, so its ID, key and seats (4)
// must be the ones kept.
TEST_F(LicenceFetchTest, LaterRowOfTheSameNameWins) {
  Seed(std::string(R"({"rows": )") + kRows + "}");
  Client c = NewClient();
  auto got = c.Fetch("web01");
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->ID, "web01");
  ASSERT_TRUE(got->Licenses);
  ASSERT_EQ(got->Licenses->size(), 2u);
  const License& win = got->Licenses->at("Windows Server");
  EXPECT_EQ(win.Base.ID, 7u);
  EXPECT_EQ(win.LicenseKey, kKeyLate);
  EXPECT_EQ(win.Seats, 4u);
  EXPECT_EQ(got->Licenses->at("Office").Base.ID, 6u);

  auto stats = codec::ParseJson(fake_->Stats());
  // The first recorded request shows how the base URL and "licenses" combine into the path. Its
  // query holds only license_name, because the first page has no offset.
  const codec::Value& req = stats->Find("requests")->as_array().at(0);
  EXPECT_EQ(req.Find("path")->as_string(), "/api/v1/licenses");
  EXPECT_EQ(req.Find("query")->as_string(), "license_name=web01");
  const codec::Value* headers = req.Find("headers");
  // The expected header names are lower case.
  EXPECT_EQ(headers->Find("authorization")->as_string(), std::string("Bearer ") + kToken);
  EXPECT_EQ(headers->Find("accept")->as_string(), "application/json");
}

// The service gives one page (50 rows) per answer: while "total" says there are more, the next
// pages are read by offset, until the total is reached or a page is empty, within MaxPages
// and MaxItems (a list exactly as long as a bound is read whole).
TEST_F(LicenceFetchTest, EveryPageIsRead) {
  std::string rows;
  // Builds 120 rows with unique names L0 to L119 and IDs 1 to 120, so the map size equals the
  // number of rows read.
  for (int i = 0; i < 120; ++i) {
    rows += fmt::format(R"({}{{"id": {}, "name": "L{}", "license_name": "web01"}})",
                        i == 0 ? "" : ",", i + 1, i);
  }
  const struct {
    const char* what;
    const char* total;  // seeded "total", or "" for the true count
    std::uint64_t max_pages, max_items;
    std::size_t requests;
    const char* error;
  } cases[] = {
      {"three pages", "", 1000, 100000, 3, nullptr},
      {"total larger than the rows", R"("total": 1000,)", 1000, 100000, 4, nullptr},
      {"more pages than the bound", "", 2, 100000, 2, "more than 2 pages"},
      {"as many pages as the bound", "", 3, 100000, 3, nullptr},
      {"more rows than the bound", "", 1000, 119, 3, "more than 119 rows"},
      {"as many rows as the bound", "", 1000, 120, 3, nullptr},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    fake_->Reset();
    // Seeds with an empty total string when the fake should report the true count. The "total
    // larger" case forces 1000, which makes a fourth, empty page end the loop.
    Seed(fmt::format(R"({{{} "rows": [{}]}})", k.total, rows));
    Client c = NewClient();
    c.MaxPages = k.max_pages;
    c.MaxItems = k.max_items;
    auto got = c.Fetch("web01");
    auto stats = codec::ParseJson(fake_->Stats());
    EXPECT_EQ(stats->Find("requests")->as_array().size(), k.requests);
    if (k.error != nullptr) {
      ASSERT_FALSE(got);
      EXPECT_NE(got.error().Text().find(k.error), std::string::npos) << got.error().Text();
      continue;
    }
    ASSERT_TRUE(got) << got.error().Text();
    ASSERT_TRUE(got->Licenses);
    EXPECT_EQ(got->Licenses->size(), 120u);
    // L119 is on the third page at offset 100, so finding it proves the last page was read.
    EXPECT_EQ(got->Licenses->at("L119").Base.ID, 120u);
  }
}

// Only a 2xx answer without rows means "no licences"; every other answer is an error that
// names its status, from Fetch and from MustFetch alike.
TEST_F(LicenceFetchTest, NoLicencesVersusFailures) {
  struct Case {
    const char* what;
    std::string seed;
    const char* fault;  // fake config, or nullptr
    std::string token;  // the client's token
    const char* error;  // nullptr: "no licences" (ErrNoMinion / nothing)
  };
  const std::string rows = std::string(R"({"rows": )") + kRows + "}";
  const std::string x300(300, 'x');
  const std::string long_error =
      R"({"answer": {"status": "error", "messages": "bad\nfilter: )" + x300 + "\"}}";
  // The expected excerpt is the message cut to "bad\nfilter: " plus 188 x's and "...", with the
  // newline shown as "\n".
  const std::string long_error_cut = R"(bad\nfilter: )" + x300.substr(0, 188) + "...";
  const Case cases[] = {
      {"no rows", R"({"rows": []})", nullptr, kToken, nullptr},
      {"total 0", std::string(R"({"total": 0, "rows": )") + kRows + "}", nullptr, kToken, nullptr},
      {"rows null", R"({"answer": {"total": 3, "rows": null}})", nullptr, kToken, nullptr},
      {"another minion", rows, nullptr, kToken, nullptr},  // searched as "nobody" below
      {"expired token", rows, nullptr, "expired", "(401: 401 Unauthorized)"},
      {"server error", rows, R"({"fail_status": 500, "fail_count": 1})", kToken,
       "(500: 500 Internal Server Error)"},
      {"error with 200", R"({"answer": {"status": "error", "messages": "bad filter"}})", nullptr,
       kToken, "bad filter"},
      {"long error with 200", long_error, nullptr, kToken, long_error_cut.c_str()},
      {"not JSON", R"({"answer": "<html>"})", nullptr, kToken, "json"},
  };
  for (const Case& k : cases) {
    fake_->Reset();
    Seed(k.seed);
    if (k.fault != nullptr) fake_->Config(k.fault);
    // Only the "another minion" case searches for "nobody". The web01 rows must then not count as
    // that minion's licences.
    const char* minion = std::string_view(k.what) == "another minion" ? "nobody" : "web01";
    Client c = NewClient(k.token);
    auto fetched = c.Fetch(minion);
    ASSERT_FALSE(fetched) << k.what;
    // Config is applied again, so MustFetch meets the same fault that Fetch did.
    if (k.fault != nullptr) fake_->Config(k.fault);
    auto must = c.MustFetch(minion);
    if (k.error == nullptr) {
      // The "no licences" result must be exactly ErrNoMinion, and MustFetch must then succeed with
      // no value.
      EXPECT_EQ(fetched.error(), errs::ErrNoMinion) << k.what << ": " << fetched.error().Text();
      ASSERT_TRUE(must) << k.what;
      EXPECT_FALSE(must->has_value()) << k.what;
    } else {
      EXPECT_NE(fetched.error().Text().find(k.error), std::string::npos)
          << k.what << ": " << fetched.error().Text();
      // A real failure must never be matched as ErrNoMinion, or MustFetch would hide it as
      // "nothing".
      EXPECT_FALSE(Is(fetched.error(), errs::ErrNoMinion)) << k.what;
      ASSERT_FALSE(must) << k.what;
      EXPECT_NE(must.error().Text().find(k.error), std::string::npos) << k.what;
    }
  }
}

// Product keys and the token are planted and must show in no log entry.
TEST_F(LicenceFetchTest, SecretsNeverLogged) {
  char path[] = "/tmp/vh_licences_log_XXXXXX";
  // mkstemp creates the file and fills in the XXXXXX part. Only the name is kept, so the
  // descriptor is closed at once.
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  platform::DefaultSinkOptions opts;
  opts.candidates = {path};
  // The journal and syslog sockets point at paths that do not exist. The temp file is the only
  // target this test reads back.
  opts.journal_socket = "/nonexistent/journal";
  opts.syslog_socket = "/nonexistent/log";
  platform::MultiLogger log("test", true);
  ASSERT_TRUE(log.AddSink("default", platform::NewDefaultSink(opts)));

  Seed(std::string(R"({"rows": )") + kRows + "}");
  Client c = NewClient();
  c.AddLogger({&log});
  ASSERT_TRUE(c.Fetch("web01"));
  Client wrong = NewClient("expired");
  // The leading nullptr checks that AddLogger skips null entries and takes the first real logger.
  wrong.AddLogger({nullptr, &log});
  EXPECT_FALSE(wrong.Fetch("web01"));

  const std::string logged = ReadFile(path);
  // The file is removed before the checks, so a failing expectation leaves no temp file behind.
  std::remove(path);
  // Finding the debug dump line proves the licences were written to the log, so the searches for
  // product keys below are meaningful.
  EXPECT_NE(logged.find("datasources.licenses.Client.Fetch: Found 2 result(s)"), std::string::npos);
  // The failed fetch with the wrong token must have logged its 401.
  EXPECT_NE(logged.find("401"), std::string::npos);
  for (const char* secret : {kToken, kKeyEarly, kKeyLate, "PKEY-OFFICE-0001"}) {
    EXPECT_EQ(logged.find(secret), std::string::npos) << secret;
  }
}

}  // namespace
}  // namespace varnhold::licenses
