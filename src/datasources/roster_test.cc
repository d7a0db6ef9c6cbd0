#include "datasources/roster.h"

#include <gtest/gtest.h>
#include <toml++/toml.h>

#include <string>
#include <vector>

#include "codec/json_reader.h"
#include "codec/json_writer.h"
#include "codec/toml_reader.h"
#include "codec/xml.h"
#include "codec/yaml.h"
#include "datasources/test_util.h"
#include "errs/errs.h"

namespace varnhold::datasources {
namespace {

using testing::LoadYaml;

bool Contains(const std::string& hay, std::string_view needle) {
  return hay.find(needle) != std::string::npos;
}

// A device named "h1" with the given NetBox keys and Vault root password.
Minion MakeMinion(const std::string& netbox_keys, const char* root_password = nullptr,
                  bool vm = false) {
  std::string text = R"({"ID": "h1", "is_virtual": )" + std::string(vm ? "true" : "false") +
                     R"(, "netbox": {"id": 1, "name": "h1.example.net")" +
                     (netbox_keys.empty() ? "" : ", " + netbox_keys) + "}, \"vault\": {";
  if (root_password != nullptr) text += R"("root_password": ")" + std::string(root_password) + "\"";
  text += "}}";
  Minion m;
  auto st = m.UnmarshalJSON(text);
  EXPECT_TRUE(st.has_value()) << st.error().Text();
  return m;
}

TEST(RosterTest, HostChoice) {
  const std::string p4 = R"("primary_ip4": {"family": 4, "address": "192.0.2.10/24"})";
  const std::string p6 = R"("primary_ip6": {"family": 6, "address": "2001:db8::10/64"})";
  struct Case {
    const char* name;
    std::string keys;
    bool vm;
    const char* host;
  };
  const std::vector<Case> cases = {
      {"IPv4 first", p4 + ", " + p6, false, "192.0.2.10"},
      {"IPv6 next", p6, false, "2001:db8::10"},
      {"name last", "", false, "h1.example.net"},
      {"device stops at a bad primary_ip of family 4",
       R"("primary_ip": {"family": 4, "address": "192.0.2.9"}, )" + p4 + ", " + p6, false,
       "2001:db8::10"},
      {"VM falls through to primary_ip4",
       R"("primary_ip": {"family": 4, "address": "192.0.2.9"}, )" + p4, true, "192.0.2.10"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Minion m = MakeMinion(c.keys, nullptr, c.vm);
    RosterMinion given;
    given.Host = "old.example.net";
    RosterResult r = Roster(m, {nullptr, &given});
    ASSERT_EQ(r.entry, &given);  // filled in place
    EXPECT_FALSE(r.err);
    EXPECT_EQ(given.Host, c.host);
    EXPECT_EQ(given.MinionLink, &m);
  }
}

TEST(RosterTest, FreshEntryAndPassword) {
  Minion with_pw = MakeMinion("", "S3cret!");
  Minion without_pw = MakeMinion("");

  RosterResult fresh = Roster(without_pw);
  ASSERT_NE(fresh.entry, nullptr);
  EXPECT_EQ(fresh.entry, fresh.owned.get());
  EXPECT_EQ(fresh.entry->Host, "h1.example.net");
  EXPECT_FALSE(fresh.entry->Base.has_value());  // nothing else set
  EXPECT_EQ(codec::ToJson(*fresh.entry, false), R"({"host":"h1.example.net"})");

  RosterResult nulls = Roster(with_pw, {nullptr, nullptr});
  ASSERT_TRUE(nulls.entry->Base.has_value());
  EXPECT_EQ(nulls.entry->Base->Password, "S3cret!");

  RosterMinion given;
  given.Base.emplace();
  given.Base->Password = "given";
  given.Base->User = "deploy";
  RosterMinion second;
  Roster(without_pw, {&given, &second});
  EXPECT_EQ(given.Base->Password, "given");
  EXPECT_EQ(given.Base->User, "deploy");
  EXPECT_FALSE(second.Host.has_value());  // later entries are ignored
  Roster(with_pw, {&given});
  EXPECT_EQ(given.Base->Password, "S3cret!");
  EXPECT_EQ(given.Base->User, "deploy");
}

TEST(RosterTest, SudoAndTtyRules) {
  struct Case {
    const char* name;
    std::string custom_fields;  // NetBox keys
    std::optional<std::string> sudo_user;
    std::optional<bool> sudo;
    std::optional<bool> want_sudo;
    std::optional<bool> want_tty;
  };
  const std::string empty = R"("custom_fields": {})";
  const std::vector<Case> cases = {
      {"sudo user forces sudo and tty", empty, "root", false, true, true},
      {"blank sudo user changes nothing", empty, "   ", std::nullopt, std::nullopt, std::nullopt},
      {"sudo without user forces tty", empty, std::nullopt, true, true, true},
      {"sudo false stays", empty, std::nullopt, false, false, std::nullopt},
      {"no custom-field map: no rules", "", "root", false, false, std::nullopt},
      {"null custom-field map: no rules", R"("custom_fields": null)", "root", std::nullopt,
       std::nullopt, std::nullopt},
      {"non-empty map", R"("custom_fields": {"x": 1})", "admin", std::nullopt, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Minion m = MakeMinion(c.custom_fields);
    RosterMinion e;
    e.Base.emplace();
    e.Base->SudoUser = c.sudo_user;
    e.Base->DoSudo = c.sudo;
    RosterResult r = Roster(m, {&e});
    EXPECT_FALSE(r.err);
    EXPECT_EQ(e.Base->DoSudo, c.want_sudo);
    EXPECT_EQ(e.Base->DoTTY, c.want_tty);
  }
}

TEST(RosterTest, CustomFieldStepEdges) {
  auto st = applyCustomFields(nullptr);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error(), errs::ErrNilRosterMinionApply);
  EXPECT_EQ(st.error().Text(), "unable to apply custom fields to a nil datasources.RosterMinion");

  RosterMinion unlinked;
  unlinked.Base.emplace();
  unlinked.Base->DoSudo = true;
  EXPECT_TRUE(unlinked.Parse());
  EXPECT_FALSE(unlinked.Base->DoTTY.has_value());

  Minion m = MakeMinion(R"("custom_fields": {})");
  MinionOverride o;
  o.Entry.MinionLink = &m;
  o.Entry.Base.emplace();
  o.Entry.Base->SudoUser = "root";
  EXPECT_TRUE(o.Parse());
  EXPECT_EQ(o.Entry.Base->DoTTY, true);
}

TEST(RosterSSHOptionTest, TextForm) {
  struct Case {
    const char* in;
    const char* name;
    const char* value;
    const char* out;
  };
  const std::vector<Case> cases = {
      {"StrictHostKeyChecking=no", "StrictHostKeyChecking", "no", "StrictHostKeyChecking=no"},
      {"ProxyCommand=ssh -o A=b gw", "ProxyCommand", "ssh -o A=b gw", "ProxyCommand=ssh -o A=b gw"},
      {"Compression", "Compression", "", "Compression="},
      {" Port = 22 ", " Port ", " 22 ", " Port = 22 "},
      {"", "", "", "="},
      {"=x", "", "x", "=x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    RosterSSHOption o{"stale", "stale"};
    ASSERT_TRUE(UnmarshalText(o, c.in));
    EXPECT_EQ(o.OptionName, c.name);
    EXPECT_EQ(o.Value, c.value);
    EXPECT_EQ(MarshalText(o), c.out);
  }
}

const char* kRosterJson = R"({
  "db02": {"host": "2001:db8:20::2"},
  "empty": {},
  "web01": {"host": "192.0.2.10", "user": "deploy", "passwd": "pw", "port": 2222, "sudo": true,
            "tty": true, "priv": "/etc/salt/pki/ssh/salt-ssh.rsa", "timeout": 30,
            "minion_opts": {"log_level": "debug", "grains": {"env": "prod"}},
            "ssh_pre_flight_args": ["-v", "--fast"],
            "ssh_options": ["StrictHostKeyChecking=no", "ProxyCommand=ssh -o A=b gw", "Compression"]},
  "base-only": {"thin_dir": "/var/tmp/salt"}
})";

TEST(RosterMapTest, JsonAndYaml) {
  RosterMap map;
  ASSERT_TRUE(codec::FromJson(kRosterJson, map));
  EXPECT_FALSE(map["db02"].Base.has_value());  // only "host": no base part
  EXPECT_FALSE(map["empty"].Base.has_value());
  EXPECT_FALSE(map["base-only"].Host.has_value());
  ASSERT_TRUE(map["base-only"].Base.has_value());
  const RosterMinion& web = map["web01"];
  ASSERT_TRUE(web.Base.has_value());
  EXPECT_EQ(web.Base->Port, 2222);
  ASSERT_EQ(web.Base->SshOptions.size(), 3u);
  EXPECT_EQ(web.Base->SshOptions[1].Value, "ssh -o A=b gw");

  const std::string json = codec::ToJson(map, false);
  EXPECT_TRUE(Contains(json, R"("empty":{})"));
  EXPECT_TRUE(Contains(json, R"("db02":{"host":"2001:db8:20::2"})"));
  EXPECT_TRUE(Contains(
      json,
      R"("web01":{"host":"192.0.2.10","user":"deploy","passwd":"pw","port":2222,"sudo":true)"));
  EXPECT_TRUE(Contains(
      json,
      R"("ssh_options":["StrictHostKeyChecking=no","ProxyCommand=ssh -o A=b gw","Compression="])"));
  RosterMap again;
  ASSERT_TRUE(codec::FromJson(json, again));
  EXPECT_EQ(again, map);

  bool ok = false;
  codec::Value y = LoadYaml(codec::ToYaml(map), ok);
  ASSERT_TRUE(ok);
  const codec::Value* w = y.Find("web01");
  EXPECT_EQ(w->Find("SSH Host")->as_string(), "192.0.2.10");
  const codec::Value* base = w->Find("rosterbase");
  ASSERT_NE(base, nullptr);
  EXPECT_TRUE(base->Find("Use Sudo?")->as_bool());
  EXPECT_EQ(base->Find("SSH Port")->as_number().text, "2222");
  EXPECT_EQ(base->Find("Minion Configuration Options")->Find("grains")->Find("env")->as_string(),
            "prod");
  EXPECT_EQ(base->Find("SSH Options")->as_array()[2].as_string(), "Compression=");
  EXPECT_EQ(base->Find("Remote Username")->as_string(), "deploy");
  EXPECT_EQ(base->Find("Command Umask"), nullptr);  // absent: omitted
  EXPECT_TRUE(y.Find("db02")->Find("rosterbase")->is_null());
  EXPECT_EQ(y.Find("empty")->Find("SSH Host"), nullptr);
}

TEST(RosterMapTest, WrongKindsFail) {
  for (const char* bad : {R"({"a": {"port": 70000}})", R"({"a": {"sudo": "yes"}})",
                          R"({"a": {"host": 1}})", R"({"a": {"ssh_options": "x=y"}})",
                          R"({"a": {"minion_opts": []}})", R"({"a": []})", R"([])"}) {
    RosterMap map;
    EXPECT_FALSE(codec::FromJson(bad, map).has_value()) << bad;
  }
}

TEST(RosterMinionCfgOptsTest, XmlForm) {
  RosterMap map;
  ASSERT_TRUE(codec::FromJson(kRosterJson, map));
  const RosterMinion& web = map["web01"];
  auto xml = codec::ToXml(web);
  ASSERT_TRUE(xml.has_value()) << xml.error().Text();
  EXPECT_TRUE(
      Contains(*xml, R"(<minion sshHost="192.0.2.10" user="deploy" passwd="pw" port="2222")"))
      << *xml;
  EXPECT_TRUE(Contains(*xml, R"(<opts>{"grains":{"env":"prod"},"log_level":"debug"}</opts>)"))
      << *xml;
  EXPECT_TRUE(Contains(*xml, "<scriptArgs><arg>-v</arg><arg>--fast</arg></scriptArgs>")) << *xml;
  EXPECT_TRUE(Contains(*xml, "<sshOptions><option>StrictHostKeyChecking=no</option>")) << *xml;
  RosterMinion back;
  ASSERT_TRUE(codec::FromXml(*xml, back));
  EXPECT_EQ(back, web);

  // An empty map writes no element; an empty element is not JSON and fails.
  RosterMinion e;
  e.Base.emplace();
  e.Base->MinionOptions.emplace();
  auto ex = codec::ToXml(e);
  ASSERT_TRUE(ex.has_value());
  EXPECT_EQ(*ex, "<minion></minion>");
  RosterMinion r;
  EXPECT_FALSE(codec::FromXml("<minion><opts></opts></minion>", r).has_value());
  EXPECT_FALSE(codec::FromXml("<minion><opts>[1]</opts></minion>", r).has_value());
}

TEST(RosterConfigTest, TomlKeys) {
  const char* text = R"(
[Defaults]
Username = "salt"
Sudo = false
Port = 22
SSHOpts = ["StrictHostKeyChecking=no"]
MinionOpts = '{"log_level": "info"}'

[Minions."web01"]
SSHHost = "192.0.2.99"
PrivKeyPassword = "kp"
UnsetDefaults = ["Port"]
)";
  toml::table table = toml::parse(text);
  RosterConfig cfg;
  auto st = codec::FromToml(table, cfg);
  ASSERT_TRUE(st.has_value()) << st.error().Text();
  EXPECT_EQ(cfg.Defaults.User, "salt");
  EXPECT_EQ(cfg.Defaults.DoSudo, false);
  EXPECT_EQ(cfg.Defaults.Port, 22);
  EXPECT_EQ(cfg.Defaults.SshOptions.at(0).OptionName, "StrictHostKeyChecking");
  EXPECT_EQ(cfg.Defaults.MinionOptions->Opts.Find("log_level")->as_string(), "info");
  const MinionOverride& o = cfg.Minions.at("web01");
  EXPECT_EQ(o.Entry.Host, "192.0.2.99");
  ASSERT_TRUE(o.Entry.Base.has_value());
  EXPECT_EQ(o.Entry.Base->KeyPasswd, "kp");
  EXPECT_EQ(o.UnsetDefaults, std::vector<std::string>{"Port"});

