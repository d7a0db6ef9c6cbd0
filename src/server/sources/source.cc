#include "server/sources/source.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <type_traits>
#include <variant>

#include "datasources/netbox/source/salt.h"
#include "datasources/vault/source/minion.h"
#include "errs/errs.h"
#include "idmatch/match.h"
#include "platform/error_aggregate.h"
#include "platform/tasks.h"
#include "server/log_text.h"
#include "vaultapp/errors.h"

namespace varnhold::server::sources {
namespace {

// `err` with the NetBox object it is about in front: "NetBox device "web01" (id 7): <err>". The
// members of an aggregate (the failures of parallel steps, answered one by one) each get it.
template <class Item>
Error About(const Item& item, const Error& err) {
  constexpr std::string_view kind = std::is_same_v<Item, netbox::VM> ? "virtual machine" : "device";
  const auto* agg = As<platform::ErrorAggregate>(err);
  if (agg == nullptr) {
    return Error::Wrap(
        err, fmt::format("NetBox {} \"{}\" (id {}): {}", kind, item.Base.Name.value_or(""),
                         item.Base.NetBoxID, err.Text()));
  }
  platform::AggregateHandle out = platform::NewErrorAggregate();
  for (const Error& member : agg->Errors()) out.agg->Add(About(item, member));
  return out.err;
}

// A task that runs `fn` and reports nothing: the steps keep their own answers, and the assembly
// tells which error wins once every step has ended.
platform::Task Step(std::function<void()> fn) {
  return [fn = std::move(fn)] {
    fn();
    return Error();
  };
}

// Runs `then` once `count` steps have arrived, on the thread of the last one. A step that
// needs the answers of two others so waits for neither: a task never blocks on another task,
// which on a busy pool may not even have started.
class Join {
 public:
  Join(int count, std::function<void()> then) : left_(count), then_(std::move(then)) {}
  void Arrive() {
    if (Last()) then_();
  }
  // Arrives; when this was the last arrival, `then` becomes one of `steps`, to run beside
  // them. An arrival that completes nothing so never takes a thread of the pool.
  void ArriveInto(std::vector<platform::Task>& steps) {
    if (Last()) steps.push_back(Step(then_));
  }

