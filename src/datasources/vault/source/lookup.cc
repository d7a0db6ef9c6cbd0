// Minion lookup, get-or-create, creation and the glob and regular-expression searches.
#include <fmt/format.h>

#include <chrono>
#include <ctime>

#include "datasources/vault/source/client.h"
#include "datasources/vault/source/minion.h"
#include "datasources/vault/source/path_names.h"
#include "errs/errs.h"
#include "idmatch/match.h"
#include "metrics/metrics.h"
#include "vaultapp/errors.h"

namespace varnhold::vault {
namespace {

// The minion's secret at `realm` (`read` when it was read already), with its sanity check.
MinionResult LookupIn(std::string_view id, const std::string& realm, Client& client,
                      std::optional<Result<vaultapp::KvSecret>> read = std::nullopt) {
  if (!client.engine()) return {nullptr, vaultapp::ErrNotSetup};
  auto secret = read ? std::move(*read) : client.engine()->Get(MinionPath(realm, id));
  if (!secret) {
    if (vaultapp::isNotFoundErr(secret.error())) return {nullptr, errs::ErrNoVault};
    return {nullptr, secret.error()};
  }
  auto minion = std::make_shared<LiveMinion>(std::string(id), client, realm, client.engine(),
                                             std::move(*secret));
  Error checked;
  if (auto st = minion->SanityCheck(); !st) checked = st.error();
  return {std::move(minion), checked};
}

// A creation's outcome: the lookup of what was created (or of what another writer created
// meanwhile), or, when the minion existed already, no lookup and `existed`. `realm` is where
// it is kept.
struct Creation {
  MinionResult result;
  std::string realm;
  bool existed = false;
};

// `read` is the lookup's read that found no minion: when its listing is Vault's own, neither
// the listing nor the secret is read again.
Creation Create(std::string_view id, Client& client, const MinionRead* read = nullptr) {
  if (auto st = CheckPathName("minion ID", id); !st) return {{nullptr, st.error()}, {}, false};
  const bool reuse = read != nullptr && read->listingCurrent && read->secret.has_value();
  // The shared listing may predate the minion's realm: a realm made since would be taken for
  // the fallback, and the minion kept there as well as, later, in its realm.
  const vaultapp::RealmResult realm =
      reuse ? read->realm : client.GetRealmFromFqdn(id, http::Sharing::kOwn);
  if (realm.err) {
    return {{nullptr, vaultapp::isNotFoundErr(realm.err) ? errs::ErrNoVault : realm.err},
            realm.realm,
            false};
  }
  if (!client.engine()) return {{nullptr, vaultapp::ErrNotSetup}, realm.realm, false};
  const std::string path = MinionPath(realm.realm, id);
  auto existing = reuse ? *read->secret : client.engine()->Get(path);
  if (existing) return {{nullptr, Error()}, realm.realm, true};
  if (!vaultapp::isNotFoundErr(existing.error())) {
    return {{nullptr, existing.error()}, realm.realm, false};
  }
  // A deleted latest version (`vault kv delete`, an operator's way to have the minion made
  // again) is written over: a write with check-and-set must name it.
  const std::int64_t cas = vaultapp::CasToRecreate(existing.error());
  if (cas > 0) {
    client.log().Warning(
        "datasources.vault.CreateMinion: The secret of minion '{}' at '{}' was deleted (version "
        "{}); the minion is made again.",
        id, path, cas);
  }
  codec::Object data;
  data.Set("created_by_Varnhold", CreationStamp(std::chrono::system_clock::now()));
  // Create only: a minion written by someone else since the read is taken as it is stored,
  // never overwritten with a bare creation stamp.
  auto written = client.engine()->Put(path, data, cas);
  if (!written) {
    if (!vaultapp::IsCasConflict(written.error())) {
      return {{nullptr, written.error()}, realm.realm, false};
    }
    return {LookupIn(id, realm.realm, client), realm.realm, false};
  }
  metrics::CountMinionCreated();
  // Vault holds exactly what was written, at the version it answered: no need to read it back.
  vaultapp::KvSecret created;
  created.Data = std::move(data);
  created.VersionMetadata = std::move(*written);
  return {LookupIn(id, realm.realm, client, std::move(created)), realm.realm, false};
}

MinionResult GetCreateIn(std::string_view id, Client& client, const MinionRead& read) {
  MinionResult found = GetMinion(id, client, read);
  if (found.err != errs::ErrNoVault && (found.err || found.minion)) return found;
  Creation created = Create(id, client, &read);
  // Kept already, in the realm Vault's own listing names (one made since the shared listing was
  // read), or by another server since the read above: it is looked up as it is stored.
  if (created.existed) return LookupIn(id, created.realm, client);
  return std::move(created.result);
}

}  // namespace

std::string CreationStamp(std::chrono::system_clock::time_point now) {
  using namespace std::chrono;
  const auto secs = floor<seconds>(now);
  const auto nanos = duration_cast<nanoseconds>(now - secs).count();
  const std::time_t t = system_clock::to_time_t(secs);
  std::tm tm{};
  gmtime_r(&t, &tm);
  std::string fraction;
  if (nanos != 0) {
    fraction = fmt::format(".{:09d}", nanos);
    while (fraction.back() == '0') fraction.pop_back();
  }
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}{} +0000 UTC", tm.tm_year + 1900,
                     tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, fraction);
}

