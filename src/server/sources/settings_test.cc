// The [sources.*] settings: reading, the checks that stop a start, secrets kept in files and
// configuration files that others may read.
#include "server/sources/settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace varnhold::server::sources {
namespace {

// Fixed secrets that each error test checks never appear in an error text. kSecretID is in UUID
// form so that it passes the SecretID rule.
constexpr std::string_view kToken = "nbtok-0a1b2c3d4e5f60718293a4b5c6d7e8f9";
constexpr std::string_view kSecretID = "b7a6c5d4-e3f2-4a1b-9c8d-7e6f5a4b3c2d";

// Placeholders: @NETBOX_TOKEN@ and @SECRET_ID@ become the whole key line, or nothing.
constexpr std::string_view kBase = R"(
[sources.netbox]
BaseURL = "https://netbox.example.org/api"
@NETBOX_TOKEN@

[sources.vault]
BaseURL = "https://vault.example.org:8200"
MountPoint = "salt"
DomainSuffix = "example.org"
FallbackRealm = "default"

[sources.vault.AppRole]
RoleID = "3c1d9e2a-7b4f-4e61-8a2d-5f0b9c8e7d61"
@SECRET_ID@

[sources.vault.RoleSecrets]
db_password = "dbserver:l20,L24"
)";

