/*
 * Serves NetBox webhooks through libmicrohttpd. Bind opens the listening socket, SetSecret stores
 * the HMAC key, and Start hands the socket to a daemon with one internal polling thread. OnRequest
 * answers path, method and declared length from the headers, then collects the body into a
 * per-request Request. Handle verifies the X-Hook-Signature HMAC-SHA512, decodes the change and
 * calls apply_. Every outcome is counted in metrics, and OnCompleted frees the Request.
 */
#include "server/events_endpoint.h"

#include <fmt/format.h>
#include <microhttpd.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <unistd.h>

#include <array>
#include <cstring>

#include "metrics/metrics.h"
#include "server/http_listen.h"
#include "server/log_text.h"

namespace varnhold::server {
namespace {

constexpr std::string_view kSetting = "server.events_listen";
constexpr std::string_view kExamplePort = "9470";
constexpr std::string_view kPath = "/netbox";
constexpr std::string_view kText = "text/plain; charset=utf-8";
// 64 bytes, so a valid signature is 128 hex characters.
constexpr std::size_t kDigestBytes = 64;  // SHA-512

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Whether `hex` is the HMAC-SHA512 of `body` keyed with `secret`. The comparison takes the same
// time wherever the first difference is.
bool SignatureMatches(std::string_view secret, std::string_view body, std::string_view hex) {
  // An empty secret refuses every signature. The length must be exactly 128.
  if (secret.empty() || hex.size() != 2 * kDigestBytes) return false;
  std::array<unsigned char, kDigestBytes> given{};
  // Upper and lower case digits both decode: "AB" and "ab" both give 171.
  for (std::size_t i = 0; i < kDigestBytes; ++i) {
    const int hi = HexDigit(hex[2 * i]);
    const int lo = HexDigit(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    given[i] = static_cast<unsigned char>(hi * 16 + lo);
  }
  std::array<unsigned char, EVP_MAX_MD_SIZE> want{};
  unsigned int len = 0;
  // An HMAC failure, or a digest of any other length, counts as a mismatch.
  if (HMAC(EVP_sha512(), secret.data(), static_cast<int>(secret.size()),
           reinterpret_cast<const unsigned char*>(body.data()), body.size(), want.data(),
           &len) == nullptr ||
      len != kDigestBytes) {
    return false;
  }
  return CRYPTO_memcmp(given.data(), want.data(), kDigestBytes) == 0;
}

// The label of a change's model: one of a fixed set, never the text a sender chose.
metrics::EventModel ModelLabel(std::string_view model) {
  using M = metrics::EventModel;
  // Unknown models map to kOther, so a sender cannot create new metric label values.
  constexpr std::pair<std::string_view, M> kLabels[] = {
      {"device", M::kDevice},
      {"virtualmachine", M::kVirtualMachine},
      {"interface", M::kInterface},
      {"vminterface", M::kVmInterface},
      {"ipaddress", M::kIpAddress},
      {"prefix", M::kPrefix},
      {"site", M::kSite},
      {"tenant", M::kTenant},
      {"tenantgroup", M::kTenantGroup},
  };
  for (const auto& [name, label] : kLabels) {
    if (name == model) return label;
  }
  return M::kOther;
}

// One request's state across the calls of the access handler.
struct Request {
  std::string body;
};

}  // namespace

struct EventsCallbacks {
  // Refusals are counted under kUnread, because the body has not been decoded at that point.
  static void Refused(EventsEndpoint& self, unsigned status, std::string_view why) {
    metrics::CountEvent(metrics::EventModel::kUnread, metrics::EventOutcome::kRefused);
    self.log_->Warning("server.Events: Refused a request ({}): {}.", status, why);
  }

  static MHD_Result OnRequest(void* cls, MHD_Connection* conn, const char* url, const char* method,
                              const char* /*version*/, const char* upload_data,
                              size_t* upload_data_size, void** state) {
    auto& self = *static_cast<EventsEndpoint*>(cls);
    // Null on the first call for a request, which carries only the headers.
    auto* req = static_cast<Request*>(*state);
    if (req == nullptr) {
      // The head: everything that needs no body is answered now, before any of it is read.
      if (std::string_view(url) != kPath) {
        Refused(self, MHD_HTTP_NOT_FOUND, "no such path");
        return Reply(conn, MHD_HTTP_NOT_FOUND, "404 not found\n", kText);
      }
      if (std::strcmp(method, MHD_HTTP_METHOD_POST) != 0) {
        Refused(self, MHD_HTTP_METHOD_NOT_ALLOWED, "not a POST");
        // 23 is the byte length of "405 method not allowed\n". PERSISTENT is used because the
        // buffer is a string literal.
        MHD_Response* resp = MHD_create_response_from_buffer(
            23, const_cast<char*>("405 method not allowed\n"), MHD_RESPMEM_PERSISTENT);
        if (resp == nullptr) return MHD_NO;
        MHD_add_response_header(resp, MHD_HTTP_HEADER_ALLOW, MHD_HTTP_METHOD_POST);
        MHD_add_response_header(resp, MHD_HTTP_HEADER_CONTENT_TYPE, std::string(kText).c_str());
        const MHD_Result rc = MHD_queue_response(conn, MHD_HTTP_METHOD_NOT_ALLOWED, resp);
        MHD_destroy_response(resp);
        return rc;
      }
      const char* length =
          MHD_lookup_connection_value(conn, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_LENGTH);
      // Only the declared length is checked here; a non-numeric value parses as 0 and passes. The
      // body loop below enforces the limit for chunked or understated bodies.
      if (length != nullptr && std::strtoull(length, nullptr, 10) > kMaxEventBytes) {
        Refused(self, MHD_HTTP_CONTENT_TOO_LARGE, "body over the size limit");
        return Reply(conn, MHD_HTTP_CONTENT_TOO_LARGE, "413 body too large\n", kText);
      }
      *state = new Request();
      // Returning yes with a fresh Request in *state asks the library for the body.
      return MHD_YES;
    }
    if (*upload_data_size > 0) {
      // Zeroing *upload_data_size tells the library this chunk was consumed.
      const std::size_t n = *upload_data_size;
      *upload_data_size = 0;
      // The check comes before the append, so the body never grows past kMaxEventBytes.
      if (req->body.size() + n > kMaxEventBytes) {
        // Sent without a length (in chunks), or longer than it said. The HTTP server library takes
        // no answer in the middle of a body: the connection is closed, nothing more is read.
        Refused(self, MHD_HTTP_CONTENT_TOO_LARGE, "body over the size limit, connection closed");
        return MHD_NO;
      }
      req->body.append(upload_data, n);
      return MHD_YES;
    }
    // Reached on the final call, with no data, after the whole body has arrived. The signature
    // header may be absent, giving null.
    const char* signature = MHD_lookup_connection_value(conn, MHD_HEADER_KIND, "X-Hook-Signature");
    auto [status, text] = self.Handle(req->body, signature);
    return Reply(conn, status, text, status == MHD_HTTP_OK ? "application/json" : kText);
  }

