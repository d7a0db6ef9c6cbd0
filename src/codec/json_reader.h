// JSON reading: text -> Value (ParseJson), text -> typed value through the field tables and the
// records' own decoders (FromJson), and a Value -> typed value (DecodeJson).
//
//   codec::Result<codec::Value> v = codec::ParseJson(text);
//   netbox::Server s;
//   if (auto st = codec::FromJson(text, s); !st) return Fail(st.error());
//
// Parsing keeps numbers as their text, rejects invalid UTF-8 and nesting deeper than
// kJsonMaxDepth levels, and never recurses on the input's nesting. Its errors are syntax errors
// (JsonSyntaxError, found with As<>), e.g. "unexpected end of JSON input" for an empty text.
//
// Typed decoding reads the parser's flat document (json_node.h) and is driven by the field
// tables: no free-form tree is built except for the fields whose type is the free-form value
// (Value, Object, AnyMap) and for the decoder hooks that take one. A Value handed to DecodeJson
// is laid out as such a document first, so both inputs follow the same rules.
//
// Decoding rules, per target type:
//   - a type with a JSON decoder hook gets the value as it is, null included; like any JSON
//     decoder it should treat null as "leave unchanged" unless its type says otherwise. The hook
//     is found by argument-dependent lookup, in one of two forms:
//       Status DecodeJson(T&, Value&)            the field's value as a free-form Value;
//       Status DecodeJson(T&, const JsonNode&)   the field's value in the parsed document, for
//                                                records that decode their parts themselves;
//   - else a type with a text form (`UnmarshalText`) takes a JSON string; null leaves it alone;
//   - records (codec::Record<T>): an object; keys per the table (`json`, default the field name,
//     "-" never read), embedded parts read from the same object, a record's own key shadows the
//     same key of its embedded parts, unknown keys ignored; null leaves the record unchanged.
//     Fields are decoded in table order, so the first failing field in the table is reported;
//   - std::string, bool, integers (exact text, range-checked; no fraction or exponent), double;
//     null leaves them unchanged;
//   - std::optional<T>, Box<T>: null makes them absent, anything else decodes into the value;
//   - std::vector<T>: an array, null gives an empty vector;
//   - std::map<std::string, T>: an object (existing entries kept), entries decoded in key order,
//     null clears it;
//   - Value: anything; Object: an object, null gives {}; AnyMap: an object or null (absent).
// Of repeated keys in one object the last one counts and the others are not looked at.
// A value of the wrong kind fails with a JsonDecodeError naming the key path:
//   json: cannot decode "netbox.primary_ip.family": expected number, got string
//
// Thread-safety: all functions are reentrant; the key path of an error is tracked per thread.
#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "codec/box.h"
#include "codec/hooks.h"
#include "codec/json_node.h"
#include "codec/record.h"
#include "codec/value.h"
#include "codec/walk.h"
#include "platform/error.h"

namespace varnhold::codec {

// Deepest nesting of arrays and objects that ParseJson accepts.
inline constexpr std::size_t kJsonMaxDepth = 10000;
// Deepest nesting of typed values (records holding themselves through Box, lists of lists...)
// that DecodeJson accepts. Real records nest a handful of levels; the bound keeps the decoder's
// recursion far from the end of the stack.
inline constexpr std::size_t kJsonMaxDecodeDepth = 1000;

// A syntax error of the JSON text: what went wrong and the byte offset where it did.
class JsonSyntaxError final : public ErrorImpl {
 public:
  JsonSyntaxError(std::string text, std::size_t offset) : text_(std::move(text)), offset_(offset) {}
  std::string Text() const override { return text_; }
  std::size_t offset() const { return offset_; }