  // The override's JSON form keeps the entry's keys at its own level.
  EXPECT_EQ(codec::ToJson(o, false),
            R"({"host":"192.0.2.99","priv_passwd":"kp","unset_defaults":["Port"]})");

  // Minion options as a TOML table read the same as their JSON text; anything but an object
  // fails with the key named.
  struct Case {
    const char* opts;
    const char* want_json;  // nullptr: fails
  } cases[] = {
      {R"({ log_level = "info", grains = { rack = 4 } })",
       R"({"grains":{"rack":4},"log_level":"info"})"},
      {R"('{"grains": {"rack": 4}, "log_level": "info"}')",
       R"({"grains":{"rack":4},"log_level":"info"})"},
      {"[1, 2]", nullptr},
      {"'[1]'", nullptr},
  };
  for (const auto& c : cases) {
    RosterBase b;
    auto read = codec::FromToml(toml::parse(std::string("MinionOpts = ") + c.opts), b);
    if (c.want_json == nullptr) {
      ASSERT_FALSE(read.has_value()) << c.opts;
      EXPECT_NE(read.error().Text().find("\"MinionOpts\""), std::string::npos) << read.error().Text();
      continue;
    }
    ASSERT_TRUE(read.has_value()) << c.opts << ": " << read.error().Text();
    EXPECT_EQ(codec::ToJson(b.MinionOptions, false), c.want_json) << c.opts;
  }
}

}  // namespace
}  // namespace varnhold::datasources
