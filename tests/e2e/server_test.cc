// The real `varnhold` against the real `varnhold-server`, and the server against hostile clients.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "command/run.h"
#include "e2e/proc.h"
#include "e2e/scrape.h"

namespace varnhold::e2e {
namespace {

using namespace std::chrono_literals;

// The example data set: a device (web01) and a VM (db01) with Vault secrets and licences.
std::string ExampleMinions() { return SourceDir() + "/examples/minions"; }

class ServerE2E : public ::testing::Test {
 protected:
  void SetUp() override { sock_ = dir_ / "server.sock"; }
  // Starts the server on the example data; `server_extra` adds lines to [server], `wrapper`
  // runs the server through another program (e.g. prlimit).
  void Start(const std::string& server_extra = "", std::vector<std::string> wrapper = {},
             const std::string& data_dir = ExampleMinions()) {
    WriteFile(dir_ / "server.toml", Config(server_extra, data_dir, "salt"));
    wrapper.insert(wrapper.end(), {ServerBin(), "-c", dir_ / "server.toml"});
    server_ = std::make_unique<Background>(wrapper, dir_ / "server.log");
    ASSERT_TRUE(WaitForSocket(sock_, 10s)) << ReadFile(dir_ / "server.log");
  }
  static std::string Config(const std::string& server_extra, const std::string& data_dir,
                            const std::string& user) {
    const bool own_timeout = server_extra.find("read_timeout_ms") != std::string::npos;
    return R"([server]
socket = "server.sock"
data_dir = ")" +
           data_dir + R"("
max_request_bytes = 4096
)" + (own_timeout ? "" : "read_timeout_ms = 700\n") +
           server_extra + R"(

[roster.Defaults]
Username = ")" +
           user + R"("
Sudo = true
Timeout = 30

[roster.Minions."db01"]
Port = 2222
UnsetDefaults = ["Sudo"]
)";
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
  // The queries the server counted with `outcome`, as its metrics endpoint (kMetrics) shows them.
  static constexpr char kMetrics[] = "metrics_listen = \"127.0.0.1:0\"\n";
  double QueriesCounted(const std::string& outcome) {
    const std::string address = MetricsAddress(ReadFile(dir_ / "server.log"));
    EXPECT_NE(address, "");
    const HttpAnswer a = HttpRequest(address, "GET", "/metrics");
    EXPECT_EQ(a.status, 200);
    return ParseScrapes({a.body})[0].Sum("varnhold_queries_total", {"outcome=\"" + outcome + "\""});
  }

