// The real `varnhold` against the real `varnhold-server`, and the server against hostile clients.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "e2e/proc.h"

namespace varnhold::e2e {
namespace {

using namespace std::chrono_literals;

// The example data set: a device (web01) and a VM (db01) with Vault secrets and licences.
std::string ExampleMinions() { return SourceDir() + "/examples/minions"; }

class ServerE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    sock_ = dir_ / "server.sock";
    WriteFile(dir_ / "server.toml", R"([server]
socket = "server.sock"
data_dir = ")" + ExampleMinions() + R"("
read_timeout_ms = 700
max_request_bytes = 4096

[roster.Defaults]
Username = "salt"
Sudo = true
Timeout = 30

[roster.Minions."db01"]
Port = 2222
UnsetDefaults = ["Sudo"]
)");
    server_ = std::make_unique<Background>(
        std::vector<std::string>{ServerBin(), "-c", dir_ / "server.toml"}, dir_ / "server.log");
    ASSERT_TRUE(WaitForSocket(sock_, 10s)) << ReadFile(dir_ / "server.log");
  }
  void TearDown() override {
    if (server_) {
      EXPECT_EQ(server_->Stop(SIGTERM), 0) << ReadFile(dir_ / "server.log");
      EXPECT_FALSE(std::filesystem::exists(sock_));  // removed on a clean stop
    }
  }
  ProcResult Client(std::vector<std::string> args) {
    std::vector<std::string> argv = {ClientBin(), "-s", sock_};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunProc(argv, {.cwd = dir_.path()});
  }

  TempDir dir_;
  std::string sock_;
  std::unique_ptr<Background> server_;
};

