/*
 * Tests the socket client against a fake server listening on a temporary socket. The tests cover
 * factory behaviour (type mapping, path normalisation, logger choice, the not-implemented hook), a
 * successful inventory query and its log text, roster failure answers, and the serialised forms of
 * ServerError. CaptureLogger records every message so that tests can check exact log lines.
 */
#include "client/socket_client.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "client/server_error.h"
#include "errs/errs.h"
#include "fakes/fake_server.h"

namespace varnhold::client {
namespace {

using fakes::CraftResponse;
using fakes::FakeServer;

// Keeps every message, at every level.
class CaptureLogger final : public platform::Logger {
 public:
  // Reporting every level as enabled makes the debug-only branches (the Base64 request, the
  // response dump) run.
  bool Enabled(platform::Level) const override { return true; }
  std::string All() const {
    std::string s;
    for (const auto& m : lines) s += m + "\n";
    return s;
  }
  std::vector<std::string> lines;

 protected:
  void Write(platform::Level, const std::source_location&, std::string_view m) override {
    lines.emplace_back(m);
  }
};

// The process ID in the name keeps parallel test processes from sharing a socket file.
std::string TempSock(const char* name) {
  return ::testing::TempDir() + "vh-cl-" + std::to_string(::getpid()) + "-" + name;
}

TEST(Factory, ConnTypesPathsAndLoggers) {
  struct {
    const char* in;
    const char* want;
  } types[] = {{"UNIX", "unix"}, {"foo", "unix"}, {"", "unix"},
               {"GRPC", "grpc"}, {"Tls", "tls"},  {"http", "http"}};
  for (auto& t : types) EXPECT_EQ(GetConnType(t.in), t.want) << t.in;

  auto def = NewSockClient(std::nullopt);
  ASSERT_TRUE(def);
  EXPECT_EQ((*def)->path(), "/run/varnhold/server.sock");
  auto abstract = NewSockClient("@varnhold");
  ASSERT_TRUE(abstract);
  EXPECT_EQ((*abstract)->path(), "@varnhold");
  // The working directory is changed only around NewSockClient; the path is resolved during that
  // call, so it remains "/tmp/sock" after the directory is restored.
  auto cwd = std::filesystem::current_path();
  std::filesystem::current_path("/tmp");
  auto rel = NewSockClient("sock");
  std::filesystem::current_path(cwd);
  ASSERT_TRUE(rel);
  EXPECT_EQ((*rel)->path(), "/tmp/sock");
  auto empty = NewSockClient("");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Text(), "empty path");

  // The type is passed directly, not through GetConnType, so the unknown value fails rather than
  // becoming "unix".
  auto unknown = NewClient(std::nullopt, "carrier-pigeon");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), errs::ErrInvalidProto);

  // The first present logger is the client's; with none, nothing is logged anywhere.
  CaptureLogger l;
  // The null entry is skipped, so l receives the client's messages. Disconnect on a client that
  // never connected logs exactly one debug line.
  auto c = NewClient(TempSock("never"), "unix", {nullptr, &l});
  ASSERT_TRUE(c);
  EXPECT_TRUE((*c)->Disconnect());
  ASSERT_EQ(l.lines.size(), 1u);
  EXPECT_EQ(l.lines[0], "client.SocketClient.Disconnect: Already disconnected from socket '" +
                            TempSock("never") + "', returning.");
  // Without a logger, a query that fails (and would log errors) writes nothing to the standard
  // streams and nothing to a logger handed to another client.
  auto quiet = NewClient(TempSock("never"), "unix");
  ASSERT_TRUE(quiet);
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE((*quiet)->Disconnect());
  // No server listens at this path, so the query fails and logs errors, which go to the null
  // logger.
  EXPECT_FALSE((*quiet)->GetMinion("web01"));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  // The count is still one: the first client's logger is not shared with this client.
  EXPECT_EQ(l.lines.size(), 1u);
}

TEST(Factory, UnimplementedProtocolsEndThroughTheHook) {
  int calls = 0;
  auto saved = NotImplementedExit;
  // With the counter in place, NewClient returns ErrInvalidProto instead of exiting. The saved
  // hook is put back afterwards for the other tests.
  NotImplementedExit = [&calls] { ++calls; };
  for (const char* t : {"tls", "grpc", "http"}) EXPECT_FALSE(NewClient(std::nullopt, t));
  NotImplementedExit = saved;
  EXPECT_EQ(calls, 3);
}

