// The assembled source against fake NetBox, Vault and licence services: records, roster
// searches, unknown minions and failures of each service.
#include "server/sources/source.h"

#include <gtest/gtest.h>
#include <toml++/toml.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <mutex>
#include <thread>

#include "errs/errs.h"
#include "platform/capture_sink.h"
#include "server/dir_source.h"
#include "server/fetch_pool.h"
#include "server/handler.h"
#include "server/minion_cache.h"
#include "server/sources/site_fixture.h"
#include "socketmsg/response.h"
#include "vaultapp/errors.h"

namespace varnhold::server::sources {
namespace {

using namespace testing;

using platform::CaptureSink;

class SourceTest : public WorldTest {
 protected:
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

  platform::MultiLogger log_{"test", true};
  CaptureSink* sink_ = nullptr;
  std::shared_ptr<AssembledSource> source_;
  std::vector<MinionEntryPtr> entries_;
};

// A roster search of `source` gives exactly the IDs `want` (in order) or, with `error`, fails
// with it in its error.
void ExpectSearch(const MinionSource& source, const std::string& method, const std::string& pattern,
                  const std::vector<std::string>& want, const std::string& error) {
  const RosterDefaults roster(datasources::RosterConfig{});
  auto found = source.Search(method, pattern, roster, NoKeptRecords());
  if (!error.empty()) {
    ASSERT_FALSE(found);
    EXPECT_NE(found.error().Text().find(error), std::string::npos) << found.error().Text();
    return;
  }
  ASSERT_TRUE(found) << found.error().Text();
  std::vector<std::string> got;
  for (const auto& [id, entry] : *found) got.push_back(id);
  EXPECT_EQ(got, want);
}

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

TEST_F(SourceTest, MinionUnknownToNetBoxIsUnknownAndNothingIsWrittenInVault) {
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
    ExpectSearch(s, tc.method, tc.pattern, tc.want, tc.error);
    EXPECT_EQ(world().VaultWrites(), std::vector<std::string>{});
  }
  auto found = s.Search("glob", "*", roster, NoKeptRecords());
  ASSERT_TRUE(found);
  EXPECT_EQ(found->at(std::string(kDevice)).Host, "192.0.2.10");
}

// One matcher: the same searches give the same answers (IDs, or an error for a pattern its
// method cannot read) from the assembled source and from a folder of the same records.
TEST_F(SourceTest, FolderAndAssembledSourcesMatchIDsAlike) {
  AssembledSource& assembled = Start();
  std::string tmpl = (std::filesystem::temp_directory_path() / "vh-match-XXXXXX").string();
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  const std::filesystem::path dir = tmpl;
  for (std::string_view id : {kDevice, kVM}) {
    auto entry = assembled.Lookup(id);
    ASSERT_TRUE(entry && *entry);
    std::ofstream(dir / (std::string(id) + ".json")) << (*entry)->json;
  }
  auto folder = std::make_shared<DirMinionSource>(dir.string(), &log_);
  ASSERT_TRUE(folder->Load());

  const std::string device(kDevice), vm(kVM);
  struct Case {
    std::string method, pattern;
    std::vector<std::string> want;
    std::string error;  // the search fails with this in its error
  };
  const std::vector<Case> cases = {
      {"literal", device, {device}, ""},
      {"literal", "web01", {}, ""},
      {"glob", "*", {vm, device}, ""},
      {"glob", "*.prod.*", {device}, ""},
      {"glob", "[dw]?b01.*", {device}, ""},
      {"glob", "web[", {}, "unterminated ["},
      {"glob", "web\\", {}, "trailing"},
      {"regex", "example", {vm, device}, ""},
      {"regex", "^db01\\.", {vm}, ""},
      {"regex", "(", {}, "invalid regular expression"},
      {"fuzzy", "*", {}, "unknown search method"},
  };
  const std::pair<const char*, const MinionSource*> sources[] = {{"folder", folder.get()},
                                                                 {"assembled", &assembled}};
  for (const auto& tc : cases) {
    for (const auto& [name, source] : sources) {
      SCOPED_TRACE(fmt::format("{}: {} {}", name, tc.method, tc.pattern));
      ExpectSearch(*source, tc.method, tc.pattern, tc.want, tc.error);
    }
  }
  std::filesystem::remove_all(dir);
}

TEST_F(SourceTest, EachServiceFailureIsAnErrorAndVaultKeepsWhatWasStored) {
  for (const ServiceBreaker& tc : kServiceBreakers) {
    SCOPED_TRACE(tc.name);
    world().Seed();
    AssembledSource& s = Start();
    const datasources::Minion& first = Record(s, kDevice);
    ASSERT_TRUE(first.Vault.RootPassword);
    const std::string root = *first.Vault.RootPassword;
    tc.apply(world());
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

// A search reads the NetBox items in bulk (the device list filtered by every matching name, the
// VM list by the names no device has) and the minions' secrets in Vault side by side.
TEST_F(SourceTest, RosterEntriesComeFromBulkItemsAndSecretsReadSideBySide) {
  AssembledSource& s = Start();
  (void)Record(s, kDevice);
  world().netbox.Reset();
  world().vault.Reset();
  world().vault.Config(R"({"latency_ms": 150})");
  auto found = s.Search("glob", "*", RosterDefaults(datasources::RosterConfig{}), NoKeptRecords());
  ASSERT_TRUE(found) << found.error().Text();
  EXPECT_EQ(found->size(), 2u);
  auto netbox = codec::ParseJson(world().netbox.Stats());
  ASSERT_TRUE(netbox);
  std::vector<std::string> asked;
  for (const auto& r : netbox->Find("requests")->as_array()) {
    asked.push_back(r.Find("path")->as_string() + "?" + r.Find("query")->as_string());
  }
  const std::string device(kDevice), vm(kVM), vault_only(kVaultOnly);
  EXPECT_EQ(asked, (std::vector<std::string>{"/api/dcim/devices/?name=" + vault_only +
                                                 "&name=" + vm + "&name=" + device + "&limit=1000",
                                             "/api/virtualization/virtual-machines/?name=" +
                                                 vault_only + "&name=" + vm + "&limit=1000"}));
  auto vault = codec::ParseJson(world().vault.Stats());
  ASSERT_TRUE(vault);
  EXPECT_GE(std::stoi(vault->Find("peak_in_flight")->as_number().text), 2);
}

// The requests a fake received since its last reset, as "METHOD path?query"; logging in to
// Vault and renewing the token left out.
std::vector<std::string> Requests(const fakes::HttpFake& fake) {
  std::vector<std::string> out;
  auto stats = codec::ParseJson(fake.Stats());
  for (const auto& r : stats->Find("requests")->as_array()) {
    const std::string& path = r.Find("path")->as_string();
    if (path.find("/auth/") != std::string::npos) continue;
    std::string line = r.Find("method")->as_string() + " " + path;
    if (const codec::Value* q = r.Find("query"); q && q->is_string() && !q->as_string().empty()) {
      line += "?" + q->as_string();
    }
    out.push_back(std::move(line));
  }
  return out;
}

struct Traffic {
  std::vector<std::string> netbox, vault, licences;
};

// The requests of the three services since the last call.
Traffic TakeTraffic(World& w) {
  Traffic t{Requests(w.netbox), Requests(w.vault), Requests(w.licences)};
  w.netbox.Reset();
  w.vault.Reset();
  w.licences.Reset();
  return t;
}

// The "data" text of a handler's answer, or "error: ..." with its first error.
std::string Ask(const std::function<void(Reply)>& call) {
  auto answered = std::make_shared<std::promise<AnswerBytes>>();
  call([answered](AnswerBytes a) { answered->set_value(std::move(a)); });
  auto answer = answered->get_future();
  if (answer.wait_for(std::chrono::seconds(30)) != std::future_status::ready) return "no answer";
  const AnswerBytes bytes = answer.get();
  socketmsg::Response resp;
  if (bytes == nullptr || !resp.UnmarshalBinary(*bytes)) return "undecodable answer";
  for (const auto& group : resp.RecordGroups) {
    for (const auto& record : group.Records) {
      for (const auto& pair : record.Pairs) {
        if (pair.name() == "data") return std::string(pair.value());
        if (pair.name() == "error") return "error: " + std::string(pair.value());
      }
    }
  }
  return "empty answer";
}

// Roster searches take the fresh records of the server's record cache; for the other minions
// they read the NetBox items and the minions' secrets, nothing else (no licences, no pillars, no
// writes), and keep nothing: an inventory lookup after a search still assembles. A search after
// an inventory lookup asks neither NetBox nor Vault about that minion, and answers the same.
// With cache_seconds 0 nothing is kept.
TEST_F(SourceTest, RosterSearchesTakeCachedRecordsAndReadOnlyWhatEntriesNeed) {
  AssembledSource& s = Start();
  (void)Record(s, kDevice);  // now kept in Vault: searches see it
  auto pool = FetchPool::Start(2, 16, nullptr);
  ASSERT_TRUE(pool);
  const std::string vm(kVM), device(kDevice), vault_only(kVaultOnly);
  struct Case {
    std::string name;
    std::chrono::milliseconds ttl;
  };
  for (const Case& tc : {Case{"cache_seconds 60", std::chrono::seconds(60)},
                         Case{"cache_seconds 0", std::chrono::milliseconds(0)}}) {
    SCOPED_TRACE(tc.name);
    auto cache = std::make_shared<MinionCache>(source_, tc.ttl, pool->get(), &log_);
    auto handler = std::make_shared<const QueryHandler>(
        cache, RosterDefaults(datasources::RosterConfig{}), pool->get(), &log_);
    auto roster = [&] { return Ask([&](Reply r) { handler->Roster("glob", "*", r); }); };
    auto inventory = [&](const std::string& id) {
      return Ask([&](Reply r) { handler->Inventory(id, r); });
    };

    (void)TakeTraffic(world());
    const std::string first = roster();
    Traffic cold = TakeTraffic(world());
    EXPECT_FALSE(cache->TryGet(device));

    auto parsed = codec::ParseJson(first);
    ASSERT_TRUE(parsed) << first;
    EXPECT_TRUE(parsed->Find(device) && parsed->Find(vm) && !parsed->Find(vault_only)) << first;
    EXPECT_EQ(cold.licences, std::vector<std::string>{});
    for (const auto& r : cold.netbox) {
      EXPECT_TRUE(r.starts_with("GET /api/dcim/devices/?name=") ||
                  r.starts_with("GET /api/virtualization/virtual-machines/?name="))
          << r;
    }
    for (const auto& r : cold.vault) {
      EXPECT_TRUE(r.starts_with("LIST /v1/salt/metadata/minion") ||
                  r.starts_with("GET /v1/salt/data/minion/"))
          << r;
    }

    // The device's record, assembled by an inventory lookup, serves the next search.
    const std::string record = inventory(device);
    auto own = s.Lookup(device);
    ASSERT_TRUE(own && *own);
    // Compared without printing: the records hold secrets.
    EXPECT_TRUE(WithoutPfx(record) == WithoutPfx((*own)->json));
    (void)TakeTraffic(world());
    const std::string second = roster();
    Traffic warm = TakeTraffic(world());
    EXPECT_EQ(second, first);
    EXPECT_EQ(warm.licences, std::vector<std::string>{});
    if (tc.ttl.count() == 0) {
      // The same requests (the secrets are read side by side, in no fixed order).
      for (auto* t : {&warm, &cold}) std::sort(t->vault.begin(), t->vault.end());
      EXPECT_EQ(warm.netbox, cold.netbox);
      EXPECT_EQ(warm.vault, cold.vault);
      continue;
    }
    for (const auto& r : warm.netbox) {
      EXPECT_EQ(r.find(device), std::string::npos) << r;
    }
    for (const auto& r : warm.vault) {
      EXPECT_EQ(r.find(device), std::string::npos) << r;
    }
    EXPECT_FALSE(warm.vault.empty());  // the listing: new minions show at once
  }
  EXPECT_TRUE((*pool)->Stop(std::chrono::seconds(5)));
}

// Searches and inventory lookups of one minion at once, while Vault holds it without its root
// password and Salt keys: a search that finds no root password stored assembles the record
// whole, and every record handed out or kept, and every entry, holds the values Vault ends up
// with, never one that lost to another assembly's write.
TEST_F(SourceTest, ConcurrentAssembliesOfOneMinionHoldWhatVaultHolds) {
  world().vault.Control("POST", "/_fake/vault/seed",
                        fmt::format(R"({{"mount": "salt", "secrets": {{"minion/dev/{}":
                      {{"created_by_Varnhold": "2024-01-31 13:45:00 +0000 UTC"}}}}}})",
                                    kVM));
  AssembledSource& s = Start();
  class Recorder final : public KeptRecords {
   public:
    std::optional<MinionEntryPtr> TryGet(std::string_view) const override { return std::nullopt; }
    void Keep(const MinionEntryPtr& entry) override {
      std::lock_guard lock(mu);
      kept.push_back(entry);
    }
    std::mutex mu;
    std::vector<MinionEntryPtr> kept;
  } recorder;
  const RosterDefaults roster(datasources::RosterConfig{});
  std::mutex mu;
  std::vector<MinionEntryPtr> looked_up;
  std::vector<std::string> passwords;
  std::vector<std::thread> threads;
  for (int i = 0; i < 6; ++i) {
    threads.emplace_back([&, i] {
      if (i % 2 == 0) {
        auto found = s.Search("literal", kVM, roster, recorder);
        EXPECT_TRUE(found && found->size() == 1u);
        if (!found || found->size() != 1u) return;
        const auto& base = found->begin()->second.Base;
        std::lock_guard lock(mu);
        passwords.push_back(base && base->Password ? *base->Password : "<none>");
        return;
      }
      auto e = s.Lookup(kVM);
      EXPECT_TRUE(e && *e);
      std::lock_guard lock(mu);
      if (e && *e) looked_up.push_back(*e);
    });
  }
  for (auto& t : threads) t.join();
  // A search that came after a lookup had stored the root password built the entry from it;
  // one that assembled the record whole kept it, and only that one.
  std::size_t assembled = 0;
  for (const auto& line : sink_->Lines()) {
    assembled += line.find(", 1 of them assembled whole.") != std::string::npos ? 1u : 0u;
  }
  EXPECT_EQ(recorder.kept.size(), assembled);
  const codec::Value secret = world().Stored("salt", "minion/dev/" + std::string(kVM));
  const std::string stored = Str(secret.Find("minion_key"));
  const std::string root = Str(secret.Find("root_password"));
  ASSERT_NE(stored, "<none>");
  ASSERT_NE(root, "<none>");
  looked_up.insert(looked_up.end(), recorder.kept.begin(), recorder.kept.end());
  for (const auto& e : looked_up) {
    const auto& keys = e->record->Vault.SaltKeys;
    ASSERT_TRUE(keys && keys->Private);
    EXPECT_TRUE(keys->Private->Text == stored);  // not printed: secrets
    EXPECT_TRUE(e->record->Vault.RootPassword == root);
  }
  EXPECT_EQ(passwords.size(), 3u);
  for (const auto& p : passwords) EXPECT_TRUE(p == root);
}

