// The assembled source against fake NetBox, Vault and licence services: records, roster
// searches, unknown minions and failures of each service.
#include "server/sources/source.h"

#include <gtest/gtest.h>
#include <toml++/toml.h>

#include <mutex>

#include "server/sources/world_fixture.h"

namespace varnhold::server::sources {
namespace {

using namespace testing;

class CaptureSink final : public platform::Sink {
 public:
  void Write(const platform::LogEntry& e) override {
    std::lock_guard lock(mu_);
    lines_.emplace_back(e.message);
  }
  std::string Describe() const override { return "capture"; }
  std::vector<std::string> Lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

class SourceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { world_ = new World(); }
  static void TearDownTestSuite() {
    delete world_;
    world_ = nullptr;
  }
  void SetUp() override {
    world().Seed();
    auto sink = std::make_unique<CaptureSink>();
    sink_ = sink.get();
    ASSERT_TRUE(log_.AddSink("capture", std::unique_ptr<platform::Sink>(std::move(sink))));
  }
  void TearDown() override {
    source_.reset();
    for (const auto& line : sink_->Lines()) {
      for (const auto& secret : World::Secrets()) {
        EXPECT_EQ(line.find(secret), std::string::npos) << "secret in the log: " << line;
      }
    }
  }

  static World& world() { return *world_; }

  AssembledSource& Start(const std::string& licences_url = "") {
    auto cfg = ParseSources(*toml::parse(world().Toml(licences_url))["sources"].as_table(), "/");
    EXPECT_TRUE(cfg) << cfg.error().Text();
    auto src = AssembledSource::Start(*cfg, &log_);
    EXPECT_TRUE(src) << src.error().Text();
    source_ = *src;
    return *source_;
  }

  const datasources::Minion& Record(AssembledSource& s, std::string_view id) {
    auto e = s.Lookup(id);
    EXPECT_TRUE(e) << e.error().Text();
    EXPECT_TRUE(e && *e);
    entries_.push_back(e && *e ? *e : nullptr);
    static const datasources::Minion kEmpty;
    return entries_.back() ? *entries_.back()->record : kEmpty;
  }

