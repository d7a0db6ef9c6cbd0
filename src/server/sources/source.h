// AssembledSource: the minion source a production server runs on. Each record is assembled
// from the services when it is asked for:
//
//   1. NetBox: the device of that name, else the virtual machine, completed with its
//      interfaces, addresses and prefixes, its tenant chain and its Salt roles and settings.
//      A name NetBox does not know is an unknown minion: nothing is written in Vault.
//   2. Vault: the minion with its sanity check (created first for an inventory query; a roster
//      search only reads), the tenant and tenant-group pillars of the NetBox tenant, and the
//      NetBox roles applied and written back.
//   3. Licences (when configured): the minion's licensing part, null when it has none.
//
// The steps overlap: each request starts once what it needs is known (the Vault realm, the
// minion's secret and the licences at once with the NetBox item; the tenant chain beside the
// interfaces; the pillar levels together), but Vault is only read until NetBox has given the
// item. Errors are reported as if the steps had run one after another, in the order above.
//
// A record is given only when every step succeeded and every value generated on the way is
// stored in Vault; any failure is an error whose text holds no secret.
//
// Objects that many minions share (NetBox sites, tenants and tenant groups; Vault's realm and
// pillar-folder listings, tenant, tenant-group, role and service pillars, shared secrets, the
// realm-wide monitoring password, each PKI mount's CA chain) are fetched once per time-to-live
// through one answer cache (http::AnswerCache) that lives and dies with the source, so a reload
// starts without it. A minion's own secrets never go through it.
//
// Roster searches match the minion IDs Vault lists and take the matches the server's cache
// holds. An entry needs only the NetBox item and the root password in the minion's secret, so
// the other matches are built from those: the items fetched in bulk (device and VM lists
// filtered by the names, or whole when the matches are most minions), the secrets read one by
// one, at most `kRosterWidth` at once. Nothing is created or generated on the way. A minion
// whose entry cannot be told from these alone (no root password stored yet, no primary IPv4
// address on the item) is assembled whole, as an inventory lookup would (without creating it in
// Vault), and handed to the cache. Either way the entry is the one the whole record gives; the
// other parts of the record (pillars, certificate, licences) play no part, so a minion whose
// certificate cannot be made still has its entry. For a minion Vault holds, the record a search
// assembles is the one an inventory lookup gives: both read the minion the same way, and the
// Vault steps of one minion run one at a time, so neither can generate a value that the other
// then overwrites.
//
// Vault is logged in to at Start. When that fails because Vault cannot be reached, answers 5xx
// or is sealed, the source starts all the same and logs in again in the background, after 1 s
// and then twice as long each time up to 60 s; until it succeeds, every lookup and search fails
// at once with errs::ErrVaultUnavailable naming the last cause, and nothing is asked of NetBox
// or the licence service. Credentials that Vault turns down (400 or 403 on the login) fail the
// Start instead: a mistyped RoleID or SecretID is a configuration error to be seen at once.
// The Vault token is renewed in the background from the login on and revoked when the source is
// destroyed.
//
// Thread-safety: after Start, Lookup, Search, Get and List may run on many threads at once.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "datasources/minion.h"
#include "datasources/roster.h"
#include "http/answer_cache.h"
#include "platform/error.h"
#include "platform/id_gate.h"
#include "platform/logger.h"
#include "server/minion_source.h"
#include "server/roster_defaults.h"
#include "server/sources/explain.h"
#include "server/sources/settings.h"

namespace varnhold::server::sources {

// As many as a service's requests in flight (16 by default), so that a roster's secret reads
// fill Vault's slots.
inline constexpr std::size_t kRosterWidth = 16;
// The delays between logins while Vault is unavailable: the first, and the most it grows to.
inline constexpr std::chrono::seconds kVaultRetryFirst{1};
inline constexpr std::chrono::seconds kVaultRetryMax{60};

class AssembledSource final : public MinionSource {
 public:
  // Makes the clients, logs in to Vault and starts the token renewal; see the file comment for
  // a Vault that is not available. Answers shared by many minions are kept for `shared_ttl`; 0
  // keeps none.
  static Result<std::shared_ptr<AssembledSource>> Start(
      const SourcesConfig& cfg, platform::Logger* log,
      std::chrono::milliseconds shared_ttl = std::chrono::milliseconds(0));
  ~AssembledSource() override;
  AssembledSource(const AssembledSource&) = delete;
  AssembledSource& operator=(const AssembledSource&) = delete;

