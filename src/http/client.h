// One small HTTP layer over libcurl, shared by the Vault, NetBox and licence clients.
//
// A `Client` holds what every request to one service shares: the base URL, the auth header,
// fixed headers, TLS settings (verification is always on; `ca_file` adds a CA bundle), the
// connect and total time-outs, and the bound on requests in flight. `Do` sends one `Request`
// and returns the `Response` whatever its status; only transport failures (refused, time-out,
// TLS, a bad URL) are errors. Nothing here knows Vault or NetBox.
//
// A 429 answer with a Retry-After header (seconds, or an HTTP date) is the service's word that
// it did not carry the request out and will take it again after that wait, so `Do` sends it
// again after the wait, for any method, as long as the wait ends within the request's time-out;
// otherwise the 429 comes back at once. The wait holds no slot of `max_in_flight`.
//
// Secrets: the auth header's value and request bodies never appear in an error text; URLs in
// errors carry no query string. Path segments taken from data go through PathEscape.
//
// Thread-safety: one Client serves many threads at once; connections are reused between
// requests. SetAuth may be called while requests are running (later requests see the new
// value). At most `max_in_flight` requests run at once per client; further callers wait for a
// slot only while their own request is pending, so tasks that wait for other tasks never hold one.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "metrics/metrics.h"
#include "platform/error.h"

namespace varnhold::http {

enum class Method { kGet, kPost, kPut, kPatch, kDelete, kList };

// Whether the answer to a GET or LIST may be shared between lookups through the client's answer
// cache (answer_cache.h): never for what belongs to one minion or for a write.
enum class Sharing : std::uint8_t {
  kOwn,            // not shared (the default)
  kShared,         // a 2xx answer is shared
  kSharedOrAbsent  // a 2xx answer and a 404 ("nothing there") are shared
};

class AnswerCache;
// "GET", "POST", "PUT", "PATCH", "DELETE", "LIST".
std::string_view MethodName(Method m);

using Header = std::pair<std::string, std::string>;

struct Settings {
  std::string base_url{};  // scheme://host[:port][/prefix]; a trailing "/" is optional
  std::string ca_file{};   // extra CA bundle (PEM); empty: the system's store
  std::chrono::milliseconds connect_timeout{5000};  // 0 or less: the default
  // One request's whole time, waits before a retry included. 0 or less: the default.
  std::chrono::milliseconds total_timeout{30000};
  std::size_t max_in_flight = 16;                      // 0 is taken as 1
  std::vector<Header> headers{};                       // sent with every request (e.g. Accept)
  std::size_t max_body_bytes = std::size_t{64} << 20;  // a longer response body is an error

  // The service its requests are counted under (kNone: not counted).
  metrics::Upstream service = metrics::Upstream::kNone;
  // Where the answers of shared requests are kept; none: every request is sent.
  std::shared_ptr<AnswerCache> answers{};
  // Spends the wait before a retry; empty: the calling thread sleeps (a seam for tests).
  std::function<void(std::chrono::milliseconds)> sleep{};
};

struct Request {
  Method method = Method::kGet;
  // Relative to the base URL (joined with exactly one "/"), already escaped segment by segment.
  // An absolute "http(s)://" URL is sent as it is; callers check it with Client::SameOrigin.
  std::string path{};
  std::vector<Header> query{};  // appended in order, each name and value URL-encoded
  std::string body{};           // sent when not empty (or when the method is POST/PUT/PATCH)
  std::string content_type = "application/json";
  std::vector<Header> headers{};    // extra headers of this request only
  Sharing sharing = Sharing::kOwn;  // GET and LIST only

  Request& Query(std::string name, std::string value) {
    query.emplace_back(std::move(name), std::move(value));
    return *this;
  }
};

struct Response {
  int status = 0;
  std::string status_text{};  // "Not Found"; the reason phrase, or the standard one for the code
  std::string body{};
  Method method = Method::kGet;
  std::string url{};                    // without the query string: safe to put in an error text
  std::vector<http::Header> headers{};  // names lower-cased
  bool shared = false;  // taken from the answer cache (kept, or fetched for another caller)

  bool Ok() const { return status >= 200 && status < 300; }
  // The first header of that (lower-case) name; empty when absent.
  std::string_view Header(std::string_view lower_name) const;
};

class Client {
 public:
  // Fails on a base URL that is not http(s) with a host.
  static Result<std::shared_ptr<Client>> New(Settings settings);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // The auth header sent with every request: ("X-Vault-Token", token), ("Authorization",
  // "Token " + t), ("Authorization", "Bearer " + t). An empty name removes it.
  void SetAuth(std::string name, std::string value);

  // Sends `req`, or takes its answer from the settings' answer cache when the request is shared.
  // Errors name the method and URL (no query, no header value, no body) and the transport's
  // reason, e.g. "GET https://v:8200/v1/sys/init: Timeout was reached".
  Result<Response> Do(const Request& req) const;

  // True when `url` is absolute and has the base URL's scheme, host and port.
  bool SameOrigin(std::string_view url) const;
  const Settings& settings() const;

 private:
  struct Impl;
  explicit Client(std::unique_ptr<Impl> impl);
  // Sends `req` until it gets an answer that is not a 429 to retry (see above).
  Result<Response> Send(const Request& req, const std::string& url) const;
  Result<Response> SendOnce(const Request& req, const std::string& url,
                            std::chrono::milliseconds timeout) const;
  std::unique_ptr<Impl> impl_;
};

// The characters of an answer's body that an error text shows at most.
inline constexpr std::size_t kErrorBodyChars = 200;

// The error for an answer outside 2xx: "<cause> (<status>: <status> <status text>) for
// '<METHOD> <url>'", then RetryAfterNote, then ": <body>" when the service sent one, the body as
// a short excerpt (its first kErrorBodyChars characters, white space around it trimmed, control
// characters and invalid UTF-8 escaped: platform::Excerpt); `cause` stays findable with Is().
// The URL carries no query string.
Error StatusError(const Response& resp, const Error& cause);

// For the error text of a 429 answer that carries Retry-After (Do did not wait because the wait
// would pass the request's time-out, or could not read it): " (Retry-After: 120 s is past the
// request's time-out)" or " (Retry-After: \"soon\" is neither seconds nor an HTTP date)".
// Empty for any other answer.
std::string RetryAfterNote(const Response& resp);

// Scheme, host and port (the scheme's default when absent) of an absolute http(s) URL, lower-cased;
// an IPv6 host keeps its brackets.
struct Origin {
  std::string scheme, host, port;
  bool operator==(const Origin&) const = default;
  // The host is "localhost", an address in 127.0.0.0/8 or ::1: traffic to it never leaves the
  // machine.
  bool Loopback() const;
};
Result<Origin> ParseOrigin(std::string_view url);

// RFC 3986 escaping of one path segment ("/" becomes %2F) and of a query name or value.
std::string PathEscape(std::string_view segment);
std::string QueryEscape(std::string_view text);

}  // namespace varnhold::http
