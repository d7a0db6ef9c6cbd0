/*
 * Looks up the licences of one minion in a licence-inventory REST service and builds a
 * licenses::Minion from the answer. Setup runs once under the state mutex: it normalises BaseURL
 * through Cleanup, validates the settings and builds one HTTP client. Fetch calls Setup first,
 * then reads the search page by page through ReadSearchAnswer. ReadSearchAnswer turns a status
 * outside 2xx, a body that is not JSON, or an error reported with status 200 into an error.
 * MustFetch turns the "no licences" error into an empty result. The mutex, logger, HTTP client and
 * checked URL live in ClientState, behind a pointer.
 */
#include "datasources/licenses/source/client.h"

#include <fmt/format.h>

#include <chrono>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "codec/dump.h"
#include "codec/json_reader.h"
#include "codec/validate.h"
#include "errs/errs.h"
#include "platform/escape.h"
#include "platform/strings.h"

namespace varnhold::codec {
// Maps the answer's JSON keys onto LicenseSearch: "total" fills Count and "rows" fills Results. A
// null "rows" leaves Results empty, and Fetch treats that as an empty page.
template <>
struct Record<licenses::LicenseSearch> {
  static constexpr std::string_view kTypeName = "licenses.LicenseSearch";
  static constexpr auto kFields = std::tuple{
      F(&licenses::LicenseSearch::Count, "Count", {.json = "total"}),
      F(&licenses::LicenseSearch::Results, "Results", {.json = "rows"}),
  };
};
}  // namespace varnhold::codec

