/*
 * Derives network defaults for a prefix: the address range it spans, its default and NAT routes,
 * and its DNS resolver list. DefaultRoutes takes a prefix and range, such as those from
 * PrefixRange, plus optional configuration, and prefers configured gateways over addresses
 * computed from the range ends. ResolverTexts splits a site's dns_servers custom field into texts,
 * which ParseResolvers then turns into addresses.
 */
#include "datasources/netbox/source/defaults.h"

#include <array>
#include <cstddef>

#include "errs/errs.h"
#include "platform/strings.h"

namespace varnhold::netbox {
namespace {

// The last address of the prefix: every host bit set.
IpAddr LastAddr(const IpPrefix& prefix) {
  const IpAddr first = prefix.Masked();
  std::array<std::uint8_t, 16> b = first.bytes();
  const int bits = first.bit_len();
  for (int i = prefix.bits(); i < bits; ++i) {
    const auto byte = static_cast<std::size_t>(i / 8);
    b[byte] = static_cast<std::uint8_t>(b[byte] | (0x80u >> (i % 8)));
  }
  if (first.is4()) return IpAddr::V4({b[0], b[1], b[2], b[3]});
  return IpAddr::V6(b);
}

// `a` when it is set and inside the prefix; none otherwise.
std::optional<IpAddr> Inside(const IpPrefix& prefix, const IpAddr& a) {
  if (!a.is_valid() || !prefix.Contains(a)) return std::nullopt;
  return a;
}

}  // namespace

IpRange PrefixRange(const IpPrefix& prefix) {
  auto r = IpRange::Make(prefix.Masked(), LastAddr(prefix));
  // If the range cannot be made, an empty default range is returned instead of an error.
  return r ? *r : IpRange();
}

BaseNetConf DefaultRoutes(const IpPrefix& prefix, const IpRange& range,
                          const std::optional<NetConf>& conf) {
  std::optional<IpAddr> route;
  if (conf && conf->DefaultGateway) {
    route = conf->DefaultGateway;
  } else {
    route = Inside(prefix, range.from().Next());
  }
  std::optional<IpAddr> nat;
  if (conf && conf->NatGateway) {
    nat = conf->NatGateway;
  } else {
    IpAddr a = range.to();
    for (int i = 0; i < 5 && a.is_valid(); ++i) a = a.Prev();
    nat = Inside(prefix, a);
  }
  BaseNetConf out;
  // With NAT on, the NAT address is the main route and the gateway becomes LanRoute; otherwise
  // LanRoute stays unset.
  if (conf && conf->HasNat.value_or(false)) {
    out.Route = nat;
    out.LanRoute = route;
  } else {
    out.Route = route;
  }
  return out;
}

Result<std::vector<std::string>> ResolverTexts(const codec::AnyMap& site_fields,
                                               std::uint64_t family,
                                               const std::vector<std::string>& fallback) {
  // Family 6 always gets the fallback and never reads the field.
  if (family == 6) return fallback;
  const codec::Value* dns = site_fields ? site_fields->Find("dns_servers") : nullptr;
  // A field that is present but neither null nor text is an error, while a missing, null or blank
  // field falls back.
  if (dns != nullptr && !dns->is_null() && !dns->is_string()) {
    return Fail(Error::Wrap(
        errs::ErrInvalidNetBoxValue,
        "the custom field \"dns_servers\" is not text: " + errs::ErrInvalidNetBoxValue.Text()));
  }
  if (dns == nullptr || dns->is_null() || platform::TrimSpace(dns->as_string()).empty()) {
    return fallback;
  }
  std::vector<std::string> out;
  std::string_view rest = dns->as_string();
  // Splits on every comma without trimming; ParseResolvers trims each piece.
  for (;;) {
    const auto comma = rest.find(',');
    out.emplace_back(rest.substr(0, comma));
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return out;
}

Result<std::vector<IpAddr>> ParseResolvers(const std::vector<std::string>& texts) {
  std::vector<IpAddr> out;
  out.reserve(texts.size());
  for (const auto& t : texts) {
    auto ip = IpAddr::Parse(platform::TrimSpace(t));
    // The first text that fails to parse aborts the whole list with its error.
    if (!ip) return Fail(ip.error());
    out.push_back(*ip);
  }
  return out;
}

}  // namespace varnhold::netbox
