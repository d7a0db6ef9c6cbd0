// IP addresses, prefixes and ranges as the inventory records carry them.
//
// `IpAddr` is an IPv4 or IPv6 address, or the unset address (no family). Its text form is the
// dotted quad for IPv4, the compressed form of RFC 5952 for IPv6 (what inet_ntop gives) and
// empty text for the unset address; reading empty text gives the unset address. `IpPrefix` is
// an address with a prefix length, written "addr/len" and kept as given (the address is not
// masked). `IpRange` is an inclusive range written "first-last".
//
// The text hooks (MarshalText/UnmarshalText) let every record walker write and read these
// values as plain text.
//
// Thread-safety: plain value types; concurrent reads are safe.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace varnhold::platform {

class IpAddr {
 public:
  IpAddr() = default;  // the unset address
  static IpAddr V4(std::array<std::uint8_t, 4> b);
  static IpAddr V6(std::array<std::uint8_t, 16> b);

  // Dotted quad or IPv6 text; no zone, no mask. Empty text is an error here (use
  // UnmarshalText for the "empty means unset" rule).
  static Result<IpAddr> Parse(std::string_view text);

  // 0 for the unset address, else 4 or 6.
  int family() const { return family_; }
  bool is_valid() const { return family_ != 0; }
  bool is4() const { return family_ == 4; }
  bool is6() const { return family_ == 6; }
  // Address length in bits: 32, 128, or 0 when unset.
  int bit_len() const;
  // The bytes in network order: the first 4 for IPv4, all 16 for IPv6.
  const std::array<std::uint8_t, 16>& bytes() const { return b_; }

  std::string String() const;

  // The next and previous address of the same family; the unset address when the family's
  // end is passed or when this address is unset.
  IpAddr Next() const;
  IpAddr Prev() const;
  // RFC 1918 (10/8, 172.16/12, 192.168/16) and RFC 4193 (fc00::/7).
  bool IsPrivate() const;

  // Unset sorts first, then IPv4, then IPv6; within a family by value.
  friend std::strong_ordering operator<=>(const IpAddr&, const IpAddr&) = default;
  friend bool operator==(const IpAddr&, const IpAddr&) = default;

 private:
  std::uint8_t family_ = 0;
  std::array<std::uint8_t, 16> b_{};
};

class IpPrefix {
 public:
  IpPrefix() = default;  // the unset prefix
  // "addr/len" with len within the family's bit length, decimal without leading zeros.
  static Result<IpPrefix> Parse(std::string_view text);

  const IpAddr& addr() const { return addr_; }
  int bits() const { return bits_; }
  bool is_valid() const { return addr_.is_valid(); }
  // The first address of the prefix (host bits cleared).
  IpAddr Masked() const;
  bool Contains(const IpAddr& a) const;
  std::string String() const;

  friend bool operator==(const IpPrefix&, const IpPrefix&) = default;

 private:
  IpAddr addr_;
  int bits_ = 0;
};

class IpRange {
 public:
  IpRange() = default;  // the unset range
  // Both ends set, of one family, from <= to; otherwise an error.
  static Result<IpRange> Make(IpAddr from, IpAddr to);
  // "first-last".
  static Result<IpRange> Parse(std::string_view text);

  const IpAddr& from() const { return from_; }
  const IpAddr& to() const { return to_; }
  bool is_valid() const { return from_.is_valid(); }
  bool Contains(const IpAddr& a) const;
  std::string String() const;

  friend bool operator==(const IpRange&, const IpRange&) = default;

 private:
  IpAddr from_;
  IpAddr to_;
};

// Reads "addr/len" (e.g. "192.0.2.10/24") and returns the address part; an address without a
// mask, or with an invalid one, gives no result.
std::optional<IpAddr> AddrOfPrefixText(std::string_view text);

// Text hooks: empty text <-> unset value.
std::string MarshalText(const IpAddr& v);
Status UnmarshalText(IpAddr& v, std::string_view text);
std::string MarshalText(const IpPrefix& v);
Status UnmarshalText(IpPrefix& v, std::string_view text);
std::string MarshalText(const IpRange& v);
Status UnmarshalText(IpRange& v, std::string_view text);

}  // namespace varnhold::platform
