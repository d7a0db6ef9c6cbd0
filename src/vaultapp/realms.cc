// Realms: the folders below "minion" of a key/value mount, and the realm of a host name.
#include <fmt/format.h>

#include <algorithm>
#include <variant>

#include "platform/strings.h"
#include "vaultapp/state.h"

namespace varnhold::vaultapp {

// Lowercases and trims the name, strips the lowercased suffix and any trailing dots, then splits
// at the first dot: the label before it is the host and the rest is the realm candidate. For
// example, "Web01.Prod.Example.org" with suffix ".example.org" gives stem "web01.prod" and
// candidate "prod".
RealmOfName RealmCandidate(std::string_view fqdn, std::string_view suffix) {
  const std::string name = platform::AsciiLower(platform::TrimSpace(fqdn));
  const std::string lowered_suffix = platform::AsciiLower(suffix);
  std::string_view stem = name;
  if (stem.ends_with(lowered_suffix)) stem.remove_suffix(lowered_suffix.size());
  while (!stem.empty() && stem.back() == '.') stem.remove_suffix(1);
  // Compared with the trimmed name: padding around the ID is not a stripped suffix.
  if (stem.size() == name.size() || stem.empty()) {
    // Reached when nothing at all was stripped, or when the suffix was the whole name. For
    // example, "web01.other.net" with suffix ".example.org" lands here. An empty suffix strips
    // nothing, so it lands here too unless the name ends in a dot.
    return {.candidate = {}, .missing = RealmOfName::Missing::kHostLabel};
  }
  // Only the first dot splits, so deeper names keep the rest: "a.b.c" yields candidate "b.c". A
  // stem with no dot, such as "web01", has no realm.
  const auto dot = stem.find('.');
  if (dot == std::string_view::npos)
    return {.candidate = {}, .missing = RealmOfName::Missing::kRealm};
  return {.candidate = std::string(stem.substr(dot + 1)),
          .missing = RealmOfName::Missing::kNothing};
}

Result<std::vector<std::string>> Client::GetRealms(std::string_view mountPoint,
                                                   http::Sharing listing) const {
  // A blank mount name falls back to "saltstack". The formatted path is used only in log text; the
  // listing itself goes through List with the mount and relative path.
  std::string mount(platform::IsBlank(mountPoint) ? std::string_view("saltstack") : mountPoint);
  const std::string path = fmt::format("/{}/metadata/minion", mount);
  log().Debug("vaultapp.Client.GetRealms: Getting realms from mount '{}'.", mount);
  auto listed = List(mount, "/metadata/minion", listing);
  // ErrNoPath is let through here: a mount with no minion folder is treated like one with no
  // subfolders and reported as ErrNoRealms below.
  if (!listed && !Is(listed.error(), ErrNoPath)) {
    log().Err("vaultapp.Client.GetRealms: Received error when listing '{}': {}", path,
              listed.error().Text());
    return Fail(listed.error());
  }
  // A listing whose subdirNames is absent or empty yields ErrNoRealms, the same result as a
  // missing path.
  if (!listed || !listed->subdirNames || listed->subdirNames->empty()) {
    log().Err("vaultapp.Client.GetRealms: Received error when finding realms at '{}': {}", path,
              ErrNoRealms.Text());
    return Fail(ErrNoRealms);
  }
  std::vector<std::string> realms = std::move(*listed->subdirNames);
  log().Debug("vaultapp.Client.GetRealms: Fetched realms at '{}':\n\t{}", path,
              fmt::join(realms, "\n\t"));
  return realms;
}

namespace {

// The candidate realm of `fqdn`, or the fallback answer when the name has none.
std::variant<std::string, RealmResult> NamedRealm(platform::Logger& log, std::string_view fqdn,
                                                  std::string_view stripSuffix,
                                                  std::string_view fallback) {
  log.Debug(
      "vaultapp.Client.GetRealmFromFqdn: Parsing Vault realm from FQDN '{}' with "
      "stripSuffix '{}' and fallback '{}'.",
      fqdn, stripSuffix, fallback);
  RealmOfName named = RealmCandidate(fqdn, stripSuffix);
  // The variant holds either a candidate that still has to be checked against the listing, or a
  // finished fallback answer. When the name alone decides, callers skip the listing entirely.
  if (named.missing == RealmOfName::Missing::kNothing) return std::move(named.candidate);
  log.Warning(
      "vaultapp.Client.GetRealmFromFqdn: The FQDN '{}', when normalized, does not "
      "seem to have a {}. The realm was set to the fallback '{}'.",
      fqdn, named.missing == RealmOfName::Missing::kHostLabel ? "host label" : "realm", fallback);
  // The fallback is marked as not found and carries no error, since a name without a realm is not
  // a store failure.
  return RealmResult{std::string(fallback), false, {}};
}

RealmResult RealmIn(platform::Logger& log, std::string_view fqdn, std::string_view fallback,
                    std::string candidate, const Result<std::vector<std::string>>& listing) {
  // No realm at all is a store that holds no minion yet, not a failure: every lookup would
  // otherwise fail for good, and no first minion could ever be made.
  if (!listing && !Is(listing.error(), ErrNoRealms)) {
    log.Err(
        "vaultapp.Client.GetRealmFromFqdn: Received error when parsing realm from FQDN "
        "'{}': {}",
        fqdn, listing.error().Text());
    // On a real listing failure, the unconfirmed candidate (not the fallback) is returned, with
    // found false and the error attached.
    return {std::move(candidate), false, listing.error()};
  }
  // The comparison is exact and case-sensitive. The candidate is already lowercased, so a listed
  // "Prod" never matches candidate "prod".
  if (listing && std::find(listing->begin(), listing->end(), candidate) != listing->end()) {
    log.Info("vaultapp.Client.GetRealmFromFqdn: Found a matching realm ('{}') for FQDN '{}'.",
             candidate, fqdn);
    return {std::move(candidate), true, {}};
  }
  // Reached both when the store holds no realms yet (ErrNoRealms) and when the candidate is not
  // among the listed realms.
  log.Warning(
      "vaultapp.Client.GetRealmFromFqdn: No valid realm was found for FQDN '{}', so the "
      "fallback '{}' was used.",
      fqdn, fallback);
  return {std::string(fallback), false, {}};
}

}  // namespace

// The mount's realms are listed only after the name yields a candidate, so a name without a realm
// costs no Vault request.
RealmResult Client::GetRealmFromFqdn(std::string_view fqdn, std::string_view stripSuffix,
                                     std::string_view fallback, std::string_view mountPoint,
                                     http::Sharing listing) const {
  auto named = NamedRealm(log(), fqdn, stripSuffix, fallback);
  if (auto* answer = std::get_if<RealmResult>(&named)) return std::move(*answer);
  return RealmIn(log(), fqdn, fallback, std::get<std::string>(std::move(named)),
                 GetRealms(mountPoint, listing));
}

// Makes the same decision over a listing the caller already holds, so one GetRealms result can
// serve many host names.
RealmResult Client::GetRealmFromFqdn(std::string_view fqdn, std::string_view stripSuffix,
                                     std::string_view fallback,
                                     const Result<std::vector<std::string>>& listing) const {
  auto named = NamedRealm(log(), fqdn, stripSuffix, fallback);
  if (auto* answer = std::get_if<RealmResult>(&named)) return std::move(*answer);
  return RealmIn(log(), fqdn, fallback, std::get<std::string>(std::move(named)), listing);
}

}  // namespace varnhold::vaultapp