  static void OnCompleted(void* /*cls*/, MHD_Connection* /*conn*/, void** state,
                          MHD_RequestTerminationCode /*why*/) {
    // Requests answered at the head never got a Request, and deleting null does nothing.
    delete static_cast<Request*>(*state);
    *state = nullptr;
  }
};

Status CheckEventsAddress(std::string_view address) {
  return CheckListenAddress(kSetting, kExamplePort, address);
}

Result<std::unique_ptr<EventsEndpoint>> EventsEndpoint::Bind(std::string_view address) {
  auto bound = BindListenSocket(kSetting, kExamplePort, address);
  if (!bound) return Fail(bound.error());
  return std::unique_ptr<EventsEndpoint>(new EventsEndpoint(bound->fd, bound->address));
}

EventsEndpoint::~EventsEndpoint() {
  // After Start the daemon owns the socket; before Start the destructor must close it.
  if (daemon_ != nullptr) {
    MHD_stop_daemon(daemon_);  // closes the listening socket too
  } else if (fd_ >= 0) {
    ::close(fd_);
  }
}

void EventsEndpoint::SetSecret(std::string secret) {
  std::lock_guard lock(secret_mu_);
  // The old key is wiped before it is replaced.
  if (!secret_.empty()) OPENSSL_cleanse(secret_.data(), secret_.size());
  secret_ = std::move(secret);
}

std::string EventsEndpoint::Secret() const {
  std::lock_guard lock(secret_mu_);
  return secret_;
}

std::pair<unsigned, std::string> EventsEndpoint::Handle(const std::string& body,
                                                        const char* signature) {
  // One copy is taken per request, so a concurrent SetSecret cannot change the key mid-check. The
  // copy is wiped right after use.
  std::string secret = Secret();
  const bool signed_ok = signature != nullptr && SignatureMatches(secret, body, signature);
  OPENSSL_cleanse(secret.data(), secret.size());
  if (!signed_ok) {
    EventsCallbacks::Refused(
        *this, MHD_HTTP_FORBIDDEN,
        signature == nullptr ? "no X-Hook-Signature" : "X-Hook-Signature does not match the body");
    return {MHD_HTTP_FORBIDDEN, "403 bad signature\n"};
  }
  auto change = DecodeNetBoxEvent(body);
  if (!change) {
    EventsCallbacks::Refused(*this, MHD_HTTP_BAD_REQUEST, change.error().Text());
    return {MHD_HTTP_BAD_REQUEST, "400 " + change.error().Text() + "\n"};
  }
  const metrics::EventModel model = ModelLabel(change->model);
  // An irrelevant change gets 204 and is counted as ignored; apply_ is not called.
  if (!change->relevant) {
    metrics::CountEvent(model, metrics::EventOutcome::kIgnored);
    log_->Debug("server.Events: Ignored a NetBox change of a {}.", ForLog(change->model));
    return {MHD_HTTP_NO_CONTENT, ""};
  }
  const std::size_t dropped = apply_(*change);
  metrics::CountEvent(model, metrics::EventOutcome::kApplied);
  metrics::CountDroppedRecords(dropped);
  log_->Info("server.Events: NetBox {} {} {}: dropped {} records.", change->model, change->event,
             change->object_id, dropped);
  // "{{" escapes a brace: 3 dropped records give {"dropped": 3}.
  return {MHD_HTTP_OK, fmt::format("{{\"dropped\": {}}}\n", dropped)};
}

Status EventsEndpoint::Start(Apply apply, platform::Logger* log) {
  apply_ = std::move(apply);
  if (log != nullptr) log_ = log;
  // One polling thread serves every request; NetBox sends few and small ones.
  const unsigned flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_POLL;
  // At most 32 connections, each idle for at most 10 seconds. `this` is passed as cls to OnRequest
  // and OnCompleted.
  daemon_ = MHD_start_daemon(flags, 0, nullptr, nullptr, &EventsCallbacks::OnRequest, this,
                             MHD_OPTION_LISTEN_SOCKET, fd_, MHD_OPTION_CONNECTION_LIMIT, 32u,
                             MHD_OPTION_CONNECTION_TIMEOUT, 10u, MHD_OPTION_NOTIFY_COMPLETED,
                             &EventsCallbacks::OnCompleted, this, MHD_OPTION_END);
  if (daemon_ == nullptr) {
    return Fail(Error::New(fmt::format("{}: cannot serve on {}", kSetting, address_)));
  }
  return {};
}

}  // namespace varnhold::server
