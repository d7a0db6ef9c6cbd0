#include "http/client.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include "http/answer_cache.h"
#include "platform/escape.h"
#include "platform/ip.h"
#include "platform/strings.h"

namespace varnhold::http {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using std::chrono::steady_clock;

constexpr std::string_view kPlace = "http.Client";
constexpr milliseconds kMinRetryWait{100};

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string Escape(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    // ASCII only: the locale must not decide what goes out unescaped.
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                            (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

bool IsAbsolute(std::string_view path) {
  std::string lower = platform::AsciiLower(path.substr(0, 8));
  return lower.starts_with("http://") || lower.starts_with("https://");
}

// A header line must not be able to carry another header or end the head early.
bool SafeHeaderText(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

std::string_view StandardReason(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Request Entity Too Large";
    case 414:
      return "Request URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Requested Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 425:
      return "Too Early";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 511:
      return "Network Authentication Required";
    default:
      return "";
  }
}

// What one transfer collects through libcurl's callbacks.
struct Transfer {
  std::size_t max_body = 0;
  bool body_too_large = false;
  std::string body;
  std::string reason;
  std::vector<Header> headers;
};

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  if (n > t->max_body - std::min(t->max_body, t->body.size())) {
    t->body_too_large = true;
    return 0;  // ends the transfer with CURLE_WRITE_ERROR
  }
  try {
    t->body.append(data, n);
  } catch (...) {
    return 0;
  }
  return n;
}

// The body's room in one allocation when the answer gives its length, instead of growing as its
// pieces come in; a length that is only announced reserves no more than kMaxBodyReserve.
constexpr std::size_t kMaxBodyReserve = std::size_t{1} << 20;
void ReserveBody(Transfer& t, std::string_view length) {
  std::size_t n = 0;
  auto [end, ec] = std::from_chars(length.data(), length.data() + length.size(), n);
  if (ec != std::errc() || end != length.data() + length.size()) return;
  t.body.reserve(std::min({n, t.max_body, kMaxBodyReserve}));
}

size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  std::string_view line(data, n);
  try {
    if (line.starts_with("HTTP/")) {
      // A new status line: an interim (1xx) response's headers are dropped.
      t->headers.clear();
      t->headers.reserve(16);  // what a service's answer carries, in one allocation
      t->reason.clear();
      auto code_at = line.find(' ');
      auto reason_at = code_at == std::string_view::npos ? code_at : line.find(' ', code_at + 1);
      if (reason_at != std::string_view::npos) {
        t->reason = platform::TrimSpace(line.substr(reason_at + 1));
      }
    } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
      auto& [name, value] = t->headers.emplace_back();
      name = platform::TrimSpace(line.substr(0, colon));
      for (char& c : name) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      }
      value = platform::TrimSpace(line.substr(colon + 1));
      if (name == "content-length") ReserveBody(*t, value);
    }
  } catch (...) {
    return 0;
  }
  return n;
}

// The wait a Retry-After value asks for: seconds, or an HTTP date (a date past gives no wait);
// nullopt when it is neither.
std::optional<seconds> RetryAfter(std::string_view value) {
  value = platform::TrimSpace(value);
  if (value.empty()) return std::nullopt;
  if (value.find_first_not_of("0123456789") == std::string_view::npos) {
    std::uint32_t n = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
    if (ec == std::errc::result_out_of_range) n = UINT32_MAX;  // far past any time-out
    return seconds(n);
  }
  const time_t at = curl_getdate(std::string(value).c_str(), nullptr);
  if (at == -1) return std::nullopt;
  return seconds(std::max<time_t>(at - std::time(nullptr), 0));
}

// One header line as sent: "Name: value", or "Name;" for an empty value (libcurl's way to send
// a header with no value).
std::string HeaderLine(std::string_view name, std::string_view value) {
  std::string line;
  line.reserve(name.size() + 2 + value.size());
  line.append(name);
  if (value.empty()) {
    line += ';';
  } else {
    line.append(": ").append(value);
  }
  return line;
}

bool SafeHeader(std::string_view name, std::string_view value) {
  return !name.empty() && SafeHeaderText(name) && SafeHeaderText(value);
}

