#include "datasources/vault/source/client.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <utility>

#include "codec/dump.h"
#include "datasources/vault/source/path_names.h"
#include "platform/strings.h"
#include "vaultapp/errors.h"

namespace varnhold::vault {
namespace {

// A listing; an empty or missing folder (Vault answers 404) lists nothing rather than failing,
// so that an empty store has no realms instead of refusing every lookup.
Result<vaultapp::ListResult> ListFolder(const vaultapp::Client& app, std::string_view mount,
                                        std::string_view path) {
  auto listed = app.List(mount, path);
  if (!listed && Is(listed.error(), vaultapp::ErrNoPath)) return vaultapp::ListResult{};
  return listed;
}

// The listing's secret names (or none).
std::vector<std::string> Names(const std::optional<std::vector<std::string>>& list) {
  return list ? *list : std::vector<std::string>{};
}

}  // namespace

void Client::AddLogger(std::initializer_list<platform::Logger*> loggers) {
  for (platform::Logger* l : loggers) {
    if (l != nullptr) {
      log_ = l;
      break;
    }
  }
  App.AddLogger({log_});
}

Status Client::CheckNames() const {
  if (auto st = CheckPathName("SharedServicesMount", SharedServicesMount); !st) return st;
  if (auto st = CheckPathName("PKIRole", PKIRole); !st) return st;
  const std::size_t at = PKIMountPattern.find(kRealmPlaceholder);
  if (at == std::string::npos ||
      PKIMountPattern.find(kRealmPlaceholder, at + 1) != std::string::npos) {
    return Fail(Error::New(fmt::format("PKIMountPattern \"{}\" must hold {} exactly once",
                                       PKIMountPattern, kRealmPlaceholder)));
  }
  // A stray brace is a misspelt placeholder ("{Realm}"), which Vault would take literally.
  const std::string sample = PkiMount("prod");
  if (sample.find_first_of("{}") != std::string::npos) {
    return Fail(Error::New(fmt::format("PKIMountPattern \"{}\" holds a brace outside {}",
                                       PKIMountPattern, kRealmPlaceholder)));
  }
  return CheckPathName("PKIMountPattern", sample);
}

std::string Client::PkiMount(std::string_view realm) const {
  std::string mount = PKIMountPattern;
  if (const std::size_t at = mount.find(kRealmPlaceholder); at != std::string::npos) {
    mount.replace(at, kRealmPlaceholder.size(), platform::AsciiLower(realm));
  }
  return mount;
}

Status Client::Cleanup() {
  if (auto st = CheckNames(); !st) {
    log().Err("datasources.vault.Client.Cleanup: {}", st.error().Text());
    return st;
  }
  log().Debug(
      "datasources.vault.Client.Cleanup: Performing cleanup/setup on nested vaultapp.Client.");
  if (auto st = App.Setup(); !st) {
    // Refused credentials are reported once, by the caller that gives up on them.
    if (Is(st.error(), vaultapp::ErrLoginRefused)) {
      log().Debug(
          "datasources.vault.Client.Cleanup: Received error performing cleanup on nested "
          "vaultapp.Client: {}",
          st.error().Text());
    } else {
      log().Err(
          "datasources.vault.Client.Cleanup: Received error performing cleanup on nested "
          "vaultapp.Client: {}",
          st.error().Text());
    }
    return st;
  }
  log().Debug("datasources.vault.Client.Cleanup: Nested vaultapp.Client cleanup complete.");
  if (!PwSpecRaw) return {};

  log().Debug("datasources.vault.Client.Cleanup: Parsing Vault.PwSpecRaw.");
  ParsedRoleSpecs parsed = ParseRoleSpecs(*PwSpecRaw);
  pwspec_ = std::move(parsed.specs);
  if (parsed.err) {
    log().Err(
        "datasources.vault.Client.Cleanup: Received error from Vault Cleanup when converting a "
        "raw pwspec ('{}') to native: {}",
        parsed.failedSpec, parsed.err.Text());
    return Fail(parsed.err);
  }
  if (log().Enabled(platform::Level::kDebug)) {
    log().Debug(
        "datasources.vault.Client.Cleanup: Parsed Vault.PwSpecRaw ({}) to Vault.pwspec:\n{}",
        PwSpecRaw->Entries, codec::Dump(pwspec_));
  }
  return {};
}

Status Client::Setup() {
  log().Debug("datasources.vault.Client.Setup: Initializing Vault handler.");
  if (auto st = App.Setup(); !st) {
    log().Err("datasources.vault.Client.Setup: Received error when setting up Vault client: {}",
              st.error().Text());
    return st;
  }
  engine_ = App.GetMountKvV2(MountPoint);
  log().Info("datasources.vault.Client.Setup: Successfully set up Vault data source.");
  return {};
}

Status Client::Start() { return App.StartRenewAsync(); }
Status Client::Stop() { return App.StopRenew(); }

Result<std::vector<std::string>> Client::GetRealms() const {
  log().Debug("datasources.vault.Client.GetRealms: Fetching Vault realms.");
  // No realm folder at all is an empty store, not a failure.
  auto listed = App.GetRealms(MountPoint);
  if (!listed && !Is(listed.error(), vaultapp::ErrNoRealms)) {
    log().Err("datasources.vault.Client.GetRealms: Received error when fetching realms: {}",
              listed.error().Text());
    return Fail(listed.error());
  }
  std::vector<std::string> realms = listed ? std::move(*listed) : std::vector<std::string>{};
  log().Debug("datasources.vault.Client.GetRealms: Fetched realms from Vault:\n\t{}",
              fmt::join(realms, "\n\t"));
  return realms;
}

vaultapp::RealmResult Client::GetRealmFromFqdn(std::string_view fqdn, http::Sharing listing) const {
  // A read of Vault's own listing (kOwn) is the re-read before a creation: the lookup's first
  // read has already warned about a name without a realm, which the name alone decides, so the
  // warning is not given twice for one lookup.
  if (listing == http::Sharing::kOwn && vaultapp::RealmCandidate(fqdn, DomainSuffix).missing !=
                                            vaultapp::RealmOfName::Missing::kNothing) {
    log().Debug(
        "datasources.vault.Client.GetRealmFromFqdn: '{}' has no realm part: the fallback '{}'.",
        fqdn, FallbackRealm);
    return {FallbackRealm, false, {}};
  }
  return App.GetRealmFromFqdn(fqdn, DomainSuffix, FallbackRealm, MountPoint, listing);
}

Result<std::vector<std::string>> Client::getMinionsInRealm(std::string_view realm) const {
  const std::string display = fmt::format("/{}/metadata/minion/{}", MountPoint, realm);
  log().Debug(
      "datasources.vault.Client.getMinionsInRealm: Performing realm minion search on Vault for "
      "'{}' at '{}'.",
      realm, display);
  auto listed = ListFolder(App, MountPoint, fmt::format("/metadata/minion/{}", realm));
  if (!listed) {
    log().Err(
        "datasources.vault.Client.getMinionsInRealm: Received error when listing minions in "
        "realm '{}' on mount '{}': {}",
        realm, MountPoint, listed.error().Text());
    return Fail(listed.error());
  }
  std::vector<std::string> ids = Names(listed->secretNames);
  log().Info(
      "datasources.vault.Client.getMinionsInRealm: Successfully retrieved {} minions from realm "
      "'{}' ('{}').",
      ids.size(), realm, display);
  return ids;
}

Result<std::vector<std::string>> Client::getMinionList() const {
  auto realms = GetRealms();
  if (!realms) return Fail(realms.error());
  return getMinionList(*realms);
}

Result<std::vector<std::string>> Client::getMinionList(
    const std::vector<std::string>& realms) const {
  std::vector<std::string> ids;
  for (const auto& realm : realms) {
    auto in_realm = getMinionsInRealm(realm);
    if (!in_realm) return Fail(in_realm.error());
    ids.insert(ids.end(), in_realm->begin(), in_realm->end());
  }
  return ids;
}

Result<PkiRealmRoles> Client::GetPkiRealmRoles(const std::vector<std::string>& realms) const {
  log().Debug("datasources.vault.Client.GetPkiRealmRoles: Fetching Vault PKI roles for realms: {}",
              realms);
  std::vector<std::string> wanted = realms;
  if (wanted.empty()) {
    auto all = GetRealms();
    if (!all) {
      log().Err(
          "datasources.vault.Client.GetPkiRealmRoles: Received error fetching Vault realms: {}",
          all.error().Text());
      return Fail(all.error());
    }
    wanted = std::move(*all);
  }
  PkiRealmRoles roles;
  for (const auto& realm : wanted) {
    auto& entry = roles[realm];
    entry.clear();
    auto listed = App.List(PkiMount(realm), "roles");
    if (!listed) {
      log().Warning(
          "datasources.vault.Client.GetPkiRealmRoles: Received error fetching Vault PKI roles for "
          "realm {}: {}",
          realm, listed.error().Text());
      continue;
    }
    entry = Names(listed->secretNames);
  }
  log().Debug("datasources.vault.Client.GetPkiRealmRoles: Fetched Vault PKI roles: {}", roles);
  return roles;
}

}  // namespace varnhold::vault