TEST_F(ServerE2E, InventoryAndRoster) {
  struct stat st {};
  ASSERT_EQ(::stat(sock_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  ProcResult inv = Client({"web01"});
  ASSERT_EQ(inv.status, 0) << inv.err;
  EXPECT_NE(inv.out.find("\"ID\": \"web01\""), std::string::npos);
  EXPECT_NE(inv.out.find("\"is_virtual\": false"), std::string::npos);

  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;
  } cases[] = {
      {{"nosuch"}, 1, "{\n  \"server_errors\": [\n    \"unable to find minion\"\n  ]\n}\n"},
      {{"../minions/web01"}, 1, "{\n  \"server_errors\": [\n    \"unable to find minion\"\n  ]\n}\n"},
      {{"web01.json"}, 1, "{\n  \"server_errors\": [\n    \"unable to find minion\"\n  ]\n}\n"},
      {{"-d", "roster", "-r", "glob", "../*"}, 0, "{}\n"},
      {{"-d", "roster", "-r", "regex", "(unclosed"}, 1, ""},
      {{"-d", "roster", "nosuch"}, 0, "{}\n"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    ProcResult r = Client(c.args);
    EXPECT_EQ(r.status, c.status) << r.err;
    if (!c.out.empty()) {
      EXPECT_EQ(r.out, c.out);
    }
  }

  // Roster: defaults apply, the per-minion override adds a port and drops the sudo default.
  ProcResult ros = Client({"-d", "roster", "-r", "regex", "^(web|db)01"});
  ASSERT_EQ(ros.status, 0) << ros.err;
  WriteFile(dir_ / "roster.json", ros.out);
  ProcResult check = RunProc(
      {"/usr/bin/python3", "-c",
       "import json,sys; d=json.load(open(sys.argv[1])); "
       "print(sorted(d), d['web01']['user'], d['web01'].get('sudo'), d['db01'].get('sudo'), "
       "d['db01']['port'], d['db01']['timeout'])",
       dir_ / "roster.json"});
  EXPECT_EQ(check.out, "['db01', 'web01'] salt True None 2222 30\n") << ros.out << check.err;
}

// With -l and neither journal nor /dev/log, the log lands in ./varnhold_client.log: it holds the
// request as Base64 and the masked answer, and no secret of the record appears in it or on stderr.
TEST_F(ServerE2E, DebugLogHoldsNoSecrets) {
  if (std::filesystem::exists("/run/systemd/journal/socket") ||
      std::filesystem::exists("/dev/log")) {
    GTEST_SKIP() << "a system log is present; the file fallback cannot be observed here";
  }
  const std::vector<std::string> secrets = {
      "Vq7#hN2!xT9rLm4@Pz8w",                   // root password
      "mon-4f9e2c71b0d8a356",                   // monitoring password
      "v5551NXSxziibTj80f+PlXcPBzkQeTmTRQpFb7su",  // a line of the minion's private key
      "RH-7Q2K-9XLM-4TPA-88JD",                 // a licence key
      "\"root_password\"",                       // any of the "data" text
  };
  std::string stderr_all;
  for (auto args : std::vector<std::vector<std::string>>{
           {"-l", "web01"}, {"-l", "-f", "yaml", "web01"}, {"-l", "-f", "debug", "web01"},
           {"-l", "-d", "roster", "-r", "glob", "web*"}, {"-l", "nosuch"}}) {
    ProcResult r = Client(args);
    EXPECT_NE(r.status, 2) << r.err;
    stderr_all += r.err;
  }
  const std::string log_path = dir_ / "varnhold_client.log";
  const std::string log = ReadFile(log_path);
  struct stat st {};
  ASSERT_EQ(::stat(log_path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_NE(log.find("VHClient"), std::string::npos);
  EXPECT_NE(log.find("client.SocketClient.GetMinion: Request prepared, 65 bytes:\n"
                     "\"AQAAAAEAAAA1AgAAAAEAAAAtAAAAAgAAACUAAAADAAAACWNtZGludmVudG9yeQAAAAQAAAAFcHRy"
                     "bndlYjAxAwQ=\""),
            std::string::npos);
  EXPECT_NE(log.find("client.SocketClient.GetMinion: Received response:"), std::string::npos);
  EXPECT_NE(log.find("<masked"), std::string::npos);
  EXPECT_NE(log.find("main: Done."), std::string::npos);
  for (const auto& s : secrets) {
    EXPECT_EQ(log.find(s), std::string::npos) << "log shows " << s;
    EXPECT_EQ(stderr_all.find(s), std::string::npos) << "stderr shows " << s;
  }
}

TEST_F(ServerE2E, HostileClientsDoNotAffectOthers) {
  // A client that connects and sends nothing holds its connection only until the read limit.
  std::thread idle([&] {
    bool closed = false;
    auto t0 = std::chrono::steady_clock::now();
    std::string got = Exchange(sock_, "", 10s, &closed);
    EXPECT_TRUE(closed);
    EXPECT_EQ(got, "");
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  });
  // Meanwhile an ordinary lookup is answered at once.
  ProcResult inv = Client({"web01"});
  EXPECT_EQ(inv.status, 0) << inv.err;

  // Garbage gets an error answer (status 21) and the stream ends.
  bool closed = false;
  std::string junk = Exchange(sock_, std::string("\x01\x00\x00\x00\x01\x00\x00\x00\x08\x02" "abcdefgh\x03\x04", 20), 5s, &closed);
  EXPECT_TRUE(closed);
  ASSERT_FALSE(junk.empty());
  EXPECT_EQ(static_cast<unsigned char>(junk[0]), 21);
  // A request announcing more than the size limit is dropped without an answer.
  std::string big = Exchange(sock_, std::string("\x01\x00\x00\x00\x01\x7f\xff\xff\xff\x02", 10), 5s, &closed);
  EXPECT_TRUE(closed);
  EXPECT_EQ(big, "");
  idle.join();
  // The server still answers.
  EXPECT_EQ(Client({"db01"}).status, 0);
}

}  // namespace
}  // namespace varnhold::e2e
