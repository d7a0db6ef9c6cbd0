/*
 * Parses, prints and steps IPv4 and IPv6 addresses, prefixes and inclusive ranges. IpAddr::Parse
 * copies the text into a NUL-terminated buffer and passes it to inet_pton, choosing the family by
 * whether a colon appears. IpPrefix::Parse and IpRange::Parse split their text, reuse that parser
 * and wrap any error in their own kind through ParseError. Prefix containment compares masked
 * forms, while range containment uses IpAddr's ordering by family, then bytes. The UnmarshalText
 * hooks map empty text to the unset value and otherwise defer to the Parse methods.
 */
#include "platform/ip.h"

#include <arpa/inet.h>

#include <cstring>

namespace varnhold::platform {
namespace {

// Builds 'invalid <what> "<text>": <why>' and echoes only the first 80 bytes of the text. A
// 200-byte input shows 80 bytes followed by "...".
Error ParseError(std::string_view what, std::string_view text, std::string_view why) {
  std::string msg = "invalid ";
  msg += what;
  msg += " \"";
  // Bound the echoed input: hostile texts can be long.
  msg += text.substr(0, 80);
  if (text.size() > 80) msg += "...";
  msg += "\": ";
  msg += why;
  return Error::New(std::move(msg));
}

}  // namespace

IpAddr IpAddr::V4(std::array<std::uint8_t, 4> b) {
  IpAddr a;
  a.family_ = 4;
  // Only the first 4 bytes are written. The other 12 keep their default zeros, so two equal IPv4
  // addresses also compare equal byte for byte.
  std::memcpy(a.b_.data(), b.data(), 4);
  return a;
}

IpAddr IpAddr::V6(std::array<std::uint8_t, 16> b) {
  IpAddr a;
  a.family_ = 6;
  a.b_ = b;
  return a;
}

Result<IpAddr> IpAddr::Parse(std::string_view text) {
  // INET6_ADDRSTRLEN bounds every valid text; anything longer is not an address.
  if (text.empty()) return Fail(ParseError("IP address", text, "empty text"));
  // Rejecting sizes of INET6_ADDRSTRLEN and above leaves room in buf for the NUL written below.
  if (text.size() >= INET6_ADDRSTRLEN) return Fail(ParseError("IP address", text, "too long"));
  char buf[INET6_ADDRSTRLEN];
  std::memcpy(buf, text.data(), text.size());
  buf[text.size()] = '\0';
  if (std::memchr(text.data(), '\0', text.size()) != nullptr) {
    return Fail(ParseError("IP address", text, "NUL byte"));
  }
  IpAddr a;
  if (text.find(':') == std::string_view::npos) {
    if (inet_pton(AF_INET, buf, a.b_.data()) != 1) {
      return Fail(ParseError("IP address", text, "not a dotted quad"));
    }
    a.family_ = 4;
  } else {
    if (inet_pton(AF_INET6, buf, a.b_.data()) != 1) {
      return Fail(ParseError("IP address", text, "not an IPv6 address"));
    }
    a.family_ = 6;
  }
  return a;
}

int IpAddr::bit_len() const { return family_ == 4 ? 32 : family_ == 6 ? 128 : 0; }

std::string IpAddr::String() const {
  if (family_ == 0) return {};
  char buf[INET6_ADDRSTRLEN];
  const char* r = inet_ntop(family_ == 4 ? AF_INET : AF_INET6, b_.data(), buf, sizeof buf);
  return r != nullptr ? std::string(r) : std::string();
}

IpAddr IpAddr::Next() const {
  if (family_ == 0) return {};
  IpAddr n = *this;
  for (int i = bit_len() / 8 - 1; i >= 0; --i) {
    auto& byte = n.b_[static_cast<std::size_t>(i)];
    if (++byte != 0) return n;
  }
  return {};  // wrapped past the last address
}

IpAddr IpAddr::Prev() const {
  if (family_ == 0) return {};
  IpAddr p = *this;
  for (int i = bit_len() / 8 - 1; i >= 0; --i) {
    auto& byte = p.b_[static_cast<std::size_t>(i)];
    // The post-decrement tests the old value. A byte that was 0 becomes 255 and borrows from its
    // left neighbour, while a nonzero byte ends the borrow.
    if (byte-- != 0) return p;
  }
  return {};
}

bool IpAddr::IsPrivate() const {
  if (family_ == 4) {
    return b_[0] == 10 || (b_[0] == 172 && (b_[1] & 0xf0) == 16) || (b_[0] == 192 && b_[1] == 168);
  }
  // Masking with 0xfe keeps the top seven bits, so first bytes 0xfc and 0xfd both match.
  if (family_ == 6) return (b_[0] & 0xfe) == 0xfc;
  return false;
}

Result<IpPrefix> IpPrefix::Parse(std::string_view text) {
  // Splits at the last slash. An empty address part such as "/24" then fails in IpAddr::Parse.
  auto slash = text.rfind('/');
  if (slash == std::string_view::npos) return Fail(ParseError("IP prefix", text, "no \"/\""));
  auto addr = IpAddr::Parse(text.substr(0, slash));
  if (!addr) return Fail(ParseError("IP prefix", text, addr.error().Text()));
  std::string_view len = text.substr(slash + 1);
  // At most three digits keeps bits at 999 or less, so the loop below cannot overflow. A leading
  // zero is refused unless the length is "0" itself.
  if (len.empty() || len.size() > 3 || (len.size() > 1 && len[0] == '0')) {
    return Fail(ParseError("IP prefix", text, "bad prefix length"));
  }
  int bits = 0;
  for (char c : len) {
    if (c < '0' || c > '9') return Fail(ParseError("IP prefix", text, "bad prefix length"));
    bits = bits * 10 + (c - '0');
  }
  // Bounds the length by the parsed family: 33 fails for IPv4 and 129 fails for IPv6.
  if (bits > addr->bit_len())
    return Fail(ParseError("IP prefix", text, "prefix length out of range"));
  IpPrefix p;
  p.addr_ = *addr;
  p.bits_ = bits;
  return p;
}

IpAddr IpPrefix::Masked() const {
  if (!addr_.is_valid()) return {};
  auto b = addr_.bytes();
  const int total = addr_.bit_len() / 8;
  for (int i = 0; i < total; ++i) {
    // keep is the number of bits of byte i that survive. For /12, byte 0 keeps 12 (all of it),
    // byte 1 keeps 4 and is masked with 0xf0, and later bytes have keep <= 0 and are cleared.
    const int keep = bits_ - i * 8;
    auto& byte = b[static_cast<std::size_t>(i)];
    if (keep <= 0) {
      byte = 0;
    } else if (keep < 8) {
      byte = static_cast<std::uint8_t>(byte & (0xff << (8 - keep)));
    }
  }
  if (addr_.is4()) return IpAddr::V4({b[0], b[1], b[2], b[3]});
  return IpAddr::V6(b);
}

bool IpPrefix::Contains(const IpAddr& a) const {
  // An unset prefix, or an address of the other family, never matches.
  if (!addr_.is_valid() || a.family() != addr_.family()) return false;
  IpPrefix other = *this;
  other.addr_ = a;
  return other.Masked() == Masked();
}

std::string IpPrefix::String() const {
  if (!addr_.is_valid()) return {};
  return addr_.String() + "/" + std::to_string(bits_);
}

Result<IpRange> IpRange::Make(IpAddr from, IpAddr to) {
  if (!from.is_valid() || !to.is_valid()) return Fail(Error::New("invalid IP range: unset end"));
  if (from.family() != to.family()) return Fail(Error::New("invalid IP range: mixed families"));
  if (to < from) return Fail(Error::New("invalid IP range: end before start"));
  IpRange r;
  r.from_ = from;
  r.to_ = to;
  return r;
}

Result<IpRange> IpRange::Parse(std::string_view text) {
  // Splits at the first dash, since neither address form contains one.
  auto dash = text.find('-');
  if (dash == std::string_view::npos) return Fail(ParseError("IP range", text, "no \"-\""));
  auto from = IpAddr::Parse(text.substr(0, dash));
  if (!from) return Fail(ParseError("IP range", text, from.error().Text()));
  auto to = IpAddr::Parse(text.substr(dash + 1));
  if (!to) return Fail(ParseError("IP range", text, to.error().Text()));
  auto r = Make(*from, *to);
  if (!r) return Fail(ParseError("IP range", text, r.error().Text()));
  return r;
}

bool IpRange::Contains(const IpAddr& a) const {
  return is_valid() && a.family() == from_.family() && from_ <= a && a <= to_;
}

std::string IpRange::String() const {
  if (!is_valid()) return {};
  return from_.String() + "-" + to_.String();
}

// Any parse failure, including a missing "/len", gives nullopt and drops the error text.
std::optional<IpAddr> AddrOfPrefixText(std::string_view text) {
  auto p = IpPrefix::Parse(text);
  if (!p) return std::nullopt;
  return p->addr();
}

std::string MarshalText(const IpAddr& v) { return v.String(); }
std::string MarshalText(const IpPrefix& v) { return v.String(); }
std::string MarshalText(const IpRange& v) { return v.String(); }

Status UnmarshalText(IpAddr& v, std::string_view text) {
  // Empty text resets v to the unset value and succeeds. On a parse error v is left unchanged.
  if (text.empty()) {
    v = IpAddr();
    return {};
  }
  auto r = IpAddr::Parse(text);
  if (!r) return Fail(r.error());
  v = *r;
  return {};
}

Status UnmarshalText(IpPrefix& v, std::string_view text) {
  if (text.empty()) {
    v = IpPrefix();
    return {};
  }
  auto r = IpPrefix::Parse(text);
  if (!r) return Fail(r.error());
  v = *r;
  return {};
}

Status UnmarshalText(IpRange& v, std::string_view text) {
  if (text.empty()) {
    v = IpRange();
    return {};
  }
  auto r = IpRange::Parse(text);
  if (!r) return Fail(r.error());
  v = *r;
  return {};
}

}  // namespace varnhold::platform
