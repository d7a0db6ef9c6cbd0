// The assembled source on a site of many minions (site_fixture.h): the shared-object cache
// changes no answer, shared objects are seen afresh after the cache time or on a new source (a
// reload), roster entries come from the NetBox item and the minion's secret alone, and what a
// refresh storm and a cold roster search cost each service.
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/provider.h>
#include <openssl/x509.h>
#include <toml++/toml.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <map>
#include <thread>

#include "codec/json_writer.h"
#include "codec/toml_reader.h"
#include "server/fetch_pool.h"
#include "server/minion_cache.h"
#include "server/sources/site_fixture.h"
#include "server/sources/source.h"

namespace varnhold::server::sources {
namespace {

using namespace testing;
using std::chrono::milliseconds;

// The peers of the three services a source sends to at once, at most (their clients' default).
constexpr int kInFlightBound = 16;

class SiteTest : public ::testing::Test {
 protected:
  static void TearDownTestSuite() {
    delete site_;
    site_ = nullptr;
  }
  void SetUp() override { site().Seed(); }

  // Made at the first test, so that a stand-in that does not start fails it (a failed suite
  // set-up would read as skipped tests).
  static Site& site() {
    if (site_ == nullptr) site_ = new Site();
    return *site_;
  }

  std::shared_ptr<AssembledSource> Start(milliseconds shared_ttl) {
    auto cfg = ParseSources(*toml::parse(site().Toml())["sources"].as_table(), "/");
    EXPECT_TRUE(cfg) << cfg.error().Text();
    auto src = AssembledSource::Start(*cfg, &log_, shared_ttl);
    EXPECT_TRUE(src) << src.error().Text();
    return src ? *src : nullptr;
  }

