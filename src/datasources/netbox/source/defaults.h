// The arithmetic behind an address's default network settings: the range of its prefix, the
// computed gateway and NAT gateway, and the resolver list. No I/O; the lookups feed it what
// they fetched.
//
// Thread-safety: pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "codec/value.h"
#include "datasources/netbox/records.h"
#include "platform/error.h"
#include "platform/ip.h"

namespace varnhold::netbox {

// First to last address of the prefix (host bits cleared, then all set).
IpRange PrefixRange(const IpPrefix& prefix);

// Route and LAN route of an address in `prefix`:
//   - the route is the prefix configuration's "gw" when present (even when it holds the unset
//     address), else the address after the range's first one;
//   - the NAT gateway is "gw_nat" when present, else five addresses below the range's last one;
//   - with "gennat" true the route is the NAT gateway and the LAN route the route above.
// A computed gateway that would wrap around the family or leave the prefix is no gateway.
BaseNetConf DefaultRoutes(const IpPrefix& prefix, const IpRange& range,
                          const std::optional<NetConf>& conf);

// The resolver texts of a site: `fallback` for an IPv6 address; otherwise its "dns_servers"
// custom field split at "," when that holds non-blank text, else `fallback`. A "dns_servers" value
// that is neither null nor text is an error (wrapping errs::ErrInvalidNetBoxValue).
Result<std::vector<std::string>> ResolverTexts(const codec::AnyMap& site_fields,
                                               std::uint64_t family,
                                               const std::vector<std::string>& fallback);

// Each text trimmed and read as an address, in order; the first that does not parse is the error.
Result<std::vector<IpAddr>> ParseResolvers(const std::vector<std::string>& texts);

}  // namespace varnhold::netbox