 private:
  bool Last() { return left_.fetch_sub(1, std::memory_order_acq_rel) == 1; }
  std::atomic<int> left_;
  std::function<void()> then_;
};

// A login Vault refused at start, with the settings to look at: the one place it is logged.
Error RefusedLogin(const SourcesConfig& cfg, const Error& err) {
  const auto file = cfg.secret_files.find("vault.AppRole.SecretID");
  const std::string secret = file == cfg.secret_files.end()
                                 ? std::string("SecretID")
                                 : fmt::format("SecretIDFile '{}'", file->second);
  return Error::Wrap(err, fmt::format("{}; Vault refused [sources.vault.AppRole] RoleID or {} "
                                      "(a SecretID destroyed, expired or of another role?)",
                                      err.Text(), secret));
}

}  // namespace

AssembledSource::AssembledSource(std::unique_ptr<Clients> clients, platform::Logger* log)
    : clients_(std::move(clients)), log_(log ? log : &platform::Null()) {}

Result<std::shared_ptr<AssembledSource>> AssembledSource::Start(
    const SourcesConfig& cfg, platform::Logger* log, std::chrono::milliseconds shared_ttl) {
  auto clients = MakeClients(cfg);
  if (!clients) return Fail(clients.error());
  std::shared_ptr<http::AnswerCache> answers;
  if (shared_ttl.count() > 0) {
    // Owned by the clients' HTTP handles: it goes when the source goes.
    answers = std::make_shared<http::AnswerCache>(shared_ttl);
    (*clients)->netbox.ShareAnswers(answers);
    (*clients)->vault.App.ShareAnswers(answers);
  }
  for (const std::string& place : cfg.insecure_http) {
    (log ? log : &platform::Null())
        ->Warning(
            "server.sources.AssembledSource: [sources.{}] sends its credentials in clear http to "
            "another machine (AllowInsecureHTTP = true).",
            place);
  }
  for (const std::string& note : cfg.notes) {
    (log ? log : &platform::Null())->Info("server.sources.AssembledSource: {}", note);
  }
  Clients& c = **clients;
  c.netbox.AddLogger({log});
  c.vault.AddLogger({log});
  if (c.licenses) c.licenses->AddLogger({log});
  // NetBox and the licence service are asked on demand; Vault is logged in to now.
  if (auto st = c.netbox.Setup(); !st) return Fail(st.error());
  if (c.licenses) {
    if (auto st = c.licenses->Setup(); !st) return Fail(st.error());
  }
  std::shared_ptr<AssembledSource> source(new AssembledSource(std::move(*clients), log));
  source->answers_ = std::move(answers);
  auto connected = source->ConnectVault();
  if (connected) return source;
  if (Is(connected.error(), vaultapp::ErrLoginRefused)) {
    return Fail(RefusedLogin(cfg, connected.error()));
  }
  source->log_->Warning(
      "server.sources.AssembledSource: Vault unavailable ({}); lookups fail until a login in the "
      "background succeeds, the next in {} s.",
      connected.error().Text(), kVaultRetryFirst.count());
  source->vault_down_ = connected.error();
  source->connector_ = std::thread([raw = source.get()] { raw->Reconnect(); });
  return source;
}

AssembledSource::~AssembledSource() {
  if (connector_.joinable()) {
    {
      std::lock_guard lock(connect_mu_);
      stopping_ = true;
    }
    connect_cv_.notify_all();
    connector_.join();
  }
  if (!vault_ready_.load(std::memory_order_acquire)) return;
  if (auto st = clients_->vault.Stop(); !st) {
    log_->Warning("server.sources.AssembledSource: Stopping the Vault token renewal: {}",
                  st.error().Text());
  }
}

Status AssembledSource::ConnectVault() {
  vault::Client& v = clients_->vault;
  if (auto st = v.Cleanup(); !st) return st;
  if (auto st = v.Setup(); !st) return st;
  if (auto st = v.Start(); !st) return st;
  vault_ready_.store(true, std::memory_order_release);
  return {};
}

void AssembledSource::Reconnect() {
  std::chrono::seconds delay = kVaultRetryFirst;
  for (int attempt = 1;; ++attempt) {
    {
      std::unique_lock lock(connect_mu_);
      if (connect_cv_.wait_for(lock, delay, [&] { return stopping_; })) return;
    }
    auto st = ConnectVault();
    if (st) {
      log_->Info(
          "server.sources.AssembledSource: Logged in to Vault after {} attempts in the "
          "background; lookups are answered again.",
          attempt + 1);
      return;
    }
    delay = std::min(delay * 2, std::chrono::seconds(kVaultRetryMax));
    log_->Warning(
        "server.sources.AssembledSource: Vault still unavailable ({}); next login in {} s.",
        st.error().Text(), delay.count());
    std::lock_guard lock(connect_mu_);
    vault_down_ = st.error();
  }
}

Error AssembledSource::VaultUnavailable() const {
  if (vault_ready_.load(std::memory_order_acquire)) return {};
  std::lock_guard lock(connect_mu_);
  return Error::Wrap(errs::ErrVaultUnavailable,
                     fmt::format("{}: {}", errs::ErrVaultUnavailable.Text(), vault_down_.Text()));
}

// One assembly's steps and their answers. Every request starts as soon as what it needs is
// known:
//   NetBox item ─┬─ interfaces and addresses ─ prefixes ─ sites
//                ├─ tenant ─┬─ tenant-group chain
//                │          └─ (with the realm) tenant and tenant-group pillars
//                └─ (with the Vault read) the Vault minion ─ (with the tenant) roles
//   Vault realm ─ minion's secret
//   licences
// Vault is only read until NetBox has given the item: a minion NetBox does not know is never
// created. Once every step has ended, the errors are taken in the order the steps had when they
// ran one after another, so the same one wins.
struct AssembledSource::Assembly {
  std::string id;
  bool create = false;
  const Result<std::vector<std::string>>* realms = nullptr;
  AssemblyTrace* trace = nullptr;  // an explanation: Vault writes nothing

