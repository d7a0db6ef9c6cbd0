// `varnhold-server --check-config` as the guide runs it: as root, on behalf of the user the
// service runs as (`-u`). What that user would fail on at the start fails the check, with the
// fix; what works at the start passes, as root and as that user. Needs root (to become another
// user); skipped otherwise. The system's `daemon` user stands for the service's user and `bin`
// for the Salt master's.
#include <arpa/inet.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "e2e/proc.h"

namespace varnhold::e2e {
namespace {

using namespace std::chrono_literals;

constexpr const char* kServiceUser = "daemon";

int Count(const std::string& text, const std::string& part) {
  int n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// A loopback port nothing listens on right now.
int FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  ::close(fd);
  return ntohs(sa.sin_port);
}

class CheckConfigAsUser : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "becoming another user needs root";
    const passwd* pw = ::getpwnam(kServiceUser);
    const group* bin = ::getgrnam("bin");
    if (pw == nullptr || bin == nullptr) GTEST_SKIP() << "no user daemon or group bin";
    service_gid_ = pw->pw_gid;
    // The service's user must reach the files, as under /etc/varnhold, and own the socket's
    // folder, as /run/varnhold.
    ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
    std::filesystem::create_directories(dir_ / "run");
    ASSERT_EQ(::chown((dir_ / "run").c_str(), pw->pw_uid, pw->pw_gid), 0);
    sock_ = dir_ / "run/server.sock";
  }

  // A configuration on a folder of records, with `server` lines in [server] and `roster` lines
  // after it, at `mode`, group of the service's user.
  std::string Write(const std::string& name, const std::string& server, const std::string& roster,
                    mode_t mode) {
    std::filesystem::create_directories(dir_ / "minions");
    const std::string path = dir_ / name;
    WriteFile(path, fmt::format("[server]\nsocket = \"{}\"\ndata_dir = \"minions\"\n{}\n{}", sock_,
                                server, roster));
    EXPECT_EQ(::chown(path.c_str(), 0, service_gid_), 0);
    EXPECT_EQ(::chmod(path.c_str(), mode), 0);
    return path;
  }

  ProcResult Check(const std::string& path, const std::string& user) {
    std::vector<std::string> argv = {ServerBin(), "--check-config", "-c", path};
    if (!user.empty()) argv.insert(argv.end(), {"-u", user});
    return RunProc(argv, {.cwd = dir_.path()});
  }

  TempDir dir_;
  std::string sock_;
  gid_t service_gid_ = 0;
};