  TempDir dir_;
  std::string sock_;
  std::unique_ptr<Background> server_;
};

TEST_F(ServerE2E, InventoryAndRoster) {
  ASSERT_NO_FATAL_FAILURE(Start());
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
      {{"../minions/web01"},
       1,
       "{\n  \"server_errors\": [\n    \"unable to find minion\"\n  ]\n}\n"},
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

// A record of the data folder explained: every value is the server's own, secrets masked; an
// unknown minion gets the inventory lookup's answer.
TEST_F(ServerE2E, ExplainFromTheDataFolder) {
  ASSERT_NO_FATAL_FAILURE(Start());
  ProcResult r = Client({"-d", "explain", "web01"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("  \"vault.root_password\": {\n    \"at\": \"the server's stored record\",\n"
                       "    \"source\": \"server\",\n    \"value\": \"<secret: 20 chars>\"\n  }"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find("Vq7#hN2!xT9rLm4@Pz8w"), std::string::npos);
  ProcResult unknown = Client({"-d", "explain", "nosuch"});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_EQ(unknown.out, "{\n  \"server_errors\": [\n    \"unable to find minion\"\n  ]\n}\n");
}

// With -l and neither journal nor /dev/log, the log lands in ./varnhold_client.log: it holds the
// request as Base64 and the masked answer, and no secret of the record appears in it or on stderr.
// The client runs in this process with the journal and syslog sockets pointed at paths that do
// not exist, so the file fallback is observed on every machine.
TEST_F(ServerE2E, DebugLogHoldsNoSecrets) {
  ASSERT_NO_FATAL_FAILURE(Start());
  const std::vector<std::string> secrets = {
      "Vq7#hN2!xT9rLm4@Pz8w",                      // root password
      "mon-4f9e2c71b0d8a356",                      // monitoring password
      "v5551NXSxziibTj80f+PlXcPBzkQeTmTRQpFb7su",  // a line of the minion's private key
      "RH-7Q2K-9XLM-4TPA-88JD",                    // a licence key
      "\"root_password\"",                         // any of the "data" text
  };
  const command::RunOptions no_system_log{.journal_socket = dir_ / "no-journal.sock",
                                          .syslog_socket = dir_ / "no-dev-log"};
  const auto old_cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir_.path());
  std::string stderr_all;
  for (auto args :
       std::vector<std::vector<std::string>>{{"-l", "web01"},
                                             {"-l", "-f", "yaml", "web01"},
                                             {"-l", "-f", "debug", "web01"},
                                             {"-l", "-d", "roster", "-r", "glob", "web*"},
                                             {"-l", "nosuch"}}) {
    args.insert(args.begin(), {"varnhold", "-s", sock_});
    std::ostringstream out, err;
    int status = command::Run(args, out, err, no_system_log);
    EXPECT_NE(status, 2) << err.str();
    stderr_all += err.str();
  }
  std::filesystem::current_path(old_cwd);
  const std::string log_path = dir_ / "varnhold_client.log";
  const std::string log = ReadFile(log_path);
  struct stat st {};
  ASSERT_EQ(::stat(log_path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_NE(log.find("VHClient"), std::string::npos);
  EXPECT_NE(
      log.find("client.SocketClient.GetMinion: Request prepared, 65 bytes:\n"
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
  ASSERT_NO_FATAL_FAILURE(Start(kMetrics));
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
  std::string junk = Exchange(sock_,
                              std::string("\x01\x00\x00\x00\x01\x00\x00\x00\x08\x02"
                                          "abcdefgh\x03\x04",
                                          20),
                              5s, &closed);
  EXPECT_TRUE(closed);
  ASSERT_FALSE(junk.empty());
  EXPECT_EQ(static_cast<unsigned char>(junk[0]), 21);
  // A request announcing more than the size limit is dropped without an answer.
  std::string big =
      Exchange(sock_, std::string("\x01\x00\x00\x00\x01\x7f\xff\xff\xff\x02", 10), 5s, &closed);
  EXPECT_TRUE(closed);
  EXPECT_EQ(big, "");
  idle.join();
  // The server still answers.
  EXPECT_EQ(Client({"db01"}).status, 0);
  // Only the garbage was a request, and a bad one.
  EXPECT_EQ(QueriesCounted("bad_request"), 1);
}

// A peer that is not among the allowed users gets "access denied" and nothing else; the server
// logs its uid and counts each refusal.
TEST_F(ServerE2E, RefusedPeer) {
  const uid_t other = ::getuid() + 1;
  ASSERT_NO_FATAL_FAILURE(Start("allowed_users = [" + std::to_string(other) + "]\n" + kMetrics));
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"web01"}, std::vector<std::string>{"-d", "explain", "web01"}}) {
    ProcResult r = Client(args);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.out, "{\n  \"server_errors\": [\n    \"access denied\"\n  ]\n}\n");
  }
  EXPECT_NE(
      ReadFile(dir_ / "server.log").find("Refused a client with uid " + std::to_string(::getuid())),
      std::string::npos);
  EXPECT_EQ(QueriesCounted("refused_peer"), 2);
}

TEST_F(ServerE2E, CheckConfig) {
  struct Case {
    std::string extra;
    int status;
    std::string out, err;  // in what it prints; empty: it prints nothing there
  } cases[] = {
      {"cache_seconds = 30", 0, "configuration OK", ""},
      {"allowed_users = [\"no-such-user-vh\"]", 1, "",
       "config: server.allowed_users: unknown user \"no-such-user-vh\""},
      {"cache_seconds = \"soon\"", 1, "", "config: server.cache_seconds must be an integer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.extra);
    WriteFile(dir_ / "check.toml", Config(c.extra, ExampleMinions(), "salt"));
    ProcResult r = RunProc({ServerBin(), "--check-config", "-c", dir_ / "check.toml"});
    EXPECT_EQ(r.status, c.status);
    EXPECT_TRUE(c.out.empty() ? r.out.empty() : r.out.find(c.out) != std::string::npos) << r.out;
    EXPECT_TRUE(c.err.empty() ? r.err.empty() : r.err.find(c.err) != std::string::npos) << r.err;
    EXPECT_LE(std::count(r.err.begin(), r.err.end(), '\n'), 1);
  }
  EXPECT_FALSE(std::filesystem::exists(sock_));
}

int Count(const std::string& text, const std::string& line) {
  int n = 0;
  for (auto at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++n;
  return n;
}

// SIGHUP reads the configuration and the data folder again. A FIFO named like a record does not
// hold the reload (nor the stop after it); a broken file keeps the running configuration.
TEST_F(ServerE2E, ReloadOnSighup) {
  const std::string data = dir_ / "minions";
  std::filesystem::create_directory(data);
  std::filesystem::copy_file(ExampleMinions() + "/web01.json", data + "/web01.json");
  ASSERT_NO_FATAL_FAILURE(Start("", {}, data));
  EXPECT_EQ(Client({"db01"}).status, 1);

  std::filesystem::copy_file(ExampleMinions() + "/db01.json", data + "/db01.json");
  ASSERT_EQ(::mkfifo((data + "/x.json").c_str(), 0600), 0);
  WriteFile(dir_ / "server.toml", Config("", data, "deploy"));
  auto reloaded_times = [&](const std::string& line, int times) {
    for (int i = 0; i < 100; ++i) {
      if (Count(ReadFile(dir_ / "server.log"), line) >= times) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  };
  auto reloaded = [&](const std::string& line) { return reloaded_times(line, 1); };
  server_->Signal(SIGHUP);
  ASSERT_TRUE(reloaded("Reloaded the configuration with 2 minions"))
      << ReadFile(dir_ / "server.log");
  EXPECT_EQ(Client({"db01"}).status, 0);
  ProcResult ros = Client({"-d", "roster", "-r", "glob", "web*"});
  EXPECT_NE(ros.out.find("\"user\": \"deploy\""), std::string::npos) << ros.out;

  // A limit that only a start changes: each reload compares with the configuration of the start,
  // so the second reload of the same file warns again (the limit is still the old one).
  const std::string later = "take effect at the next start";
  EXPECT_EQ(ReadFile(dir_ / "server.log").find(later), std::string::npos);
  WriteFile(dir_ / "server.toml", Config("max_connections = 8", data, "deploy"));
  for (int n = 1; n <= 2; ++n) {
    server_->Signal(SIGHUP);
    ASSERT_TRUE(reloaded_times("Reloaded the configuration with 2 minions", n + 1));
    EXPECT_EQ(Count(ReadFile(dir_ / "server.log"), later), n);
  }

  WriteFile(dir_ / "server.toml", "[server\n");
  server_->Signal(SIGHUP);
  ASSERT_TRUE(reloaded("Reload failed, keeping the running configuration"));
  EXPECT_EQ(Client({"web01"}).status, 0);
}

// IDs from requests are logged with their control characters escaped: a newline in an ID cannot
// forge a log line.
TEST_F(ServerE2E, RequestTextCannotForgeLogLines) {
  ASSERT_NO_FATAL_FAILURE(Start());
  EXPECT_EQ(Client({"nosuch\nFORGED ERROR line"}).status, 1);
  const std::string log = ReadFile(dir_ / "server.log");
  EXPECT_NE(log.find("No minion 'nosuch\\nFORGED ERROR line'"), std::string::npos) << log;
  EXPECT_EQ(log.find("\nFORGED"), std::string::npos) << log;
}

// Out of descriptors, the server waits instead of spinning on accept, and serves again once
// descriptors are free.
TEST_F(ServerE2E, DescriptorExhaustionDoesNotSpin) {
  ASSERT_NO_FATAL_FAILURE(Start("read_timeout_ms = 120000\nmax_connections = 1000",
                                {"/usr/bin/prlimit", "--nofile=40"}));
  std::vector<int> idle;
  for (int i = 0; i < 60; ++i) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", sock_.c_str());
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd);
      break;
    }
    idle.push_back(fd);
  }
  // Out of descriptors once it says so (the limit only catches a hang). The idle connections
  // stay open (a read limit far beyond the test) so that, however slowly a loaded machine lets
  // the server accept them, none is closed before the descriptors run out.
  ASSERT_TRUE(WaitUntil(
      [&] {
        return ReadFile(dir_ / "server.log").find("accept: Too many open files") !=
               std::string::npos;
      },
      30s));
  auto cpu_ticks = [&] {
    std::ifstream stat("/proc/" + std::to_string(server_->Pid()) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string f;
    long ticks = 0;
    for (int i = 3; i <= 15 && fields >> f; ++i) {
      if (i == 14 || i == 15) ticks += std::stol(f);  // utime, stime
    }
    return ticks;
  };
  const long before = cpu_ticks();
  std::this_thread::sleep_for(1s);  // the span measured, not an ordering
  const long used = cpu_ticks() - before;
  EXPECT_LT(used, 30) << "server used " << used << " ticks in 1 s";
  for (int fd : idle) ::close(fd);
  EXPECT_EQ(Client({"web01"}).status, 0);
  EXPECT_NE(ReadFile(dir_ / "server.log").find("accept: Too many open files"), std::string::npos);
}

// Socket activation: the server serves on the listening socket passed as descriptor 3 with
// LISTEN_PID/LISTEN_FDS, and leaves the socket file to whoever made it.
TEST_F(ServerE2E, PassedListeningSocket) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);  // inherited by the server: no close-on-exec
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", sock_.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 16), 0);
  WriteFile(dir_ / "server.toml", Config("", ExampleMinions(), "salt"));
  const std::string as_manager =
      "import os, sys\n"
      "os.dup2(int(sys.argv[1]), 3)\n"
      "os.environ['LISTEN_PID'] = str(os.getpid()); os.environ['LISTEN_FDS'] = '1'\n"
      "os.execv(sys.argv[2], sys.argv[2:])\n";
  server_ = std::make_unique<Background>(
      std::vector<std::string>{"/usr/bin/python3", "-c", as_manager, std::to_string(fd),
                               ServerBin(), "-c", dir_ / "server.toml"},
      dir_ / "server.log");
  ::close(fd);
  ProcResult r;
  for (int i = 0; i < 100; ++i) {
    r = Client({"web01"});
    if (r.status == 0) break;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(r.status, 0) << r.err << ReadFile(dir_ / "server.log");
  EXPECT_NE(ReadFile(dir_ / "server.log").find("the socket passed by the service manager"),
            std::string::npos);
  EXPECT_EQ(server_->Stop(SIGTERM), 0);
  server_.reset();
  EXPECT_TRUE(std::filesystem::exists(sock_));
  std::filesystem::remove(sock_);
}

}  // namespace
}  // namespace varnhold::e2e
