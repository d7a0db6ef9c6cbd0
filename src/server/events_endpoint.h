// The HTTP listener that takes NetBox's webhooks: `POST /netbox` with the default webhook body
// (netbox_event.h), signed in `X-Hook-Signature` (the hex HMAC-SHA512 of the raw body keyed
// with the shared secret). It is a listener of its own, apart from the metrics endpoint: NetBox
// and Prometheus reach the server from different places.
//
// Every request is answered:
//   404 on another path, 405 (Allow: POST) for another method on /netbox;
//   413 for a body whose length is over kMaxEventBytes, before any of it is read (one sent in
//       chunks is read up to the limit, and the connection then closed without an answer);
//   403 when the signature is missing or does not match, compared in constant time before the
//       body is looked at;
//   400 for a signed body that is not a webhook body;
//   204 for a change of a model no record is built from, and 200 with {"dropped": n} once the
//       records the change concerns are dropped.
// A refused request changes nothing. The log shows the model, event and object ID of a change,
// never anything else of the body.
//
// The address has the form of metrics_endpoint.h's. Requests are served on the HTTP server
// library's one thread; what `Apply` does must be short (dropping records is).
//
// Thread-safety: Bind and Start from one thread; SetSecret from any thread at any time.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "platform/error.h"
#include "platform/logger.h"
#include "server/netbox_event.h"

struct MHD_Daemon;

namespace varnhold::server {

inline constexpr std::size_t kMaxEventBytes = 1 << 20;

// Checks the form of an events address; the error names the setting and the expected form.
Status CheckEventsAddress(std::string_view address);

class EventsEndpoint {
 public:
  // Drops what `change` concerns; gives the number of records dropped.
  using Apply = std::function<std::size_t(const NetBoxChange& change)>;

  // Binds and listens on `address`: a bad address or a port in use fails with a clear error.
  static Result<std::unique_ptr<EventsEndpoint>> Bind(std::string_view address);
  ~EventsEndpoint();
  EventsEndpoint(const EventsEndpoint&) = delete;
  EventsEndpoint& operator=(const EventsEndpoint&) = delete;

  // The shared secret; a reload may replace it. Until one is set every request is refused.
  void SetSecret(std::string secret);
  // Starts serving; `apply` and `log` must outlive the endpoint.
  Status Start(Apply apply, platform::Logger* log);
  // The bound address, "127.0.0.1:9470" or "[::1]:9470".
  const std::string& Address() const { return address_; }

 private:
  friend struct EventsCallbacks;
  EventsEndpoint(int fd, std::string address) : fd_(fd), address_(std::move(address)) {}
  // The answer to a whole body with its signature header (null: none): status and text.
  std::pair<unsigned, std::string> Handle(const std::string& body, const char* signature);
  std::string Secret() const;

  int fd_;
  std::string address_;
  MHD_Daemon* daemon_ = nullptr;
  Apply apply_;
  platform::Logger* log_ = &platform::Null();
  mutable std::mutex secret_mu_;
  std::string secret_;
};

}  // namespace varnhold::server
