/*
 * Implements the Unix-socket client. The factory functions pick the connection type and normalise
 * the socket path. Each of the three queries builds a one-record request, passes it to Exchange,
 * then reads the decoded response. Exchange logs the request, connects, sends, reads the whole
 * answer and decodes it in place, returning the raw answer size. On the OK status the first "data"
 * value is decoded into the query's result; otherwise the "error" values become a ServerError.
 * Connect and Disconnect share the connState_ flag, and Exchange calls Connect itself, so callers
 * need no prior Connect.
 */
#include "client/socket_client.h"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>

#include "client/server_error.h"
#include "codec/dump.h"
#include "codec/json.h"
#include "conf/conf.h"
#include "errs/errs.h"
#include "platform/base64.h"
#include "platform/error_aggregate.h"
#include "platform/path.h"
#include "platform/strings.h"
#include "socketmsg/request.h"
#include "socketmsg/response.h"

namespace varnhold::client {
namespace {

// Default hook for protocols that are named but not built: it prints one line, flushes stdout so
// the text survives std::exit, and ends the process with status 1.
void DefaultNotImplemented() {
  std::fputs("Protocol currently not implemented.\n", stdout);
  std::fflush(stdout);
  std::exit(1);
}

// Shorthand used inside log calls to turn an error into its text.
std::string T(const varnhold::Error& e) { return e.Text(); }

// The request has one record group with one record holding "cmd", "ptrn" and, only when a method
// is given, "method", in that order. For example, GetRoster("glob", "web*") gives cmd=roster,
// ptrn=web*, method=glob. The marshalling result, success or error, goes straight to Exchange,
// which logs a failure there.
Result<std::string> EncodeRequest(socketmsg::FieldName cmd, std::string_view ptrn,
                                  std::optional<std::string_view> method) {
  socketmsg::RequestRecord rec;
  rec.Pairs.emplace_back(socketmsg::FieldName("cmd"),
                         socketmsg::FieldValue(std::move(cmd).bytes()));
  rec.Pairs.emplace_back(socketmsg::FieldName("ptrn"), socketmsg::FieldValue(ptrn));
  if (method)
    rec.Pairs.emplace_back(socketmsg::FieldName("method"), socketmsg::FieldValue(*method));
  socketmsg::Request req;
  req.RecordGroups.emplace_back();
  req.RecordGroups.back().Records.push_back(std::move(rec));
  return req.MarshalBinary();
}

// The response as the debug log shows it: every pair value is tagged secret, so each "data"
// payload (the minion's secrets) shows only as its length.
std::string DumpMasked(const socketmsg::Response& resp) { return codec::Dump(resp); }

// The first "data" value in group, record, pair order.
const socketmsg::ResponseFieldValuePair* FirstData(const socketmsg::Response& resp) {
  // Null when no pair is named "data"; the queries then decode an empty text.
  return resp.Find("data");
}

// The "error" values of a failure answer; when there are none the answer is still a failure,
// reported with the status so that it is never taken for an empty result.
std::shared_ptr<platform::ErrorAggregate> CollectErrors(const socketmsg::Response& resp) {
  // Messages are joined with a newline, so two errors "a" and "b" read "a\nb", as the tests
  // expect.
  auto agg = std::make_shared<platform::ErrorAggregate>("\n");
  for (const auto& g : resp.RecordGroups) {
    for (const auto& r : g.Records) {
      for (const auto& p : r.Pairs) {
        // Only the exact lower-case name counts. A pair named "Error" is ignored, which leaves the
        // answer with no message, and "data" pairs in a failure answer are skipped.
        if (p.name() == "error") agg->Add(varnhold::Error::New(std::string(p.value())));
      }
    }
  }
  return agg;
}

// A zero-byte answer means the peer closed without writing anything, so it is worded as status 0.
// Otherwise the decoded status goes into the text; for example, 21 gives "the server reported
// failure (status 21) without an error message".
varnhold::Error FailureWithoutMessage(const socketmsg::Response& resp, std::size_t answer_bytes) {
  std::vector<std::string> msg;
  if (answer_bytes == 0) {
    msg.push_back("the server ended the connection without an answer (status 0)");
  } else {
    msg.push_back(fmt::format("the server reported failure (status {}) without an error message",
                              resp.Status));
  }
  return NewServerError(msg);
}

}  // namespace

// How each query words the log entries of the exchange they share.
struct SocketClient::ExchangeLog {
  std::string_view fn;             // "client.SocketClient.GetMinion"
  std::string_view service;        // "Inventory"
  std::string_view marshal_what;   // "marshaling request"
  bool quote_request;              // the request's Base64 text in double quotes
  std::string_view decode_what;    // "unmarshaling response"
  std::string_view response_head;  // " Received response:"
};

// Called by NewClient for the unbuilt protocols. Tests swap it for a counter so that the process
// keeps running.
std::function<void()> NotImplementedExit = &DefaultNotImplemented;

// Matching ignores case: "GRPC" gives "grpc" and "Tls" gives "tls". Any other text, including the
// empty string and "UNIX", gives "unix", so the result is always one of the four types.
clientType GetConnType(std::string_view proto) {
  const std::string lower = platform::AsciiLower(proto);
  if (lower == "tls" || lower == "grpc" || lower == "http") return lower;
  return "unix";
}

// The three recognised but unbuilt types go through NotImplementedExit. Because callers may pass a
// type that did not come from GetConnType, any value other than "unix" fails with ErrInvalidProto.
Result<std::unique_ptr<Client>> NewClient(const std::optional<std::string>& dest,
                                          const clientType& connType,
                                          const std::vector<platform::Logger*>& loggers) {
  std::unique_ptr<Client> c;
  if (connType == "tls" || connType == "grpc" || connType == "http") {
    NotImplementedExit();
    return Fail(errs::ErrInvalidProto);  // reached only when a test replaced the exit
  }
  if (connType != "unix") return Fail(errs::ErrInvalidProto);
  auto sc = NewSockClient(dest);
  if (!sc) return Fail(sc.error());
  c = std::move(*sc);
  // Only the first non-null logger is used. With none, AddLogger receives null and the client
  // falls back to the null logger.
  platform::Logger* chosen = nullptr;
  for (auto* l : loggers) {
    if (l != nullptr) {
      chosen = l;
      break;
    }
  }
  c->AddLogger(chosen);
  return c;
}

// The empty path is not special-cased, so it reaches CanonicalPath, which the tests show failing
// with "empty path". On failure socketPath is left unchanged.
Status normalizeSocketPath(std::string& socketPath) {
  if (!socketPath.empty() && socketPath[0] == '@') return {};
  auto canon = platform::CanonicalPath(socketPath);
  if (!canon) return Fail(canon.error());
  socketPath = std::move(*canon);
  return {};
}

// The relative-path example runs through normalisation at construction time: "sock" while the
// working directory is /tmp becomes "/tmp/sock". A later change of directory therefore does not
// move the client.
Result<std::unique_ptr<SocketClient>> NewSockClient(std::optional<std::string> sockPath) {
  std::string path =
      sockPath ? std::move(*sockPath) : std::string(conf::DefaultConf.Listen.Socket.Path);
  if (auto st = normalizeSocketPath(path); !st) return Fail(st.error());
  // The constructor is private, so make_unique cannot reach it; the new object is wrapped at once.
  return std::unique_ptr<SocketClient>(new SocketClient(std::move(path)));
}

// Connected is set only after conn_ reports success; on failure the state stays as it was and the
// error is returned.
Status SocketClient::Connect() {
  log_->Debug("client.SocketClient.Connect: Initializing socket connection.");
  if (auto st = conn_->connect(); !st) {
    log_->Err("client.SocketClient.Connect: Received error while connecting to the socket '{}': {}",
              conn_->path(), T(st.error()));
    return st;
  }
  connState_.Connected = true;
  log_->Debug("client.SocketClient.Connect: Connected to socket '{}' successfully.", conn_->path());
  return {};
}

// Calling Disconnect when not connected only logs and succeeds; the tests rely on this for a
// client that never connected. If close fails the flag stays true, so a later Disconnect tries
// again.
Status SocketClient::Disconnect() {
  if (!connState_.Connected) {
    log_->Debug("client.SocketClient.Disconnect: Already disconnected from socket '{}', returning.",
                conn_->path());
    return {};
  }
  if (auto st = conn_->close(); !st) {
    log_->Err(
        "client.SocketClient.Disconnect: Received error when disconnecting from socket '{}': {}",
        conn_->path(), T(st.error()));
    return st;
  }
  connState_.Connected = false;
  return {};
}

Result<std::size_t> SocketClient::Exchange(Result<std::string> req, const ExchangeLog& t,
                                           socketmsg::Response& resp) {
  // A marshalling failure is logged in the query's own wording and returned before any connection
  // is opened.
  if (!req) {
    log_->Err("{}: Received error when {}: {}", t.fn, t.marshal_what, T(req.error()));
    return Fail(req.error());
  }
  // The Base64 copy of the request is made only when debug logging is on.
  if (log_->Enabled(platform::Level::kDebug)) {
    const std::string b64 = platform::Base64Encode(*req);
    log_->Debug("{}: Request prepared, {} bytes:\n{}", t.fn, req->size(),
                t.quote_request ? "\"" + b64 + "\"" : b64);
  }
  // Every exchange opens the connection here. The connection stays open after return; the tests
  // see Connected() true after GetMinion.
  if (auto st = Connect(); !st) {
    log_->Err("{}: Received error when connecting to {}: {}", t.fn, t.service, T(st.error()));
    return Fail(st.error());
  }
  auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(req->data()), req->size());
  if (auto st = conn_->send(bytes); !st) {
    log_->Err("{}: Received error when sending to {}: {}", t.fn, t.service, T(st.error()));
    return Fail(st.error());
  }
  std::string buf;
  // An empty buf is not an error at this point: it decodes to a non-OK response, and the caller's
  // status check handles it.
  if (auto st = conn_->recv(buf); !st) {
    log_->Err("{}: Received error when receiving from {}: {}", t.fn, t.service, T(st.error()));
    return Fail(st.error());
  }
  // The size is saved before buf is moved into the decoder. It is the only way the caller can tell
  // a zero-byte answer from a failure that carries a status.
  const std::size_t answer_size = buf.size();
  // The decoder takes the buffer over: the large "data" value stays where it was read.
  if (auto st = resp.UnmarshalOwnedBinary(std::move(buf)); !st) {
    log_->Err("{}: Received error when {}: {}", t.fn, t.decode_what, T(st.error()));
    return Fail(st.error());
  }
  // The response dump is built only when debug logging is on.
  if (log_->Enabled(platform::Level::kDebug)) {
    log_->Debug("{}:{}\n{}", t.fn, t.response_head, DumpMasked(resp));
  }
  return answer_size;
}

