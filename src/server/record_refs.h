// The NetBox objects an assembled record was built from, named "<model>:<id>" with NetBox's
// model names as its webhooks give them: the device ("device:7") or virtual machine
// ("virtualmachine:8"), its interfaces ("interface:21", "vminterface:51"), their addresses and
// the primary ones ("ipaddress:33"), the addresses' prefixes ("prefix:3") and
// those prefixes' sites, the item's own site ("site:1"), its tenant ("tenant:1") and every group
// of the tenant's chain ("tenantgroup:11"). A change to any of them may change the record.
//
// Thread-safety: a pure function.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "datasources/minion.h"

namespace varnhold::server {

// "<model>:<id>".
std::string RecordRef(std::string_view model, std::uint64_t id);

// The objects `record` was built from, each once, in ascending order.
std::vector<std::string> RecordRefs(const datasources::Minion& record);

}  // namespace varnhold::server