  // The inventory record of `id`, the minion created in Vault when it is new there; nullptr
  // when NetBox does not know it.
  Result<MinionEntryPtr> Lookup(std::string_view id) const;
  // The roster entries of the minions Vault lists that `pattern` matches by `method`
  // ("literal", "glob", "regex"), built by `roster`. A record at hand in `kept` is used as it
  // is; the others are built from their NetBox item and Vault secret, or assembled whole and,
  // with their roster entry built, offered to `kept` (see the file comment). Minions that
  // NetBox does not know (or that vanished from Vault meanwhile) are left out; any other
  // failure of the parts an entry needs fails the search with every failure in the aggregate.
  // The minion listing is always asked of Vault, so new minions appear at once.
  // No minion is created on the way.
  Result<datasources::RosterMap> Search(std::string_view method, std::string_view pattern,
                                        const RosterDefaults& roster,
                                        KeptRecords& kept) const override;
  bool SearchesItself() const override { return true; }

  // Lookup.
  Result<MinionEntryPtr> Get(std::string_view id) const override { return Lookup(id); }
  // The record assembled as Lookup assembles it, with Vault kept from every write
  // (vault::Client::ExplainMinion), and the origin of each value (sources/explain.h).
  Result<std::optional<datasources::Explanation>> Explain(std::string_view id) const override;
  // The cache of answers shared by many minions; null when none are kept.
  const std::shared_ptr<http::AnswerCache>& SharedAnswers() const { return answers_; }
  // The minion IDs Vault lists (one request per realm), without duplicates; empty after a
  // failure, which is logged.
  std::vector<std::string> List() const override;

 private:
  AssembledSource(std::unique_ptr<Clients> clients, platform::Logger* log);
  struct Assembly;
  // The record; nullopt for a minion that NetBox (or, without `create`, Vault) does not know.
  // `realms` is the realm listing when the caller has read it (a search), else it is read. With
  // `trace` (an explanation), Vault writes nothing and the values it would generate stay in the
  // record; `trace` gets what the origins are told from.
  Result<std::optional<datasources::Minion>> Assemble(
      std::string_view id, bool create, const Result<std::vector<std::string>>* realms = nullptr,
      AssemblyTrace* trace = nullptr) const;
  // Every step of one assembly, each started once what it needs is known.
  void RunSteps(Assembly& a) const;
  // The IDs Vault lists; `realms`, when given, receives the realm listing they were read from.
  Result<std::vector<std::string>> MinionIDs(
      Result<std::vector<std::string>>* realms = nullptr) const;
  // Logs in to Vault, sets the Vault source up and starts the token renewal.
  Status ConnectVault();
  // The background logins while Vault is unavailable; ends once one succeeds or on destruction.
  void Reconnect();
  // ErrVaultUnavailable with its cause while there is no Vault session; no error once there is.
  Error VaultUnavailable() const;

  std::unique_ptr<Clients> clients_;
  std::shared_ptr<http::AnswerCache> answers_;
  platform::Logger* log_;
  mutable platform::IDGate vault_steps_;
  // Set once the Vault session is up; until then nothing but Reconnect touches clients_->vault.
  std::atomic<bool> vault_ready_{false};
  mutable std::mutex connect_mu_;
  std::condition_variable connect_cv_;
  bool stopping_ = false;  // guarded by connect_mu_
  Error vault_down_;       // the last cause, guarded by connect_mu_
  std::thread connector_;
};

}  // namespace varnhold::server::sources