// The header lines of one request, as the list libcurl reads. The nodes are ours, not built by
// curl_slist_append (two allocations a line, then a free of each): they point into lines that
// outlive the transfer, the client's fixed ones and those kept here. libcurl only reads the list.
class HeaderList {
 public:
  explicit HeaderList(std::size_t lines) { lines_.reserve(lines); }
  // `line` must stay valid and unchanged until the list is gone.
  void Add(const std::string& line) { lines_.push_back(line.c_str()); }
  void AddOwn(std::string line) { lines_.push_back(own_.emplace_back(std::move(line)).c_str()); }
  void Keep(std::shared_ptr<const std::string> line) {
    Add(*line);
    kept_ = std::move(line);
  }

  curl_slist* Get() {
    nodes_.resize(lines_.size());
    for (std::size_t i = 0; i < lines_.size(); ++i) {
      nodes_[i].data = const_cast<char*>(lines_[i]);
      nodes_[i].next = i + 1 < lines_.size() ? &nodes_[i + 1] : nullptr;
    }
    return nodes_.empty() ? nullptr : nodes_.data();
  }

 private:
  std::vector<const char*> lines_;
  std::deque<std::string> own_;  // a deque: adding a line moves none of the others
  std::shared_ptr<const std::string> kept_;
  std::vector<curl_slist> nodes_;
};

}  // namespace

Result<Origin> ParseOrigin(std::string_view url) {
  CURLU* u = curl_url();
  if (u == nullptr) return Fail(Error::New("out of memory"));
  Origin o;
  std::string text(url);
  CURLUcode rc = curl_url_set(u, CURLUPART_URL, text.c_str(), 0);
  auto part = [&](CURLUPart what, std::string* out, unsigned int flags) {
    char* got = nullptr;
    if (rc == CURLUE_OK) rc = curl_url_get(u, what, &got, flags);
    if (rc == CURLUE_OK) *out = platform::AsciiLower(got);
    curl_free(got);
  };
  part(CURLUPART_SCHEME, &o.scheme, 0);
  part(CURLUPART_HOST, &o.host, 0);
  part(CURLUPART_PORT, &o.port, CURLU_DEFAULT_PORT);
  curl_url_cleanup(u);
  if (rc != CURLUE_OK || (o.scheme != "http" && o.scheme != "https") || o.host.empty()) {
    return Fail(Error::New("not an http(s) URL with a host"));
  }
  return o;
}

bool Origin::Loopback() const {
  if (host == "localhost") return true;
  std::string_view h = host;
  if (h.size() > 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  auto ip = platform::IpAddr::Parse(h);
  if (!ip) return false;
  if (ip->is4()) return ip->bytes()[0] == 127;
  return *ip == platform::IpAddr::V6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1});
}

std::string_view MethodName(Method m) {
  switch (m) {
    case Method::kGet:
      return "GET";
    case Method::kPost:
      return "POST";
    case Method::kPut:
      return "PUT";
    case Method::kPatch:
      return "PATCH";
    case Method::kDelete:
      return "DELETE";
    case Method::kList:
      return "LIST";
  }
  return "GET";
}

std::string_view Response::Header(std::string_view lower_name) const {
  for (const auto& [name, value] : headers) {
    if (name == lower_name) return value;
  }
  return {};
}

std::string PathEscape(std::string_view segment) { return Escape(segment); }
std::string QueryEscape(std::string_view text) { return Escape(text); }

namespace {

// The bound on requests in flight. Not std::counting_semaphore: libstdc++'s spins with
// sched_yield before it sleeps, and in a storm of lookups, with every slot taken, those yields
// cost more CPU than the requests themselves.
class Slots {
 public:
  explicit Slots(std::size_t n) : free_(n) {}
  void Acquire() {
    std::unique_lock lock(mu_);
    freed_.wait(lock, [this] { return free_ > 0; });
    --free_;
  }
  void Release() {
    {
      std::lock_guard lock(mu_);
      ++free_;
    }
    freed_.notify_one();
  }

 private:
  std::mutex mu_;
  std::condition_variable freed_;
  std::size_t free_;
};

}  // namespace