TEST(Queries, AnswersAndTheirLogs) {
  const std::string minion =
      R"({"ID":"web01","netbox":{"name":"web01"},"vault":{},"is_virtual":false})";
  // The fake sends one OK response carrying the minion JSON and checks the incoming request's cmd
  // and ptrn.
  FakeServer srv(TempSock("q"),
                 {.pieces = {{CraftResponse(6, {{"data", minion}}), {}}},
                  .expect = fakes::ExpectedQuery{.cmd = "inventory", .ptrn = "web01"}});
  CaptureLogger l;
  auto c = NewClient(srv.path(), "unix", {&l});
  ASSERT_TRUE(c);
  auto m = (*c)->GetMinion("web01");
  ASSERT_TRUE(m) << m.error().Text();
  ASSERT_TRUE(*m);
  EXPECT_EQ((*m)->ID, "web01");
  // The query leaves the connection open; only Disconnect clears the flag.
  EXPECT_TRUE(static_cast<SocketClient&>(**c).Connected());
  EXPECT_TRUE((*c)->Disconnect());
  EXPECT_FALSE(static_cast<SocketClient&>(**c).Connected());

  const std::string log = l.All();
  // The request as Base64 (the 64-byte inventory request for web1 differs only in the ID).
  EXPECT_NE(log.find("client.SocketClient.GetMinion: Request prepared, 65 bytes:\n\"AQAAAAEAAAA1"),
            std::string::npos)
      << log;
  // The response dump masks the "data" value.
  EXPECT_NE(log.find("<masked"), std::string::npos) << log;
  // The minion JSON must not appear anywhere in the log, because the dump masks the data value.
  EXPECT_EQ(log.find("\"netbox\""), std::string::npos) << log;
  EXPECT_NE(
      log.find("client.SocketClient.GetMinion: Successfully received a minion from Inventory."),
      std::string::npos);
}

TEST(Queries, FailureAnswers) {
  struct Case {
    const char* name;
    std::string answer;
    std::string server_error;  // the ServerError text; "" = another kind of error
  } cases[] = {
      {"two errors", CraftResponse(21, {{"error", "a"}, {"data", "x"}, {"error", "b"}}), "a\nb"},
      {"no error field", CraftResponse(21, {{"Error", "a"}}),
       "the server reported failure (status 21) without an error message"},
      {"zero bytes", "", "the server ended the connection without an answer (status 0)"},
      {"bad checksum", CraftResponse(6, {{"data", "null"}}, true), ""},
  };
  // Each case gets a fresh fake server. The last case expects the decoding itself to fail with
  // ErrBadCksum, so it is not a ServerError.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer srv(TempSock("f"), {.pieces = {{c.answer, {}}},
                                   .expect = fakes::ExpectedQuery{"roster", "web*", "glob"}});
    auto cl = NewClient(srv.path(), "unix");
    ASSERT_TRUE(cl);
    auto r = (*cl)->GetRoster("glob", "web*");
    ASSERT_FALSE(r);
    // Null when the error is of another kind.
    const auto* se = As<ServerError>(r.error());
    if (c.server_error.empty()) {
      EXPECT_EQ(se, nullptr);
      EXPECT_EQ(r.error(), errs::ErrBadCksum);
    } else {
      ASSERT_NE(se, nullptr) << r.error().Text();
      EXPECT_EQ(se->Error(), c.server_error);
    }
  }
}

// Two messages give a JSON array and a counted XML element. No messages give empty JSON, a YAML
// failure and an XML element marked empty. A ServerError built from null has empty text.
TEST(ServerErrorForms, JsonYamlXml) {
  auto two = NewServerError({"a", "b"});
  const auto& se = *As<ServerError>(two);
  EXPECT_EQ(*MarshalJSON(se), R"({"server_errors":["a","b"]})");
  ASSERT_TRUE(MarshalYAML(se));
  EXPECT_EQ(*MarshalXML(se),
            R"(<serverErrors count="2"><error>a</error><error>b</error></serverErrors>)");
  auto none = NewServerError({});
  const auto& empty = *As<ServerError>(none);
  EXPECT_EQ(*MarshalJSON(empty), "");
  EXPECT_FALSE(MarshalYAML(empty));
  EXPECT_EQ(*MarshalXML(empty), R"(<serverErrors empty="true"></serverErrors>)");
  EXPECT_EQ(ServerError(nullptr).Error(), "");
}

}  // namespace
}  // namespace varnhold::client