TEST_F(CheckConfigAsUser, FailsWhatTheServiceUserWouldFailOnAndPassesWhatWorks) {
  // Secret files for a sources configuration: a token only root can read, one the service's
  // group can, and the AppRole's SecretID.
  const std::string root_only = dir_ / "root.token", shared = dir_ / "group.token";
  const std::string secret_id = dir_ / "approle.secret";
  for (const auto& [file, gid, text] :
       {std::tuple{root_only, gid_t{0}, "0123456789abcdef0123456789abcdef01234567"},
        {shared, service_gid_, "0123456789abcdef0123456789abcdef01234567"},
        {secret_id, service_gid_, "3c1d9e2a-7b4f-4e61-8a2d-5f0b9c8e7d62"}}) {
    WriteFile(file, std::string(text) + "\n");
    ASSERT_EQ(::chown(file.c_str(), 0, gid), 0);
    ASSERT_EQ(::chmod(file.c_str(), gid == 0 ? 0600 : 0640), 0);
  }
  struct Case {
    std::string name;
    std::string server, roster;
    mode_t mode;
    std::string as;          // "-u" user; empty: root, as it is
    std::string says;        // empty: passes
    std::string token = {};  // a sources configuration with this NetBox TokenFile
  };
  const std::vector<Case> cases = {
      {"plain, as root", "", "", 0640, "", ""},
      {"plain, as the service user", "", "", 0640, kServiceUser, ""},
      {"token file only root can read", "", "", 0640, kServiceUser,
       "the user daemon that the server runs as cannot read it", root_only},
      {"token file of the service's group", "", "", 0640, kServiceUser, "", shared},
      {"socket_group the service user is not in", "socket_group = \"bin\"\nsocket_mode = \"0660\"",
       "", 0640, kServiceUser, "add SupplementaryGroups=bin to the service"},
      {"socket_group of the service user", "socket_group = \"daemon\"\nsocket_mode = \"0660\"", "",
       0640, kServiceUser, ""},
      {"socket_group, as root", "socket_group = \"bin\"\nsocket_mode = \"0660\"", "", 0640, "", ""},
      {"allowed user who cannot open the socket", "allowed_users = [\"bin\"]", "", 0640,
       kServiceUser, "the user bin cannot open the socket"},
      {"allowed user, socket open to all", "allowed_users = [\"bin\"]\nsocket_mode = \"0666\"", "",
       0640, kServiceUser, ""},
      {"allowed user who owns the socket", "allowed_users = [\"daemon\"]", "", 0640, kServiceUser,
       ""},
      {"roster password readable by others", "", "[roster.Defaults]\nPassword = \"pw\"", 0644, "",
       "readable by others"},
      {"roster key password readable by others", "", "[roster.Defaults]\nPrivKeyPassword = \"pw\"",
       0644, "", "readable by others"},
      {"minion's roster password readable by others", "",
       "[roster.Minions.\"db01\"]\nPassword = \"pw\"", 0644, "", "readable by others"},
      {"roster password, private", "", "[roster.Defaults]\nPassword = \"pw\"", 0640, kServiceUser,
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = Write("check.toml", c.server, c.roster, c.mode);
    if (!c.token.empty()) {
      WriteFile(
          path,
          fmt::format("[server]\nsocket = \"{}\"\n\n[sources.netbox]\n"
                      "BaseURL = \"http://127.0.0.1:1/api\"\nTokenFile = \"{}\"\n"
                      "[sources.vault]\nBaseURL = \"http://127.0.0.1:2\"\n"
                      "MountPoint = \"salt\"\nDomainSuffix = \"example.org\"\n"
                      "FallbackRealm = \"default\"\n[sources.vault.AppRole]\n"
                      "RoleID = \"3c1d9e2a-7b4f-4e61-8a2d-5f0b9c8e7d61\"\nSecretIDFile = \"{}\"\n",
                      sock_, c.token, secret_id));
    }
    ProcResult r = Check(path, c.as);
    if (c.says.empty()) {
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_NE(r.out.find("configuration OK"), std::string::npos) << r.out;
    } else {
      EXPECT_EQ(r.status, 1) << r.err;
      EXPECT_EQ(Count(r.err, c.says), 1) << r.err;
    }
  }
}

// The check before a reload, as root, while the server of that configuration runs and serves its
// metrics: the port is the running server's, which is fine; a port another program holds is not.
TEST_F(CheckConfigAsUser, MetricsPortOfTheRunningServerPasses) {
  const std::string address = fmt::format("127.0.0.1:{}", FreePort());
  const std::string path = Write("server.toml", "metrics_listen = \"" + address + "\"", "", 0640);
  Background server({ServerBin(), "-c", path}, dir_ / "server.log");
  ASSERT_TRUE(WaitForSocket(sock_, 20s)) << ReadFile(dir_ / "server.log");
  for (const std::string& as : {std::string(), std::string(kServiceUser)}) {
    SCOPED_TRACE(as.empty() ? "as root" : "as " + as);
    ProcResult r = Check(path, as);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.find("Address already in use"), std::string::npos) << r.err;
  }
  // Checked as another user, the port cannot be shared: the running server's answer says so.
  ProcResult r = Check(path, kServiceUser);
  EXPECT_NE(r.err.find("is in use by a running varnhold-server: fine"), std::string::npos) << r.err;
  EXPECT_EQ(server.Stop(SIGTERM), 0);

  // Another program's listener on the port still fails the check.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  const int one = 1;  // the probes' connections may still wait out their close
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(static_cast<std::uint16_t>(std::stoi(address.substr(10))));
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  ProcResult busy = Check(path, kServiceUser);
  ::close(fd);
  EXPECT_EQ(busy.status, 1) << busy.err;
  EXPECT_NE(busy.err.find("Address already in use"), std::string::npos) << busy.err;
}

// A start that cannot give the socket its group leaves no socket file behind and says what to do.
TEST_F(CheckConfigAsUser, SocketGroupTheServerIsNotInFailsTheStartCleanly) {
  const std::string path =
      Write("server.toml", "socket_group = \"bin\"\nsocket_mode = \"0660\"", "", 0640);
  ProcResult start = RunProc({"/usr/bin/setpriv", "--reuid", kServiceUser, "--regid", kServiceUser,
                              "--init-groups", ServerBin(), "-c", path},
                             {.cwd = dir_.path(), .timeout = 20s});
  EXPECT_EQ(start.status, 2) << start.err;
  EXPECT_NE(start.err.find("Operation not permitted"), std::string::npos) << start.err;
  EXPECT_NE(start.err.find("SupplementaryGroups=bin"), std::string::npos) << start.err;
  EXPECT_FALSE(std::filesystem::exists(sock_));
}

}  // namespace
}  // namespace varnhold::e2e
