// The real `varnhold-server` on NetBox, Vault and the licence service (fakes over loopback HTTP),
// asked by the real `varnhold`: records, roster searches, refusals at start, and each service
// failing in its own way within a bounded time.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "codec/json.h"
#include "e2e/proc.h"
#include "server/sources/world_fixture.h"

namespace varnhold::e2e {
namespace {

using namespace std::chrono_literals;
using server::sources::testing::At;
using server::sources::testing::kDevice;
using server::sources::testing::kServiceBreakers;
using server::sources::testing::kUnknown;
using server::sources::testing::kVaultOnly;
using server::sources::testing::kVM;
using server::sources::testing::ServiceBreaker;
using server::sources::testing::World;
using server::sources::testing::WorldTest;

int Count(std::string_view text, std::string_view part) {
  int n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

std::string Text(const codec::Value& v) { return v.is_string() ? v.as_string() : "<none>"; }

class SourcesE2E : public WorldTest {
 protected:
  void SetUp() override {
    world().Seed();
    sock_ = dir_ / "server.sock";
  }
  void TearDown() override {
    if (server_) {
      EXPECT_EQ(server_->Stop(SIGTERM), 0) << Log();
      // A clean stop revokes the Vault token.
      auto tokens = codec::ParseJson(world().vault.Control("GET", "/_fake/vault/tokens"));
      ASSERT_TRUE(tokens && tokens->is_object());
      EXPECT_FALSE(tokens->as_object().empty());
      for (const auto& [token, state] : tokens->as_object()) {
        EXPECT_TRUE(At(state, "revoked").is_bool() && At(state, "revoked").as_bool());
      }
    }
    const std::string log = Log();
    for (const auto& secret : World::Secrets()) {
      EXPECT_EQ(log.find(secret), std::string::npos) << "the server log shows a secret";
    }
  }

  std::string Config(const std::string& licences_url = "", std::string_view licence_settings = "") {
    return "[server]\nsocket = \"server.sock\"\nfetch_threads = 4\n" + server_settings_ +
           world().Toml(licences_url, licence_settings) +
           "\n[roster.Defaults]\nUsername = \"salt\"\n";
  }
  // Writes the configuration (mode 0600: it holds secrets) and runs the server on it, logging
  // at debug level: the most it ever logs must still hold no secret.
  void Start(const std::string& licences_url = "", std::string_view licence_settings = "") {
    const std::string path = dir_ / "server.toml";
    WriteFile(path, Config(licences_url, licence_settings));
    ::chmod(path.c_str(), 0600);
    server_ = std::make_unique<Background>(std::vector<std::string>{ServerBin(), "-l", "-c", path},
                                           dir_ / "server.log");
    ASSERT_TRUE(WaitForSocket(sock_, 20s)) << Log();
  }
  ProcResult Client(std::vector<std::string> args, std::chrono::milliseconds timeout = 30s) {
    std::vector<std::string> argv = {ClientBin(), "-s", sock_};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunProc(argv, {.cwd = dir_.path(), .timeout = timeout});
  }
  codec::Value Json(const ProcResult& r) {
    auto v = codec::ParseJson(r.out);
    EXPECT_TRUE(v) << r.out;
    return v ? *v : codec::Value();
  }
  std::string Log() {
    return std::filesystem::exists(dir_ / "server.log") ? ReadFile(dir_ / "server.log") : "";
  }
  std::string StoredRoot(std::string_view id, std::string_view realm = "prod") {
    return Text(
        At(world().Stored("salt", fmt::format("minion/{}/{}", realm, id)), "root_password"));
  }

  // Seeds NetBox with the test world as `edit` changes it.
  static void SeedNetBox(const std::function<void(codec::Value&)>& edit) {
    auto nb = codec::ParseJson(server::sources::testing::kNetboxWorld);
    nb->as_object().Set("token", std::string(server::sources::testing::kNetboxToken));
    edit(*nb);
    world().netbox.Control("POST", "/_fake/seed", codec::ToJson(*nb, false));
  }
  // Polls the server's log until it holds `part`; the limit only catches a hang.
  bool LogShows(std::string_view part) {
    return WaitUntil([&] { return Log().find(part) != std::string::npos; }, 60s);
  }

  // Lines of [server] beside the socket and the fetch threads.
  std::string server_settings_ = "cache_seconds = 0\n";
  TempDir dir_;
  std::string sock_;
  std::unique_ptr<Background> server_;
};

TEST_F(SourcesE2E, DeviceRecordFromNetBoxVaultAndLicences) {
  ASSERT_NO_FATAL_FAILURE(Start());
  ProcResult r = Client({std::string(kDevice)});
  ASSERT_EQ(r.status, 0) << r.err << Log();
  // The start-up line says where records come from (there is no count of minions to give).
  EXPECT_NE(Log().find("with records assembled from NetBox, Vault and the licence service, "),
            std::string::npos)
      << Log();
  const codec::Value m = Json(r);
  EXPECT_EQ(Text(At(m, "ID")), kDevice);
  EXPECT_TRUE(At(m, "is_virtual").is_bool() && !At(m, "is_virtual").as_bool());
  // NetBox: the device with its interface, address and the address's prefix, and the tenant.
  EXPECT_EQ(Text(At(m, "netbox.name")), kDevice);
  EXPECT_EQ(Text(At(m, "netbox.net_ifaces.0.name")), "eth0");
  EXPECT_EQ(Text(At(m, "netbox.net_ifaces.0.addresses.0.address")), "192.0.2.10/24");
  EXPECT_EQ(Text(At(m, "netbox.net_ifaces.0.addresses.0.address_prefix_config.prefix")),
            "192.0.2.0/24");
  EXPECT_EQ(Text(At(m, "netbox.tenant.name")), "acme");
  // Vault: what the record holds is what Vault stores.
  const std::string root = Text(At(m, "vault.root_password"));
  EXPECT_NE(root, "<none>");
  EXPECT_EQ(StoredRoot(kDevice), root);
  EXPECT_NE(Text(At(m, "vault.minion_key.private")).find("PRIVATE KEY"), std::string::npos);
  EXPECT_NE(Text(At(m, "vault.minion_key.public")).find("PUBLIC KEY"), std::string::npos);
  EXPECT_NE(Text(At(m, "vault.cert.cert")).find("BEGIN CERTIFICATE"), std::string::npos);
  EXPECT_EQ(Text(At(m, "vault.tenant_grp_pillars.ntp.server")), "ntp.eu.example.org");
  EXPECT_EQ(Text(At(m, "vault.tenant_pillars.contact.mail")), "ops@acme.example");
  const std::string db_password = Text(At(m, "vault.role_pillars.web.db_password"));
  EXPECT_NE(db_password, "<none>");
  EXPECT_EQ(Text(At(world().Stored("salt", fmt::format("minion/prod/{}", kDevice)), "db_password")),
            db_password);
  EXPECT_FALSE(At(m, "vault.cluster_pillars.web.listen").is_null());
  // Licences.
  EXPECT_EQ(Text(At(m, "licensing.licenses.Windows Server.product_key")),
            server::sources::testing::kProductKey)
      << r.out.substr(r.out.find("licensing"));

  ProcResult vm = Client({std::string(kVM)});
  ASSERT_EQ(vm.status, 0) << vm.err << Log();
  const codec::Value v = Json(vm);
  EXPECT_TRUE(At(v, "is_virtual").is_bool() && At(v, "is_virtual").as_bool());
  EXPECT_EQ(Text(At(v, "netbox.net_ifaces.0.name")), "ens3");
  EXPECT_EQ(Text(At(v, "vault.root_password")), server::sources::testing::kDbRootPassword);
}

TEST_F(SourcesE2E, UnknownMinionWritesNothingToVault) {
  ASSERT_NO_FATAL_FAILURE(Start());
  world().vault.Reset();
  for (std::string_view id : {kUnknown, kVaultOnly}) {
    ProcResult r = Client({std::string(id)});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.out.find("unable to find minion"), std::string::npos) << r.out;
  }
  EXPECT_EQ(world().VaultWrites(), std::vector<std::string>{});
}

// `-d explain` through the real client: the same leaves in JSON, YAML and the debug form,
// secrets masked, nothing written to Vault; an unknown minion ends as an inventory lookup ends.
TEST_F(SourcesE2E, ExplainTellsWhereEachValueComesFromWithoutWriting) {
  ASSERT_NO_FATAL_FAILURE(Start());
  world().vault.Reset();
  ProcResult r = Client({"-d", "explain", std::string(kVM)});
  ASSERT_EQ(r.status, 0) << r.err << Log();
  EXPECT_EQ(world().VaultWrites(), std::vector<std::string>{});
  const codec::Value e = Json(r);
  ASSERT_TRUE(e.is_object()) << r.out;
  const codec::Value* root = e.Find("vault.root_password");
  ASSERT_NE(root, nullptr) << r.out;
  EXPECT_EQ(Text(At(*root, "source")), "vault");
  EXPECT_EQ(Text(At(*root, "at")), "salt/data/minion/dev/" + std::string(kVM) + " v1");
  EXPECT_EQ(Text(At(*root, "value")),
            fmt::format("<secret: {} chars>", server::sources::testing::kDbRootPassword.size()));
  const codec::Value* cert = e.Find("vault.cert");
  ASSERT_NE(cert, nullptr) << r.out;
  EXPECT_EQ(Text(At(*cert, "source")), "would-issue");
  EXPECT_EQ(Text(At(*cert, "at")), "pki_dev/issue/server");
  const codec::Value* listen = e.Find("vault.cluster_pillars.db.port");
  ASSERT_NE(listen, nullptr) << r.out;
  EXPECT_EQ(codec::ToJson(At(*listen, "considered"), false),
            R"([{"at":"salt/data/minion_services/dev/db01.dev.example.org/db","held":"absent",)"
            R"("level":"minion"},{"at":"salt/data/services/db","held":"v1","level":"service"}])");
  EXPECT_EQ(r.out.find(server::sources::testing::kDbRootPassword), std::string::npos);

  ProcResult y = Client({"-d", "explain", "-f", "yaml", std::string(kVM)});
  ASSERT_EQ(y.status, 0) << y.err;
  WriteFile(dir_ / "e.yaml", y.out);
  ProcResult loaded = RunProc({"/usr/bin/python3", "-c",
                               "import yaml,sys; d=yaml.safe_load(open(sys.argv[1])); "
                               "l=d['vault.root_password']; print(l['source'], l['at'])",
                               dir_ / "e.yaml"});
  EXPECT_EQ(loaded.out, "vault salt/data/minion/dev/" + std::string(kVM) + " v1\n") << loaded.err;

  ProcResult d = Client({"-d", "explain", "-f", "debug", std::string(kVM)});
  ASSERT_EQ(d.status, 0) << d.err;
  EXPECT_NE(
      d.out.find("\nvault.cluster_pillars.db.port = 5432   <- vault salt/data/services/db "
                 "v1\n      minion       salt/data/minion_services/dev/" +
                 std::string(kVM) + "/db: absent\n      service      salt/data/services/db: v1\n"),
      std::string::npos)
      << d.out;

  ProcResult inv = Client({std::string(kUnknown)});
  ProcResult unknown = Client({"-d", "explain", std::string(kUnknown)});
  EXPECT_EQ(unknown.status, 1) << unknown.err;
  EXPECT_EQ(unknown.status, inv.status);
  EXPECT_EQ(unknown.out, inv.out);
  EXPECT_NE(unknown.out.find("unable to find minion"), std::string::npos) << unknown.out;
  EXPECT_EQ(world().VaultWrites(), std::vector<std::string>{});
}

TEST_F(SourcesE2E, RosterGlobOverTwoRealms) {
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_EQ(Client({std::string(kDevice)}).status, 0) << Log();  // now kept in Vault too
  // Every value its roles generate is stored now: the search itself has nothing to write.
  ASSERT_EQ(Client({std::string(kVM)}).status, 0) << Log();
  world().vault.Reset();
  ProcResult r = Client({"-d", "roster", "-r", "glob", "*.example.org"});
  ASSERT_EQ(r.status, 0) << r.err << Log();
  EXPECT_EQ(world().VaultWrites(), std::vector<std::string>{});  // a search creates nothing
  const codec::Value ros = Json(r);
  ASSERT_TRUE(ros.is_object()) << r.out;
  std::vector<std::string> ids;
  for (const auto& [id, entry] : ros.as_object()) ids.push_back(id);
  // app02 is kept in Vault but unknown to NetBox: left out.
  EXPECT_EQ(ids, (std::vector<std::string>{std::string(kVM), std::string(kDevice)}));
  // Minion IDs hold dots: the entries are taken by key, not by a dotted path.
  const codec::Value* web = ros.Find(std::string(kDevice));
  const codec::Value* db = ros.Find(std::string(kVM));
  ASSERT_TRUE(web != nullptr && db != nullptr) << r.out;
  EXPECT_EQ(Text(At(*web, "host")), "192.0.2.10") << r.out;
  EXPECT_EQ(Text(At(*db, "user")), "salt") << r.out;
  EXPECT_EQ(Text(At(*db, "passwd")), server::sources::testing::kDbRootPassword) << r.out;
}

TEST_F(SourcesE2E, StartIsRefusedWithOneClearLine) {
  struct Case {
    std::string name;
    std::function<void(std::string& config, const std::string& path)> prepare;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"AppRole credentials refused",
       [](std::string&, const std::string&) {
         world().vault.Control("POST", "/_fake/vault/approle",
                               fmt::format(R"({{"role_id": "{}", "secret_id": "{}"}})",
                                           server::sources::testing::kRoleID,
                                           "00000000-0000-4000-8000-000000000000"));
       },
       "Vault AppRole login failed: "},
      {"configuration with a secret readable by others",
       [](std::string&, const std::string& path) { ::chmod(path.c_str(), 0644); },
       "readable by others"},
      {"bad setting",
       [](std::string& config, const std::string&) {
         const std::string key = "MountPoint = \"salt\"";
         config.replace(config.find(key), key.size(), "MountPoint = \"\"");
       },
       "MountPoint"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    world().Seed();
    const std::string path = dir_ / "server.toml";
    std::string config = Config();
    WriteFile(path, config);
    ::chmod(path.c_str(), 0600);
    tc.prepare(config, path);
    WriteFile(path, config);
    ProcResult r = RunProc({ServerBin(), "-c", path}, {.cwd = dir_.path(), .timeout = 20s});
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_NE(r.err.find(tc.want), std::string::npos) << r.err;
    for (const auto& secret : World::Secrets()) {
      EXPECT_EQ(r.err.find(secret), std::string::npos) << r.err;
    }
  }
}

// Who may reach the secrets and how they travel, checked the same by --check-config and by a
// start: an abstract socket needs allow-lists; the configuration and secret files must be
// writable by their owner only and, holding a secret, readable by no one but the owner and the
// server's group; clear http is refused to any host but loopback unless the source allows it.
TEST_F(SourcesE2E, ConfigurationsThatExposeSecretsAreRefused) {
  struct Case {
    std::string name;
    std::function<void(std::string& config)> edit;
    mode_t mode;  // of the configuration and, with file_secrets, of the secret files
    bool file_secrets;
    std::string refusal;  // empty: accepted
    std::string warning;  // logged at the start
  };
  const std::string abstract = "@vh-e2e-" + std::to_string(::getpid());
  auto replace = [](std::string& text, const std::string& from, const std::string& to) {
    const auto at = text.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    text.replace(at, from.size(), to);
  };
  auto socket_line = [&](const std::string& lines) {
    return [&, lines](std::string& c) { replace(c, "socket = \"server.sock\"", lines); };
  };
  auto netbox_url = [&](const std::string& url, const std::string& extra = "") {
    return [&, url, extra](std::string& c) {
      replace(c, "BaseURL = \"" + world().netbox.base_url() + "/api\"",
              "BaseURL = \"" + url + "\"\n" + extra);
    };
  };
  const auto keep = [](std::string&) {};
  std::vector<Case> cases = {
      {"abstract socket, no allow-list", socket_line("socket = \"" + abstract + "\""), 0600, false,
       "name the allowed users or groups", ""},
      {"abstract socket, allowed users",
       socket_line(fmt::format("socket = \"{}\"\nallowed_users = [{}]", abstract, ::geteuid())),
       0600, false, "", ""},
      {"http to loopback", keep, 0600, false, "", ""},
      {"http to another host", netbox_url("http://netbox.example.org/api"), 0600, false,
       "AllowInsecureHTTP", ""},
      {"http to another host, allowed",
       netbox_url("http://netbox.example.org/api", "AllowInsecureHTTP = true"), 0600, false, "",
       "[sources.netbox] sends its credentials in clear http"},
      {"https", netbox_url("https://netbox.example.org/api"), 0600, false, "", ""},
  };
  const struct {
    mode_t mode;
    const char* refusal;
  } modes[] = {{0600, ""},
               {0640, ""},  // the file's group is the server's own
               {0644, "readable by others"},
               {0660, "written by its group"},
               {0602, "written by others"},
               {0666, "written by others"}};
  for (const auto& m : modes) {
    for (bool file_secrets : {false, true}) {
      cases.push_back(
          {fmt::format("mode {:04o}, {} secrets", m.mode, file_secrets ? "file" : "inline"), keep,
           m.mode, file_secrets, m.refusal, ""});
    }
  }
  int started = 0;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    world().Seed();
    std::string config = Config();
    tc.edit(config);
    std::vector<std::string> secret_files;
    if (tc.file_secrets) {
      const std::pair<std::string, std::string> moved[] = {
          {fmt::format("Token = \"{}\"", server::sources::testing::kNetboxToken), "netbox.token"},
          {fmt::format("SecretID = \"{}\"", server::sources::testing::kSecretID), "approle.secret"},
          {fmt::format("Token = \"{}\"", server::sources::testing::kLicenceToken),
           "licence.token"}};
      for (const auto& [line, file] : moved) {
        const std::string key = line.substr(0, line.find(' '));
        const std::string value =
            line.substr(line.find('"') + 1, line.rfind('"') - line.find('"') - 1);
        replace(config, line, fmt::format("{}File = \"{}\"", key, file));
        WriteFile(dir_ / file, value + "\n");
        secret_files.push_back(dir_ / file);
      }
    }
    const std::string path = dir_ / "server.toml";
    WriteFile(path, config);
    for (const std::string& f : secret_files) ASSERT_EQ(::chmod(f.c_str(), tc.mode), 0);
    // A file-secret configuration holds no secret: only the write bits matter for it.
    ASSERT_EQ(::chmod(path.c_str(), tc.file_secrets ? (tc.mode & 0622) : tc.mode), 0);

    ProcResult check = RunProc({ServerBin(), "--check-config", "-c", path}, {.cwd = dir_.path()});
    EXPECT_EQ(check.status, tc.refusal.empty() ? 0 : 1) << check.err;
    if (tc.refusal.empty()) {
      EXPECT_EQ(check.err, "");
    } else {
      EXPECT_NE(check.err.find(tc.refusal), std::string::npos) << check.err;
    }
    if (!tc.refusal.empty()) {
      ProcResult start = RunProc({ServerBin(), "-c", path}, {.cwd = dir_.path(), .timeout = 20s});
      EXPECT_EQ(start.status, 2) << start.err;
      EXPECT_NE(start.err.find(tc.refusal), std::string::npos) << start.err;
      EXPECT_EQ(std::count(start.err.begin(), start.err.end(), '\n'), 1) << start.err;
      continue;
    }
    const std::string log_path = dir_ / ("start-" + std::to_string(++started) + ".log");
    Background server({ServerBin(), "-c", path}, log_path);
    bool listening = false;
    for (auto deadline = std::chrono::steady_clock::now() + 20s;
         !listening && server.Running() && std::chrono::steady_clock::now() < deadline;) {
      listening = ReadFile(log_path).find("Listening on") != std::string::npos;
      if (!listening) std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(server.Stop(SIGTERM), 0);
    const std::string log = ReadFile(log_path);
    EXPECT_TRUE(listening) << log;
    if (tc.warning.empty()) {
      EXPECT_EQ(log.find("in clear http"), std::string::npos) << log;
    } else {
      EXPECT_NE(log.find(tc.warning), std::string::npos) << log;
    }
    for (const auto& secret : World::Secrets()) EXPECT_EQ(log.find(secret), std::string::npos);
  }
}

TEST_F(SourcesE2E, ServiceFailuresGiveErrorAnswersAndKeepVaultIntact) {
  for (const ServiceBreaker& tc : kServiceBreakers) {
    SCOPED_TRACE(tc.name);
    world().Seed();
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_EQ(Client({std::string(kDevice)}).status, 0) << Log();
    const std::string root = StoredRoot(kDevice);
    ASSERT_NE(root, "<none>");
    tc.apply(world());
    const auto t0 = std::chrono::steady_clock::now();
    ProcResult r = Client({std::string(kDevice)}, 20s);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 15s);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    // A roster search that needs the broken service meets the same failure and is answered
    // with it too; one that does not still answers.
    ProcResult ros = Client({"-d", "roster", "-r", "glob", "*.example.org"}, 20s);
    EXPECT_FALSE(ros.timed_out);
    std::vector<const ProcResult*> failed = {&r};
    if (tc.roster_fails) {
      EXPECT_EQ(ros.status, 1) << ros.out << ros.err;
      failed.push_back(&ros);
    } else {
      EXPECT_EQ(ros.status, 0) << ros.out << ros.err;
      EXPECT_NE(ros.out.find(std::string(kDevice)), std::string::npos) << ros.out;
    }
    for (const ProcResult* res : failed) {
      EXPECT_NE(res->out.find("server_errors"), std::string::npos) << res->out;
      EXPECT_NE(res->out.find(tc.error), std::string::npos) << res->out;
      EXPECT_EQ(res->out.find("internal error"), std::string::npos) << res->out;
      for (const auto& secret : World::Secrets()) {
        EXPECT_EQ(res->out.find(secret), std::string::npos) << res->out;
      }
    }
    EXPECT_EQ(StoredRoot(kDevice), root);  // nothing lost in Vault
    EXPECT_EQ(server_->Stop(SIGTERM), 0) << Log();
    server_.reset();
  }
}

// Every Vault token expires while the server runs: the next lookup that meets the refused token
// logs in again (AppRole) and is answered, with nothing lost in Vault and no secret logged. When
// the login is refused too, the lookup gets a clear error answer at once, and the first lookup
// after the credentials are accepted again is answered.
TEST_F(SourcesE2E, ExpiredVaultTokenIsReplacedWithoutLosingAnything) {
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_EQ(Client({std::string(kDevice)}).status, 0) << Log();
  const std::string root = StoredRoot(kDevice);
  ASSERT_NE(root, "<none>");
  auto logins = [] {
    auto stats = codec::ParseJson(world().vault.Stats());
    int n = 0;
    for (const auto& r : stats->Find("requests")->as_array()) {
      if (r.Find("path")->as_string().ends_with("/login")) ++n;
    }
    return n;
  };
  auto expire = [] { world().vault.Control("POST", "/_fake/vault/expire_tokens"); };
  auto accept_secret_id = [](std::string_view secret_id) {
    world().vault.Control("POST", "/_fake/vault/approle",
                          fmt::format(R"({{"role_id": "{}", "secret_id": "{}"}})",
                                      server::sources::testing::kRoleID, secret_id));
  };
  // Answered or refused without waiting for the renewal loop's next tick (15 s).
  auto timed = [this](std::vector<std::string> args) {
    const auto t0 = std::chrono::steady_clock::now();
    ProcResult r = Client(std::move(args), 30s);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 12s);
    EXPECT_FALSE(r.timed_out);
    return r;
  };