MinionRead Client::ReadMinion(std::string_view id,
                              const Result<std::vector<std::string>>* realms) const {
  MinionRead out;
  if (auto st = CheckPathName("minion ID", id); !st) {
    out.invalid = st.error();
    return out;
  }
  out.realm = realms ? App.GetRealmFromFqdn(id, DomainSuffix, FallbackRealm, *realms)
                     : GetRealmFromFqdn(id);
  out.listingCurrent = realms == nullptr && !App.SharesAnswers();
  if (out.realm.err || !engine()) return out;
  out.secret = engine()->Get(MinionPath(out.realm.realm, id));
  return out;
}

MinionResult GetMinion(std::string_view id, Client& client) {
  return GetMinion(id, client, client.ReadMinion(id));
}

MinionResult GetMinion(std::string_view id, Client& client, MinionRead read) {
  if (read.invalid) return {nullptr, read.invalid};
  if (read.realm.err) return {nullptr, read.realm.err};
  return LookupIn(id, read.realm.realm, client, std::move(read.secret));
}

MinionResult CreateMinion(std::string_view id, Client& client) {
  Creation created = Create(id, client);
  if (created.existed) return {nullptr, Error()};
  return std::move(created.result);
}

MinionResult GetCreateMinion(std::string_view id, Client& client) {
  const platform::IDGate::Pass pass = client.gate_->Enter(id);
  return GetCreateIn(id, client, client.ReadMinion(id));
}

MinionResult GetCreateMinion(std::string_view id, Client& client, MinionRead read) {
  const platform::IDGate::Pass pass = client.gate_->Enter(id);
  return GetCreateIn(id, client, read);
}

MinionResult Client::GetMinion(std::string_view id) { return GetMinion(id, ReadMinion(id)); }

MinionResult Client::GetMinion(std::string_view id, MinionRead read) {
  MinionResult r = vault::GetMinion(id, *this, std::move(read));
  if (r.err) {
    log().Err(
        "datasources.vault.Client.GetMinion: Received error in Vault when fetching/creating "
        "minion entry for '{}': {}",
        id, r.err.Text());
  }
  return r;
}

StoredRootPassword Client::GetStoredRootPassword(
    std::string_view id, const Result<std::vector<std::string>>* realms) const {
  StoredRootPassword out;
  MinionRead read = ReadMinion(id, realms);
  if (read.invalid || read.realm.err) {
    out.err = read.invalid ? read.invalid : read.realm.err;
    return out;
  }
  if (!read.secret) {
    out.err = vaultapp::ErrNotSetup;
    return out;
  }
  auto& secret = *read.secret;
  if (!secret) {
    if (!vaultapp::isNotFoundErr(secret.error())) out.err = secret.error();
    return out;
  }
  out.known = true;
  auto password = StoredText(secret->Data, "root_password");
  if (!password) {
    out.err = password.error();
  } else {
    out.password = std::move(*password);
  }
  return out;
}