  static World* world_;
  platform::MultiLogger log_{"test", true};
  CaptureSink* sink_ = nullptr;
  std::shared_ptr<AssembledSource> source_;
  std::vector<MinionEntryPtr> entries_;
};
World* SourceTest::world_ = nullptr;

std::string Str(const codec::Value* v) { return v && v->is_string() ? v->as_string() : "<none>"; }

TEST_F(SourceTest, DeviceIsAssembledFromAllThreeAndEveryGeneratedValueIsStored) {
  AssembledSource& s = Start();
  const datasources::Minion& m = Record(s, kDevice);
  ASSERT_EQ(m.ID, kDevice);
  EXPECT_FALSE(m.IsVirtual);

  const auto& dev = std::get<netbox::Server>(m.NetBox);
  ASSERT_EQ(dev.Ifaces.size(), 1u);
  const auto& nic = dev.Ifaces.front();
  ASSERT_EQ(nic.Addresses.size(), 1u);
  EXPECT_EQ(nic.Addresses.front().Prefix ? nic.Addresses.front().Prefix->Prefix : "",
            "192.0.2.0/24");
  ASSERT_TRUE(dev.Tenant);
  EXPECT_EQ(dev.Tenant->Base.Name, "acme");
  EXPECT_EQ(dev.GetRoles(), (std::vector<std::string>{"web", "web.frontend"}));

  const vault::Minion& v = m.Vault;
  const std::string path = "minion/prod/" + std::string(kDevice);
  const codec::Value stored = world().Stored("salt", path);
  ASSERT_TRUE(v.RootPassword);
  EXPECT_EQ(Str(stored.Find("root_password")), *v.RootPassword);
  ASSERT_TRUE(v.SaltKeys && v.SaltKeys->Private);
  EXPECT_EQ(Str(stored.Find("minion_key")), v.SaltKeys->Private->Text);
  ASSERT_TRUE(v.Cert && v.Cert->Serial);
  EXPECT_EQ(Str(stored.Find("x509_serial")), *v.Cert->Serial);
  ASSERT_TRUE(v.RoleValues && v.RoleValues->contains("web"));
  const std::string db_password = Str(v.RoleValues->at("web")->Find("db_password"));
  EXPECT_FALSE(db_password.empty());
  EXPECT_EQ(Str(stored.Find("db_password")), db_password);
  ASSERT_TRUE(v.ClusterValues && v.ClusterValues->contains("web"));
  ASSERT_TRUE(v.TenantGroupValues && v.TenantGroupValues->Find("ntp"));
  ASSERT_TRUE(v.TenantValues && v.TenantValues->Find("contact"));

  ASSERT_TRUE(m.Licensing && m.Licensing->Licenses);
  EXPECT_TRUE(m.Licensing->Licenses->contains("Windows Server"));

  // Asked again, the record holds what Vault holds: nothing is generated a second time.
  const datasources::Minion& again = Record(s, kDevice);
  EXPECT_EQ(again.Vault.RootPassword, v.RootPassword);
  EXPECT_EQ(Str(again.Vault.RoleValues->at("web")->Find("db_password")), db_password);
}

TEST_F(SourceTest, VirtualMachineAndNoLicenceTable) {
  AssembledSource& s = Start("-");
  const datasources::Minion& m = Record(s, kVM);
  EXPECT_TRUE(m.IsVirtual);
  const auto& vm = std::get<netbox::VM>(m.NetBox);
  EXPECT_EQ(vm.Ifaces.size(), 1u);
  EXPECT_EQ(m.Vault.RootPassword, std::string(kDbRootPassword));
  EXPECT_FALSE(m.Licensing);
}

TEST_F(SourceTest, MinionUnknownToNetBoxIsUnknownAndNothingReachesVault) {
  AssembledSource& s = Start();
  world().vault.Reset();
  for (std::string_view id : {kUnknown, kVaultOnly}) {
    auto e = s.Lookup(id);
    ASSERT_TRUE(e) << e.error().Text();
    EXPECT_EQ(*e, nullptr) << id;
  }
  EXPECT_EQ(world().VaultWrites(), std::vector<std::string>{});
  EXPECT_TRUE(world().Stored("salt", "minion/prod/" + std::string(kUnknown)).is_null());
}

TEST_F(SourceTest, RosterSearchesMatchWhatVaultListsWithoutCreating) {
  AssembledSource& s = Start();
  (void)Record(s, kDevice);  // now kept in Vault, in the realm prod
  RosterDefaults roster(datasources::RosterConfig{});
  struct Case {
    std::string method, pattern;
    std::vector<std::string> want;  // empty with `error`: the search fails
    std::string error;
  };
  const std::vector<Case> cases = {
      {"glob", "*.example.org", {std::string(kVM), std::string(kDevice)}, ""},
      {"regex", "^db", {std::string(kVM)}, ""},
      {"literal", std::string(kDevice), {std::string(kDevice)}, ""},
      {"literal", std::string(kUnknown), {}, ""},
      {"glob", "[", {}, "unterminated"},
      {"regex", "(", {}, "invalid regular expression"},
      {"shell", "*", {}, "unknown search method"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.method + " " + tc.pattern);
    world().vault.Reset();
    auto found = s.Search(tc.method, tc.pattern, roster);
    if (!tc.error.empty()) {
      ASSERT_FALSE(found);
      EXPECT_NE(found.error().Text().find(tc.error), std::string::npos) << found.error().Text();
      continue;
    }
    ASSERT_TRUE(found) << found.error().Text();
    std::vector<std::string> got;
    for (const auto& [id, entry] : *found) got.push_back(id);
    EXPECT_EQ(got, tc.want);
    for (const auto& w : world().VaultWrites()) {
      EXPECT_EQ(w.find(std::string(kUnknown)), std::string::npos) << w;
      EXPECT_EQ(w.find(std::string(kVaultOnly)), std::string::npos) << w;
    }
  }
  auto found = s.Search("glob", "*", roster);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->at(std::string(kDevice)).Host, "192.0.2.10");
}

TEST_F(SourceTest, EachServiceFailureIsAnErrorAndVaultKeepsWhatWasStored) {
  struct Case {
    std::string name;
    std::function<void()> breakIt;
    std::string error;  // part of the error text
  };
  const std::vector<Case> cases = {
      {"NetBox down", [] { world().netbox.Config(R"({"fail_status": 503, "fail_count": -1})"); },
       "503"},
      {"Vault sealed",
       [] { world().vault.Control("POST", "/_fake/vault/settings", R"({"sealed": true})"); },
       "sealed"},
      {"licence token refused",
       [] { world().licences.Control("POST", "/_fake/seed", R"({"token": "another-token"})"); },
       "401"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    world().Seed();
    AssembledSource& s = Start();
    const datasources::Minion& first = Record(s, kDevice);
    ASSERT_TRUE(first.Vault.RootPassword);
    const std::string root = *first.Vault.RootPassword;
    tc.breakIt();
    auto failed = s.Lookup(kDevice);
    ASSERT_FALSE(failed);
    EXPECT_NE(failed.error().Text().find(tc.error), std::string::npos) << failed.error().Text();
    for (const auto& secret : World::Secrets()) {
      EXPECT_EQ(failed.error().Text().find(secret), std::string::npos);
    }
    EXPECT_EQ(
        Str(world().Stored("salt", "minion/prod/" + std::string(kDevice)).Find("root_password")),
        root);
    source_.reset();
  }
}

TEST_F(SourceTest, RosterRecordsAreAssembledSideBySide) {
  AssembledSource& s = Start();
  (void)Record(s, kDevice);
  world().netbox.Reset();
  world().netbox.Config(R"({"latency_ms": 150})");
  auto found = s.Search("glob", "*", RosterDefaults(datasources::RosterConfig{}));
  ASSERT_TRUE(found) << found.error().Text();
  EXPECT_EQ(found->size(), 2u);
  // The three minions Vault lists are looked up in NetBox at the same time, not in turn.
  auto stats = codec::ParseJson(world().netbox.Stats());
  ASSERT_TRUE(stats);
  EXPECT_GE(std::stoi(stats->Find("peak_in_flight")->as_number().text), 2);
}

}  // namespace
}  // namespace varnhold::server::sources
