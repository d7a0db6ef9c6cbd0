// The real `varnhold` against a scripted fake server: crafted answers, broken answers, the
// output formats, the out file and the error reports, each with its exit status and exact output.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <string>

#include "e2e/proc.h"
#include "fakes/fake_server.h"

namespace varnhold::e2e {
namespace {

using namespace std::chrono_literals;
using fakes::CraftResponse;
using fakes::ExpectedQuery;
using fakes::FakeServer;
using fakes::Script;

constexpr std::uint8_t kOK = 6, kNAK = 21;

const std::string kMinion =
    R"({"ID":"web01","netbox":{"name":"web01"},"vault":null,"licensing":null,"is_virtual":false})";

// One line "YYYY/MM/DD HH:MM:SS text".
bool IsFatalLine(const std::string& err, const std::string& text) {
  static const std::regex line(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (.*)\n$)");
  std::smatch m;
  return std::regex_match(err, m, line) && m[1].str().find(text) != std::string::npos;
}

class ClientVsFake : public ::testing::Test {
 protected:
  // One run of the client against `script`; the fake checks that the client sent exactly one
  // request, well formed, of the script's expected query (by default the inventory query for
  // `pattern`).
  ProcResult Query(Script script, std::vector<std::string> extra,
                   const std::string& pattern = "web01") {
    if (!script.expect) script.expect = ExpectedQuery{.cmd = "inventory", .ptrn = pattern};
    FakeServer srv(dir_ / "srv.sock", std::move(script));
    std::vector<std::string> argv = {ClientBin(), "-s", srv.path()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back(pattern);
    ProcResult r = RunProc(argv, {.cwd = dir_.path(), .timeout = 20s});
    EXPECT_EQ(srv.requests().size(), 1u);
    EXPECT_EQ(srv.faults(), std::vector<std::string>{});
    return r;
  }
  TempDir dir_;
};

TEST_F(ClientVsFake, BrokenAndFailedAnswers) {
  std::string good = CraftResponse(kOK, {{"data", kMinion}});
  std::string bad_header = good;
  bad_header[1] = '\x01';
  std::string huge = good;  // announces a 4 GiB body
  huge[11] = huge[12] = huge[13] = huge[14] = '\xff';
  struct Case {
    const char* name;
    Script script;
    int status;
    std::string out;    // exact standard output
    std::string fatal;  // text of the fatal line on standard error (status 2 only)
  } cases[] = {
      {"corrupt checksum",
       {.pieces = {{CraftResponse(kOK, {{"data", kMinion}}, true), {}}}},
       2,
       "",
       "checksums do not match"},
      {"bad header", {.pieces = {{bad_header, {}}}}, 2, "", "a header mismatch occurred"},
      {"truncated",
       {.pieces = {{good.substr(0, good.size() / 2), {}}}},
       2,
       "",
       "checksums do not match"},
      {"oversized announcement",
       {.pieces = {{huge, {}}}},
       2,
       "",
       "the message is truncated or too large"},
      {"success without data",
       {.pieces = {{CraftResponse(kOK, {{"other", "x"}}), {}}}},
       2,
       "",
       "unexpected end of JSON input"},
      {"two errors",
       {.pieces = {{CraftResponse(kNAK, {{"error", "a"}, {"error", "b"}}), {}}}},
       1,
       "{\n  \"server_errors\": [\n    \"a\",\n    \"b\"\n  ]\n}\n",
       ""},
      {"error field in another case is no error",
       {.pieces = {{CraftResponse(kNAK, {{"Error", "a"}}), {}}}},
       1,
       "{\n  \"server_errors\": [\n    \"the server reported failure (status 21) without an "
       "error message\"\n  ]\n}\n",
       ""},
      {"failure without error field",
       {.pieces = {{CraftResponse(kNAK, {}), {}}}},
       1,
       "{\n  \"server_errors\": [\n    \"the server reported failure (status 21) without an "
       "error message\"\n  ]\n}\n",
       ""},
      {"zero-byte answer",
       {.pieces = {}},
       1,
       "{\n  \"server_errors\": [\n    \"the server ended the connection without an answer "
       "(status 0)\"\n  ]\n}\n",
       ""},
      {"null record", {.pieces = {{CraftResponse(kOK, {{"data", "null"}}), {}}}}, 0, "null\n", ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProcResult r = Query(c.script, {});
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.out, c.out);
    if (c.status == 2) {
      ASSERT_FALSE(c.fatal.empty());  // an empty text would accept any fatal line
      EXPECT_TRUE(IsFatalLine(r.err, c.fatal)) << r.err;
    } else {
      EXPECT_EQ(r.err, "");
    }
  }
}

TEST_F(ClientVsFake, MinionAnswerInPiecesAndSeveralData) {
  std::string resp = CraftResponse(kOK, {{"data", kMinion}, {"data", "garbage"}});
  Script script{
      .pieces = {{resp.substr(0, 7), {}}, {resp.substr(7, 30), 100ms}, {resp.substr(37), 150ms}}};
  ProcResult r = Query(script, {});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_NE(r.out.find("\"ID\": \"web01\""), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\n  \"is_virtual\": false"), std::string::npos) << r.out;
  ASSERT_GE(r.out.size(), 2u);
  EXPECT_EQ(r.out.substr(r.out.size() - 2), "}\n");  // exactly one newline after the JSON
}

// The fake expects the inventory query for the ID, bytes unchanged.
TEST_F(ClientVsFake, NonAsciiIdSentUnchanged) {
  const std::string id = "m\xc3\xbcnchen-\xff";
  ProcResult r = Query({.pieces = {{CraftResponse(kOK, {{"data", "null"}}), {}}}}, {}, id);
  EXPECT_EQ(r.status, 0) << r.err;
}

TEST_F(ClientVsFake, RosterFormats) {
  const std::string roster =
      R"({"web02":{"host":"10.0.0.2"},"db01":{"host":"10.0.0.9","user":"salt","sudo":true},)"
      R"("web01":{"host":"10.0.0.1","port":2222}})";
  struct Case {
    const char* fmt;
    std::string want;
  } cases[] = {
      {"json",
       "{\n  \"db01\": {\n    \"host\": \"10.0.0.9\",\n    \"user\": \"salt\",\n    \"sudo\": "
       "true\n  },\n  \"web01\": {\n    \"host\": \"10.0.0.1\",\n    \"port\": 2222\n  },\n  "
       "\"web02\": {\n    \"host\": \"10.0.0.2\"\n  }\n}\n"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.fmt);
    ProcResult r = Query({.pieces = {{CraftResponse(kOK, {{"data", roster}}), {}}},
                          .expect = ExpectedQuery{"roster", "*", "glob"}},
                         {"-d", "roster", "-r", "glob", "-f", c.fmt}, "*");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, c.want);
  }
  // YAML: the keys of the entry, the base part nested under "rosterbase"; loads back.
  ProcResult y = Query({.pieces = {{CraftResponse(kOK, {{"data", roster}}), {}}},
                        .expect = ExpectedQuery{"roster", "*", "literal"}},
                       {"-d", "roster", "-f", "yaml"}, "*");
  EXPECT_EQ(y.status, 0) << y.err;
  EXPECT_EQ(y.out,
            "db01:\n  SSH Host: \"10.0.0.9\"\n  rosterbase:\n    Remote Username: salt\n    Use "
            "Sudo?: true\nweb01:\n  SSH Host: \"10.0.0.1\"\n  rosterbase:\n    SSH Port: 2222\n"
            "web02:\n  SSH Host: \"10.0.0.2\"\n  rosterbase: null\n\n");
  WriteFile(dir_ / "r.yaml", y.out);
  ProcResult load = RunProc({"/usr/bin/python3", "-c",
                             "import yaml,sys; d=yaml.safe_load(open(sys.argv[1])); "
                             "print(sorted(d), d['web01']['rosterbase']['SSH Port'])",
                             dir_ / "r.yaml"});
  EXPECT_EQ(load.out, "['db01', 'web01', 'web02'] 2222\n") << load.err;
}

TEST_F(ClientVsFake, ServerErrorReports) {
  Script two_errors{.pieces = {{CraftResponse(kNAK, {{"error", "a"}, {"error", "b"}}), {}}}};
  struct Case {
    const char* fmt;
    std::string want;
  } cases[] = {
      {"json", "{\n  \"server_errors\": [\n    \"a\",\n    \"b\"\n  ]\n}"},
      {"yaml", "Server Errors:\n- a\n- b\n"},
      {"debug", "\nReceived error(s) from server:\n\n\t* #1:\ta\n\t* #2:\tb\n\n"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.fmt);
    ProcResult r = Query(two_errors, {"-f", c.fmt});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.out, c.want + "\n");  // standard output adds one newline
  }
}

