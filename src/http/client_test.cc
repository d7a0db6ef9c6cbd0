#include "http/client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "codec/json.h"
#include "fakes/http_fake.h"

namespace varnhold::http {
namespace {

using std::chrono::milliseconds;

codec::Value Json(std::string_view text) {
  auto v = codec::ParseJson(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : codec::Value();
}

std::string Str(const codec::Value& obj, std::string_view key) {
  const codec::Value* v = obj.Find(key);
  return v != nullptr && v->is_string() ? v->as_string() : std::string("<absent>");
}

std::shared_ptr<Client> MakeClient(Settings s) {
  auto c = Client::New(std::move(s));
  EXPECT_TRUE(c) << (c ? "" : c.error().Text());
  return c ? *c : nullptr;
}

class HttpClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { fake_ = new fakes::HttpFake("httpfake.py"); }
  static void TearDownTestSuite() {
    delete fake_;
    fake_ = nullptr;
  }
  void SetUp() override { fake_->Reset(); }

  std::shared_ptr<Client> Echo(Settings s = {}) {
    s.base_url = fake_->base_url() + "/echo/";
    return MakeClient(std::move(s));
  }
  // The request as the echo route saw it.
  static codec::Value Send(const Client& c, const Request& req) {
    auto r = c.Do(req);
    EXPECT_TRUE(r) << (r ? "" : r.error().Text());
    if (!r) return {};
    EXPECT_EQ(r->status, 200) << r->body;
    return Json(r->body);
  }
  static codec::Value Requests() { return *Json(fake_->Stats()).Find("requests"); }

  static fakes::HttpFake* fake_;
};
fakes::HttpFake* HttpClientTest::fake_ = nullptr;

TEST_F(HttpClientTest, MethodsAndBodiesReachTheServer) {
  struct Case {
    Method method;
    std::string body;
    std::string content_type;  // as the server sees it
  };
  const Case cases[] = {
      {Method::kGet, "", "<absent>"},
      {Method::kList, "", "<absent>"},
      {Method::kDelete, "", "<absent>"},
      {Method::kPost, R"({"a":1})", "application/json"},
      {Method::kPut, R"({"b":2})", "application/json"},
      {Method::kPatch, R"({"c":3})", "application/json"},
      {Method::kPost, "", "application/json"},
      {Method::kDelete, R"({"d":4})", "application/json"},
      // On the handle the requests above used: nothing of theirs (method, body) stays.
      {Method::kGet, "", "<absent>"},
  };
  auto c = Echo();
  for (const Case& k : cases) {
    Request req{.method = k.method, .path = "thing", .body = k.body};
    codec::Value seen = Send(*c, req);
    SCOPED_TRACE(std::string(MethodName(k.method)) + " " + k.body);
    EXPECT_EQ(Str(seen, "method"), MethodName(k.method));
    EXPECT_EQ(Str(seen, "path"), "/echo/thing");
    EXPECT_EQ(Str(seen, "body"), k.body);
    EXPECT_EQ(Str(*seen.Find("headers"), "content-type"), k.content_type);
  }
  // Connections are reused: every request above came over one connection.
  std::set<std::string> peers;
  const codec::Value requests = Requests();
  for (const auto& r : requests.as_array()) peers.insert(r.Find("peer_port")->as_number().text);
  EXPECT_EQ(peers.size(), 1u);
}

TEST_F(HttpClientTest, PathsJoinAndQueriesAccumulateEscaped) {
  auto c = Echo();
  Request req{.path = "/a/" + PathEscape("x y/z?#%")};
  req.Query("q", "x y&z=1").Query("q", "2").Query("ü", "é");
  codec::Value seen = Send(*c, req);
  EXPECT_EQ(Str(seen, "path"), "/echo/a/x%20y%2Fz%3F%23%25");
  EXPECT_EQ(Str(seen, "query"), "q=x%20y%26z%3D1&q=2&%C3%BC=%C3%A9");

  // An absolute URL is sent as it is; a query already in the path is continued.
  Request abs{.path = fake_->base_url() + "/echo/abs?list=true"};
  abs.Query("n", "1");
  seen = Send(*c, abs);
  EXPECT_EQ(Str(seen, "path"), "/echo/abs");
  EXPECT_EQ(Str(seen, "query"), "list=true&n=1");
}

TEST(HttpEscapeTest, KeepsOnlyUnreservedCharacters) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},        {"AZaz09-._~", "AZaz09-._~"}, {"a/b", "a%2Fb"},
      {"..", ".."},    {"a b+c", "a%20b%2Bc"},       {std::string_view("\0\r\n", 3), "%00%0D%0A"},
      {"\xff", "%FF"},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(PathEscape(in), want);
    EXPECT_EQ(QueryEscape(in), want);
  }
}

