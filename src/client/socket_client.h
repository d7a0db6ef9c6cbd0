// SocketClient: the Varnhold client over a Unix-domain stream socket, with the inventory query
// (`GetMinion`), the roster query (`GetRoster`) and the explain query (`Explain`). Each query
// connects anew, sends one request, reads until the server ends the stream and decodes the answer;
// the connection stays open until `Disconnect` (or the next query's `Connect`).
//
// A failure answer (status other than 6) is returned as a ServerError holding the "error" fields;
// one that carries no "error" field at all still fails, with a ServerError naming the status,
// so that a broken or empty answer is never mistaken for an empty result.
//
// Thread-safety: one thread at a time.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "client/client.h"
#include "client/sock_conn.h"
#include "socketmsg/response.h"

namespace varnhold::client {

class SocketClient final : public Client {
 public:
  void AddLogger(platform::Logger* l) override { log_ = l ? l : &platform::Null(); }
  Status Connect() override;
  Status Disconnect() override;
  Result<MinionRef> GetMinion(std::string_view minionId) override;
  Result<RosterMapRef> GetRoster(std::string_view searchType,
                                 std::string_view searchPattern) override;
  Result<ExplanationRef> Explain(std::string_view minionId) override;
  void SetTimeout(std::chrono::seconds t) override { conn_->set_timeout(t); }

  bool Connected() const { return connState_.Connected; }
  const std::string& path() const { return conn_->path(); }
  sockConn& conn() { return *conn_; }

 private:
  friend Result<std::unique_ptr<SocketClient>> NewSockClient(std::optional<std::string>);
  explicit SocketClient(std::string path) : conn_(std::make_unique<sockConn>(std::move(path))) {}

  // The steps both queries share: log and send the encoded request on a fresh connection, read
  // the answer to its end and decode it into `resp`. Returns the size of the raw answer.
  struct ExchangeLog;
  Result<std::size_t> Exchange(Result<std::string> req, const ExchangeLog& log,
                               socketmsg::Response& resp);

  struct {
    bool Connected = false;
  } connState_;
  std::unique_ptr<sockConn> conn_;
  platform::Logger* log_ = &platform::Null();
};

// Absent path: the default socket path. The path is normalised (normalizeSocketPath).
Result<std::unique_ptr<SocketClient>> NewSockClient(std::optional<std::string> sockPath);

// "@name" (abstract namespace) stays as it is; anything else goes through the path canonicaliser.
Status normalizeSocketPath(std::string& socketPath);

}  // namespace varnhold::client
