#include "client/sock_conn.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "fakes/fake_server.h"
#include "socketmsg/request.h"

namespace varnhold::client {
namespace {

using namespace std::chrono_literals;
using fakes::FakeServer;
using fakes::Script;

std::string TempSock(const char* name) {
  return ::testing::TempDir() + "vh-sc-" + std::to_string(::getpid()) + "-" + name;
}

std::vector<std::uint8_t> Bytes(std::string_view s) { return {s.begin(), s.end()}; }

// A request with no groups (12 bytes): enough for the fake server to answer.
const std::vector<std::uint8_t> kEmptyRequest =
    Bytes(std::string_view("\x01\0\0\0\0\0\0\0\0\x02\x03\x04", 12));

TEST(SockConn, ReceivesExactlyWhatTheServerSent) {
  const std::string big(300 * 1024, 'x');  // more than one read chunk
  struct Case {
    const char* name;
    Script script;
    std::string want;
  } cases[] = {
      {"one piece", {.pieces = {{"hello", {}}}}, "hello"},
      {"pieces with pauses",
       {.pieces = {{"ab", {}}, {std::string("c\0d", 3), 50ms}, {"ef", 80ms}}},
       std::string("abc\0def", 7)},
      {"nothing at all", {.pieces = {}}, ""},
      {"large", {.pieces = {{big, {}}, {"tail", 20ms}}}, big + "tail"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer srv(TempSock("recv"), c.script);
    sockConn conn(srv.path());
    ASSERT_TRUE(conn.connect());
    ASSERT_TRUE(conn.send(kEmptyRequest));
    std::string buf = "pre";  // appended to, never cleared
    ASSERT_TRUE(conn.recv(buf));
    EXPECT_EQ(buf, "pre" + c.want);
  }
}

TEST(SockConn, AbstractNamespaceAndDialOnDemand) {
  std::string name = "@vh-sc-abstract-" + std::to_string(::getpid());
  FakeServer srv(name, {.pieces = {{"ok", {}}}});
  sockConn conn(name);
  // send dials by itself when nothing is connected.
  ASSERT_TRUE(conn.send(kEmptyRequest));
  std::string buf;
  ASSERT_TRUE(conn.recv(buf));
  EXPECT_EQ(buf, "ok");
  EXPECT_TRUE(conn.close());
  EXPECT_TRUE(conn.close());  // closing twice is harmless
}

TEST(SockConn, Failures) {
  {
    sockConn conn(TempSock("nobody"));
    auto st = conn.connect();
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().Text().find("No such file or directory"), std::string::npos);
    EXPECT_FALSE(conn.open());
  }
  {
    sockConn conn(std::string(200, 'p'));
    ASSERT_FALSE(conn.connect());
  }
  {  // a server that never ends the stream: the limit ends the wait
    FakeServer srv(TempSock("hold"), {.pieces = {{"partial", {}}}, .hold_open = true});
    sockConn conn(srv.path());
    conn.set_timeout(1s);
    ASSERT_TRUE(conn.send(kEmptyRequest));
    std::string buf;
    auto t0 = std::chrono::steady_clock::now();
    auto st = conn.recv(buf);
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().Text().find("timed out"), std::string::npos);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
    EXPECT_EQ(buf, "partial");  // kept
  }
  {  // an answer beyond the cap is refused instead of growing without bound
    FakeServer srv(TempSock("big"), {.pieces = {{std::string(100000, 'y'), {}}}});
    sockConn conn(srv.path());
    conn.set_max_response(1000);
    ASSERT_TRUE(conn.send(kEmptyRequest));
    std::string buf;
    auto st = conn.recv(buf);
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().Text().find("exceeds 1000 bytes"), std::string::npos);
    EXPECT_EQ(buf.size(), 1000u);
  }
}

// A request of one record holding `pairs`, with a checksum when `summed`.
std::string Encoded(const fakes::Pairs& pairs, bool summed) {
  socketmsg::RequestRecord rec;
  for (const auto& [name, value] : pairs) {
    rec.Pairs.emplace_back(socketmsg::FieldName(name), socketmsg::FieldValue(value));
  }
  socketmsg::Request req;
  if (summed) req.Checksum = 0;
  req.RecordGroups.emplace_back();
  req.RecordGroups.back().Records.push_back(std::move(rec));
  return *req.MarshalBinary();
}

// The fake server reads each request as strictly as the real server: one that is not well
// formed, or not the query its script expects, is answered with a failure naming the fault
// instead of the script, and is listed in its faults.
TEST(SockConn, FakeServerPlaysItsScriptOnlyForTheRequestItExpects) {
  const fakes::Pairs query = {{"cmd", "inventory"}, {"ptrn", "web01"}};
  std::string flipped_sum = Encoded(query, true);
  flipped_sum[4] = static_cast<char>(flipped_sum[4] ^ 1);
  std::string long_name = Encoded(query, false);
  long_name[29] = static_cast<char>(long_name[29] + 100);  // the first name's length, low byte
  const struct {
    const char* name;
    std::string request;
    std::string fault;  // empty: the script is played
  } cases[] = {
      {"the query", Encoded(query, false), ""},
      {"the query with its checksum", Encoded(query, true), ""},
      {"a checksum that does not match", flipped_sum, "the checksum does not match the body"},
      {"a byte after the end", Encoded(query, false) + "x", "bytes, its lengths make"},
      {"a name longer than its record", long_name, "a pair runs past its record"},
      {"another pattern", Encoded({{"cmd", "inventory"}, {"ptrn", "web02"}}, false),
       "not the query expected"},
      {"a pair too many",
       Encoded({{"cmd", "inventory"}, {"ptrn", "web01"}, {"method", "glob"}}, false),
       "not the query expected"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer srv(TempSock("strict"),
                   {.pieces = {{"script", {}}},
                    .expect = fakes::ExpectedQuery{.cmd = "inventory", .ptrn = "web01"}});
    sockConn conn(srv.path());
    ASSERT_TRUE(conn.send(Bytes(c.request)));
    std::string answer;
    ASSERT_TRUE(conn.recv(answer));
    if (c.fault.empty()) {
      EXPECT_EQ(answer, "script");
      EXPECT_TRUE(srv.faults().empty());
      continue;
    }
    EXPECT_EQ(static_cast<unsigned char>(answer[0]), 21);
    EXPECT_NE(answer.find("fake server: "), std::string::npos) << answer;
    ASSERT_EQ(srv.faults().size(), 1u);
    EXPECT_NE(srv.faults()[0].find(c.fault), std::string::npos) << srv.faults()[0];
    EXPECT_NE(answer.find(srv.faults()[0]), std::string::npos) << answer;
  }
}

}  // namespace
}  // namespace varnhold::client
