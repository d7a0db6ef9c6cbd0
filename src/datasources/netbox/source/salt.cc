/*
 * Copies Salt settings and roles from a record's custom-field map into its BaseServer part.
 * SetSaltFields fills each setting only while it is unset. SetRolesRaw validates the "salt_roles"
 * list, then hands it to SetRoles, which adds every parent role via splitParentRoles and removes
 * duplicates with dedupeSortRoles. The Server and VM overloads forward their own Salt part and
 * custom fields.
 */
#include "datasources/netbox/source/salt.h"

#include <algorithm>
#include <optional>

#include "datasources/netbox/source/defaults.h"
#include "platform/strings.h"

namespace varnhold::netbox {
namespace {

// Blankness is judged on the trimmed text, but the untrimmed text is stored; an already set field
// is never looked up.
void SetText(std::optional<std::string>& field, const codec::Object& cf, std::string_view key) {
  if (field) return;
  const codec::Value* v = cf.Find(key);
  if (v == nullptr || !v->is_string() || platform::TrimSpace(v->as_string()).empty()) return;
  field = v->as_string();
}

}  // namespace

void SetSaltFields(BaseServer& b, const codec::AnyMap& custom_fields) {
  if (!custom_fields) return;
  const codec::Object& cf = *custom_fields;
  SetText(b.AdDomain, cf, "access_ad_domain");
  SetText(b.AdOU, cf, "access_ad_ou");
  SetText(b.SaltMaster, cf, "salt_master");
  // Only a JSON boolean counts, and only while the switch is unset, so a stored false also blocks
  // later values.
  if (!b.EnableSaltSSH) {
    if (const codec::Value* v = cf.Find("salt_enable_ssh"); v != nullptr && v->is_bool()) {
      b.EnableSaltSSH = v->as_bool();
    }
  }
}

void SetRolesRaw(BaseServer& b, codec::AnyMap& custom_fields) {
  if (!custom_fields) return;
  const codec::Value* raw = custom_fields->Find("salt_roles");
  if (raw == nullptr) return;
  // Null gives an empty but present role list and keeps the field in the map.
  if (raw->is_null()) {
    b.SaltRoles.emplace();
    return;
  }
  if (!raw->is_array()) return;
  std::vector<std::string> roles;
  for (const codec::Value& r : raw->as_array()) {
    // A single non-text element abandons the whole list before anything is set, so the roles stay
    // absent and the field is kept.
    if (!r.is_string()) return;
    roles.push_back(r.as_string());
  }
  SetRoles(b, roles);
  // The field is erased only after the roles were set.
  custom_fields->Erase("salt_roles");
}

// For {"web.nginx", "db"} the list grows to web.nginx, db, web, web, web.nginx, and sorting with
// de-duplication leaves db, web, web.nginx. Any earlier role list is replaced.
void SetRoles(BaseServer& b, const std::vector<std::string>& roles) {
  std::vector<std::string> all = roles;
  for (const auto& r : roles) {
    auto parents = splitParentRoles(r);
    all.insert(all.end(), parents.begin(), parents.end());
  }
  b.SaltRoles = dedupeSortRoles(std::move(all));
}

void SetSaltFields(Server& s) { SetSaltFields(s.Salt, s.CustomFields); }
void SetSaltFields(VM& vm) { SetSaltFields(vm.Salt, vm.CustomFields); }
void SetRolesRaw(Server& s) { SetRolesRaw(s.Salt, s.CustomFields); }
void SetRolesRaw(VM& vm) { SetRolesRaw(vm.Salt, vm.CustomFields); }
void SetRoles(Server& s, const std::vector<std::string>& roles) { SetRoles(s.Salt, roles); }
void SetRoles(VM& vm, const std::vector<std::string>& roles) { SetRoles(vm.Salt, roles); }

// The loop always pushes at least one part, so parts[0] exists even for "". For "a.b.c" the parts
// are a, b and c; the output starts with a and then appends the joined prefixes a, a.b and a.b.c.
std::vector<std::string> splitParentRoles(std::string_view role) {
  std::vector<std::string_view> parts;
  for (;;) {
    const auto dot = role.find('.');
    parts.push_back(role.substr(0, dot));
    if (dot == std::string_view::npos) break;
    role.remove_prefix(dot + 1);
  }
  std::vector<std::string> out{std::string(parts[0])};
  if (parts.size() == 1) return out;
  std::string joined;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) joined += '.';
    joined += parts[i];
    out.push_back(joined);
  }
  return out;
}

// std::unique drops only adjacent repeats, so the sort must come first.
std::vector<std::string> dedupeSortRoles(std::vector<std::string> roles) {
  std::sort(roles.begin(), roles.end());
  roles.erase(std::unique(roles.begin(), roles.end()), roles.end());
  return roles;
}

}  // namespace varnhold::netbox