MinionResult Client::GetCreateMinion(std::string_view id) {
  return vault::GetCreateMinion(id, *this);
}

MinionResult Client::GetCreateMinion(std::string_view id, MinionRead read) {
  return vault::GetCreateMinion(id, *this, std::move(read));
}

template <class Matcher>
MinionsResult Client::search(std::string_view kind, std::string_view pattern,
                             const Matcher& match) {
  const bool glob = kind == "glob";
  auto ids = getMinionList();
  if (!ids) {
    if (glob) {
      log().Err(
          "datasources.vault.Client.GetMinionsGlob: Received error when fetching getMinionList "
          "for glob search pattern ('{}') for Vault: {}",
          pattern, ids.error().Text());
    } else {
      log().Err(
          "datasources.vault.Client.GetMinionsRegex: Received error when fetching list for regex "
          "search pattern ('{}') for Vault: {}",
          pattern, ids.error().Text());
    }
    return {{}, ids.error()};
  }
  std::vector<std::string> kept;
  for (const auto& id : *ids) {
    if (match(id)) {
      if (glob) {
        log().Debug(
            "datasources.vault.Client.GetMinionsGlob: Vault secret name '{}' matched specified "
            "glob pattern '{}'.",
            id, pattern);
      } else {
        log().Debug(
            "datasources.vault.Client.GetMinionsRegex: Vault secret name '{}' matched specified "
            "regex pattern '{}'.",
            id, pattern);
      }
      kept.push_back(id);
    } else if (glob) {
      log().Debug(
          "datasources.vault.Client.GetMinionsGlob: Vault secret name '{}' does not match "
          "specified glob pattern '{}'; skipping.",
          id, pattern);
    } else {
      log().Debug(
          "datasources.vault.Client.GetMinionsRegex: Vault secret name '{}' does not match "
          "specified regex pattern '{}'; skipping.",
          id, pattern);
    }
  }
  MinionsResult out;
  out.minions.resize(kept.size());
  for (std::size_t i = 0; i < kept.size(); ++i) {
    MinionResult r = GetMinion(kept[i]);
    out.minions[i] = std::move(r.minion);
    if (r.err) {
      if (glob) {
        log().Err(
            "datasources.vault.Client.GetMinionsGlob: Received error when populating a Vault "
            "minion for '{}': {}",
            kept[i], r.err.Text());
      } else {
        log().Err(
            "datasources.vault.Client.GetMinionsRegex: Received error when populating a Vault "
            "minion for '{}': {}",
            kept[i], r.err.Text());
      }
      out.err = r.err;
      return out;
    }
  }
  if (glob) {
    log().Info(
        "datasources.vault.Client.GetMinionsGlob: Retrieved {} Minions from Vault from a glob "
        "search '{}'.",
        kept.size(), pattern);
  } else {
    log().Info(
        "datasources.vault.Client.GetMinionsRegex: Retrieved {} Minions from Vault from a regex "
        "search '{}'.",
        kept.size(), pattern);
  }
  return out;
}

MinionsResult Client::GetMinionsGlob(std::string_view pattern) {
  log().Debug("datasources.vault.Client.GetMinionsGlob: Performing glob roster search in Vault.");
  auto glob = idmatch::Matcher::Compile("glob", pattern);
  if (!glob) {
    log().Err(
        "datasources.vault.Client.GetMinionsGlob: Received error when compiling glob search "
        "pattern '{}' for Vault: {}",
        pattern, glob.error().Text());
    return {{}, glob.error()};
  }
  return search("glob", pattern, [&](const std::string& id) { return glob->Match(id); });
}

MinionsResult Client::GetMinionsRegex(std::string_view pattern) {
  log().Debug("datasources.vault.Client.GetMinionsRegex: Performing regex roster search in Vault.");
  auto re = idmatch::Matcher::Compile("regex", pattern);
  if (!re) {
    const Error err = re.error();
    log().Err(
        "datasources.vault.Client.GetMinionsRegex: Received error when compiling regex search "
        "pattern '{}' for Vault: {}",
        pattern, err.Text());
    return {{}, err};
  }
  return search("regex", pattern, [&](const std::string& id) { return re->Match(id); });
}

}  // namespace varnhold::vault