 private:
  std::string text_;
  std::size_t offset_;
};

// A well-formed value that does not fit its target (wrong kind, number out of range...).
class JsonDecodeError final : public ErrorImpl {
 public:
  JsonDecodeError(std::string path, std::string text)
      : path_(std::move(path)), text_(std::move(text)) {}
  std::string Text() const override { return text_; }
  // Dotted key path, "[i]" for list items; empty at the top level.
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  std::string text_;
};

// Parses one JSON text (RFC 8259, UTF-8) into a Value.
Result<Value> ParseJson(std::string_view text);

// Parses one JSON text into `doc` (replacing what it held). On failure `doc` holds no value.
Status ParseJsonDoc(std::string_view text, JsonDoc& doc);

// Parses one JSON text whose top level is an object, handing each member to `on_member` as soon
// as its value is complete, so that a large object (a roster of 100,000 entries) is never held
// whole. The key and the value are valid during the call only. Returns true for an object, false
// for the literal null; another kind fails with a JsonDecodeError. The first error `on_member`
// returns ends the parse and is returned.
//
// With TextAfterParse::kReleased the caller owns `text`, in writable memory, and will not read it
// again: it may be parsed in place (strings decoded over their own text), and whole pages of it
// already parsed are handed back to the system as parsing goes on (they read as zeros
// afterwards, whatever the outcome), so that a large answer and what is decoded from it are
// never resident in full together.
using MemberSink = std::function<Status(std::string_view key, const JsonNode& value)>;
enum class TextAfterParse { kKept, kReleased };
Result<bool> ParseJsonMembers(std::string_view text, const MemberSink& on_member,
                              TextAfterParse after = TextAfterParse::kKept);

namespace json_detail {

// Key path of the value being decoded, for error texts. Scoped: the constructor makes this the
// innermost segment of the calling thread's path, the destructor takes it away again. Nothing is
// built until an error needs the path as text.
class PathScope {
 public:
  explicit PathScope(std::string_view key) : key_(key) { Enter(); }
  explicit PathScope(std::size_t index) : index_(index), is_index_(true) { Enter(); }
  ~PathScope() { innermost_ = outer_; }
  PathScope(const PathScope&) = delete;
  PathScope& operator=(const PathScope&) = delete;
  // False when the path is deeper than kJsonMaxDecodeDepth.
  bool ok() const { return depth_ <= kJsonMaxDecodeDepth; }

  // The current path: dotted keys, "[i]" for list items.
  static std::string Text();

 private:
  void Enter() {
    outer_ = innermost_;
    depth_ = outer_ != nullptr ? outer_->depth_ + 1 : 1;
    innermost_ = this;
  }

