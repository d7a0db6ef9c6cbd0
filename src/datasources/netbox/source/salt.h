// Salt settings of a device or virtual machine, taken from its NetBox custom fields into the
// record's BaseServer part: the roles ("salt_roles", a list of texts, each with its parent
// roles: a.b.c brings a and a.b) and four settings ("access_ad_domain", "access_ad_ou",
// "salt_master", "salt_enable_ssh"). A value already set is never overwritten.
//
// Thread-safety: these change the record they are given; nothing else is shared.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "codec/value.h"
#include "datasources/netbox/records.h"

namespace varnhold::netbox {

// Copies the four settings that are still unset from the custom fields: texts when not blank
// (stored as given, untrimmed), the salt-ssh switch when it is a JSON boolean. Null values and
// values of another kind leave a setting unset.
void SetSaltFields(BaseServer& b, const codec::AnyMap& custom_fields);
// "salt_roles": null gives an empty role list (the custom field stays); a list of texts gives
// the roles (SetRoles) and is removed from the custom fields; anything else changes nothing.
void SetRolesRaw(BaseServer& b, codec::AnyMap& custom_fields);
// The roles with all their parent roles, without duplicates, in byte order.
void SetRoles(BaseServer& b, const std::vector<std::string>& roles);

// The same on a device or VM, acting on its own BaseServer part and custom fields.
void SetSaltFields(Server& s);
void SetSaltFields(VM& vm);
void SetRolesRaw(Server& s);
void SetRolesRaw(VM& vm);
void SetRoles(Server& s, const std::vector<std::string>& roles);
void SetRoles(VM& vm, const std::vector<std::string>& roles);

// "a.b.c" -> a, a, a.b, a.b.c (the first part twice; de-duplication removes it). Empty parts
// stay: "a..b" -> a, a, a., a..b.
std::vector<std::string> splitParentRoles(std::string_view role);
// Without duplicates, sorted by byte value.
std::vector<std::string> dedupeSortRoles(std::vector<std::string> roles);

}  // namespace varnhold::netbox