struct Client::Impl {
  Settings settings;
  Origin origin;
  std::string base;  // the base URL without its trailing "/"
  // "Expect:" (no 100-continue round trip before large bodies) and the fixed headers, as sent.
  std::vector<std::string> fixed_lines;
  mutable Slots slots;

  mutable std::mutex mu;                    // guards auth, auth_safe and idle
  std::shared_ptr<const std::string> auth;  // the auth header's line; null: none
  bool auth_safe = true;                    // false: every request fails (a line break in it)
  mutable std::vector<CURL*> idle;          // handles between requests; each keeps its connections

  // "scheme://host:port/", and "scheme://host/" when the port is the scheme's own: a URL that
  // begins with one of them, as NetBox writes its links, is on the origin without parsing it.
  std::vector<std::string> origin_prefixes;

  Impl(Settings s, Origin o, std::size_t max_in_flight)
      : settings(std::move(s)), origin(std::move(o)), slots(max_in_flight) {
    const std::string authority = origin.scheme + "://" + origin.host;
    origin_prefixes.push_back(authority + ":" + origin.port + "/");
    if ((origin.scheme == "http" && origin.port == "80") ||
        (origin.scheme == "https" && origin.port == "443")) {
      origin_prefixes.push_back(authority + "/");
    }
    fixed_lines.emplace_back("Expect:");
    for (const auto& [name, value] : settings.headers) {
      fixed_lines.push_back(HeaderLine(name, value));
    }
  }

  ~Impl() {
    for (CURL* h : idle) curl_easy_cleanup(h);
  }

  // A handle from the pool, or a new one with the options that every request of this client
  // shares; the options of one request are set by Perform and dropped by ReturnHandle.
  CURL* TakeHandle() const {
    {
      std::lock_guard lock(mu);
      if (!idle.empty()) {
        CURL* h = idle.back();
        idle.pop_back();
        return h;
      }
    }
    CURL* h = curl_easy_init();
    if (h == nullptr) return nullptr;
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!settings.ca_file.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, settings.ca_file.c_str());
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(settings.connect_timeout.count()));
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader);
    return h;
  }

  // Kept between requests: the live connections, the DNS and TLS session caches, and the
  // options of TakeHandle. Unlike curl_easy_reset, which sets every option back only for them to
  // be set again, this drops just what pointed into the request that ended.
  void ReturnHandle(CURL* h) const {
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, nullptr);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, nullptr);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, nullptr);
    std::lock_guard lock(mu);
    try {
      idle.push_back(h);
    } catch (...) {
      curl_easy_cleanup(h);
    }
  }

  // Fixed headers, the auth header, the content type and the request's own headers; false when
  // one of the request's is unsafe to send.
  bool Headers(const Request& req, bool send_body, HeaderList& list) const {
    std::shared_ptr<const std::string> auth_now;
    {
      std::lock_guard lock(mu);
      if (!auth_safe) return false;
      auth_now = auth;
    }
    for (const std::string& line : fixed_lines) list.Add(line);
    if (auth_now) list.Keep(std::move(auth_now));
    if (send_body) {
      // "Content-Type:" with no value removes libcurl's form-encoding default.
      static const std::string kNoType = "Content-Type:";
      static const std::string kJsonType = HeaderLine("Content-Type", Request().content_type);
      if (req.content_type.empty()) {
        list.Add(kNoType);
      } else if (req.content_type == Request().content_type) {
        list.Add(kJsonType);
      } else if (SafeHeaderText(req.content_type)) {
        list.AddOwn(HeaderLine("Content-Type", req.content_type));
      } else {
        return false;
      }
    }
    for (const auto& [name, value] : req.headers) {
      if (!SafeHeader(name, value)) return false;
      list.AddOwn(HeaderLine(name, value));
    }
    return true;
  }

  // One transfer on a pooled handle, holding a slot of max_in_flight for its duration only.
  CURLcode Perform(const std::string& url, const Request& req, bool send_body, curl_slist* headers,
                   milliseconds timeout, Transfer* t, char* errbuf, long* status) const {
    struct Slot {
      Slots& slots;
      explicit Slot(Slots& s) : slots(s) { slots.Acquire(); }
      ~Slot() { slots.Release(); }
      Slot(const Slot&) = delete;
      Slot& operator=(const Slot&) = delete;
    } slot(slots);
    CURL* h = TakeHandle();
    if (h == nullptr) return CURLE_OUT_OF_MEMORY;
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, t);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, t);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    if (send_body) {
      curl_easy_setopt(h, CURLOPT_POST, 1L);
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body.data());
    } else {
      curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    }
    const bool custom = req.method != Method::kGet && req.method != Method::kPost;
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, custom ? MethodName(req.method).data() : nullptr);
    const CURLcode rc = curl_easy_perform(h);
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, status);
    ReturnHandle(h);
    return rc;
  }

  std::string Url(const Request& req) const {
    std::string url;
    if (IsAbsolute(req.path)) {
      url = req.path;
    } else {
      std::string_view path = req.path;
      while (path.starts_with('/')) path.remove_prefix(1);
      url.reserve(base.size() + 1 + path.size() + 64);
      url.append(base).append(1, '/').append(path);
    }
    char sep = url.find('?') == std::string::npos ? '?' : '&';
    for (const auto& [name, value] : req.query) {
      url += sep;
      url += QueryEscape(name);
      url += '=';
      url += QueryEscape(value);
      sep = '&';
    }
    return url;
  }
};