  std::string_view key_;
  std::size_t index_ = 0;
  bool is_index_ = false;
  const PathScope* outer_ = nullptr;
  std::size_t depth_ = 0;
  static inline thread_local const PathScope* innermost_ = nullptr;
};

// "json: cannot decode "<path>": <what>" with the current path.
Error DecodeError(std::string_view what);
Error WrongKind(std::string_view expected, Value::Kind got);
inline Error WrongKind(std::string_view expected, const Value& got) {
  return WrongKind(expected, got.kind());
}
inline Error WrongKind(std::string_view expected, const JsonNode& got) {
  return WrongKind(expected, got.kind());
}
Error TooDeep();

Status DecodeSigned(const JsonNode& in, std::int64_t min, std::int64_t max, std::string_view type,
                    std::int64_t& out);
Status DecodeUnsigned(const JsonNode& in, std::uint64_t max, std::string_view type,
                      std::uint64_t& out);
Status DecodeDouble(const JsonNode& in, double& out);
// The entries of a map object in decoding order: by key, the last of equal keys only.
std::vector<std::pair<std::string_view, JsonNode>> MapEntries(const JsonNode& obj);

// Calls the records' hooks. The deleted declarations stop ordinary lookup here so that only
// argument-dependent lookup finds the hook (and never codec::DecodeJson, the generic entry).
namespace hook {
void DecodeJson() = delete;
void UnmarshalText() = delete;
template <class T>
Status CallDecodeJson(T& out, Value& in) {
  return DecodeJson(out, in);
}
template <class T>
Status CallDecodeJsonNode(T& out, const JsonNode& in) {
  return DecodeJson(out, in);
}
template <class T>
Status CallUnmarshalText(T& out, std::string_view text) {
  return UnmarshalText(out, text);
}
}  // namespace hook


// The JSON key of a field: the tag's key, else the field name; "-" means never read or written.
template <class FieldT>
constexpr std::string_view JsonKey(const FieldT& f) {
  return f.tag.json.empty() ? f.name : f.tag.json;
}

// True when R has a field of its own (not from an embedded part) written under `key`.
template <class R>
constexpr bool HasOwnJsonKey(std::string_view key) {
  bool found = false;
  ForEachField<R>([&](const auto& f) {
    if (!f.tag.embedded && JsonKey(f) != "-" && JsonKey(f) == key) found = true;
  });
  return found;
}

// True when a key of one of the records that contain an embedded part hides the part's field
// with that key. Decided while compiling: the containing records are template arguments.
template <class... Outer>
constexpr bool ShadowedJsonKey([[maybe_unused]] std::string_view key) {
  return (HasOwnJsonKey<Outer>(key) || ...);
}

// Calls fn(std::integral_constant<size_t, I>) for each field of R while fn returns true, so that
// the field (std::get<I>(Record<R>::kFields)) and its tag are constant expressions.
template <class Fn, std::size_t... I>
bool ForEachIndex(Fn& fn, std::index_sequence<I...>) {
  return (fn(std::integral_constant<std::size_t, I>{}) && ...);
}
template <class R>
inline constexpr std::size_t kFieldCount =
    std::tuple_size_v<std::remove_cvref_t<decltype(Record<R>::kFields)>>;
template <class R, class Fn>
bool ForEachFieldIndex(Fn&& fn) {
  return ForEachIndex(fn, std::make_index_sequence<kFieldCount<R>>{});
}

// Key slots: a record read from an object has one slot per field of its own and, in place of
// each embedded part, the part's slots, in table order. The object's members are matched to the
// slots in one pass (JsonKeyTable), and each field then reads its slot.
template <class M>
struct EmbeddedRecord {
  using type = M;
};
template <class M>
struct EmbeddedRecord<std::optional<M>> {
  using type = M;
};
template <class M>
struct EmbeddedRecord<Box<M>> {
  using type = M;
};
template <class R, std::size_t I>
using FieldMemberType =
    std::remove_cvref_t<decltype(std::declval<const R&>().*(std::get<I>(Record<R>::kFields).ptr))>;

template <class R>
constexpr std::size_t JsonSlotCount();
template <class R, std::size_t I>
constexpr std::size_t JsonFieldSlots() {
  if constexpr (std::get<I>(Record<R>::kFields).tag.embedded) {
    return JsonSlotCount<typename EmbeddedRecord<FieldMemberType<R, I>>::type>();
  } else {
    return 1;
  }
}
template <class R, std::size_t... I>
constexpr std::size_t JsonSlotSum(std::index_sequence<I...>) {
  return (std::size_t{0} + ... + JsonFieldSlots<R, I>());
}
template <class R>
constexpr std::size_t JsonSlotCount() {
  return JsonSlotSum<R>(std::make_index_sequence<kFieldCount<R>>{});
}
// The first slot of field I.
template <class R, std::size_t I>
constexpr std::size_t JsonSlotOf() {
  return JsonSlotSum<R>(std::make_index_sequence<I>{});
}

template <class R, std::size_t... I>
constexpr void FillJsonSlotKeys(std::string_view* out, std::index_sequence<I...>);
template <class R, std::size_t I>
constexpr void FillJsonFieldKey(std::string_view* out) {
  constexpr const auto& f = std::get<I>(Record<R>::kFields);
  if constexpr (f.tag.embedded) {
    using Part = typename EmbeddedRecord<FieldMemberType<R, I>>::type;
    FillJsonSlotKeys<Part>(out, std::make_index_sequence<kFieldCount<Part>>{});
  } else {
    *out = JsonKey(f);
  }
}
template <class R, std::size_t... I>
constexpr void FillJsonSlotKeys(std::string_view* out, std::index_sequence<I...>) {
  (FillJsonFieldKey<R, I>(out + JsonSlotOf<R, I>()), ...);
}
template <class R>
constexpr std::array<std::string_view, JsonSlotCount<R>()> JsonSlotKeys() {
  std::array<std::string_view, JsonSlotCount<R>()> keys{};
  FillJsonSlotKeys<R>(keys.data(), std::make_index_sequence<kFieldCount<R>>{});
  return keys;
}
// The key table of R, hashed on first use and never destroyed: a detached thread (a Vault
// renewal loop that outlived its client) may still be decoding while the process exits.
template <class R>
const JsonKeyTable& JsonKeysOf() {
  static constexpr auto kKeys = JsonSlotKeys<R>();
  static const JsonKeyTable& table = *new JsonKeyTable(kKeys.data(), kKeys.size());
  return table;
}

template <class T>
Status DecodeInto(T& out, const JsonNode& in);

// Decodes the fields of R (an embedded part of the records Outer..., innermost first, when
// given) from `obj`, whose members Locate put in `slots` (R's first slot first). `matched`, when
// given, is set once any key of R (or of its embedded parts) is present.
template <class R, class... Outer>
Status DecodeRecordFields(R& out, const JsonNode& obj, const std::size_t* slots,
                          bool* matched = nullptr) {
  Status st;
  ForEachFieldIndex<R>([&](auto index) {
    constexpr std::size_t kIndex = decltype(index)::value;
    constexpr const auto& f = std::get<kIndex>(Record<R>::kFields);
    const std::size_t* slot = slots + JsonSlotOf<R, kIndex>();
    auto& member = out.*(f.ptr);
    if constexpr (f.tag.embedded) {
      using Member = std::remove_cvref_t<decltype(member)>;
      if constexpr (walk::IsStdOptional<Member>::value || walk::IsBox<Member>::value) {
        // An optional embedded part comes into being as soon as one of its keys is present.
        // Decoded in place; a part that was absent and gets no key is taken away again (a
        // failure is discarded by the caller with the whole value).
        using Part = std::remove_cvref_t<decltype(*member)>;
        static_assert(IsRecord<Part>, "an embedded part must be a record with a field table");
        const bool had = static_cast<bool>(member);
        if (!had) member.emplace();
        bool hit = false;
        st = DecodeRecordFields<Part, R, Outer...>(*member, obj, slot, &hit);
        if (!hit && !had) member.reset();
        if (st && hit && matched != nullptr) *matched = true;
      } else {
        static_assert(IsRecord<Member>, "an embedded part must be a record with a field table");
        st = DecodeRecordFields<Member, R, Outer...>(member, obj, slot, matched);
      }
    } else {
      constexpr std::string_view key = JsonKey(f);
      if constexpr (key != "-" && !ShadowedJsonKey<Outer...>(key)) {
        if (*slot == 0) return true;
        if (matched != nullptr) *matched = true;
        PathScope scope(key);
        st = scope.ok() ? DecodeInto(member, JsonKeyTable::ValueAt(obj, *slot))
                        : Status(Fail(TooDeep()));
      }
    }
    return st.has_value();
  });
  return st;
}

template <class T>
Status DecodeInto(T& out, const JsonNode& in) {
  if constexpr (HasJsonNodeDecoder<T>) {
    return hook::CallDecodeJsonNode(out, in);
  } else if constexpr (HasJsonDecoder<T>) {
    Value v = in.ToValue();
    return hook::CallDecodeJson(out, v);
  } else if constexpr (HasTextForm<T>) {
    if (in.is_null()) return {};
    if (!in.is_string()) return Fail(WrongKind("string", in));
    return hook::CallUnmarshalText(out, in.text());
  } else if constexpr (std::is_same_v<T, Value>) {
    out = in.ToValue();
    return {};
  } else if constexpr (std::is_same_v<T, Object>) {
    if (in.is_null()) {
      out = Object();
      return {};
    }
    if (!in.is_object()) return Fail(WrongKind("object", in));
    out = std::move(in.ToValue().as_object());
    return {};
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (in.is_null()) return {};
    if (!in.is_string()) return Fail(WrongKind("string", in));
    out.assign(in.text());
    return {};
  } else if constexpr (std::is_same_v<T, bool>) {
    if (in.is_null()) return {};
    if (!in.is_bool()) return Fail(WrongKind("bool", in));
    out = in.as_bool();
    return {};
  } else if constexpr (std::is_enum_v<T>) {
    std::underlying_type_t<T> raw{};
    if (auto st = DecodeInto(raw, in); !st) return st;
    if (!in.is_null()) out = static_cast<T>(raw);
    return {};
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    if (in.is_null()) return {};
    std::int64_t v = 0;
    auto st = DecodeSigned(in, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(),
                           sizeof(T) == 1   ? "int8"
                           : sizeof(T) == 2 ? "int16"
                           : sizeof(T) == 4 ? "int32"
                                            : "int64",
                           v);
    if (st) out = static_cast<T>(v);
    return st;
  } else if constexpr (std::is_integral_v<T>) {
    if (in.is_null()) return {};
    std::uint64_t v = 0;
    auto st = DecodeUnsigned(in, std::numeric_limits<T>::max(),
                             sizeof(T) == 1   ? "uint8"
                             : sizeof(T) == 2 ? "uint16"
                             : sizeof(T) == 4 ? "uint32"
                                              : "uint64",
                             v);
    if (st) out = static_cast<T>(v);
    return st;
  } else if constexpr (std::is_same_v<T, double>) {
    if (in.is_null()) return {};
    return DecodeDouble(in, out);
  } else if constexpr (walk::IsStdOptional<T>::value || walk::IsBox<T>::value || walk::IsUniquePtr<T>::value) {
    if (in.is_null()) {
      out.reset();
      return {};
    }
    if constexpr (walk::IsUniquePtr<T>::value) {
      if (!out) out = std::make_unique<typename T::element_type>();
    } else {
      if (!out) out.emplace();
    }
    return DecodeInto(*out, in);
  } else if constexpr (walk::kIsByteVector<T>) {
    static_assert(!walk::kIsByteVector<T>, "byte lists need a decoder hook (their JSON form is text)");
    return {};
  } else if constexpr (walk::IsVector<T>::value) {
    if (in.is_null()) {
      out.clear();
      return {};
    }
    if (!in.is_array()) return Fail(WrongKind("array", in));
    T result;
    result.reserve(in.size());
    std::size_t i = 0;
    Status st;
    in.ForEachItem([&](const JsonNode& item) {
      PathScope scope(i++);
      st = scope.ok() ? DecodeInto(result.emplace_back(), item) : Status(Fail(TooDeep()));
      return st.has_value();
    });
    if (!st) return st;
    out = std::move(result);
    return {};
  } else if constexpr (walk::IsStringMap<T>::value) {
    if (in.is_null()) {
      out.clear();
      return {};
    }
    if (!in.is_object()) return Fail(WrongKind("object", in));
    for (const auto& [key, v] : MapEntries(in)) {
      typename T::mapped_type item{};
      {
        PathScope scope(key);
        if (!scope.ok()) return Fail(TooDeep());
        if (auto st = DecodeInto(item, v); !st) return st;
      }
      out.insert_or_assign(std::string(key), std::move(item));
    }
    return {};
  } else if constexpr (IsRecord<T>) {
    if (in.is_null()) return {};
    if (!in.is_object()) return Fail(WrongKind("object", in));
    std::array<std::size_t, JsonSlotCount<T>()> slots{};
    JsonKeysOf<T>().Locate(in, slots.data());
    return DecodeRecordFields<T>(out, in, slots.data());
  } else {
    static_assert(IsRecord<T>, "no JSON decoding for this type: add a field table or a hook");
    return {};
  }
}

}  // namespace json_detail

// The generic JSON decoder, as a function object so that argument-dependent lookup of a record's
// own `DecodeJson` hook never finds it. Records' hooks call it for their parts:
//   codec::DecodeJson(part, in)            // errors name keys from the current path on
//   codec::DecodeJson(part, in, "netbox")  // the same, with "netbox" appended to the path
// Parts given as a Value are laid out as a parsed document first (DecodeJson's rules are those
// of the document); `in` is left as it was.
struct DecodeJsonFn {
  template <class T>
  Status operator()(T& out, const JsonNode& in) const {
    return json_detail::DecodeInto(out, in);
  }
  template <class T>
  Status operator()(T& out, const JsonNode& in, std::string_view key) const {
    json_detail::PathScope scope(key);
    if (!scope.ok()) return Fail(json_detail::TooDeep());
    return json_detail::DecodeInto(out, in);
  }
  template <class T>
  Status operator()(T& out, const Value& in) const {
    const JsonDoc doc = JsonDoc::FromValue(in);
    return json_detail::DecodeInto(out, doc.root());
  }
  template <class T>
  Status operator()(T& out, const Value& in, std::string_view key) const {
    const JsonDoc doc = JsonDoc::FromValue(in);
    return (*this)(out, doc.root(), key);
  }
};
inline constexpr DecodeJsonFn DecodeJson{};

// Parses `text` and decodes it into `out`. On any failure `out` is left exactly as it was.
template <class T>
Status FromJson(std::string_view text, T& out) {
  JsonDoc doc;
  if (auto st = ParseJsonDoc(text, doc); !st) return st;
  T tmp{};
  if (auto st = json_detail::DecodeInto(tmp, doc.root()); !st) return st;
  out = std::move(tmp);
  return {};
}

}  // namespace varnhold::codec