  const int logins_before = logins();
  expire();
  ProcResult r = timed({std::string(kDevice)});
  ASSERT_EQ(r.status, 0) << r.out << r.err << Log();
  EXPECT_EQ(Text(At(Json(r), "vault.root_password")), root);
  // One login for all the refused requests of the lookup (the renewal loop, when its tick falls
  // in between, may add its own).
  const int logins_after = logins();
  EXPECT_GE(logins_after, logins_before + 1);
  EXPECT_LE(logins_after, logins_before + 2);
  ProcResult ros = timed({"-d", "roster", "-r", "glob", "*.example.org"});
  EXPECT_EQ(ros.status, 0) << ros.out << ros.err;

  expire();
  accept_secret_id("00000000-0000-4000-8000-000000000000");
  ProcResult refused = timed({std::string(kDevice)});
  EXPECT_EQ(refused.status, 1) << refused.out << refused.err;
  // The refusal is the login's, not that of the request that led to it.
  EXPECT_NE(refused.out.find("Vault AppRole login failed: "), std::string::npos) << refused.out;
  EXPECT_NE(refused.out.find("invalid role or secret ID"), std::string::npos) << refused.out;
  for (const auto& secret : World::Secrets()) {
    EXPECT_EQ(refused.out.find(secret), std::string::npos) << refused.out;
  }
  accept_secret_id(server::sources::testing::kSecretID);
  ProcResult again = timed({std::string(kDevice)});
  ASSERT_EQ(again.status, 0) << again.out << again.err << Log();
  EXPECT_EQ(StoredRoot(kDevice), root);  // nothing lost in Vault

