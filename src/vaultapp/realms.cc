// Realms: the folders below "minion" of a key/value mount, and the realm of a host name.
#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "vaultapp/state.h"

namespace varnhold::vaultapp {
namespace {

std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  std::size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  std::size_t e = s.find_last_not_of(kSpace);
  return s.substr(b, e - b + 1);
}

std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

}  // namespace

Result<std::vector<std::string>> Client::GetRealms(std::string_view mountPoint) const {
  std::string mount(TrimSpace(mountPoint).empty() ? std::string_view("saltstack") : mountPoint);
  std::string path = fmt::format("/{}/metadata/minion", mount);
  log().Debug("vaultapp.Client.GetRealms: Getting realms from mount '{}'.", mount);
  auto handler = api();
  Result<std::optional<Secret>> listing =
      handler ? (*handler)->List(path) : Result<std::optional<Secret>>(Fail(handler.error()));
  if (!listing) {
    log().Err("vaultapp.Client.GetRealms: Received error when listing '{}': {}", path,
              listing.error().Text());
    return Fail(listing.error());
  }
  const codec::Value* keys = *listing ? (*listing)->Data.Find("keys") : nullptr;
  bool texts = keys != nullptr && keys->is_array() &&
               std::all_of(keys->as_array().begin(), keys->as_array().end(),
                           [](const codec::Value& k) { return k.is_string(); });
  if (!texts) {
    log().Err("vaultapp.Client.GetRealms: Received error when finding realms at '{}': {}", path,
              ErrNoRealms.Text());
    return Fail(ErrNoRealms);
  }
  if (keys->as_array().empty()) {
    log().Err("vaultapp.Client.GetRealms: Received error when checking realms at '{}': {}", path,
              ErrNoRealms.Text());
    return Fail(ErrNoRealms);
  }
  std::vector<std::string> realms;
  for (const codec::Value& k : keys->as_array()) {
    std::string name = k.as_string();
    if (name.ends_with('/')) name.pop_back();
    realms.push_back(std::move(name));
  }
  log().Debug("vaultapp.Client.GetRealms: Fetched realms at '{}':\n\t{}", path,
              fmt::join(realms, "\n\t"));
  return realms;
}

RealmResult Client::GetRealmFromFqdn(std::string_view fqdn, std::string_view stripSuffix,
                                     std::string_view fallback, std::string_view mountPoint) const {
  log().Debug(
      "vaultapp.Client.GetRealmFromFqdn: Parsing Vault realm from FQDN '{}' with "
      "stripSuffix '{}' and fallback '{}'.",
      fqdn, stripSuffix, fallback);
  std::string name = Lower(TrimSpace(fqdn));
  std::string stem = name;
  if (!stripSuffix.empty()) {
    std::string suffix = Lower(stripSuffix);
    if (name.ends_with(suffix)) stem = name.substr(0, name.size() - suffix.size());
  }
  while (!stem.empty() && stem.back() == '.') stem.pop_back();
  if (stem.size() == fqdn.size() || stem.empty()) {
    log().Warning(
        "vaultapp.Client.GetRealmFromFqdn: The FQDN '{}', when normalized, does not "
        "seem to have a host label. The realm was set to the fallback '{}'.",
        fqdn, fallback);
    return {std::string(fallback), false, {}};
  }
  std::size_t dot = stem.find('.');
  if (dot == std::string::npos) {
    log().Warning(
        "vaultapp.Client.GetRealmFromFqdn: The FQDN '{}', when normalized, does not "
        "seem to have a realm. The realm was set to the fallback '{}'.",
        fqdn, fallback);
    return {std::string(fallback), false, {}};
  }
  std::string candidate = stem.substr(dot + 1);
  auto realms = GetRealms(mountPoint);
  if (!realms) {
    log().Err(
        "vaultapp.Client.GetRealmFromFqdn: Received error when parsing realm from FQDN "
        "'{}': {}",
        fqdn, realms.error().Text());
    return {candidate, false, realms.error()};
  }
  if (std::find(realms->begin(), realms->end(), candidate) != realms->end()) {
    log().Info("vaultapp.Client.GetRealmFromFqdn: Found a matching realm ('{}') for FQDN '{}'.",
               candidate, fqdn);
    return {candidate, true, {}};
  }
  log().Warning(
      "vaultapp.Client.GetRealmFromFqdn: No valid realm was found for FQDN '{}', so the "
      "fallback '{}' was used.",
      fqdn, fallback);
  return {std::string(fallback), false, {}};
}

}  // namespace varnhold::vaultapp