// Sends cmd "inventory" with the minion ID as the pattern and no method, then decodes the first
// "data" value as JSON.
Result<MinionRef> SocketClient::GetMinion(std::string_view minionId) {
  socketmsg::Response resp;
  log_->Debug("client.SocketClient.GetMinion: Preparing Inventory search for minion ID '{}'.",
              minionId);
  // Built once per process; each query has its own wording for the same shared log lines.
  static constexpr ExchangeLog kLog{.fn = "client.SocketClient.GetMinion",
                                    .service = "Inventory",
                                    .marshal_what = "marshaling request",
                                    .quote_request = true,
                                    .decode_what = "unmarshaling response",
                                    .response_head = " Received response:"};
  auto answer_size = Exchange(EncodeRequest("inventory", minionId, std::nullopt), kLog, resp);
  if (!answer_size) return Fail(answer_size.error());
  if (resp.Status == socketmsg::kStatusOK) {
    const auto* data = FirstData(resp);
    std::string_view text = data ? data->value() : std::string_view();
    MinionRef m;
    codec::JsonDoc doc;
    Status st = codec::ParseJsonDoc(text, doc);
    // A Minion is allocated only for a non-null root. The JSON literal null succeeds with an empty
    // MinionRef.
    if (st && !doc.root().is_null()) {
      m = std::make_shared<datasources::Minion>();
      st = codec::DecodeJson(*m, doc.root());
    }
    // st carries a failure from either parsing or decoding.
    if (!st) {
      log_->Err(
          "client.SocketClient.GetMinion: Received error when unmarshaling from JSON bytes in "
          "response to native minion: {}",
          T(st.error()));
      return Fail(st.error());
    }
    log_->Debug("client.SocketClient.GetMinion: Successfully received a minion from Inventory.");
    return m;
  }
  // Any non-OK status takes this path, including the zero-byte answer.
  auto agg = CollectErrors(resp);
  log_->Err("client.SocketClient.GetMinion: Received errors from server: {}", agg->Text());
  // An empty aggregate would give a ServerError with no text, so a status-based message is used
  // instead.
  if (agg->Empty()) return Fail(FailureWithoutMessage(resp, *answer_size));
  return Fail(varnhold::Error(std::make_shared<const ServerError>(std::move(agg))));
}