  // A clean stop revokes the live token; the expired ones are left to Vault.
  EXPECT_EQ(server_->Stop(SIGTERM), 0) << Log();
  server_.reset();
  auto tokens = codec::ParseJson(world().vault.Control("GET", "/_fake/vault/tokens"));
  ASSERT_TRUE(tokens && tokens->is_object());
  int live = 0;
  for (const auto& [token, state] : tokens->as_object()) {
    if (At(state, "expired").as_bool()) continue;
    ++live;
    EXPECT_TRUE(At(state, "revoked").as_bool());
  }
  EXPECT_EQ(live, 1);
}

// Two servers (two Salt masters) on one Vault and one NetBox, asked for the same minion at the
// same moment: a minion new to Vault, then the stored minion whose role secret is missing. Both
// answer the same values, and they are the ones Vault holds; one certificate stays live.
TEST_F(SourcesE2E, TwoServersRacingOnOneMinionAnswerWhatVaultHolds) {
  struct Server {
    std::string dir, sock;
    std::unique_ptr<Background> proc;
  };
  Server servers[2];
  for (int i = 0; i < 2; ++i) {
    Server& s = servers[i];
    s.dir = dir_ / fmt::format("s{}", i);
    std::filesystem::create_directory(s.dir);
    s.sock = s.dir + "/server.sock";
    const std::string path = s.dir + "/server.toml";
    WriteFile(path, Config());
    ::chmod(path.c_str(), 0600);
    s.proc = std::make_unique<Background>(std::vector<std::string>{ServerBin(), "-c", path},
                                          s.dir + "/server.log");
  }
  for (const Server& s : servers)
    ASSERT_TRUE(WaitForSocket(s.sock, 20s)) << ReadFile(s.dir + "/server.log");
  auto logs = [&] {
    std::string all;
    for (const Server& s : servers) all += ReadFile(s.dir + "/server.log");
    return all;
  };
  const std::string path = fmt::format("minion/prod/{}", kDevice);
  // The tokens that wrote the minion's secret after its first `from` requests: one per server.
  // The fake holds the first write until the second comes, so both lookups have read before
  // either writes back.
  auto writers = [&](std::size_t from) {
    auto stats = codec::ParseJson(world().vault.Stats());
    const auto& requests = stats->Find("requests")->as_array();
    std::set<std::string> tokens;
    for (std::size_t i = from; i < requests.size(); ++i) {
      const codec::Value& r = requests[i];
      if (r.Find("method")->as_string() != "GET" &&
          r.Find("path")->as_string() == "/v1/salt/data/" + path) {
        tokens.insert(Text(At(r, "headers.x-vault-token")));
      }
    }
    return tokens.size();
  };
  auto race = [&] {
    const std::size_t requests_before =
        codec::ParseJson(world().vault.Stats())->Find("requests")->as_array().size();
    world().vault.Control(
        "POST", "/_fake/vault/barrier",
        R"({"path": "^salt/data/)" + path + R"($", "parties": 2, "timeout": 60})");
    std::future<ProcResult> answers[2];
    for (int i = 0; i < 2; ++i) {
      answers[i] = std::async(std::launch::async, [&, i] {
        return RunProc({ClientBin(), "-s", servers[i].sock, std::string(kDevice)},
                       {.cwd = servers[i].dir, .timeout = 60s});
      });
    }
    std::vector<codec::Value> out;
    for (auto& a : answers) {
      ProcResult r = a.get();
      EXPECT_EQ(r.status, 0) << r.out << r.err << logs();
      out.push_back(Json(r));
    }
    EXPECT_EQ(writers(requests_before), 2u);  // both wrote: the barrier was met
    return out;
  };
  auto expectVaultsValues = [&](const std::vector<codec::Value>& got) {
    const codec::Value stored = world().Stored("salt", path);
    for (const codec::Value& m : got) {
      EXPECT_EQ(Text(At(m, "vault.root_password")), Text(At(stored, "root_password")));
      EXPECT_EQ(Text(At(m, "vault.minion_key.private")), Text(At(stored, "minion_key")));
      EXPECT_EQ(Text(At(m, "vault.cert.serial")), Text(At(stored, "x509_serial")));
      EXPECT_EQ(Text(At(m, "vault.cert.key")), Text(At(stored, "x509_key")));
      EXPECT_EQ(Text(At(m, "vault.role_pillars.web.db_password")), Text(At(stored, "db_password")));
      EXPECT_EQ(
          Text(At(m, "vault.mon_password")),
          Text(At(world().Stored("shared_services", "monitoring/prod/" + std::string(kDevice)),
                  "nsca_ng_psk")));
    }
    for (const char* field :
         {"vault.cert.cert", "vault.cert.root_cert", "vault.mon_realm_password"}) {
      EXPECT_EQ(Text(At(got[0], field)), Text(At(got[1], field))) << field;
    }
  };

  const std::vector<codec::Value> created = race();
  ASSERT_EQ(created.size(), 2u);
  expectVaultsValues(created);
  EXPECT_NE(Text(At(created[0], "vault.role_pillars.web.db_password")), "<none>");
  auto issued = codec::ParseJson(world().vault.Control("GET", "/_fake/vault/pki_issued/pki_prod"));
  ASSERT_TRUE(issued);
  EXPECT_EQ(At(*issued, "issued").as_array().size() - At(*issued, "revoked").as_array().size(), 1u);

  // The role secret goes missing from the stored minion; both servers find that at once.
  codec::Value without = world().Stored("salt", path);
  without.as_object().Erase("db_password");
  codec::Object seed;
  seed.Set("mount", "salt");
  codec::Object secrets;
  secrets.Set(path, without);
  seed.Set("secrets", std::move(secrets));
  world().vault.Control("POST", "/_fake/vault/seed", codec::ToJson(seed, false));
  const std::vector<codec::Value> refilled = race();
  ASSERT_EQ(refilled.size(), 2u);
  expectVaultsValues(refilled);
  EXPECT_EQ(Text(At(refilled[0], "vault.root_password")),
            Text(At(created[0], "vault.root_password")));
  EXPECT_NE(Text(At(refilled[0], "vault.role_pillars.web.db_password")),
            Text(At(created[0], "vault.role_pillars.web.db_password")));

  for (Server& s : servers) EXPECT_EQ(s.proc->Stop(SIGTERM), 0) << logs();
  auto tokens = codec::ParseJson(world().vault.Control("GET", "/_fake/vault/tokens"));
  ASSERT_TRUE(tokens && tokens->is_object());
  EXPECT_EQ(tokens->as_object().size(), 2u);
  for (const auto& [token, state] : tokens->as_object())
    EXPECT_TRUE(At(state, "revoked").as_bool());
  for (const auto& secret : World::Secrets()) {
    EXPECT_EQ(logs().find(secret), std::string::npos) << "a server log shows a secret";
  }
}