Result<std::shared_ptr<Client>> Client::New(Settings settings) {
  GlobalInit();
  std::string base = settings.base_url;
  while (base.ends_with('/')) base.pop_back();
  auto origin = ParseOrigin(base);
  if (!origin) {
    return Fail(Error::New(std::string(kPlace) + ".New: base URL \"" + platform::UrlForText(base) +
                           "\" is " + origin.error().Text()));
  }
  for (const auto& [name, value] : settings.headers) {
    if (!SafeHeader(name, value)) {
      return Fail(Error::New(std::string(kPlace) +
                             ".New: a fixed header's name or value holds a line break"));
    }
  }
  // libcurl reads a zero time-out as "none"; a request must never wait for ever.
  const Settings defaults;
  if (settings.connect_timeout.count() <= 0) settings.connect_timeout = defaults.connect_timeout;
  if (settings.total_timeout.count() <= 0) settings.total_timeout = defaults.total_timeout;
  const std::size_t width = std::max<std::size_t>(settings.max_in_flight, 1);
  auto impl = std::make_unique<Impl>(std::move(settings), std::move(*origin), width);
  impl->base = std::move(base);
  return std::shared_ptr<Client>(new Client(std::move(impl)));
}

Client::Client(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Client::~Client() = default;

const Settings& Client::settings() const { return impl_->settings; }

void Client::SetAuth(std::string name, std::string value) {
  std::shared_ptr<const std::string> line;
  if (!name.empty()) line = std::make_shared<const std::string>(HeaderLine(name, value));
  std::lock_guard lock(impl_->mu);
  impl_->auth = std::move(line);
  impl_->auth_safe = name.empty() || SafeHeader(name, value);
}

bool Client::SameOrigin(std::string_view url) const {
  for (const std::string& prefix : impl_->origin_prefixes) {
    if (!url.starts_with(prefix)) continue;
    // The authority ends at the prefix's "/". What follows must be text the URL parser takes
    // as it is (no space, control character or byte outside ASCII); anything else is parsed.
    const std::string_view rest = url.substr(prefix.size());
    if (std::all_of(rest.begin(), rest.end(), [](char c) { return c > ' ' && c < '\x7f'; })) {
      return true;
    }
  }
  if (!IsAbsolute(url)) return false;
  auto o = ParseOrigin(url);
  return o && *o == impl_->origin;
}

Result<Response> Client::Do(const Request& req) const {
  const std::string url = impl_->Url(req);
  const bool shareable = req.method == Method::kGet || req.method == Method::kList;
  if (req.sharing != Sharing::kOwn && shareable && impl_->settings.answers) {
    const std::string key = std::string(MethodName(req.method)) + " " + url;
    return impl_->settings.answers->Get(key, req.sharing, [&] { return Send(req, url); });
  }
  return Send(req, url);
}

Result<Response> Client::Send(const Request& req, const std::string& url) const {
  const auto deadline = steady_clock::now() + impl_->settings.total_timeout;
  auto left = [&] {
    return std::max(std::chrono::duration_cast<milliseconds>(deadline - steady_clock::now()),
                    milliseconds(1));
  };
  for (;;) {
    auto resp = SendOnce(req, url, left());
    if (!resp || resp->status != 429) return resp;
    const auto asked = RetryAfter(resp->Header("retry-after"));
    if (!asked) return resp;
    // "Retry-After: 0" from a service that stays limited must not turn into a tight loop of
    // requests until the time-out.
    const milliseconds wait = std::max<milliseconds>(*asked, kMinRetryWait);
    if (wait >= left()) return resp;
    // Outside Perform: the wait holds no slot of max_in_flight.
    if (impl_->settings.sleep) {
      impl_->settings.sleep(wait);
    } else {
      std::this_thread::sleep_for(wait);
    }
  }
}

Result<Response> Client::SendOnce(const Request& req, const std::string& url,
                                  milliseconds timeout) const {
  Response resp;
  resp.method = req.method;
  resp.url = platform::UrlForText(url);
  auto fail = [&](std::string_view reason) {
    return Fail(Error::New(std::string(MethodName(req.method)) + " " + resp.url + ": " +
                           std::string(reason)));
  };

  const bool send_body = !req.body.empty() || req.method == Method::kPost ||
                         req.method == Method::kPut || req.method == Method::kPatch;
  HeaderList headers(impl_->fixed_lines.size() + 2 + req.headers.size());
  if (!impl_->Headers(req, send_body, headers)) {
    return fail("a header name or value is empty or holds a line break");
  }

  Transfer t;
  t.max_body = impl_->settings.max_body_bytes;
  char errbuf[CURL_ERROR_SIZE] = {};
  long status = 0;
  metrics::UpstreamCall counted(impl_->settings.service,
                                req.method != Method::kGet && req.method != Method::kList);
  const CURLcode rc =
      impl_->Perform(url, req, send_body, headers.Get(), timeout, &t, errbuf, &status);
  if (rc == CURLE_OK && !t.body_too_large) {
    counted.Done(metrics::OutcomeOfStatus(static_cast<int>(status)));
  } else if (rc == CURLE_OPERATION_TIMEDOUT) {
    counted.Done(metrics::UpstreamOutcome::kTimeout);
  }  // else a transport error, as counted when `counted` ends
  if (t.body_too_large) {
    return fail("response body exceeds " + std::to_string(t.max_body) + " bytes");
  }
  if (rc != CURLE_OK) {
    std::string reason = curl_easy_strerror(rc);
    if (errbuf[0] != '\0' && reason != errbuf) reason += std::string(" (") + errbuf + ")";
    return fail(reason);
  }
  resp.status = static_cast<int>(status);
  resp.status_text = t.reason.empty() ? std::string(StandardReason(resp.status)) : t.reason;
  resp.body = std::move(t.body);
  resp.headers = std::move(t.headers);
  return resp;
}

Error StatusError(const Response& resp, const Error& cause) {
  std::string text =
      fmt::format("{} ({}: {} {}) for '{} {}'{}", cause.Text(), resp.status, resp.status,
                  resp.status_text, MethodName(resp.method), resp.url, RetryAfterNote(resp));
  if (const std::string_view body = platform::TrimSpace(resp.body); !body.empty()) {
    text += ": " + platform::Excerpt(body, kErrorBodyChars);
  }
  return Error::Wrap(cause, std::move(text));
}

std::string RetryAfterNote(const Response& resp) {
  const std::string_view value = resp.Header("retry-after");
  if (resp.status != 429 || value.empty()) return {};
  if (auto wait = RetryAfter(value)) {
    return fmt::format(" (Retry-After: {} s is past the request's time-out)", wait->count());
  }
  return fmt::format(" (Retry-After: \"{}\" is neither seconds nor an HTTP date)",
                     platform::Excerpt(value, 40));
}

}  // namespace varnhold::http