TEST_F(HttpClientTest, AuthHeaderIsSetChangedAndRemoved) {
  auto c = Echo({.headers = {{"Accept", "application/json"}}});
  struct Step {
    std::string name, value;
    std::string vault, authorization;  // as the server sees them
  };
  const Step steps[] = {
      {"X-Vault-Token", "s.one", "s.one", "<absent>"},
      {"Authorization", "Bearer two", "<absent>", "Bearer two"},
      {"Authorization", "Token three", "<absent>", "Token three"},
      {"", "", "<absent>", "<absent>"},
  };
  for (const Step& s : steps) {
    c->SetAuth(s.name, s.value);
    Request req{.headers = {{"X-Request", "7"}}};
    codec::Value headers = *Send(*c, req).Find("headers");
    SCOPED_TRACE(s.name + ": " + s.value);
    EXPECT_EQ(Str(headers, "x-vault-token"), s.vault);
    EXPECT_EQ(Str(headers, "authorization"), s.authorization);
    EXPECT_EQ(Str(headers, "accept"), "application/json");
    EXPECT_EQ(Str(headers, "x-request"), "7");
  }
}

TEST_F(HttpClientTest, HeaderValuesWithLineBreaksAreRefused) {
  auto c = Echo();
  c->SetAuth("X-Vault-Token", "s.tok\r\nX-Injected: 1");
  auto r = c->Do({});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text().find("s.tok"), std::string::npos) << r.error().Text();
  EXPECT_TRUE(Requests().as_array().empty());
  EXPECT_FALSE(Client::New({.base_url = "http://h", .headers = {{"A", "b\nC: d"}}}));
}

TEST_F(HttpClientTest, StatusStatusTextAndBodyOfAnyAnswer) {
  struct Case {
    std::string path;
    int status;
    std::string status_text, body;
  };
  const Case cases[] = {
      {"status/404?body=missing", 404, "Not Found", "missing"},
      {"status/404?reason=&body=x", 404, "Not Found", "x"},  // no reason phrase: the standard one
      {"status/500?reason=Vault%20is%20sealed", 500, "Vault is sealed", ""},
      {"status/599?reason=", 599, "", ""},
      {"status/302?location=http://elsewhere.invalid/", 302, "Found", ""},  // not followed
  };
  auto c = MakeClient({.base_url = fake_->base_url()});
  for (const Case& k : cases) {
    SCOPED_TRACE(k.path);
    auto r = c->Do({.method = Method::kList, .path = k.path});
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->status, k.status);
    EXPECT_EQ(r->status_text, k.status_text);
    EXPECT_EQ(r->body, k.body);
    EXPECT_EQ(r->method, Method::kList);
    EXPECT_EQ(r->url, fake_->base_url() + "/" + k.path.substr(0, k.path.find('?')));
    EXPECT_FALSE(r->Ok());
  }
  auto r = c->Do({.path = "status/302?location=/x"});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Header("location"), "/x");
  EXPECT_EQ(r->Header("content-type"), "text/plain");

  fake_->Config(R"({"fail_status": 503, "fail_count": 1, "fail_path": "^/echo"})");
  auto failed = c->Do({.path = "echo/x"});
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->status, 503);
  EXPECT_EQ(failed->status_text, "Service Unavailable");
  EXPECT_EQ(failed->body, R"({"errors": ["injected failure 503"]})");
  EXPECT_EQ(c->Do({.path = "echo/x"})->status, 200);  // the fault was for one request only
}