// `vault kv delete` of a minion's secret (an operator's way to have it made again): the next
// lookup makes the minion again over the deleted version and serves what Vault then holds.
TEST_F(SourceTest, SoftDeletedMinionIsMadeAgainAndServedAsVaultHoldsIt) {
  AssembledSource& s = Start();
  const std::string path = "minion/prod/" + std::string(kDevice);
  const datasources::Minion& first = Record(s, kDevice);
  ASSERT_TRUE(first.Vault.RootPassword);
  world().vault.Control("POST", "/_fake/vault/kv_delete",
                        fmt::format(R"({{"mount": "salt", "path": "{}"}})", path));
  ASSERT_TRUE(world().Stored("salt", path).Find("root_password"));  // kept, but deleted

  auto again = s.Lookup(kDevice);
  ASSERT_TRUE(again) << again.error().Text();
  ASSERT_TRUE(*again);
  const vault::Minion& v = (*again)->record->Vault;
  const codec::Value stored = world().Stored("salt", path);
  ASSERT_TRUE(v.RootPassword && v.Cert && v.Cert->Serial && v.RoleValues);
  EXPECT_TRUE(Str(stored.Find("root_password")) == *v.RootPassword);  // not printed: secrets
  EXPECT_FALSE(v.RootPassword == first.Vault.RootPassword);
  EXPECT_EQ(Str(stored.Find("x509_serial")), *v.Cert->Serial);
  EXPECT_TRUE(Str(stored.Find("db_password")) == Str(v.RoleValues->at("web")->Find("db_password")));
  const codec::Value versions =
      *codec::ParseJson(world().vault.Control("GET", "/_fake/vault/kv/salt/" + path));
  EXPECT_EQ(versions.Find("versions")->as_array().back().Find("deleted")->is_bool(), true);
}