std::string Replace(std::string text, std::string_view from, std::string_view to) {
  // Only the first occurrence is replaced. A text without `from` comes back unchanged.
  if (auto at = text.find(from); at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

std::string Config(std::string_view netbox_token = "", std::string_view secret_id = "",
                   std::string_view extra = "") {
  // An empty argument gives the default inline key line. Any other text replaces that line
  // outright, so Config("TimeoutMs = 100") leaves the netbox table without a Token.
  std::string t = Replace(
      std::string(kBase), "@NETBOX_TOKEN@",
      netbox_token.empty() ? fmt::format("Token = \"{}\"", kToken) : std::string(netbox_token));
  t = Replace(
      t, "@SECRET_ID@",
      secret_id.empty() ? fmt::format("SecretID = \"{}\"", kSecretID) : std::string(secret_id));
  // `extra` is appended after the RoleSecrets table, so it can add whole tables such as
  // [sources.licenses].
  return t + std::string(extra);
}

class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp fills in the XXXXXX in place, giving each test its own directory. That directory is
    // also the base_dir for relative secret paths.
    std::string tmpl = (std::filesystem::temp_directory_path() / "vh-sources-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string WriteFile(const std::string& name, std::string_view text, mode_t mode) {
    const std::string path = dir_ + "/" + name;
    // The temporary stream is closed at the end of this statement, before chmod sets the exact
    // mode regardless of the umask.
    std::ofstream(path) << text;
    ::chmod(path.c_str(), mode);
    return path;
  }

  Result<SourcesConfig> Parse(const std::string& text) {
    toml::table root;
    try {
      // A syntax error in test TOML is a test failure rather than a ParseSources error.
      root = toml::parse(text);
    } catch (const toml::parse_error& e) {
      ADD_FAILURE() << e.description();
      return Fail(Error::New("bad test TOML"));
    }
    const toml::table* s = root["sources"].as_table();
    if (s == nullptr) return Fail(Error::New("no [sources]"));
    return ParseSources(*s, dir_);
  }

  std::string dir_;
};

TEST_F(SettingsTest, TablesAreReadUnderTheRecordsOwnKeys) {
  auto cfg = Parse(Config(
      "", "", "\n[sources.licenses]\nBaseURL = \"https://assets.example.org\"\nToken = \"t\"\n"));
  ASSERT_TRUE(cfg) << cfg.error().Text();
  // Both secrets in Config() are inline, so the configuration counts as holding a secret.
  EXPECT_TRUE(cfg->inline_secret);
  auto clients = MakeClients(*cfg);
  ASSERT_TRUE(clients) << clients.error().Text();
  const Clients& c = **clients;
  EXPECT_EQ(c.netbox.BaseURL, "https://netbox.example.org/api");
  EXPECT_EQ(c.netbox.Token, kToken);
  EXPECT_EQ(c.vault.MountPoint, "salt");
  ASSERT_TRUE(c.vault.App.AppRole);
  EXPECT_EQ(c.vault.App.AppRole->SecretID, kSecretID);
  ASSERT_TRUE(c.vault.PwSpecRaw);
  EXPECT_EQ(c.vault.PwSpecRaw->Entries.at("db_password"), "dbserver:l20,L24");
  ASSERT_TRUE(c.licenses);
  // The licence client stores a longer form than the BaseURL written in the table.
  EXPECT_EQ(c.licenses->BaseURL, "https://assets.example.org/api/v1/");

  auto without = Parse(Config());
  ASSERT_TRUE(without) << without.error().Text();
  // With no [sources.licenses] table, the optional stays empty.
  EXPECT_FALSE(without->licenses);

  // The Vault names outside MountPoint have today's names as defaults; a realm's PKI mount is
  // the pattern with the realm in lower case.
  EXPECT_EQ(c.vault.SharedServicesMount, "shared_services");
  EXPECT_EQ(c.vault.PKIRole, "server");
  EXPECT_EQ(c.vault.PkiMount("Prod"), "pki_prod");
  // The extra Vault names are inserted after FallbackRealm so that they stay inside
  // [sources.vault].
  auto named = Parse(Replace(Config(), "FallbackRealm = \"default\"",
                             "FallbackRealm = \"default\"\nSharedServicesMount = \"kv-shared\"\n"
                             "PKIMountPattern = \"ca-{realm}-int\"\nPKIRole = \"host\""));
  ASSERT_TRUE(named) << named.error().Text();
  auto named_clients = MakeClients(*named);
  ASSERT_TRUE(named_clients) << named_clients.error().Text();
  EXPECT_EQ((*named_clients)->vault.SharedServicesMount, "kv-shared");
  EXPECT_EQ((*named_clients)->vault.PKIRole, "host");
  // The realm is lower-cased into the pattern: "DEV" becomes "ca-dev-int".
  EXPECT_EQ((*named_clients)->vault.PkiMount("DEV"), "ca-dev-int");
}

TEST_F(SettingsTest, BadOrMissingSettingStopsWithOneLineNamingIt) {
  struct Case {
    std::string name;
    std::string toml;
    std::string want;
  };
  // vault_only runs from [sources.vault] to the end, and netbox_only runs up to it.
  const std::string vault_only = Config().substr(Config().find("[sources.vault]"));
  const std::string netbox_only = Config().substr(0, Config().find("[sources.vault]"));
  std::vector<Case> cases = {
      {"vault without netbox", vault_only, "sources.netbox is required"},
      {"netbox without vault", netbox_only, "sources.vault is required"},
      {"unknown source", Config("", "", "\n[sources.ldap]\nx = 1\n"), "sources.ldap"},
      {"netbox not a table", "[sources]\nnetbox = 1\n" + vault_only, "netbox must be a table"},
      {"bad NetBox URL", Replace(Config(), "https://netbox.example.org/api", "ftp:/x"), "BaseURL"},
      {"missing NetBox token", Config("TimeoutMs = 100"), "Token"},
      {"wrong kind", Config("", "", "\n[sources.licenses]\nBaseURL = 5\nToken = \"t\"\n"),
       "sources.licenses: toml: key \"BaseURL\""},
      {"secret ID not a UUID", Config("", "SecretID = \"hunter2-not-a-uuid\""), "SecretID"},
      {"missing mount point", Replace(Config(), "MountPoint = \"salt\"", ""), "MountPoint"},
      {"licences without token",
       Config("", "", "\n[sources.licenses]\nBaseURL = \"https://a.example\"\n"), "Token"},
      {"token twice", Config(fmt::format("Token = \"{}\"\nTokenFile = \"t\"", kToken)),
       "give Token or TokenFile, not both"},
      {"missing secret file", Config("TokenFile = \"absent\""), "cannot open"},
  };
  // The Vault names outside MountPoint: each must be one path segment, and the PKI pattern
  // must hold its realm placeholder exactly once.
  const struct {
    std::string line;
    std::string want;
  } names[] = {
      {"SharedServicesMount = \"\"", "invalid SharedServicesMount \"\" for a Vault path: empty"},
      {"SharedServicesMount = \"a/b\"", "SharedServicesMount \"a/b\""},
      {"PKIRole = \"..\"", "PKIRole \"..\""},
      {"PKIMountPattern = \"pki\"", "PKIMountPattern \"pki\" must hold {realm} exactly once"},
      {"PKIMountPattern = \"{realm}_{realm}\"", "must hold {realm} exactly once"},
      {"PKIMountPattern = \"pki_{Realm}\"", "must hold {realm} exactly once"},
      {"PKIMountPattern = \"pki_{realm}}\"", "holds a brace outside {realm}"},
      {"PKIMountPattern = \"pki/{realm}\"", "PKIMountPattern \"pki/prod\""},
  };
  for (const auto& n : names) {
    // Each line is inserted into the vault table of an otherwise valid configuration, so only that
    // name can fail.
    cases.push_back(
        {n.line,
         Replace(Config(), "FallbackRealm = \"default\"", "FallbackRealm = \"default\"\n" + n.line),
         n.want});
  }
  // Every case must fail with a one-line error that starts with "config: ", names what is wrong,
  // and leaks neither the NetBox token nor the "hunter2" SecretID.
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto cfg = Parse(tc.toml);
    ASSERT_FALSE(cfg);
    const std::string text = cfg.error().Text();
    EXPECT_NE(text.find(tc.want), std::string::npos) << text;
    EXPECT_EQ(text.find('\n'), std::string::npos) << text;
    EXPECT_EQ(text.find(kToken), std::string::npos) << text;
    EXPECT_EQ(text.find("hunter2"), std::string::npos) << text;
    EXPECT_TRUE(text.starts_with("config: ")) << text;
  }
}