  static Site* site_;
  platform::MultiLogger log_{"test", true};
};
Site* SiteTest::site_ = nullptr;

// Defaults for every minion and an override for one, so that entries carry both.
RosterDefaults SiteRoster() {
  auto cfg = toml::parse(R"(
[Defaults]
Username = "salt"
Sudo = true
Timeout = 30

[Minions."web03.prod.example.org"]
Port = 2222
UnsetDefaults = ["Sudo"]
)");
  datasources::RosterConfig roster;
  auto st = codec::FromToml(cfg, roster);
  EXPECT_TRUE(st) << st.error().Text();
  return RosterDefaults(std::move(roster));
}

// Every minion's record and the whole roster, with and without the shared cache, are the same;
// and each roster entry, built from the item and the secret alone, is the one the whole record
// gives (host, password, defaults, override).
TEST_F(SiteTest, SharedCacheAndRosterFromItemsChangeNoAnswer) {
  auto cached = Start(milliseconds(60000));
  auto uncached = Start(milliseconds(0));
  ASSERT_TRUE(cached && uncached);
  const RosterDefaults roster = SiteRoster();
  auto with = cached->Search("glob", "*", roster, NoKeptRecords());
  auto without = uncached->Search("glob", "*", roster, NoKeptRecords());
  ASSERT_TRUE(with) << with.error().Text();
  ASSERT_TRUE(without) << without.error().Text();
  ASSERT_EQ(with->size(), static_cast<std::size_t>(kSiteMinions));
  EXPECT_TRUE(*with == *without);  // not printed: entries hold passwords

  // Every record from both sources, 8 minions at a time.
  std::vector<Result<MinionEntryPtr>> records(2 * kSiteMinions);
  std::atomic<int> next = 0;
  std::vector<std::thread> lookups;
  for (int t = 0; t < 8; ++t) {
    lookups.emplace_back([&] {
      for (int n = next++; n < 2 * kSiteMinions; n = next++) {
        records[static_cast<std::size_t>(n)] =
            (n % 2 == 0 ? cached : uncached)->Lookup(SiteMinion(n / 2));
      }
    });
  }
  for (auto& t : lookups) t.join();
  for (int i = 0; i < kSiteMinions; ++i) {
    const std::string id = SiteMinion(i);
    SCOPED_TRACE(id);
    const auto& a = records[static_cast<std::size_t>(2 * i)];
    const auto& b = records[static_cast<std::size_t>(2 * i + 1)];
    ASSERT_TRUE(a && *a) << (a ? "unknown" : a.error().Text());
    ASSERT_TRUE(b && *b) << (b ? "unknown" : b.error().Text());
    EXPECT_TRUE(WithoutPfx((*a)->json) == WithoutPfx((*b)->json));
    auto whole = roster.Build(id, *(*a)->record);
    ASSERT_TRUE(whole) << whole.error().Text();
    const datasources::RosterMinion& light = with->at(id);
    EXPECT_TRUE(light == *whole);
    EXPECT_EQ(light.Host, *whole->Host);
    ASSERT_TRUE(light.Base && light.Base->Password);
    EXPECT_TRUE(*light.Base->Password == SiteRootPassword(i));
    EXPECT_EQ(light.Base->Port, i == 3 ? std::optional<std::uint16_t>(2222) : std::nullopt);
    EXPECT_EQ(light.Base->DoSudo, i == 3 ? std::nullopt : std::optional<bool>(true));
  }
}

// A change to a shared object (a role's pillar in Vault, the site in NetBox) is not seen while
// the answer is kept, is seen once the cache time has passed, and at once by a new source (what
// a reload builds).
TEST_F(SiteTest, SharedObjectChangesShowAfterTheCacheTimeOrOnANewSource) {
  const std::string id = SiteMinion(0);
  struct Case {
    std::string name;
    std::function<void()> change;
    std::string marker;  // in the record once the change is seen
  };
  const std::vector<Case> cases = {
      {"role pillar in Vault",
       [] {
         site().vault.Control("POST", "/_fake/vault/seed",
                              R"({"mount": "salt", "secrets": {"services/base":
                                  {"ntp": "ntp.changed.example.org", "motd": "base"}}})");
       },
       "ntp.changed.example.org"},
      {"site in NetBox", [] { site().SetSiteResolver("10.1.0.99"); }, "10.1.0.99"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    site().Seed();
    auto seen = [&](AssembledSource& s) {
      auto e = s.Lookup(id);
      EXPECT_TRUE(e && *e);
      return e && *e && (*e)->json.find(tc.marker) != std::string::npos;
    };
    auto kept_long = Start(milliseconds(60000));
    auto kept_short = Start(milliseconds(100));
    ASSERT_TRUE(kept_long && kept_short);
    EXPECT_FALSE(seen(*kept_long));
    EXPECT_FALSE(seen(*kept_short));
    tc.change();
    const auto changed_at = std::chrono::steady_clock::now();
    EXPECT_FALSE(seen(*kept_long));
    auto fresh = Start(milliseconds(60000));
    ASSERT_TRUE(fresh);
    EXPECT_TRUE(seen(*fresh));
    // Waiting out the short cache time; no other thread takes part.
    std::this_thread::sleep_until(changed_at + milliseconds(150));
    EXPECT_TRUE(seen(*kept_short));
  }
}

// Every minion's inventory asked once, 8 at a time, through the record cache: what is shared
// is fetched once, so each minion costs about its own requests.
TEST_F(SiteTest, RefreshStormCostsEachServiceWhatItMust) {
  auto source = Start(milliseconds(60000));
  ASSERT_TRUE(source);
  auto pool = FetchPool::Start(8, 1024, nullptr);
  ASSERT_TRUE(pool);
  auto cache = std::make_shared<MinionCache>(source, milliseconds(60000), pool->get(), &log_);
  site().ResetCounts();
  std::atomic<int> next = 0;
  std::vector<std::thread> askers;
  for (int t = 0; t < 8; ++t) {
    askers.emplace_back([&] {
      for (int i = next++; i < kSiteMinions; i = next++) {
        std::promise<Result<MinionEntryPtr>> answered;
        cache->Fetch(SiteMinion(i),
                     [&](Result<MinionEntryPtr> r) { answered.set_value(std::move(r)); });
        auto r = answered.get_future().get();
        EXPECT_TRUE(r && *r) << SiteMinion(i) << ": " << (r ? "unknown" : r.error().Text());
      }
    });
  }
  for (auto& t : askers) t.join();
  const Site::Counts c = site().Count();
  std::cout << "storm of " << kSiteMinions << " minions: NetBox " << c.netbox << ", Vault "
            << c.vault << ", licences " << c.licences << " requests; peak in flight "
            << c.peak_netbox << "/" << c.peak_vault << "/" << c.peak_licences << "\n";
  EXPECT_LE(c.total(), 16 * kSiteMinions);
  EXPECT_LE(c.peak_netbox, kInFlightBound);
  EXPECT_LE(c.peak_vault, kInFlightBound);
  EXPECT_LE(c.peak_licences, kInFlightBound);
  EXPECT_TRUE((*pool)->Stop(std::chrono::seconds(10)));
}

// A cold roster search of every minion asks NetBox for the items in bulk and Vault for the
// listings and each minion's secret; nothing else.
TEST_F(SiteTest, ColdRosterSearchReadsItemsInBulkAndOneSecretPerMinion) {
  auto source = Start(milliseconds(60000));
  ASSERT_TRUE(source);
  site().ResetCounts();
  auto found = source->Search("glob", "*", SiteRoster(), NoKeptRecords());
  ASSERT_TRUE(found) << found.error().Text();
  EXPECT_EQ(found->size(), static_cast<std::size_t>(kSiteMinions));
  const Site::Counts c = site().Count();
  std::cout << "cold roster of " << kSiteMinions << " minions: NetBox " << c.netbox << ", Vault "
            << c.vault << ", licences " << c.licences << " requests; peak in flight "
            << c.peak_netbox << "/" << c.peak_vault << "\n";
  EXPECT_LE(c.total() * 10, 13 * kSiteMinions);
  EXPECT_EQ(c.licences, 0);
  EXPECT_LE(c.peak_netbox, kInFlightBound);
  EXPECT_LE(c.peak_vault, kInFlightBound);
}

// A minion whose realm has no PKI mount has no inventory record (its certificate cannot be
// made), but its roster entry needs none: the search answers it beside the others.
TEST_F(SiteTest, RosterAnswersAMinionWhoseRealmHasNoPkiMount) {
  const std::string lab = "lab01.lab.example.org";
  site().AddLabMinion(lab, "lab-root-pw");
  auto source = Start(milliseconds(60000));
  ASSERT_TRUE(source);
  auto record = source->Lookup(lab);
  ASSERT_FALSE(record);
  EXPECT_NE(record.error().Text().find("pki_lab"), std::string::npos) << record.error().Text();

  auto found = source->Search("glob", "*", SiteRoster(), NoKeptRecords());
  ASSERT_TRUE(found) << found.error().Text();
  EXPECT_EQ(found->size(), static_cast<std::size_t>(kSiteMinions) + 1);
  ASSERT_TRUE(found->contains(lab));
  const datasources::RosterMinion& entry = found->at(lab);
  EXPECT_EQ(entry.Host, "10.1.0.70");
  ASSERT_TRUE(entry.Base && entry.Base->Password);
  EXPECT_TRUE(*entry.Base->Password == "lab-root-pw");
}

// What the fake's PKI makes afresh at each run (the serial, keys and certificates: every PEM
// text) becomes "<n>" in order of first appearance, so that which fields hold the same value is
// still compared; the NetBox fake's port becomes "{base}". The PKCS#12 bundle is left out: its
// contents are checked against the record's own key and certificates.
codec::Value Normalised(const std::string& json, const std::string& netbox_base) {
  auto v = codec::ParseJson(json);
  EXPECT_TRUE(v) << json;
  if (!v) return codec::Value();
  std::map<std::string, int> seen;
  std::function<void(codec::Value&)> walk = [&](codec::Value& x) {
    if (x.is_object()) {
      x.as_object().Erase("pfx_bundle");
      for (auto& [key, member] : x.as_object()) walk(member);
    } else if (x.is_array()) {
      for (auto& item : x.as_array()) walk(item);
    } else if (x.is_string()) {
      std::string text = x.as_string();
      const bool made =
          text.starts_with("-----BEGIN") ||
          (text.size() > 40 && text.find_first_not_of("0123456789abcdef:") == std::string::npos);
      if (made) {
        x = codec::Value(fmt::format("<{}>", seen.emplace(text, seen.size() + 1).first->second));
        return;
      }
      for (auto at = text.find(netbox_base); at != std::string::npos; at = text.find(netbox_base)) {
        text.replace(at, netbox_base.size(), "{base}");
      }
      x = codec::Value(std::move(text));
    }
  };
  walk(*v);
  return std::move(*v);
}

// The DER form of each PEM block of `pem`.
std::vector<std::string> DerOf(const std::string& pem, bool key) {
  std::vector<std::string> out;
  BIO* in = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  for (;;) {
    unsigned char* der = nullptr;
    int n = 0;
    if (key) {
      EVP_PKEY* k = PEM_read_bio_PrivateKey(in, nullptr, nullptr, nullptr);
      if (k == nullptr) break;
      n = i2d_PrivateKey(k, &der);
      EVP_PKEY_free(k);
    } else {
      X509* c = PEM_read_bio_X509(in, nullptr, nullptr, nullptr);
      if (c == nullptr) break;
      n = i2d_X509(c, &der);
      X509_free(c);
    }
    out.emplace_back(reinterpret_cast<char*>(der), static_cast<std::size_t>(n));
    OPENSSL_free(der);
  }
  ERR_clear_error();
  BIO_free(in);
  return out;
}

// The bundle of a record's certificate opens with its password and holds the record's key, its
// certificate and the CA certificates (issuers, then the root).
void ExpectBundleHoldsTheRecordsCertificate(const std::string& json) {
  auto rec = codec::ParseJson(json);
  ASSERT_TRUE(rec);
  const codec::Value* cert = rec->Find("vault") ? rec->Find("vault")->Find("cert") : nullptr;
  ASSERT_TRUE(cert && cert->Find("pfx_bundle") && cert->Find("pfx_passwd"));
  const std::string b64 = cert->Find("pfx_bundle")->as_string();
  std::string raw(b64.size(), '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(raw.data()),
                                reinterpret_cast<const unsigned char*>(b64.data()),
                                static_cast<int>(b64.size()));
  ASSERT_GT(n, 0);
  raw.resize(static_cast<std::size_t>(n) -
             static_cast<std::size_t>(std::count(b64.end() - 2, b64.end(), '=')));
  // The bundle's algorithms (RC2, 3DES) are in OpenSSL's legacy provider.
  static OSSL_PROVIDER* const legacy = OSSL_PROVIDER_load(nullptr, "legacy");
  static OSSL_PROVIDER* const standard = OSSL_PROVIDER_load(nullptr, "default");
  ASSERT_TRUE(legacy && standard);
  const auto* p = reinterpret_cast<const unsigned char*>(raw.data());
  PKCS12* p12 = d2i_PKCS12(nullptr, &p, static_cast<long>(raw.size()));
  ASSERT_NE(p12, nullptr);
  EVP_PKEY* key = nullptr;
  X509* leaf = nullptr;
  STACK_OF(X509)* cas = nullptr;
  const bool opened =
      PKCS12_parse(p12, cert->Find("pfx_passwd")->as_string().c_str(), &key, &leaf, &cas) == 1;
  PKCS12_free(p12);
  ASSERT_TRUE(opened);
  auto der = [](auto* obj, auto i2d) {
    unsigned char* out = nullptr;
    const int len = i2d(obj, &out);
    std::string s(reinterpret_cast<char*>(out), static_cast<std::size_t>(len));
    OPENSSL_free(out);
    return s;
  };
  // Compared, not printed: DER.
  EXPECT_TRUE(std::vector<std::string>{der(key, i2d_PrivateKey)} ==
              DerOf(cert->Find("key")->as_string(), true));
  EXPECT_TRUE(std::vector<std::string>{der(leaf, i2d_X509)} ==
              DerOf(cert->Find("cert")->as_string(), false));
  std::string chain;
  for (const auto& issuer : cert->Find("issuer_certs")->as_array()) {
    chain += issuer.as_string() + "\n";
  }
  chain += cert->Find("root_cert")->as_string();
  std::vector<std::string> in_bundle;
  for (int i = 0; i < sk_X509_num(cas); ++i)
    in_bundle.push_back(der(sk_X509_value(cas, i), i2d_X509));
  EXPECT_EQ(in_bundle.size(), 2u);
  EXPECT_TRUE(in_bundle == DerOf(chain, false));
  EVP_PKEY_free(key);
  X509_free(leaf);
  sk_X509_pop_free(cas, X509_free);
}

// Records and roster entries are the ones the steps gave when they ran one after another (kept
// in testdata/site_golden.json, written by that code): every field, for a minion of each tenant
// and the one with a roster override, and the whole roster, with the shared cache on and off.
// VH_WRITE_GOLDEN=1 writes the file instead.
TEST_F(SiteTest, RecordsAndRosterAreTheOnesTheStepsGaveOneAfterAnother) {
  const std::string golden_path =
      std::string(VH_SOURCE_DIR) + "/src/server/sources/testdata/site_golden.json";
  const std::string base = site().netbox.base_url() + "/api";
  std::map<std::string, codec::Value> got;  // case -> {records, roster}
  for (const auto& [name, ttl] :
       {std::pair{"cache off", milliseconds(0)}, std::pair{"cache on", milliseconds(60000)}}) {
    SCOPED_TRACE(name);
    site().Seed();
    auto source = Start(ttl);
    ASSERT_TRUE(source);
    codec::Object records;
    for (int i = 0; i < 4; ++i) {
      auto e = source->Lookup(SiteMinion(i));
      ASSERT_TRUE(e && *e) << (e ? "unknown" : e.error().Text());
      ExpectBundleHoldsTheRecordsCertificate((*e)->json);
      records.Set(SiteMinion(i), Normalised((*e)->json, base));
    }
    auto roster = source->Search("glob", "*", SiteRoster(), NoKeptRecords());
    ASSERT_TRUE(roster) << roster.error().Text();
    codec::Object both;
    both.Set("records", std::move(records));
    both.Set("roster", Normalised(codec::ToJson(*roster, false), base));
    got.emplace(name, std::move(both));
  }
  EXPECT_TRUE(got.at("cache off") == got.at("cache on"));
  const std::string text = codec::ToJson(got.at("cache off"), true) + "\n";
  if (std::getenv("VH_WRITE_GOLDEN") != nullptr) {
    std::ofstream(golden_path) << text;
    return;
  }
  std::ifstream in(golden_path);
  const std::string want((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_FALSE(want.empty()) << golden_path;
  EXPECT_TRUE(*codec::ParseJson(want) == got.at("cache off"));  // not printed: passwords
}

// The requests `fake` received since its last reset, each as "METHOD path?query body" (Vault's
// logins and token routes left out).
std::vector<std::string> Requests(const fakes::HttpFake& fake) {
  std::vector<std::string> out;
  auto stats = codec::ParseJson(fake.Stats());
  for (const auto& r : stats->Find("requests")->as_array()) {
    const std::string path = r.Find("path")->as_string();
    if (path.find("/auth/") != std::string::npos) continue;
    out.push_back(fmt::format("{} {}?{} {}", r.Find("method")->as_string(), path,
                              r.Find("query")->as_string(), r.Find("body")->as_string()));
  }
  return out;
}

// With nothing kept between requests (shared cache off), one lookup (of a stored minion, and of
// a new one that it creates) and one roster search each send every request once: the realm
// listing and the minion's secret read once, not again by the creation or by each minion of the
// search; and the addresses of a device come in one request, not one per interface.
TEST_F(SiteTest, OneLookupOrSearchSendsEachRequestOnce) {
  const std::string fresh = "web99.prod.example.org";
  site().AddNewDevice(fresh);
  auto source = Start(milliseconds(0));
  ASSERT_TRUE(source);
  const RosterDefaults roster = SiteRoster();
  struct Case {
    std::string name;
    std::function<bool()> run;
    int realm_listings;  // of "/v1/salt/metadata/minion"
    int address_lists;   // of NetBox's ip-addresses
  };
  const std::vector<Case> cases = {
      {"stored minion", [&] { return source->Lookup(SiteMinion(1)).has_value(); }, 1, 1},
      {"new minion", [&] { return source->Lookup(fresh).has_value(); }, 1, 1},
      {"roster search",
       [&] { return source->Search("glob", "web0*", roster, NoKeptRecords()).has_value(); }, 1, 0},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    site().ResetCounts();
    ASSERT_TRUE(tc.run());
    std::map<std::string, int> sent;
    int listings = 0, address_lists = 0;
    for (const auto* fake : {&site().netbox, &site().vault, &site().licences}) {
      for (const std::string& r : Requests(*fake)) {
        ++sent[r];
        if (r.starts_with("LIST /v1/salt/metadata/minion? ")) ++listings;
        if (r.starts_with("GET /api/ipam/ip-addresses/?")) {
          ++address_lists;
          EXPECT_NE(r.find("device_id=1"), std::string::npos) << r;
        }
      }
    }
    for (const auto& [request, times] : sent) EXPECT_EQ(times, 1) << request;
    EXPECT_EQ(listings, tc.realm_listings);
    EXPECT_EQ(address_lists, tc.address_lists);
  }
}

// The minion's Vault secret is asked for while NetBox still holds the device request: the Vault
// reads do not wait for NetBox's answer (nor, as before, after it).
TEST_F(SiteTest, VaultSecretIsReadWhileNetBoxHoldsTheDeviceRequest) {
  const std::string id = SiteMinion(2);
  auto source = Start(milliseconds(0));
  ASSERT_TRUE(source);
  site().ResetCounts();
  site().netbox.Config(R"({"hang_path": "^/api/dcim/devices/$"})");
  auto lookup = std::async(std::launch::async, [&] { return source->Lookup(id); });
  const std::string secret = "GET /v1/salt/data/minion/prod/" + id + "? ";
  bool seen = false;
  // A hang guard only: the read comes at once unless it waits for the held request.
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
       !seen && std::chrono::steady_clock::now() < until;) {
    for (const std::string& r : Requests(site().vault)) seen = seen || r.starts_with(secret);
    if (!seen) std::this_thread::yield();
  }
  const auto held = codec::ParseJson(site().netbox.Stats());
  site().netbox.Config(R"({"hang_path": ""})");
  EXPECT_TRUE(seen);
  EXPECT_EQ(held->Find("in_flight")->as_number().text, "1");
  const auto& nb = held->Find("requests")->as_array();
  ASSERT_EQ(nb.size(), 1u);
  EXPECT_EQ(nb[0].Find("path")->as_string(), "/api/dcim/devices/");
  auto rec = lookup.get();
  EXPECT_TRUE(rec && *rec) << (rec ? "unknown" : rec.error().Text());
}

}  // namespace
}  // namespace varnhold::server::sources