// With -o the bytes as built go to the file and nothing to standard output: an older, longer
// file is cut, and the file (older or fresh) ends with mode 0600.
TEST_F(ClientVsFake, OutputFile) {
  Script null_answer{.pieces = {{CraftResponse(kOK, {{"data", "null"}}), {}}}};
  Script two_errors{.pieces = {{CraftResponse(kNAK, {{"error", "a"}, {"error", "b"}}), {}}}};
  struct Case {
    const char* name;
    const Script& script;
    const char* fmt;
    mode_t older;      // the mode of an older file there; 0: none
    std::string want;  // empty: any dump that is not empty
    int status;
  } cases[] = {
      {"result, json", null_answer, "json", 0664, "null", 0},
      {"result, yaml", null_answer, "yaml", 0664, "null\n", 0},
      {"result, debug, fresh file", null_answer, "debug", 0, "", 0},
      {"errors, json", two_errors, "json", 0644,
       "{\n  \"server_errors\": [\n    \"a\",\n    \"b\"\n  ]\n}", 1},
      {"errors, yaml", two_errors, "yaml", 0644, "Server Errors:\n- a\n- b\n", 1},
      {"errors, debug", two_errors, "debug", 0644,
       "\nReceived error(s) from server:\n\n\t* #1:\ta\n\t* #2:\tb\n\n", 1},
  };
  int n = 0;
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string out = dir_ / ("out." + std::to_string(n++));
    if (c.older != 0) {
      WriteFile(out, std::string(4096, '#'));
      ::chmod(out.c_str(), c.older);
    }
    ProcResult r = Query(c.script, {"-f", c.fmt, "-o", out});
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.out, "");
    const std::string written = ReadFile(out);
    if (c.want.empty()) {
      EXPECT_FALSE(written.empty());
      EXPECT_EQ(written.find('#'), std::string::npos);
    } else {
      EXPECT_EQ(written, c.want);
    }
    struct stat st {};
    ASSERT_EQ(::stat(out.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
}

TEST_F(ClientVsFake, NoServerAndUnsupportedProtocols) {
  ProcResult none = RunProc({ClientBin(), "-s", dir_ / "nobody.sock", "web01"});
  EXPECT_EQ(none.status, 2);
  EXPECT_TRUE(IsFatalLine(none.err, "No such file or directory")) << none.err;
  for (const char* t : {"grpc", "tls", "http"}) {
    ProcResult r = RunProc({ClientBin(), "-t", t, "web01"});
    EXPECT_EQ(r.status, 1) << t << r.err;
    EXPECT_EQ(r.out, "Protocol currently not implemented.\n");
  }
}

}  // namespace
}  // namespace varnhold::e2e

namespace varnhold::e2e {
namespace {

TEST_F(ClientVsFake, TimeoutEndsAStuckQuery) {
  // A server that answers half and then holds the stream open: without --timeout the client
  // would wait for ever; with it, the run ends in a fatal stop that names the time limit.
  std::string resp = CraftResponse(kOK, {{"data", kMinion}});
  const auto start = std::chrono::steady_clock::now();
  ProcResult r =
      Query({.pieces = {{resp.substr(0, 10), {}}}, .hold_open = true}, {"--timeout", "1"});
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r.status, 2) << r.err;
  EXPECT_NE(r.err.find("timed out"), std::string::npos) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_LT(took, 10s);
}

}  // namespace
}  // namespace varnhold::e2e