TEST_F(SettingsTest, SecretsFromFilesThatOthersCannotRead) {
  WriteFile("netbox.token", std::string(kToken) + "\n", 0600);
  // Group read (0640) passes because the file's group is the test process's own, and the extra
  // blank line is trimmed away.
  WriteFile("approle.secret", std::string(kSecretID) + "\n\n", 0640);
  // One relative path, resolved against dir_, and one absolute path.
  auto cfg = Parse(Config("TokenFile = \"netbox.token\"",
                          fmt::format("SecretIDFile = \"{}/approle.secret\"", dir_)));
  ASSERT_TRUE(cfg) << cfg.error().Text();
  // Both secrets come from files, so the configuration file holds none.
  EXPECT_FALSE(cfg->inline_secret);
  auto clients = MakeClients(*cfg);
  ASSERT_TRUE(clients) << clients.error().Text();
  EXPECT_EQ((*clients)->netbox.Token, kToken);
  EXPECT_EQ((*clients)->vault.App.AppRole->SecretID, kSecretID);

  ::chmod((dir_ + "/netbox.token").c_str(), 0604);
  auto refused = Parse(Config("TokenFile = \"netbox.token\""));
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().Text().find("readable by others"), std::string::npos)
      << refused.error().Text();
  EXPECT_EQ(refused.error().Text().find(kToken), std::string::npos);

  WriteFile("empty.token", "\n", 0600);
  // A file holding only a newline trims to empty and is refused.
  EXPECT_FALSE(Parse(Config("TokenFile = \"empty.token\"")));
}

// The webhook secret is read like the other secret files and kept for the events listener, out
// of the NetBox client's settings.
TEST_F(SettingsTest, WebhookSecretFromAFileOthersCannotRead) {
  constexpr std::string_view kHookSecret = "whsec-0a9b8c7d6e5f";
  WriteFile("webhook.secret", std::string(kHookSecret) + "\n", 0600);
  const std::string with_file =
      fmt::format("Token = \"{}\"\nWebhookSecretFile = \"webhook.secret\"", kToken);
  auto cfg = Parse(Config(with_file));
  ASSERT_TRUE(cfg) << cfg.error().Text();
  EXPECT_EQ(cfg->webhook_secret, kHookSecret);
  // The webhook secret is kept in webhook_secret and removed from the table the NetBox client is
  // filled from.
  EXPECT_FALSE(cfg->netbox.contains("WebhookSecret"));
  EXPECT_TRUE(MakeClients(*cfg));

  ::chmod((dir_ + "/webhook.secret").c_str(), 0604);
  auto refused = Parse(Config(with_file));
  ASSERT_FALSE(refused);
  // The refusal names the file key the setting used.
  EXPECT_NE(refused.error().Text().find("WebhookSecretFile"), std::string::npos)
      << refused.error().Text();
  EXPECT_EQ(refused.error().Text().find(kHookSecret), std::string::npos);
}

TEST_F(SettingsTest, ConfigurationFileHoldingASecretMustNotBeReadableByOthers) {
  WriteFile("netbox.token", kToken, 0600);
  WriteFile("approle.secret", kSecretID, 0600);
  const struct {
    bool inline_secret;
    mode_t mode;
    const char* refusal;  // nullptr: accepted
  } cases[] = {{true, 0600, nullptr},
               {true, 0640, nullptr},  // the file's group is the server's own
               {true, 0644, "readable by others"},
               {false, 0644, nullptr},
               {false, 0664, "written by its group"},
               {false, 0646, "written by others"}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(fmt::format("inline {} mode {:o}", tc.inline_secret, tc.mode));
    // Inline cases hold secrets in the configuration itself. The other cases point at the 0600
    // files, so the configuration holds none.
    const std::string text = tc.inline_secret ? Config()
                                              : Config("TokenFile = \"netbox.token\"",
                                                       "SecretIDFile = \"approle.secret\"");
    // ParseSources never reads this file. Its modes are checked separately, with
    // cfg->inline_secret deciding whether the secret rules apply.
    const std::string path = WriteFile("server.toml", text, tc.mode);
    auto cfg = Parse(text);
    ASSERT_TRUE(cfg) << cfg.error().Text();
    auto file = platform::ReadSmallFile(path);
    ASSERT_TRUE(file) << file.error().Text();
    auto st = CheckFileModes(path, *file, cfg->inline_secret);
    // Mode 0644 is refused only when the file holds a secret, while group or others write
    // permission is refused either way.
    EXPECT_EQ(static_cast<bool>(st), tc.refusal == nullptr);
    if (!st) {
      EXPECT_NE(st.error().Text().find(tc.refusal), std::string::npos) << st.error().Text();
    }
  }
}

}  // namespace
}  // namespace varnhold::server::sources