// Vault sealed at start: the source starts, answers at once that Vault is unavailable (naming
// the cause, asking NetBox nothing) and logs in in the background; once Vault is unsealed that
// login succeeds and lookups are answered. Refused credentials fail the start instead, and a
// source destroyed while it waits to log in again goes at once.
TEST_F(SourceTest, VaultUnavailableAtStartIsWaitedForInTheBackground) {
  world().vault.Control("POST", "/_fake/vault/settings", R"({"sealed": true})");
  AssembledSource& s = Start();
  world().netbox.Reset();
  auto down = s.Lookup(kDevice);
  ASSERT_FALSE(down);
  EXPECT_TRUE(Is(down.error(), errs::ErrVaultUnavailable));
  EXPECT_TRUE(down.error().Text().starts_with("Vault unavailable: ")) << down.error().Text();
  EXPECT_NE(down.error().Text().find("Vault is sealed"), std::string::npos);
  ExpectSearch(s, "glob", "*", {}, "Vault unavailable: ");
  EXPECT_EQ(codec::ParseJson(world().netbox.Stats())->Find("requests")->as_array().size(), 0u);

  world().vault.Control("POST", "/_fake/vault/settings", R"({"sealed": false})");
  auto logged_in = [&] {
    for (const auto& line : sink_->Lines()) {
      if (line.find("Logged in to Vault after") != std::string::npos) return true;
    }
    return false;
  };
  // Waits for the background login; the limit only catches a hang.
  for (const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
       !logged_in() && std::chrono::steady_clock::now() < limit;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(logged_in());
  EXPECT_EQ(Record(s, kDevice).ID, kDevice);

  // A source still waiting to log in again is destroyed without waiting for the next login.
  world().vault.Control("POST", "/_fake/vault/settings", R"({"sealed": true})");
  auto cfg = ParseSources(*toml::parse(world().Toml())["sources"].as_table(), "/");
  ASSERT_TRUE(cfg);
  auto waiting = AssembledSource::Start(*cfg, &log_);
  ASSERT_TRUE(waiting) << waiting.error().Text();
  // Once the source waits 8 s for its next login, its destruction must not wait for it (the
  // bound is half that wait), nor make that attempt.
  const auto next_in_8s = [&] {
    for (const auto& line : sink_->Lines()) {
      if (line.find("next login in 8 s") != std::string::npos) return true;
    }
    return false;
  };
  for (const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
       !next_in_8s() && std::chrono::steady_clock::now() < limit;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(next_in_8s());
  auto logins = [] {
    std::size_t n = 0;
    const auto stats = codec::ParseJson(world().vault.Stats());
    for (const auto& r : stats->Find("requests")->as_array()) {
      n += r.Find("path")->as_string().ends_with("/login");
    }
    return n;
  };
  const std::size_t logins_before = logins();
  const auto t0 = std::chrono::steady_clock::now();
  waiting->reset();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(4));
  EXPECT_EQ(logins(), logins_before);

  world().vault.Control("POST", "/_fake/vault/settings", R"({"sealed": false})");
  std::string toml = world().Toml();
  toml.replace(toml.find(kSecretID), kSecretID.size(), "00000000-0000-4000-8000-000000000000");
  auto bad = ParseSources(*toml::parse(toml)["sources"].as_table(), "/");
  ASSERT_TRUE(bad);
  auto refused = AssembledSource::Start(*bad, &log_);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(Is(refused.error(), vaultapp::ErrLoginRefused));
  EXPECT_TRUE(refused.error().Text().starts_with("Vault AppRole login failed: "))
      << refused.error().Text();
}

// The shipped policy is what lets the lookups above through: without its block for the minion
// secrets, Vault refuses the first read of one, and the error names the refused request.
TEST(SourcePolicyTest, WithoutTheMinionBlockTheLookupIsRefusedNamingThePath) {
  std::ifstream in(kShippedPolicy);
  std::string policy{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  const auto at = policy.find("path \"salt/data/minion/*\" {");
  ASSERT_NE(at, std::string::npos);
  policy.erase(at, policy.find('}', at) + 1 - at);
  const std::string path = ::testing::TempDir() + "/vh-policy-without-minions.hcl";
  std::ofstream(path) << policy;
  World world(path);

  platform::MultiLogger log{"test", true};
  auto cfg = ParseSources(*toml::parse(world.Toml())["sources"].as_table(), "/");
  ASSERT_TRUE(cfg) << cfg.error().Text();
  auto src = AssembledSource::Start(*cfg, &log);
  ASSERT_TRUE(src) << src.error().Text();
  auto e = (*src)->Lookup(kDevice);
  ASSERT_FALSE(e);
  const std::string text = e.error().Text();
  EXPECT_NE(text.find("403"), std::string::npos) << text;
  EXPECT_NE(text.find("permission denied"), std::string::npos) << text;
  EXPECT_NE(text.find("/v1/salt/data/minion/prod/" + std::string(kDevice)), std::string::npos)
      << text;
  EXPECT_TRUE(world.VaultWrites().empty());
  std::remove(path.c_str());
}

// The shared-services mount, the PKI mount pattern and the issuing role are settings: with
// other names, under a policy that allows only those, a new minion gets its monitoring
// passwords and its certificate there, and nothing is asked of the default names.
TEST(SourcePolicyTest, OtherVaultNamesAreTheOnesRequested) {
  std::ifstream in(kShippedPolicy);
  std::string policy{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  for (const auto& [from, to] :
       std::vector<std::pair<std::string, std::string>>{{"\"shared_services/", "\"kv-shared/"},
                                                        {"\"pki_prod/", "\"ca-prod-int/"},
                                                        {"\"pki_dev/", "\"ca-dev-int/"},
                                                        {"/issue/server\"", "/issue/host\""}}) {
    for (auto at = policy.find(from); at != std::string::npos; at = policy.find(from, at)) {
      policy.replace(at, from.size(), to);
    }
  }
  const std::string path = ::testing::TempDir() + "/vh-policy-other-names.hcl";
  std::ofstream(path) << policy;
  World world(path, "salt,kv-shared");
  world.vault.Control("POST", "/_fake/vault/pki", R"({"mount": "ca-prod-int", "roles": ["host"]})");

  std::string toml = world.Toml("-");
  const std::string after = "FallbackRealm = \"default\"\n";
  toml.insert(toml.find(after) + after.size(),
              "SharedServicesMount = \"kv-shared\"\nPKIMountPattern = \"ca-{realm}-int\"\n"
              "PKIRole = \"host\"\n");
  platform::MultiLogger log{"test", true};
  auto cfg = ParseSources(*toml::parse(toml)["sources"].as_table(), "/");
  ASSERT_TRUE(cfg) << cfg.error().Text();
  auto src = AssembledSource::Start(*cfg, &log);
  ASSERT_TRUE(src) << src.error().Text();
  auto e = (*src)->Lookup(kDevice);
  ASSERT_TRUE(e) << e.error().Text();
  ASSERT_TRUE(*e);
  EXPECT_TRUE((*e)->record->Vault.Cert && (*e)->record->Vault.Cert->Serial);

  const std::vector<std::string> writes = world.VaultWrites();
  auto wrote = [&](std::string_view part) {
    return std::any_of(writes.begin(), writes.end(),
                       [&](const std::string& w) { return w.find(part) != std::string::npos; });
  };
  EXPECT_TRUE(wrote("/v1/kv-shared/data/monitoring/prod/" + std::string(kDevice)));
  EXPECT_TRUE(wrote("/v1/kv-shared/data/monitoring/prod"));
  EXPECT_TRUE(wrote("/v1/ca-prod-int/issue/host"));
  const std::string all = world.vault.Stats();
  EXPECT_EQ(all.find("shared_services"), std::string::npos);
  EXPECT_EQ(all.find("/pki_"), std::string::npos);
  std::remove(path.c_str());
}

}  // namespace
}  // namespace varnhold::server::sources