// An upstream's error page reaches the error text (and so the client and the log) only as a
// short, printable excerpt; a short JSON body as it is.
TEST_F(HttpClientTest, StatusErrorShowsABodyExcerpt) {
  std::string page = "<html><head><title>502 Bad Gateway</title></head><body>";
  while (page.size() < 6000) page += "<p>The proxy could not reach the upstream.</p>\n";
  page += "</body></html>\n";
  std::string cut;  // the first kErrorBodyChars characters, each line feed escaped
  for (char ch : page.substr(0, kErrorBodyChars))
    cut += ch == '\n' ? std::string("\\n") : std::string(1, ch);
  const struct {
    const char* name;
    std::string body;  // as the server sends it
    std::string want;  // as the error text shows it
  } cases[] = {
      {"proxy's HTML page", page, cut + "..."},
      {"controls, a newline, invalid UTF-8", "bad\x1b[31m\nline\xff\xc3(end\r\n",
       R"(bad\x1b[31m\nline\xff\xc3(end)"},
      {"short JSON as it is", R"({"detail": "Not found."})", R"({"detail": "Not found."})"},
  };
  auto c = MakeClient({.base_url = fake_->base_url()});
  const Error cause = Error::New("an API call failed");
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto r = c->Do({.path = "status/502?body=" + QueryEscape(k.body)});
    ASSERT_TRUE(r) << r.error().Text();
    ASSERT_EQ(r->body, k.body);
    const Error err = StatusError(*r, cause);
    EXPECT_TRUE(Is(err, cause));
    EXPECT_EQ(err.Text(), "an API call failed (502: 502 Bad Gateway) for 'GET " +
                              fake_->base_url() + "/status/502': " + k.want);
  }
}

// A 429 with Retry-After is sent again after that wait when the wait ends within the request's
// time-out; otherwise (or without a readable Retry-After) the 429 comes back at once and its
// error says why it was not retried. The wait goes through the settings' sleep.
TEST_F(HttpClientTest, RateLimitedRequestIsRetriedAfterRetryAfter) {
  const auto in = [](int s) {
    char date[64];
    const std::time_t at = std::time(nullptr) + s;
    std::tm tm{};
    gmtime_r(&at, &tm);
    std::strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    return std::string(date);
  };
  const struct {
    const char* name;
    std::string retry_after;
    int status;             // the answer Do gives
    milliseconds min, max;  // the wait asked of sleep (none when the status is 429)
    const char* note;       // in the 429's error text
  } cases[] = {
      {"seconds", "2", 200, milliseconds(2000), milliseconds(2000), ""},
      {"HTTP date", in(3), 200, milliseconds(1000), milliseconds(4000), ""},
      {"zero, spaced all the same", "0", 200, milliseconds(100), milliseconds(100), ""},
      {"past the time-out",
       "120",
       429,
       {},
       {},
       " (Retry-After: 120 s is past the request's time-out)"},
      {"unreadable",
       "soon",
       429,
       {},
       {},
       R"( (Retry-After: "soon" is neither seconds nor an HTTP date))"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    fake_->Reset();
    fake_->Config(R"({"fail_status": 429, "fail_count": 1, "fail_headers": {"Retry-After": ")" +
                  k.retry_after + "\"}}");
    std::vector<milliseconds> waits;
    auto c = Echo({.total_timeout = milliseconds(10000),
                   .sleep = [&](milliseconds wait) { waits.push_back(wait); }});
    auto r = c->Do({.method = Method::kPost, .path = "limited", .body = "{}"});
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->status, k.status);
    // The 429 was met (the fault is used up), then the retry came, or none.
    EXPECT_EQ(Json(fake_->Control("GET", "/_fake/config")).Find("fail_count")->as_number().text,
              "0");
    EXPECT_EQ(Requests().as_array().size(), k.status == 200 ? 2u : 1u);
    if (k.status == 200) {
      ASSERT_EQ(waits.size(), 1u);
      EXPECT_GE(waits[0], k.min);
      EXPECT_LE(waits[0], k.max);
      continue;
    }
    EXPECT_TRUE(waits.empty());
    const std::string text = StatusError(*r, Error::New("failed")).Text();
    EXPECT_EQ(text, "failed (429: 429 Too Many Requests) for 'POST " + fake_->base_url() +
                        "/echo/limited'" + k.note + R"(: {"errors": ["injected failure 429"]})");
  }
}