// A licence service that takes the request and never answers: that lookup ends with the
// licence client's time-out, and meanwhile the server answers other requests at once (a record
// it keeps: every lookup it would assemble asks the silent service too). One socket thread: a
// lookup that held it would hold every other answer too.
TEST_F(SourcesE2E, SilentLicenceServiceTimesOutWhileOthersAreServed) {
  server_settings_ = "cache_seconds = 600\nworkers = 1\n";
  ASSERT_NO_FATAL_FAILURE(Start("", "TimeoutMs = 3000"));
  ProcResult kept = Client({std::string(kVM)});
  ASSERT_EQ(kept.status, 0) << kept.out << kept.err;
  world().licences.Reset();
  world().licences.Config(R"({"hang_path": "/"})");
  const auto t0 = std::chrono::steady_clock::now();
  auto hanging =
      std::async(std::launch::async, [&] { return Client({std::string(kDevice)}, 60s); });
  // The lookup is stuck once the fake holds its licence request.
  (void)WaitUntil(
      [] {
        return !codec::ParseJson(world().licences.Stats())->Find("requests")->as_array().empty();
      },
      30s);
  ProcResult other = Client({std::string(kVM)}, 10s);
  EXPECT_EQ(other.status, 0) << other.out << other.err;
  EXPECT_EQ(other.out, kept.out);
  // Answered while the stuck lookup still waits (3 s is a margin no answer from memory needs).
  EXPECT_EQ(hanging.wait_for(0s), std::future_status::timeout)
      << "the other answer came only once the stuck lookup had ended";

  ProcResult r = hanging.get();
  world().licences.Config(R"({"hang_path": ""})");
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_NE(r.out.find("server_errors"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Timeout was reached"), std::string::npos) << r.out;  // the real cause
  // The configured 3 s, not the default 30 s (one lookup may meet it more than once).
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 28s);
  EXPECT_NE(Log().find("Timeout was reached"), std::string::npos) << Log();
}

// SIGHUP builds a new source: a new Vault login with its own token renewal. The old source stays
// while a request holds it, and is released when that request ends: its token is revoked then.
TEST_F(SourcesE2E, ReloadLogsInAgainAndReleasesTheOldSourceOnceNoRequestHoldsIt) {
  ASSERT_NO_FATAL_FAILURE(Start());
  auto tokens = [] {
    auto v = codec::ParseJson(world().vault.Control("GET", "/_fake/vault/tokens"));
    return v && v->is_object() ? v->as_object() : codec::Object();
  };
  auto revoked = [&](const std::string& token) {
    const codec::Object all = tokens();
    const codec::Value* state = all.Find(token);
    return state != nullptr && At(*state, "revoked").is_bool() && At(*state, "revoked").as_bool();
  };
  auto until = [](const std::function<bool()>& done) { return WaitUntil(done, 30s); };
  constexpr std::string_view kRenewing = "Started Vault automatic auth self-renewal in background";
  ASSERT_EQ(tokens().size(), 1u);
  const std::string old_token = tokens().begin()->first;

  // A lookup that NetBox holds keeps the old source in use.
  world().netbox.Config(R"({"hang_path": "^/api/dcim/devices/"})");
  auto held = std::async(std::launch::async, [&] { return Client({std::string(kDevice)}); });
  ASSERT_TRUE(until([] {
    auto stats = codec::ParseJson(world().netbox.Stats());
    return stats && stats->Find("in_flight")->as_number().text == "1";
  }));
  server_->Signal(SIGHUP);
  ASSERT_TRUE(until([&] { return Log().find("Reloaded the configuration") != std::string::npos; }))
      << Log();
  ASSERT_EQ(tokens().size(), 2u);  // a new login
  std::string new_token;
  for (const auto& [token, state] : tokens()) {
    if (token != old_token) new_token = token;
  }
  EXPECT_EQ(Count(Log(), kRenewing), 2) << Log();
  EXPECT_FALSE(revoked(old_token));

  world().netbox.Config(R"({"hang_path": ""})");  // the held lookup goes on
  ProcResult r = held.get();
  EXPECT_EQ(r.status, 0) << r.out << r.err << Log();
  EXPECT_EQ(Text(At(Json(r), "ID")), kDevice);
  EXPECT_TRUE(until([&] { return revoked(old_token); })) << Log();
  EXPECT_FALSE(revoked(new_token));
  // The new source answers with the new token.
  world().vault.Reset();
  ProcResult again = Client({std::string(kDevice)});
  EXPECT_EQ(again.status, 0) << again.out << again.err << Log();
  auto stats = codec::ParseJson(world().vault.Stats());
  ASSERT_TRUE(stats);
  int with_token = 0;
  for (const auto& req : stats->Find("requests")->as_array()) {
    const codec::Value token = At(req, "headers.x-vault-token");
    if (token.is_null()) continue;
    ++with_token;
    EXPECT_EQ(Text(token), new_token) << Text(At(req, "path"));
  }
  EXPECT_GT(with_token, 0);
}

// A reload while Vault holds the old source's token revocation: the old source ends on a thread
// of its own, so a lookup of a minion NetBox does not know (which reads Vault beside NetBox, on
// the new source) is answered before and during the reload, not held up by it; the log says the
// old source is gone only once the revocation was let through.
TEST_F(SourcesE2E, ReloadWithASlowVaultHoldsUpNoAnswer) {
  ASSERT_NO_FATAL_FAILURE(Start());
  auto token_state = [](const std::string& token) {
    auto all = codec::ParseJson(world().vault.Control("GET", "/_fake/vault/tokens"));
    const codec::Value* state = all && all->is_object() ? all->Find(token) : nullptr;
    return state != nullptr ? *state : codec::Value();
  };
  auto tokens = codec::ParseJson(world().vault.Control("GET", "/_fake/vault/tokens"));
  ASSERT_TRUE(tokens && tokens->is_object() && tokens->as_object().size() == 1u);
  const std::string old_token = tokens->as_object().begin()->first;
  // A lookup held up behind the hung revocation would wait at least Vault's 30 s request limit:
  // the client's 20 s (far beyond any answer) turns that into a failure here.
  auto unknown = [this] {
    ProcResult r = Client({std::string(kUnknown)}, 20s);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.out.find("unable to find minion"), std::string::npos) << r.out;
  };
  unknown();

  world().vault.Config(R"({"hang_path": "^/v1/auth/token/revoke-self$"})");
  server_->Signal(SIGHUP);
  constexpr std::string_view kGone = "Released a source no longer in use (";
  int after_reload = 0;
  // A hang guard only: the reload and two answers after it come at once.
  for (const auto limit = std::chrono::steady_clock::now() + 90s;
       std::chrono::steady_clock::now() < limit && after_reload < 2;) {
    const bool reloaded = Log().find("Reloaded the configuration") != std::string::npos;
    unknown();
    if (reloaded) ++after_reload;
  }
  const bool gone_while_held = Log().find(kGone) != std::string::npos;
  const std::string held = world().vault.Stats();
  world().vault.Config(R"({"hang_path": ""})");
  EXPECT_NE(held.find("/v1/auth/token/revoke-self"), std::string::npos);  // the hold was met
  EXPECT_GE(after_reload, 2) << Log();  // answered while the old source was ending
  EXPECT_FALSE(gone_while_held) << Log();
  ASSERT_TRUE(WaitUntil([&] { return Log().find(kGone) != std::string::npos; }, 90s)) << Log();
  // It ended over Vault: its token was revoked once the request was let through.
  EXPECT_TRUE(At(token_state(old_token), "revoked").is_bool() &&
              At(token_state(old_token), "revoked").as_bool());
}

