// The licence source: searches the licence-inventory service (REST API below "/api/v1") for the
// licences assigned to one minion and builds the licensing part of its record.
//
// Configuration (JSON / TOML): base_url / BaseURL, the service address (normalised to end in
// "/api/v1/"); token / Token, sent as "Authorization: Bearer <t>"; connect_timeout_ms /
// ConnectTimeoutMs and timeout_ms / TimeoutMs (default 5000 and 30000), so a service that takes
// the connection and never answers holds a lookup no longer than that. Requests also carry
// "Accept: application/json" (without it the service redirects to its login page).
//
// Fetch GETs licenses?license_name=<minion ID>, then, while the answer's "total" exceeds the rows
// read, the next pages (&offset=<rows read>) until a page comes back empty; more than MaxPages
// pages (max_pages, default 1000) or MaxItems rows (max_items, default 100000) fail the lookup.
// Only a 2xx answer is read: no rows (or a total of 0) means no licences (errs::ErrNoMinion, which
// MustFetch turns into "nothing, no error"); every other status is an error naming it, so an
// expired token never reads as "no licences". Licence product keys are secret: log entries show
// them masked; the token is never logged.
//
// Thread-safety: Setup, Fetch and MustFetch may be called from several threads at once;
// AddLogger and Cleanup belong to the set-up phase, before the client is shared.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "codec/record.h"
#include "datasources/keys.h"
#include "datasources/licenses/records.h"
#include "http/client.h"
#include "platform/error.h"
#include "platform/logger.h"

namespace varnhold::licenses {

// The error for a response outside 2xx:
//   "<ErrApiNoSuccess> (<code>: <code> <reason>) for '<METHOD> <url>': <body>"
// (": <body>" only with a body, as a short excerpt: http::StatusError). It wraps
// errs::ErrApiNoSuccess.
Error nonSuccessErr(const http::Response& resp);

// One answer of a search: "total" counts every match, "rows" is one page.
struct LicenseSearch {
  std::int64_t Count = 0;
  std::optional<std::vector<std::optional<License>>> Results;
};
// Reads one search answer: a status outside 2xx, a body that is not JSON, a failure the service
// reports with status 200 ({"status": "error", ...}) or rows of the wrong shape are errors.
Result<LicenseSearch> ReadSearchAnswer(const http::Response& resp);

struct ClientState;

class Client {
 public:
  std::string BaseURL;
  std::string Token;
  std::int64_t ConnectTimeoutMs = 5000;
  std::int64_t TimeoutMs = 30000;
  std::uint64_t MaxPages = 1000;
  std::uint64_t MaxItems = 100000;

  Client();
  Client(Client&&) noexcept;
  Client& operator=(Client&&) noexcept;
  ~Client();

  // Takes the first logger given; with none, keeps its logger (a null logger at first).
  void AddLogger(std::initializer_list<platform::Logger*> loggers);
  // Normalises BaseURL (trailing "/" removed, "/api/v1" added when missing, then one "/") and
  // checks that it is an http(s) URL with a host. Running it again changes nothing.
  Status Cleanup();
  // Normalises and validates the settings and prepares the HTTP client; does nothing once set
  // up. After a failure the next call tries again.
  Status Setup();
  // Nothing to start: the client works on demand.
  Status Start();
  // The licensing part of the minion: every row under its "name" (a later row replaces an
  // earlier one of the same name). errs::ErrNoMinion when the service lists none.
  Result<Minion> Fetch(std::string_view minion_id);
  // Fetch, with "no licences" as an empty result rather than an error.
  Result<std::optional<Minion>> MustFetch(std::string_view minion_id);

 private:
  std::unique_ptr<ClientState> state_;
};

}  // namespace varnhold::licenses

namespace varnhold::codec {

template <>
struct Record<licenses::Client> {
  static constexpr std::string_view kTypeName = "licenses.Client";
  static constexpr auto kFields = [] {
    using namespace datasources::keys;
    using C = licenses::Client;
    return std::tuple{
        F(&C::BaseURL, "BaseURL",
          Toml(K("base_url", "Base URL", "baseUrl"), "BaseURL", "required,url")),
        F(&C::Token, "Token", Toml(K("token", "Token", "token") | kSecret, "Token", "required")),
        F(&C::ConnectTimeoutMs, "ConnectTimeoutMs",
          Toml(K("connect_timeout_ms", "Connect Time-out (ms)", "connectTimeoutMs"),
               "ConnectTimeoutMs", "gte=1")),
        F(&C::TimeoutMs, "TimeoutMs",
          Toml(K("timeout_ms", "Time-out (ms)", "timeoutMs"), "TimeoutMs", "gte=1")),
        F(&C::MaxPages, "MaxPages",
          Toml(K("max_pages", "Maximum Pages", "maxPages"), "MaxPages", "gte=1")),
        F(&C::MaxItems, "MaxItems",
          Toml(K("max_items", "Maximum Items", "maxItems"), "MaxItems", "gte=1")),
    };
  }();
};

}  // namespace varnhold::codec