namespace varnhold::licenses {

// Kept behind a unique_ptr because std::mutex cannot be moved. Client's defaulted moves then only
// move the pointer.
struct ClientState {
  std::mutex mu;
  // Set only at the very end of a successful Setup. A Setup that fails part way leaves it false,
  // so the next call tries the whole set-up again.
  bool set_up = false;
  // Starts at the null logger, so every log call can dereference it without a check. AddLogger
  // replaces it.
  platform::Logger* log = &platform::Null();
  std::shared_ptr<http::Client> http;
  // Written only after BaseURL passes the http(s) check, so Setup builds the HTTP client from a
  // checked address.
  std::string real_url;  // BaseURL once normalised and checked
};

namespace {

// Cleanup appends this only when the trimmed BaseURL does not already end with it.
constexpr std::string_view kApiRoot = "/api/v1";

// The service sometimes answers a failed request with 200 and {"status": "error", ...}.
Error ErrorInBody(const codec::Value& body, const http::Response& resp) {
  const codec::Value* status = body.Find("status");
  // Only a string "status" equal to "error" counts as a failure. Any other body, including one
  // with no "status", returns an empty Error, which ReadSearchAnswer's if-test reads as no
  // failure.
  if (status == nullptr || !status->is_string() || status->as_string() != "error") return {};
  std::string messages;
  // "messages" is optional. When it is missing or not a string, the error text ends with an empty
  // excerpt.
  if (const codec::Value* m = body.Find("messages"); m != nullptr && m->is_string()) {
    messages = m->as_string();
  }
  // Wraps ErrApiNoSuccess, so callers can match it with Is just as they match a non-2xx status.
  // The service's message is cut to http::kErrorBodyChars.
  return Error::Wrap(
      errs::ErrApiNoSuccess,
      fmt::format("{} (status \"error\" in a {} answer) for '{} {}': {}",
                  errs::ErrApiNoSuccess.Text(), resp.status, http::MethodName(resp.method),
                  resp.url, platform::Excerpt(messages, http::kErrorBodyChars)));
}

}  // namespace

Error nonSuccessErr(const http::Response& resp) {
  return http::StatusError(resp, errs::ErrApiNoSuccess);
}

// Checks run in a fixed order: status, then JSON syntax, then an error reported inside a 200 body,
// then the shape of the fields. The first failure is returned.
Result<LicenseSearch> ReadSearchAnswer(const http::Response& resp) {
  if (!resp.Ok()) return Fail(nonSuccessErr(resp));
  auto body = codec::ParseJson(resp.body);
  if (!body) return Fail(body.error());
  if (Error err = ErrorInBody(*body, resp)) return Fail(err);
  LicenseSearch search;
  if (auto st = codec::DecodeJson(search, *body); !st) return Fail(st.error());
  return search;
}

// Each Client owns its own ClientState. After a move, the moved-from Client holds a null state_,
// and every method dereferences state_.
Client::Client() : state_(std::make_unique<ClientState>()) {}
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;
Client::~Client() = default;

// Keeps only the first non-null logger in the list. An empty or all-null list leaves the current
// logger in place.
void Client::AddLogger(std::initializer_list<platform::Logger*> loggers) {
  for (platform::Logger* l : loggers) {
    if (l != nullptr) {
      state_->log = l;
      return;
    }
  }
}

Status Client::Cleanup() {
  // Takes no lock, so it belongs before the client is shared. Setup calls it while holding the
  // mutex.
  platform::Logger& log = *state_->log;
  log.Debug("datasources.licenses.Client.Cleanup: Cleaning up Client.BaseURL: {}",
            platform::UrlForText(BaseURL));
  while (BaseURL.ends_with('/')) BaseURL.pop_back();
  if (!BaseURL.ends_with(kApiRoot)) BaseURL += kApiRoot;
  BaseURL += '/';
  log.Debug("datasources.licenses.Client.Cleanup: Client.BaseURL cleaned up: {}",
            platform::UrlForText(BaseURL));
  // The check runs after normalisation. An empty BaseURL has become "/api/v1/" by now, and it
  // fails here for lack of scheme and host.
  if (!codec::IsHttpURL(BaseURL)) {
    Error err = Error::New(
        fmt::format("parse \"{}\": not an http(s) URL with a host", platform::UrlForText(BaseURL)));
    log.Err(
        "datasources.licenses.Client.Cleanup: Received error when parsing Client.BaseURL to "
        "Client.realUrl: {}",
        err.Text());
    return Fail(err);
  }
  state_->real_url = BaseURL;
  log.Debug(
      "datasources.licenses.Client.Cleanup: Successful validation of "
      "Client.BaseURL/Client.realUrl.");
  return {};
}

Status Client::Setup() {
  ClientState& c = *state_;
  // The lock is held for the whole set-up. Threads that call Fetch at the same moment wait, and
  // only the first one builds the HTTP client.
  std::lock_guard lock(c.mu);
  if (c.set_up) return {};
  c.log->Debug("datasources.licenses.Client.Setup: Initializing Licensing handler.");
  auto fail = [&](const Error& err) {
    c.log->Err(
        "datasources.licenses.Client.Setup: Received error when performing cleanup on "
        "Licensing data source: {}",
        err.Text());
    return Fail(err);
  };
  // Cleanup runs before Validate, so the "url" rule on BaseURL sees the normalised address.
  if (auto st = Cleanup(); !st) return fail(st.error());
  if (auto st = codec::Validate(*this); !st) {
    c.log->Err(
        "datasources.licenses.Client.Setup: Received error when validating the Licensing "
        "data source settings: {}",
        st.error().Text());
    return Fail(st.error());
  }
  http::Settings hs;
  // Drops the trailing "/" that Cleanup added. The tests record that a request path of "licenses"
  // then arrives as "/api/v1/licenses".
  hs.base_url = c.real_url.substr(0, c.real_url.size() - 1);
  hs.service = metrics::Upstream::kLicences;
  hs.connect_timeout = std::chrono::milliseconds(ConnectTimeoutMs);
  hs.total_timeout = std::chrono::milliseconds(TimeoutMs);
  hs.headers = {{"Accept", "application/json"}, {"Content-Type", "application/json"}};
  auto h = http::Client::New(std::move(hs));
  if (!h) return fail(h.error());
  (*h)->SetAuth("Authorization", "Bearer " + Token);
  c.http = std::move(*h);
  c.set_up = true;
  c.log->Info("datasources.licenses.Client.Setup: Successfully set up Licensing data source.");
  return {};
}

Status Client::Start() { return {}; }

Result<Minion> Client::Fetch(std::string_view minion_id) {
  // Every call goes through Setup. Once set up, Setup only takes the lock and returns.
  if (auto st = Setup(); !st) return Fail(st.error());
  ClientState& c = *state_;
  c.log->Debug("datasources.licenses.Client.Fetch: Fetching for minion ID '{}'.", minion_id);
  auto fail = [&](const Error& err) {
    c.log->Err(
        "datasources.licenses.Client.Fetch: Received error when fetching licenses for "
        "minion '{}': {}",
        minion_id, err.Text());
    return Fail(err);
  };
  // "total" counts every match and "rows" is one page: the rest is read page by page (by
  // offset) until the total is reached or a page comes back empty, within MaxPages and MaxItems.
  std::vector<std::optional<License>> rows;
  std::int64_t total = 0;
  auto bound = [&](std::string_view what) {
    return fail(Error::New(
        fmt::format("the licence service lists more than {} for minion '{}'; stopped reading "
                    "(raise MaxPages or MaxItems if there are really this many)",
                    what, minion_id)));
  };
  // pages counts requests. The bound is tested before each request, so MaxPages 2 allows exactly
  // two requests and fails at the third.
  for (std::uint64_t pages = 1;; ++pages) {
    if (pages > MaxPages) return bound(fmt::format("{} pages", MaxPages));
    http::Request req;
    req.path = "licenses";
    req.Query("license_name", std::string(minion_id));
    // The offset is the number of rows read so far, null rows included, so it keeps pace with the
    // service's positions. The first request carries no offset.
    if (!rows.empty()) req.Query("offset", std::to_string(rows.size()));
    auto resp = c.http->Do(req);
    if (!resp) return fail(resp.error());
    auto page = ReadSearchAnswer(*resp);
    if (!page) return fail(page.error());
    // Only the first page's total is kept. Later pages cannot move the target.
    if (pages == 1) total = page->Count;
    // An empty or null page ends reading even when the total promises more. With a total of 1000
    // and 120 real rows, the fourth request, at offset 120, comes back empty and stops the loop.
    if (!page->Results || page->Results->empty()) break;
    // Compares against the room left, which cannot wrap because rows.size() never exceeds MaxItems
    // here. With 100 rows read and MaxItems 119, a third page of 20 exceeds 19 and fails. With
    // MaxItems 120 it fits exactly.
    if (page->Results->size() > MaxItems - rows.size()) {
      return bound(fmt::format("{} rows", MaxItems));
    }
    for (auto& row : *page->Results) rows.push_back(std::move(row));
    // A total of 0 or less stops after the first page. Otherwise reading stops once the rows reach
    // the total: 120 rows served 50 per page take three requests.
    if (total <= 0 || rows.size() >= static_cast<std::uint64_t>(total)) break;
  }

  // A total of 0 means no licences even when the first page carried rows.
  if (total == 0 || rows.empty()) {
    c.log->Debug("datasources.licenses.Client.Fetch: No licenses found for minion '{}'.",
                 minion_id);
    return Fail(errs::ErrNoMinion);
  }
  Minion out;
  out.ID = std::string(minion_id);
  // Licenses is made present before the loop, so a page made only of null rows yields an empty map
  // rather than ErrNoMinion.
  auto& licences = out.Licenses.emplace();
  for (auto& row : rows) {
    // Null rows are skipped. insert_or_assign lets a later row replace an earlier one of the same
    // name.
    if (!row) continue;
    // The name is copied before the row is moved into the map, because moving the row would empty
    // it.
    std::string name = row->Base.Name;
    licences.insert_or_assign(std::move(name), std::move(*row));
  }
  // Skips building the dump, which walks every licence, when debug output is off.
  if (c.log->Enabled(platform::Level::kDebug)) {
    // Product keys are tagged secret: the dump masks them.
    c.log->Debug(
        "datasources.licenses.Client.Fetch: Found {} result(s) when searching licenses "
        "for minion '{}':\n{}",
        licences.size(), minion_id, codec::Dump(licences));
  }
  return out;
}

Result<std::optional<Minion>> Client::MustFetch(std::string_view minion_id) {
  auto got = Fetch(minion_id);
  if (!got) {
    // Only ErrNoMinion becomes an empty optional. Any other failure, such as a 401 or a time-out,
    // is passed on unchanged.
    if (Is(got.error(), errs::ErrNoMinion)) return std::optional<Minion>();
    return Fail(got.error());
  }
  return std::optional<Minion>(std::move(*got));
}

}  // namespace varnhold::licenses