// Each cause reaches the client with a text that names it (the NetBox object and field, the
// login, the PKI mount or role), keeping the shared error text, and with no secret.
TEST_F(SourcesE2E, ErrorsNameTheirCause) {
  struct Case {
    std::string name;
    std::function<void()> breakIt;  // after the start
    std::vector<std::string> want;  // each in the answer
  };
  auto prefix = [](codec::Value& nb) -> codec::Object& {
    return nb.as_object().Find("prefixes")->as_array()[0].as_object();
  };
  const std::vector<Case> cases = {
      {"prefix whose site has no URL",
       [&] {
         SeedNetBox(
             [&](codec::Value& nb) { prefix(nb).Set("site", *codec::ParseJson(R"({"id": 1})")); });
       },
       {"NetBox device \"web01.prod.example.org\" (id 7): ",
        "NetBox prefix \"192.0.2.0/24\" (id 3) of the address \"192.0.2.10/24\": ",
        "its field \"site\" has no URL: ",
        "a value was retrieved from NetBox custom fields but are unable to be applied"}},
      {"site resolvers not text",
       [] {
         SeedNetBox([](codec::Value& nb) {
           nb.as_object()
               .Find("sites")
               ->as_array()[0]
               .as_object()
               .Find("custom_fields")
               ->as_object()
               .Set("dns_servers", 53);
         });
       },
       {"NetBox prefix \"192.0.2.0/24\" (id 3)",
        "its site \"dc1\" (id 1): ", "the custom field \"dns_servers\" is not text: ",
        "a value was retrieved from NetBox custom fields"}},
      {"AppRole refused at a later login",
       [] {
         world().vault.Control("POST", "/_fake/vault/approle",
                               fmt::format(R"({{"role_id": "{}", "secret_id": "{}"}})",
                                           server::sources::testing::kRoleID,
                                           "00000000-0000-4000-8000-000000000000"));
         world().vault.Control("POST", "/_fake/vault/expire_tokens");
       },
       {"Vault AppRole login failed: ", "invalid role or secret ID"}},
      {"missing PKI mount",
       [] {
         world().vault.Control("POST", "/_fake/vault/pki",
                               R"({"mount": "pki_prod", "remove": true})");
       },
       {"issuing a certificate: Vault has no PKI mount \"pki_prod\""}},
      {"missing PKI role",
       [] {
         world().vault.Control("POST", "/_fake/vault/pki",
                               R"({"mount": "pki_prod", "roles": ["web"]})");
       },
       {"issuing a certificate: the PKI mount \"pki_prod\" has no role \"server\""}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    world().Seed();
    ASSERT_NO_FATAL_FAILURE(Start());
    tc.breakIt();
    // A first lookup has the fake issue a certificate (a key made by the openssl tool), which
    // can take tens of seconds on a loaded machine: the limit only catches a hang.
    ProcResult r = Client({std::string(kDevice)}, 120s);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    std::string errors;
    const codec::Value answer = Json(r);
    if (const codec::Value* list = answer.is_object() ? answer.Find("server_errors") : nullptr) {
      for (const auto& e : list->as_array()) errors += Text(e) + "\n";
    }
    for (const auto& part : tc.want) EXPECT_NE(errors.find(part), std::string::npos) << errors;
    for (const auto& secret : World::Secrets()) {
      EXPECT_EQ(r.out.find(secret), std::string::npos) << r.out;
    }
    server_->Stop(SIGTERM);
    server_.reset();
  }
}

// A setting the server cannot use is named as the file writes it, with its value unless it is a
// secret (then the file it came from), and with the fix; a BaseURL whose meaning is plain (Vault's
// with /v1, NetBox's without a path) is taken with one note. Each failure is logged once.
TEST_F(SourcesE2E, SettingErrorsNameTheKeyTheFileAndTheValue) {
  const std::string netbox_url = world().netbox.base_url() + "/api";
  const std::string secret_line =
      fmt::format("SecretID = \"{}\"", server::sources::testing::kSecretID);
  const std::string secret_file = dir_ / "approle.secret";
  struct Case {
    std::string name;
    std::string from, to;           // the configuration's line and what replaces it
    std::string file;               // written to approle.secret (mode 0600) when not empty
    std::vector<std::string> says;  // each exactly once on standard error
    bool starts;                    // accepted: the server starts and answers a lookup
  };
  const std::vector<Case> cases = {
      {"SecretID file holding vault write's table",
       secret_line,
       "SecretIDFile = \"approle.secret\"",
       fmt::format(
           "Key                   Value\n---                   -----\nsecret_id             "
           "{}\nsecret_id_accessor    0f0e0d0c-0b0a-4909-8807-060504030201\n",
           server::sources::testing::kSecretID),
       {"[sources.vault.AppRole] SecretIDFile '" + secret_file +
        "' does not hold a SecretID alone (a UUID): it holds several words, like the table "
        "`vault write` prints without -field; write only the value into it"},
       false},
      {"NetBox token missing",
       fmt::format("Token = \"{}\"", server::sources::testing::kNetboxToken),
       "",
       "",
       {"[sources.netbox] Token is missing: give TokenFile, the path of a file that holds it"},
       false},
      {"misspelt scheme",
       "BaseURL = \"" + netbox_url + "\"",
       "BaseURL = \"htp" + netbox_url.substr(4) + "\"",
       "",
       {"[sources.netbox] BaseURL 'htp" + netbox_url.substr(4) +
        "' is not an http or https URL; give it as https://netbox.example.org/api"},
       false},
      {"Vault BaseURL with /v1",
       "BaseURL = \"" + world().vault.base_url() + "\"",
       "BaseURL = \"" + world().vault.base_url() + "/v1\"",
       "",
       {"[sources.vault] BaseURL '" + world().vault.base_url() +
        "/v1' ends in /v1, which the server adds to every request itself: using '" +
        world().vault.base_url() + "'."},
       true},
      {"NetBox BaseURL without /api",
       "BaseURL = \"" + netbox_url + "\"",
       "BaseURL = \"" + world().netbox.base_url() + "\"",
       "",
       {"[sources.netbox] BaseURL '" + world().netbox.base_url() +
        "' has no path; NetBox's API root is /api: using '" + netbox_url + "'."},
       true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    world().Seed();
    std::string config = Config();
    const auto at = config.find(tc.from);
    ASSERT_NE(at, std::string::npos) << tc.from;
    config.replace(at, tc.from.size(), tc.to);
    const std::string path = dir_ / "server.toml";
    WriteFile(path, config);
    ::chmod(path.c_str(), 0600);
    if (!tc.file.empty()) {
      WriteFile(secret_file, tc.file);
      ::chmod(secret_file.c_str(), 0600);
    }
    ProcResult check = RunProc({ServerBin(), "--check-config", "-c", path}, {.cwd = dir_.path()});
    EXPECT_EQ(check.status, tc.starts ? 0 : 1) << check.err;
    EXPECT_EQ(check.err.find("Key: '"), std::string::npos) << check.err;
    for (const auto& part : tc.says) EXPECT_EQ(Count(check.err, part), 1) << check.err;
    for (const auto& secret : World::Secrets()) {
      EXPECT_EQ(check.err.find(secret), std::string::npos) << check.err;
    }
    if (!tc.starts) continue;
    server_ = std::make_unique<Background>(std::vector<std::string>{ServerBin(), "-c", path},
                                           dir_ / "server.log");
    ASSERT_TRUE(WaitForSocket(sock_, 20s)) << Log();
    EXPECT_EQ(Client({std::string(kDevice)}, 120s).status, 0) << Log();  // a hang guard only
    for (const auto& part : tc.says) EXPECT_EQ(Count(Log(), part), 1) << Log();
    EXPECT_EQ(server_->Stop(SIGTERM), 0);
    server_.reset();
  }
}

// A minion of the fallback realm whose certificate cannot be issued (the realm's PKI mount is
// missing) fails its lookup with the cause, leaving only its creation stamp in Vault; the next
// lookup after the mount is made completes the same secret, without making the minion again.
// Its ID has no realm part: each lookup says so once.
TEST_F(SourcesE2E, FailedIssuanceIsCompletedByTheNextLookup) {
  world().Seed();
  const std::string id = "solo.example.org";  // no realm part: FallbackRealm "default"
  SeedNetBox([&](codec::Value& nb) {
    codec::Value device = nb.as_object().Find("devices")->as_array()[0];
    device.as_object().Set("id", *codec::ParseJson("70"));
    device.as_object().Set("name", id);
    device.as_object().Set("primary_ip4", codec::Value());
    nb.as_object().Find("devices")->as_array().push_back(std::move(device));
  });
  ASSERT_NO_FATAL_FAILURE(Start());
  ProcResult failed = Client({id}, 30s);
  EXPECT_EQ(failed.status, 1) << failed.out;
  for (const char* part : {"Vault has no PKI mount", "pki_default"}) {
    EXPECT_NE(failed.out.find(part), std::string::npos) << failed.out;
  }
  const std::string path = "minion/default/" + id;
  const std::string created = Text(At(world().Stored("salt", path), "created_by_Varnhold"));
  EXPECT_NE(created, "<none>");
  EXPECT_TRUE(At(world().Stored("salt", path), "x509_serial").is_null());

  world().vault.Control("POST", "/_fake/vault/pki",
                        R"({"mount": "pki_default", "roles": ["server"]})");
  ProcResult done = Client({id}, 30s);
  EXPECT_EQ(done.status, 0) << done.out << Log();
  const codec::Value stored = world().Stored("salt", path);
  EXPECT_TRUE(At(stored, "x509_serial").is_string()) << codec::ToJson(stored, false);
  EXPECT_EQ(Text(At(stored, "created_by_Varnhold")), created);
  EXPECT_EQ(Text(At(stored, "root_password")), Text(At(Json(done), "vault.root_password")))
      << done.out;
  // One warning per lookup about the name without a realm, however often the lookup reads it.
  EXPECT_EQ(Count(Log(), "does not seem to have a realm"), 2) << Log();
  world().vault.Control("POST", "/_fake/vault/pki", R"({"mount": "pki_default", "remove": true})");
}

// Credentials Vault refuses at start: one line says so, with the settings to look at; no layer
// on the way logs it again, as a clean-up or otherwise.
TEST_F(SourcesE2E, RefusedAppRoleIsLoggedOnceWithTheSettings) {
  world().Seed();
  world().vault.Control(
      "POST", "/_fake/vault/approle",
      fmt::format(R"({{"role_id": "{}", "secret_id": "{}"}})", server::sources::testing::kRoleID,
                  "00000000-0000-4000-8000-000000000000"));
  const std::string path = dir_ / "server.toml";
  WriteFile(path, Config());
  ::chmod(path.c_str(), 0600);
  ProcResult r = RunProc({ServerBin(), "-c", path}, {.cwd = dir_.path(), .timeout = 20s});
  EXPECT_EQ(r.status, 2) << r.err;
  EXPECT_EQ(Count(r.err, "invalid role or secret ID"), 1) << r.err;
  EXPECT_EQ(Count(r.err, "Vault refused [sources.vault.AppRole] RoleID or SecretID"), 1) << r.err;
  EXPECT_EQ(r.err.find("cleanup"), std::string::npos) << r.err;
  // The fake was asked: the refusal is Vault's answer, not a failure before the login.
  EXPECT_NE(world().vault.Stats().find("/v1/auth/approle/login"), std::string::npos);
}

// Vault down or sealed at start: the server starts all the same, answers lookups and searches
// with "Vault unavailable" and the cause at once, asking nothing of NetBox, and logs in in the
// background; once that succeeded, lookups are answered without a restart.
TEST_F(SourcesE2E, StartsWhileVaultIsUnavailableAndAnswersOnceItIsBack) {
  struct Case {
    std::string name;
    std::string down, up;  // POST bodies: for the control route, or httpfake's config
    bool settings;         // the fake Vault's settings (else httpfake's faults)
    std::string cause;
  };
  const std::vector<Case> cases = {
      {"sealed", R"({"sealed": true})", R"({"sealed": false})", true, "Vault is sealed"},
      {"answering 503", R"({"fail_status": 503, "fail_count": -1})", R"({"fail_count": 0})", false,
       "503"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    world().Seed();
    auto apply = [&](const std::string& body) {
      if (tc.settings) {
        world().vault.Control("POST", "/_fake/vault/settings", body);
      } else {
        world().vault.Config(body);
      }
    };
    apply(tc.down);
    std::filesystem::remove(dir_ / "server.log");  // the log of this case's server only
    ASSERT_NO_FATAL_FAILURE(Start());
    world().netbox.Reset();
    for (const auto& args : std::vector<std::vector<std::string>>{
             {std::string(kDevice)}, {"-d", "roster", "-r", "glob", "*.example.org"}}) {
      const auto t0 = std::chrono::steady_clock::now();
      ProcResult r = Client(args, 20s);
      EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
      EXPECT_EQ(r.status, 1) << r.out << r.err;
      EXPECT_NE(r.out.find("Vault unavailable: "), std::string::npos) << r.out;
      EXPECT_NE(r.out.find(tc.cause), std::string::npos) << r.out;
    }
    EXPECT_EQ(codec::ParseJson(world().netbox.Stats())->Find("requests")->as_array().size(), 0u);
    EXPECT_TRUE(world().VaultWrites().empty());
    EXPECT_NE(Log().find("Vault unavailable ("), std::string::npos) << Log();

    apply(tc.up);
    ASSERT_TRUE(LogShows("Logged in to Vault after")) << Log();
    ProcResult r = Client({std::string(kDevice)});
    EXPECT_EQ(r.status, 0) << r.out << r.err << Log();
    EXPECT_EQ(Text(At(Json(r), "vault.root_password")), StoredRoot(kDevice));
    EXPECT_EQ(server_->Stop(SIGTERM), 0) << Log();
    server_.reset();
  }
}

// A reload while Vault is sealed applies the new configuration and empties the cache at once;
// lookups then say Vault is unavailable, and are answered, under the new configuration, once
// the background login succeeds.
TEST_F(SourcesE2E, ReloadDuringAVaultOutageAppliesTheConfigurationAndLogsInLater) {
  server_settings_ = "cache_seconds = 600\n";
  ASSERT_NO_FATAL_FAILURE(Start());
  auto user = [this] {
    ProcResult r = Client({"-d", "roster", "-r", "literal", std::string(kDevice)});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    const codec::Value entries = Json(r);
    const codec::Value* entry = entries.is_object() ? entries.Find(kDevice) : nullptr;
    return entry != nullptr ? Text(At(*entry, "user")) : "<none>";
  };
  ASSERT_EQ(Client({std::string(kDevice)}).status, 0) << Log();
  EXPECT_EQ(user(), "salt");
  world().vault.Control("POST", "/_fake/vault/settings", R"({"sealed": true})");
  EXPECT_EQ(Client({std::string(kDevice)}).status, 0);  // from the cache

  const std::string path = dir_ / "server.toml";
  std::string config = Config();
  config.replace(config.find("Username = \"salt\""), 17, "Username = \"ops\"");
  WriteFile(path, config);
  server_->Signal(SIGHUP);
  ASSERT_TRUE(LogShows("Reloaded the configuration")) << Log();
  ProcResult down = Client({std::string(kDevice)});
  EXPECT_EQ(down.status, 1) << down.out;
  EXPECT_NE(down.out.find("Vault unavailable: "), std::string::npos) << down.out;

  world().vault.Control("POST", "/_fake/vault/settings", R"({"sealed": false})");
  ASSERT_TRUE(LogShows("Logged in to Vault after")) << Log();
  EXPECT_EQ(user(), "ops");
  // The old session's token could not be revoked while Vault was sealed: not checked at the end.
  EXPECT_EQ(server_->Stop(SIGTERM), 0) << Log();
  server_.reset();
}

// stale_if_error_seconds: when a lookup fails, the minion's last good record is answered and
// logged as stale when it is on, never when it is off. (Its time window: MinionCacheTest.)
TEST_F(SourcesE2E, StaleRecordOnlyWhenAskedFor) {
  for (const bool on : {true, false}) {
    SCOPED_TRACE(on ? "on" : "off");
    world().Seed();
    server_settings_ =
        on ? "cache_seconds = 0\nstale_if_error_seconds = 600\n" : "cache_seconds = 0\n";
    std::filesystem::remove(dir_ / "server.log");
    ASSERT_NO_FATAL_FAILURE(Start());
    ProcResult good = Client({std::string(kDevice)});
    ASSERT_EQ(good.status, 0) << good.out << Log();
    world().vault.Control("POST", "/_fake/vault/settings", R"({"sealed": true})");
    ProcResult r = Client({std::string(kDevice)});
    if (on) {
      EXPECT_EQ(r.status, 0) << r.out << r.err;
      EXPECT_EQ(r.out, good.out);
      EXPECT_NE(Log().find("Answering a stale record of '" + std::string(kDevice)),
                std::string::npos)
          << Log();
    } else {
      EXPECT_EQ(r.status, 1) << r.out << r.err;
      EXPECT_NE(r.out.find("Vault is sealed"), std::string::npos) << r.out;
      EXPECT_EQ(Log().find("stale record"), std::string::npos) << Log();
    }
    EXPECT_EQ(server_->Stop(SIGTERM), 0) << Log();
    server_.reset();
  }
}

// A reload during a Vault outage keeps the safety net: with stale records on, a minion looked up
// before the reload is answered with its last good record while the new sources cannot reach
// Vault, logged as stale with the failure.
TEST_F(SourcesE2E, StaleRecordsOutliveAReloadDuringAVaultOutage) {
  server_settings_ = "cache_seconds = 600\nstale_if_error_seconds = 600\n";
  ASSERT_NO_FATAL_FAILURE(Start());
  ProcResult good = Client({std::string(kDevice)});
  ASSERT_EQ(good.status, 0) << good.out << Log();
  world().vault.Control("POST", "/_fake/vault/settings", R"({"sealed": true})");
  server_->Signal(SIGHUP);
  ASSERT_TRUE(LogShows("Reloaded the configuration")) << Log();
  ProcResult r = Client({std::string(kDevice)});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(r.out == good.out);  // not printed: the record holds secrets
  EXPECT_NE(Log().find("Answering a stale record of '" + std::string(kDevice)), std::string::npos)
      << Log();
  EXPECT_NE(Log().find("looking it up failed: Vault unavailable"), std::string::npos) << Log();

  world().vault.Control("POST", "/_fake/vault/settings", R"({"sealed": false})");
  // The old session's token could not be revoked while Vault was sealed: not checked at the end.
  EXPECT_EQ(server_->Stop(SIGTERM), 0) << Log();
  server_.reset();
}

}  // namespace
}  // namespace varnhold::e2e
