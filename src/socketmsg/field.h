// The field-value pair, the smallest piece of every socket message, with its name and value
// byte strings and the `Common` size part shared by all message elements.
//
// Wire layout of a pair: N (4 bytes), V (4 bytes), N name bytes, V value bytes; integers are
// big-endian unsigned 32-bit. Names and values are raw bytes held in std::string.
//
// Thread-safety: plain values. `Size` and the encoders store the computed size in the element,
// so even they must not run concurrently with other access to the same element.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "codec/record.h"
#include "platform/error.h"
#include "socketmsg/wire.h"

namespace varnhold::socketmsg {

// The connection a request arrived on; set by the server only.
using UUID = std::array<std::uint8_t, 16>;

// The encoded length of an element as last measured by its `Size`. `Size` stores its result only
// while this holds 0; the decoders reset it when they begin and store it when they finish.
struct Common {
  std::uint32_t size = 0;

  void Store(std::uint64_t measured) {
    if (size == 0) size = static_cast<std::uint32_t>(measured);
  }
  friend bool operator==(const Common&, const Common&) = default;
};

// A name or value: raw bytes, no terminator, no character set. The text forms carry the bytes
// unchanged.
template <class Kind>
class ByteString {
 public:
  ByteString() = default;
  ByteString(std::string bytes) : b_(std::move(bytes)) {}  // NOLINT: implicit on purpose
  ByteString(std::string_view bytes) : b_(bytes) {}        // NOLINT
  ByteString(const char* bytes) : b_(bytes) {}             // NOLINT

  std::string MarshalBinary() const { return b_; }
  std::string MarshalText() const { return b_; }
  // Empty input leaves the bytes unchanged.
  void UnmarshalBinary(std::string_view in) {
    if (!in.empty()) b_.assign(in);
  }
  void UnmarshalText(std::string_view in) { UnmarshalBinary(in); }
  std::size_t Size() const { return b_.size(); }
  const std::string& String() const { return b_; }

  bool empty() const { return b_.empty(); }
  const std::string& bytes() const { return b_; }
  std::string& bytes() { return b_; }

  friend bool operator==(const ByteString&, const ByteString&) = default;

 private:
  std::string b_;
};

// Hooks for the text-form walkers (JSON, YAML, XML): the bytes as text.
template <class Kind>
std::string MarshalText(const ByteString<Kind>& b) {
  return b.MarshalText();
}
template <class Kind>
Status UnmarshalText(ByteString<Kind>& b, std::string_view text) {
  b.UnmarshalText(text);
  return {};
}

struct FieldNameKind;
struct FieldValueKind;
using FieldName = ByteString<FieldNameKind>;
using FieldValue = ByteString<FieldValueKind>;

struct FieldValuePair {
  Common common;
  FieldName Name;
  FieldValue Value;
  std::optional<UUID> connId;

  FieldValuePair() = default;
  FieldValuePair(FieldName name, FieldValue value)
      : Name(std::move(name)), Value(std::move(value)) {}

  // 8 + N + V.
  std::uint64_t Size();
  // The pair layout. Fails with errs::ErrMsgTooLarge when N or V does not fit in 32 bits.
  Result<std::string> MarshalBinary();
  // Appends the pair layout to out (the caller has checked the lengths).
  void AppendTo(std::string& out);
  // Reads the pair layout. Empty input changes nothing. Fields taken before a failing read keep
  // their new contents. Errors: errs::ErrEOF, errs::ErrMsgTooLarge.
  Status UnmarshalBinary(std::string_view in);
  Status Decode(const wire::View& in);
  // The connection's UUID, or all zeros when none is set.
  UUID ConnId() const { return connId.value_or(UUID{}); }

  friend bool operator==(const FieldValuePair& a, const FieldValuePair& b) {
    return a.Name == b.Name && a.Value == b.Value && a.connId == b.connId;
  }
};

}  // namespace varnhold::socketmsg

template <>
struct varnhold::codec::Record<varnhold::socketmsg::FieldValuePair> {
  using T = socketmsg::FieldValuePair;
  static constexpr std::string_view kTypeName = "socketmsg.FieldValuePair";
  static constexpr std::string_view kXmlName = "fvPair";
  static constexpr auto kFields = std::tuple{
      F(&T::Name, "Name",
        {.json = "name",
         .omitempty = true,
         .yaml = "Name",
         .yaml_omitempty = true,
         .xml = "name",
         .xml_form = XmlForm::kAttr,
         .xml_omitempty = true}),
      F(&T::Value, "Value",
        {.json = "value",
         .omitempty = true,
         .yaml = "Value",
         .yaml_omitempty = true,
         .xml_form = XmlForm::kCharData,
         .xml_omitempty = true,
         // Values carry the "data" payload (secrets included): dumps in log entries mask them.
         .secret = true}),
  };
};