// Sends cmd "roster" with searchPattern as "ptrn" and searchType as "method".
Result<RosterMapRef> SocketClient::GetRoster(std::string_view searchType,
                                             std::string_view searchPattern) {
  socketmsg::Response resp;
  log_->Debug(
      "client.SocketClient.GetRoster: Preparing '{}' Roster search for minion pattern '{}'.",
      searchType, searchPattern);
  static constexpr ExchangeLog kLog{.fn = "client.SocketClient.GetRoster",
                                    .service = "Roster",
                                    .marshal_what = "marshaling request to bytes",
                                    .quote_request = false,
                                    .decode_what = "parsing response",
                                    .response_head = ""};
  auto answer_size = Exchange(EncodeRequest("roster", searchPattern, searchType), kLog, resp);
  if (!answer_size) return Fail(answer_size.error());
  if (resp.Status == socketmsg::kStatusOK) {
    const auto* data = FirstData(resp);
    std::string_view text = data ? data->value() : std::string_view();
    auto m = std::make_shared<datasources::RosterMap>();
    // The answer is read once: its pages go back to the system as its entries are decoded.
    auto is_object = datasources::DecodeRosterJson(text, *m, codec::TextAfterParse::kReleased);
    // Turns the decode result into a Status so that failures are logged in the same way as in the
    // other queries.
    Status st = is_object ? Status{} : Status(Fail(is_object.error()));
    if (is_object && !*is_object) m.reset();  // the JSON literal null: no map
    if (!st) {
      log_->Err(
          "client.SocketClient.GetRoster: Received error when unmarshalling from JSON bytes in "
          "response to native minion set: {}",
          T(st.error()));
      return Fail(st.error());
    }
    log_->Debug("client.SocketClient.GetRoster: Successfully received {} minions from Roster.",
                m ? m->size() : 0);
    return m;
  }
  auto agg = CollectErrors(resp);
  log_->Err("client.SocketClient.GetRoster: Received errors from server: {}", agg->Text());
  if (agg->Empty()) return Fail(FailureWithoutMessage(resp, *answer_size));
  return Fail(varnhold::Error(std::make_shared<const ServerError>(std::move(agg))));
}

