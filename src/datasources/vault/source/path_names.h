// Names that become segments of Vault paths: the minion ID of a request, realms, role names and
// tenant (group) names from NetBox. A name such as "../../minion/prod/db1" would otherwise walk
// out of its folder and read another minion's secrets, so every such name passes one check
// before it is joined into a path.
//
// Thread-safety: pure functions.
#pragma once

#include <string>
#include <string_view>

#include "platform/error.h"

namespace varnhold::vault {

// Fails, naming `field`, when `name` is empty after trimming, is "." or "..", or holds "/", "\",
// "?", "#" or a control character.
Status CheckPathName(std::string_view field, std::string_view name);

// "minion/{realm}/{id}": where a minion's own secret is kept, relative to the mount.
std::string MinionPath(std::string_view realm, std::string_view id);

}  // namespace varnhold::vault