// The wait before a retry holds no slot of max_in_flight: with one slot, another request runs
// to its end while the first waits.
TEST_F(HttpClientTest, RetryWaitHoldsNoSlot) {
  fake_->Config(R"({"fail_status": 429, "fail_count": 1, "fail_path": "^/echo/limited",
                    "fail_headers": {"Retry-After": "1"}})");
  std::promise<void> waiting, other_done;
  std::shared_ptr<Client> c;
  c = Echo({.max_in_flight = 1, .sleep = [&](milliseconds) {
              waiting.set_value();
              // Generous hang guard: with the slot held, the other request could never end.
              EXPECT_EQ(other_done.get_future().wait_for(std::chrono::seconds(10)),
                        std::future_status::ready);
            }});
  std::jthread limited([&] { EXPECT_EQ(c->Do({.path = "limited"})->status, 200); });
  ASSERT_EQ(waiting.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto other = c->Do({.path = "other"});
  ASSERT_TRUE(other) << other.error().Text();
  EXPECT_EQ(other->status, 200);
  other_done.set_value();
  limited.join();
  EXPECT_EQ(Requests().as_array().size(), 3u);
}

TEST_F(HttpClientTest, TransportFailuresAreErrorsWithoutSecrets) {
  fakes::SilentListener silent;
  const std::string refused = "http://127.0.0.1:" + std::to_string(fakes::RefusedPort());
  fake_->Config(R"({"hang_path": "^/echo/hang"})");
  struct Case {
    std::string base_url, path, reason;
  };
  const Case cases[] = {
      {refused, "v1/x", "Couldn't connect to server"},
      {silent.base_url(), "v1/x", "Timeout was reached"},
      {fake_->base_url(), "echo/hang", "Timeout was reached"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.base_url + "/" + k.path);
    auto c = MakeClient({.base_url = k.base_url, .total_timeout = milliseconds(300)});
    c->SetAuth("X-Vault-Token", "s.SECRET-TOKEN");
    Request req{.method = Method::kPost, .path = k.path, .body = R"({"secret_id":"SECRET-ID"})"};
    req.Query("password", "SECRET-PW");
    const auto start = std::chrono::steady_clock::now();
    auto r = c->Do(req);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    ASSERT_FALSE(r);
    const std::string text = r.error().Text();
    EXPECT_TRUE(text.starts_with("POST " + k.base_url + "/" + k.path + ": " + k.reason)) << text;
    EXPECT_EQ(text.find("SECRET"), std::string::npos) << text;
  }
}

TEST_F(HttpClientTest, ResponseBodyIsCapped) {
  auto c = MakeClient({.base_url = fake_->base_url(), .max_body_bytes = 8});
  EXPECT_EQ(c->Do({.path = "status/200?body=12345678"})->body, "12345678");
  auto r = c->Do({.path = "status/200?body=123456789"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(),
            "GET " + fake_->base_url() + "/status/200: response body exceeds 8 bytes");
}

TEST_F(HttpClientTest, ManyThreadsShareOneClientWithinMaxInFlight) {
  // The fake holds every request until released, so what it holds is what the client has in
  // flight: read while held (a request answered stays counted until its thread ends).
  fake_->Config(R"({"hang_path": "^/echo/n$"})");
  auto c = Echo({.max_in_flight = 3});
  std::atomic<int> ok{0}, started{0};
  std::vector<std::jthread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      ++started;
      for (int i = 0; i < 4; ++i) {
        // Changing the auth header while others send must be safe.
        c->SetAuth("X-Vault-Token", "s.t" + std::to_string(t));
        Request req{.path = "n"};
        req.Query("t", std::to_string(t));
        auto r = c->Do(req);
        if (r && r->status == 200) ++ok;
      }
    });
  }
  const auto held = [&] { return Json(fake_->Stats()).Find("in_flight")->as_number().text; };
  const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while ((started < 8 || held() != "3") && std::chrono::steady_clock::now() < guard) {
  }
  codec::Value stats = Json(fake_->Stats());
  EXPECT_EQ(stats.Find("in_flight")->as_number().text, "3");
  EXPECT_EQ(stats.Find("peak_in_flight")->as_number().text, "3");
  fake_->Config(R"({"hang_path": ""})");
  threads.clear();
  EXPECT_EQ(ok.load(), 32);
  EXPECT_EQ(Requests().as_array().size(), 32u);
}