  Result<netbox::Item> item = Fail(Error::New("not fetched"));
  Status ifaces;
  netbox::TenantNames names;  // the tenant's, and the error of reading it
  Status tenant_groups;
  std::vector<std::string> roles;
  vault::MinionRead read;
  bool realm_known = false;  // the read found the realm: the pillars can be read
  std::unique_ptr<platform::IDGate::Pass> vault_pass;
  vault::MinionResult found;
  bool vault_ran = false;
  codec::AnyMap group_pillars, tenant_pillars;
  Status group_pillars_read, tenant_pillars_read;
  Status roles_applied;
  std::optional<Result<std::optional<licenses::Minion>>> licences;
};

void AssembledSource::RunSteps(Assembly& a) const {
  Clients& c = *clients_;
  // The roles need the Vault minion and the tenant's names (and its group chain read).
  Join roles(2, [&] {
    if (!a.vault_ran || a.found.err || a.found.minion == nullptr || a.names.err ||
        !a.tenant_groups) {
      return;
    }
    vault::LiveMinion& vm = *a.found.minion;
    vm.ApplyTenant(a.names.group, a.names.tenant);
    a.roles_applied = vm.ApplyRoles(a.roles);
  });
  // The Vault minion: the read hands over to the lookup (or creation) once NetBox has the item.
  Join minion(2, [&] {
    if (a.item) {
      // The Vault steps of one minion run one at a time in this process: the second reads what
      // the first stored instead of generating values that its check-and-set write then gives
      // up for the stored ones (which is what keeps two servers apart, and costs requests).
      a.vault_pass.reset(new platform::IDGate::Pass(vault_steps_.Enter(a.id)));
      a.found = a.trace    ? c.vault.ExplainMinion(a.id)
                : a.create ? c.vault.GetCreateMinion(a.id, std::move(a.read))
                           : c.vault.GetMinion(a.id, std::move(a.read));
      a.vault_ran = true;
    }
    roles.Arrive();
  });
  // The pillars of the tenant and its group need their names and the Vault read (realm) only.
  Join pillars(2, [&] {
    if (!a.item || a.names.err || !a.realm_known) return;
    std::vector<platform::Task> reads;
    reads.push_back(Step([&] {
      a.group_pillars_read = vault::ReadTenantGroupPillars(c.vault, a.names.group, a.group_pillars);
    }));
    reads.push_back(Step([&] {
      a.tenant_pillars_read =
          vault::ReadTenantPillars(c.vault, a.names.group, a.names.tenant, a.tenant_pillars);
    }));
    platform::RunTasks(std::move(reads), 2);
  });

  auto netbox_steps = [&](auto& rec) {
    netbox::SetRolesRaw(rec);
    a.roles = rec.GetRoles();
    std::vector<platform::Task> steps;
    steps.push_back(Step([&] { a.ifaces = c.netbox.GetIfaces(rec); }));
    steps.push_back(Step([&] {
      a.names = c.netbox.FetchTenant(rec);
      std::vector<platform::Task> next;
      next.push_back(Step([&] {
        if (!a.names.err) a.tenant_groups = c.netbox.GetTenantGroups(rec);
      }));
      pillars.ArriveInto(next);
      const std::size_t width = next.size();
      platform::RunTasks(std::move(next), width);
      roles.Arrive();
    }));
    minion.ArriveInto(steps);
    const std::size_t width = steps.size();
    platform::RunTasks(std::move(steps), width);
  };
  std::vector<platform::Task> steps;
  steps.push_back(Step([&] {
    a.item = c.netbox.GetItem(a.id);
    if (a.item) {
      std::visit(netbox_steps, *a.item);
    } else {
      // Neither a tenant nor a Vault minion will come.
      minion.Arrive();
      pillars.Arrive();
      roles.Arrive();
    }
  }));
  steps.push_back(Step([&] {
    a.read = c.vault.ReadMinion(a.id, a.realms);
    a.realm_known = !a.read.invalid && !a.read.realm.err;
    std::vector<platform::Task> next;
    minion.ArriveInto(next);
    pillars.ArriveInto(next);
    const std::size_t width = next.size();
    platform::RunTasks(std::move(next), width);
  }));
  if (c.licenses) steps.push_back(Step([&] { a.licences = c.licenses->MustFetch(a.id); }));
  const std::size_t width = steps.size();
  platform::RunTasks(std::move(steps), width);
}

Result<std::optional<datasources::Minion>> AssembledSource::Assemble(
    std::string_view id, bool create, const Result<std::vector<std::string>>* realms,
    AssemblyTrace* trace) const {
  if (Error down = VaultUnavailable()) return Fail(down);
  Assembly a;
  a.id = std::string(id);
  a.create = create;
  a.realms = realms;
  a.trace = trace;
  RunSteps(a);

  if (!a.item) {
    if (Is(a.item.error(), errs::ErrNoMinion)) return std::nullopt;
    return Fail(a.item.error());
  }
  netbox::Item& item = *a.item;
  auto about = [&](const Error& err) {
    return std::visit([&](const auto& rec) { return About(rec, err); }, item);
  };
  if (!a.ifaces) return Fail(about(a.ifaces.error()));
  if (a.names.err) return Fail(about(a.names.err));
  if (!a.tenant_groups) return Fail(about(a.tenant_groups.error()));
  std::visit([](auto& rec) { netbox::SetSaltFields(rec); }, item);

  vault::MinionResult& found = a.found;
  if (found.err) {
    if (!create && Is(found.err, errs::ErrNoVault)) return std::nullopt;
    return Fail(found.err);
  }
  if (found.minion == nullptr) return Fail(Error::New("Vault gave no record for the minion"));
  vault::LiveMinion& vm = *found.minion;
  if (!a.group_pillars_read) return Fail(a.group_pillars_read.error());
  if (!a.tenant_pillars_read) return Fail(a.tenant_pillars_read.error());
  if (!a.roles_applied) return Fail(a.roles_applied.error());
  // Never hand out a value that Vault does not hold; an explanation tells what it lacks.
  if (a.trace == nullptr && vm.IsChanged())
    return Fail(Error::New("generated values of the minion are not stored in Vault"));
  vm.SetTenantPillars(std::move(a.group_pillars), std::move(a.tenant_pillars));
  if (a.trace != nullptr) {
    a.trace->vault = found.minion;
    a.trace->tenant_group = a.names.group;
    a.trace->tenant = a.names.tenant;
  }

  datasources::Minion rec;
  rec.ID = std::string(id);
  rec.IsVirtual = std::holds_alternative<netbox::VM>(item);
  rec.NetBox = std::move(item);
  rec.Vault = vm.record();
  if (a.licences) {
    if (!*a.licences) return Fail(a.licences->error());
    rec.Licensing = std::move(**a.licences);
  }
  return rec;
}

Result<MinionEntryPtr> AssembledSource::Lookup(std::string_view id) const {
  log_->Debug("server.sources.AssembledSource.Lookup: Assembling '{}'.", ForLog(id));
  auto rec = Assemble(id, /*create=*/true);
  if (!rec) {
    log_->Err("server.sources.AssembledSource.Lookup: Assembling '{}' failed: {}", ForLog(id),
              rec.error().Text());
    return Fail(rec.error());
  }
  if (!*rec) {
    log_->Info("server.sources.AssembledSource.Lookup: NetBox does not know '{}'.", ForLog(id));
    return MinionEntryPtr();
  }
  return NewMinionEntry(std::string(id),
                        std::make_shared<const datasources::Minion>(std::move(**rec)));
}

Result<std::vector<std::string>> AssembledSource::MinionIDs(
    Result<std::vector<std::string>>* realms) const {
  if (Error down = VaultUnavailable()) return Fail(down);
  auto listed = clients_->vault.GetRealms();
  if (!listed) return Fail(listed.error());
  auto ids = clients_->vault.getMinionList(*listed);
  if (!ids) return Fail(ids.error());
  if (realms != nullptr) *realms = std::move(listed);
  std::sort(ids->begin(), ids->end());
  ids->erase(std::unique(ids->begin(), ids->end()), ids->end());
  return ids;
}

std::vector<std::string> AssembledSource::List() const {
  auto ids = MinionIDs();
  if (!ids) {
    log_->Err("server.sources.AssembledSource.List: Listing the minions in Vault failed: {}",
              ids.error().Text());
    return {};
  }
  return std::move(*ids);
}

Result<datasources::RosterMap> AssembledSource::Search(std::string_view method,
                                                       std::string_view pattern,
                                                       const RosterDefaults& roster,
                                                       KeptRecords& kept) const {
  constexpr std::string_view kPlace = "server.sources.AssembledSource.Search";
  auto match = idmatch::Matcher::Compile(method, pattern);
  if (!match) return Fail(match.error());
  // One realm listing serves the whole search.
  Result<std::vector<std::string>> realms;
  auto ids = MinionIDs(&realms);
  if (!ids) {
    log_->Err("{}: Listing the minions in Vault failed: {}", kPlace, ids.error().Text());
    return Fail(ids.error());
  }
  const std::size_t listed = ids->size();
  std::erase_if(*ids, [&](const std::string& id) { return !match->Match(id); });

  // The records at hand are taken as they are; the items of the others are fetched in bulk.
  std::map<std::string, MinionEntryPtr, std::less<>> at_hand;
  std::vector<std::string> wanted;
  for (const std::string& id : *ids) {
    if (auto record = kept.TryGet(id)) {
      at_hand.emplace(id, std::move(*record));
    } else {
      wanted.push_back(id);
    }
  }
  Clients& c = *clients_;
  netbox::ItemsByName items;
  if (!wanted.empty()) {
    // Most of the minions: NetBox's whole lists may take fewer requests than the names.
    auto found = c.netbox.GetItems(wanted, /*most=*/wanted.size() * 2 > listed);
    if (!found) {
      log_->Err("{}: Fetching the NetBox items of the minions matching '{}' ({}) failed: {}",
                kPlace, ForLog(pattern), ForLog(method), found.error().Text());
      return Fail(found.error());
    }
    items = std::move(*found);
  }

  std::mutex mu;
  datasources::RosterMap entries;
  std::vector<platform::Task> tasks;
  tasks.reserve(ids->size());
  std::atomic<std::size_t> assembled = 0;
  auto fail = [](const std::string& id, const Error& err) {
    return Error::Wrap(err, fmt::format("{}: {}", id, err.Text()));
  };
  for (const std::string& id : *ids) {
    tasks.emplace_back([&, &id = id]() -> Error {
      // What the entry is built from: a whole record, or the item with the stored password.
      MinionEntryPtr record;
      std::optional<datasources::Minion> light;
      if (auto it = at_hand.find(id); it != at_hand.end()) {
        record = it->second;
        if (record == nullptr) return {};  // known to be unknown
      } else if (auto item = items.find(id); item != items.end()) {
        if (!item->second) return fail(id, item->second.error());
        vault::StoredRootPassword stored = c.vault.GetStoredRootPassword(id, &realms);
        if (stored.err) return fail(id, stored.err);
        if (!stored.known) {
          log_->Warning("{}: Leaving out '{}': Vault does not know it.", kPlace, id);
          return {};
        }
        const bool has_ip4 = std::visit(
            [](const auto& rec) { return rec.GetPrimaryIP4().has_value(); }, *item->second);
        if (stored.password && has_ip4) {
          light.emplace();
          light->ID = id;
          light->IsVirtual = std::holds_alternative<netbox::VM>(*item->second);
          light->NetBox = *item->second;
          light->Vault.RootPassword = std::move(stored.password);
        }
      } else {
        log_->Warning("{}: Leaving out '{}': NetBox does not know it.", kPlace, id);
        return {};
      }
      bool fresh = false;
      if (record == nullptr && !light) {
        // The item and the secret do not tell the entry: the whole record does. For a minion
        // Vault holds, without creation is exactly what an inventory lookup does.
        auto rec = Assemble(id, /*create=*/false, &realms);
        if (!rec) return fail(id, rec.error());
        if (!*rec) {
          log_->Warning("{}: Leaving out '{}': NetBox or Vault does not know it.", kPlace, id);
          return {};
        }
        record = NewMinionEntry(id, std::make_shared<const datasources::Minion>(std::move(**rec)));
        fresh = true;
      }
      auto entry = roster.Build(id, light ? *light : *record->record);
      if (!entry) {
        log_->Warning("{}: Leaving out '{}': {}", kPlace, id, entry.error().Text());
        return {};
      }
      if (fresh) {
        kept.Keep(record);
        ++assembled;
      }
      std::lock_guard lock(mu);
      entries.emplace(id, std::move(*entry));
      return {};
    });
  }
  if (Error err = platform::RunTasks(std::move(tasks), kRosterWidth)) {
    log_->Err("{}: Building the entries of the minions matching '{}' ({}) failed: {}", kPlace,
              ForLog(pattern), ForLog(method), err.Text());
    return Fail(err);
  }
  log_->Info("{}: {} minions matched '{}' ({}), {} of them assembled whole.", kPlace,
             entries.size(), ForLog(pattern), ForLog(method), assembled.load());
  return entries;
}

}  // namespace varnhold::server::sources