// Sends cmd "explain" with the minion ID as the pattern. On success the decoded explanation is
// moved into a shared object.
Result<ExplanationRef> SocketClient::Explain(std::string_view minionId) {
  socketmsg::Response resp;
  log_->Debug("client.SocketClient.Explain: Preparing Explain query for minion ID '{}'.", minionId);
  static constexpr ExchangeLog kLog{.fn = "client.SocketClient.Explain",
                                    .service = "Explain",
                                    .marshal_what = "marshaling request",
                                    .quote_request = true,
                                    .decode_what = "unmarshaling response",
                                    .response_head = " Received response:"};
  auto answer_size = Exchange(EncodeRequest("explain", minionId, std::nullopt), kLog, resp);
  if (!answer_size) return Fail(answer_size.error());
  if (resp.Status == socketmsg::kStatusOK) {
    const auto* data = FirstData(resp);
    // With no "data" pair the decoder receives an empty view.
    auto decoded = datasources::DecodeExplanation(data ? data->value() : std::string_view());
    if (!decoded) {
      log_->Err(
          "client.SocketClient.Explain: Received error when unmarshaling the explained record: "
          "{}",
          T(decoded.error()));
      return Fail(decoded.error());
    }
    log_->Debug("client.SocketClient.Explain: Received {} explained values.", decoded->size());
    return std::make_shared<datasources::Explanation>(std::move(*decoded));
  }
  auto agg = CollectErrors(resp);
  log_->Err("client.SocketClient.Explain: Received errors from server: {}", agg->Text());
  if (agg->Empty()) return Fail(FailureWithoutMessage(resp, *answer_size));
  return Fail(varnhold::Error(std::make_shared<const ServerError>(std::move(agg))));
}

}  // namespace varnhold::client