// A self-signed certificate for the name "localhost" only, made with the openssl tool.
class HttpTlsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("vh-http-tls-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
            "-" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
    std::filesystem::create_directories(dir_);
    const std::string cmd =
        "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=localhost"
        " -addext subjectAltName=DNS:localhost -keyout '" +
        Key() + "' -out '" + Cert() + "' >'" + Output() + "' 2>&1";
    // The openssl tool is a test dependency: a certificate it cannot make is a failure.
    if (std::system(cmd.c_str()) != 0) {
      std::ifstream out(Output());
      GTEST_FAIL() << cmd << " failed:\n" << std::string(std::istreambuf_iterator<char>(out), {});
    }
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string Cert() const { return (dir_ / "cert.pem").string(); }
  std::string Key() const { return (dir_ / "key.pem").string(); }
  std::string Output() const { return (dir_ / "openssl.out").string(); }

  std::filesystem::path dir_;
};

TEST_F(HttpTlsTest, PeerAndHostAreAlwaysVerified) {
  fakes::HttpFake fake("httpfake.py", {"--tls-cert", Cert(), "--tls-key", Key()});
  const std::string port = std::to_string(fake.port());
  struct Case {
    std::string host, ca_file;
    bool ok;
  };
  const Case cases[] = {
      {"localhost", Cert(), true},
      {"localhost", "", false},      // self-signed: not trusted without the CA file
      {"127.0.0.1", Cert(), false},  // the certificate does not name this host
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.host + " ca_file=" + k.ca_file);
    auto c = MakeClient({.base_url = "https://" + k.host + ":" + port, .ca_file = k.ca_file});
    auto r = c->Do({.path = "echo/tls"});
    EXPECT_EQ(bool(r), k.ok) << (r ? r->body : r.error().Text());
    if (r) {
      EXPECT_EQ(r->status, 200);
    }
  }
}

TEST(HttpClientNewTest, BaseUrlMustBeHttpWithAHost) {
  const std::pair<std::string, bool> cases[] = {
      {"http://127.0.0.1:8200", true},
      {"https://vault.example/v1/", true},
      {"", false},
      {"vault.example", false},
      {"ftp://vault.example", false},
      {"file:///etc/passwd", false},
      {"http://", false},
  };
  for (const auto& [url, ok] : cases) EXPECT_EQ(bool(Client::New({.base_url = url})), ok) << url;
  auto bad = Client::New({.base_url = "ftp://user:hunter2@vault.example/"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text().find("hunter2"), std::string::npos) << bad.error().Text();
}

TEST(HttpClientNewTest, SameOriginComparesSchemeHostAndPort) {
  auto c = MakeClient({.base_url = "https://Vault.example:8200/v1"});
  const std::pair<std::string, bool> cases[] = {
      {"https://vault.example:8200/v1/next?page=2", true},
      {"HTTPS://VAULT.EXAMPLE:8200/", true},
      {"https://vault.example/v1", false},
      {"http://vault.example:8200/v1", false},
      {"https://evil.example:8200/v1", false},
      {"https://vault.example:8200@evil.example/", false},
      {"/v1/relative", false},
      {"", false},
      // Past the origin's own text, what the URL parser refuses stays refused.
      {"https://vault.example:8200/v1/a b", false},
      {"https://vault.example:8200/v1/a\nb", false},
  };
  for (const auto& [url, same] : cases) EXPECT_EQ(c->SameOrigin(url), same) << url;
  EXPECT_TRUE(MakeClient({.base_url = "http://h"})->SameOrigin("http://h:80/x"));
  EXPECT_TRUE(MakeClient({.base_url = "http://h"})->SameOrigin("http://h/x"));
  EXPECT_FALSE(MakeClient({.base_url = "http://h"})->SameOrigin("http://h:8080/x"));
}

}  // namespace
}  // namespace varnhold::http
