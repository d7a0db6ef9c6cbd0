// JSON writing: typed values -> JSON text through the field tables and the records' own encoders,
// into a std::string or streamed to a file descriptor.
//
//   std::string s = codec::ToJson(minion, /*indent=*/true);    // two spaces per level
//   codec::JsonWriter w(fd, /*indent=*/true);                   // 64 KiB chunks to fd
//   if (auto st = codec::WriteJson(roster, w); !st) ...
//
// Encoding rules (generic path), per source type:
//   - a type with a JSON encoder hook (`void EncodeJson(const T&, JsonWriter&)`, found by
//     argument-dependent lookup) writes itself with the JsonWriter calls below;
//   - else a type with a text form (`MarshalText`) is written as a JSON string;
//   - records: an object in table order; key per the table (`json`, default the field name, "-"
//     never written); `omitempty` drops the key when the value is empty (absent optional/Box,
//     zero number, false, empty text, list or map (absent or not), null Value, or a type whose
//     empty() is true);
//     embedded parts are written inline, minus the keys that the containing record writes itself;
//   - std::optional<T>, Box<T>, std::unique_ptr<T>: null when absent;
//   - std::vector<T>: an array, [] when empty. A list that must read back as null when it was
//     null, and be written as null when absent, is a std::optional<std::vector<T>>: absent writes
//     null, present-but-empty writes [];
//   - std::map<std::string, T>, Object: an object with keys in ascending byte order;
//     AnyMap (std::optional<Object>): null when absent;
//   - Value: as parsed, numbers written from their text unchanged;
//   - std::variant: its active alternative (std::monostate writes null);
//   - text with invalid UTF-8 is written with each invalid byte replaced by U+FFFD, so the output
//     is always valid UTF-8 JSON.
//
// Thread-safety: a JsonWriter is used by one thread at a time.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "codec/json_reader.h"
#include "codec/walk.h"

namespace varnhold::codec {

class JsonWriter {
 public:
  // Appends to `out`.
  JsonWriter(std::string& out, bool indent);
  // Writes to `fd` (not owned) in chunks of kChunkSize bytes; call Flush() at the end.
  JsonWriter(int fd, bool indent);
  ~JsonWriter();
  JsonWriter(const JsonWriter&) = delete;
  JsonWriter& operator=(const JsonWriter&) = delete;

  static constexpr std::size_t kChunkSize = 64 * 1024;

  // Building blocks for encoder hooks. Keys and values alternate inside objects.
  void Null();
  void Bool(bool b);
  void Int(std::int64_t i);
  void Uint(std::uint64_t u);
  void Double(double d);
  // A number given as its JSON text ("12345678901234567890", "0.1"); text that is not a JSON
  // number is written as null and fails the writer.
  void RawNumber(std::string_view text);
  void String(std::string_view s);
  void Key(std::string_view k);
  void StartObject();
  void EndObject();
  void StartArray();
  void EndArray();

  // Any value the generic encoder knows (records, containers, Value, hooks...).
  template <class T>
  void Write(const T& v);
  void Write(const Value& v);
  void Write(const Object& o);

  // Pushes everything buffered to the destination. Returns the first failure of the writer: a
  // write error on the descriptor, or an invalid number.
  Status Flush();
  // The first failure so far, without flushing.
  Status status() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

namespace json_detail {

namespace hook {
void EncodeJson() = delete;
void MarshalText() = delete;
template <class T>
void CallEncodeJson(const T& v, JsonWriter& w) {
  EncodeJson(v, w);
}
template <class T>
std::string CallMarshalText(const T& v) {
  return MarshalText(v);
}
}  // namespace hook

template <class T>
void Encode(const T& v, JsonWriter& w);

// Writes the fields of R, an embedded part of the records Outer... (innermost first) when given.
template <class R, class... Outer>
void EncodeRecordFields(const R& r, JsonWriter& w) {
  ForEachFieldIndex<R>([&](auto index) {
    constexpr const auto& f = std::get<decltype(index)::value>(Record<R>::kFields);
    const auto& member = r.*(f.ptr);
    if constexpr (f.tag.embedded) {
      using Member = std::remove_cvref_t<decltype(member)>;
      if constexpr (walk::IsStdOptional<Member>::value || walk::IsBox<Member>::value) {
        // An absent embedded part has no keys to contribute.
        using Part = std::remove_cvref_t<decltype(*member)>;
        static_assert(IsRecord<Part>, "an embedded part must be a record with a field table");
        if (member) EncodeRecordFields<Part, R, Outer...>(*member, w);
      } else {
        static_assert(IsRecord<Member>, "an embedded part must be a record with a field table");
        EncodeRecordFields<Member, R, Outer...>(member, w);
      }
    } else {
      constexpr std::string_view key = JsonKey(f);
      if constexpr (key != "-" && !ShadowedJsonKey<Outer...>(key)) {
        if (f.tag.omitempty && walk::IsEmpty(member)) return true;
        w.Key(key);
        Encode(member, w);
      }
    }
    return true;
  });
}

template <class T>
void Encode(const T& v, JsonWriter& w) {
  if constexpr (HasJsonEncoder<T>) {
    hook::CallEncodeJson(v, w);
  } else if constexpr (HasTextForm<T>) {
    w.String(hook::CallMarshalText(v));
  } else if constexpr (std::is_same_v<T, Value> || std::is_same_v<T, Object>) {
    w.Write(v);
  } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>) {
    w.String(v);
  } else if constexpr (std::is_same_v<T, const char*> || std::is_same_v<T, char*>) {
    w.String(v);
  } else if constexpr (std::is_same_v<T, bool>) {
    w.Bool(v);
  } else if constexpr (std::is_enum_v<T>) {
    Encode(static_cast<std::underlying_type_t<T>>(v), w);
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    w.Int(v);
  } else if constexpr (std::is_integral_v<T>) {
    w.Uint(v);
  } else if constexpr (std::is_floating_point_v<T>) {
    w.Double(static_cast<double>(v));
  } else if constexpr (std::is_same_v<T, std::monostate> || std::is_same_v<T, std::nullptr_t>) {
    w.Null();
  } else if constexpr (walk::IsStdOptional<T>::value || walk::IsBox<T>::value || walk::IsUniquePtr<T>::value) {
    if (v) {
      Encode(*v, w);
    } else {
      w.Null();
    }
  } else if constexpr (walk::IsVariant<T>::value) {
    std::visit([&](const auto& alt) { Encode(alt, w); }, v);
  } else if constexpr (walk::kIsByteVector<T>) {
    static_assert(!walk::kIsByteVector<T>, "byte lists need an encoder hook (their JSON form is text)");
  } else if constexpr (walk::IsVector<T>::value) {
    w.StartArray();
    for (const auto& item : v) Encode(item, w);
    w.EndArray();
  } else if constexpr (walk::IsStringMap<T>::value) {
    static_assert(std::is_same_v<typename T::key_compare, std::less<std::string>> ||
                      std::is_same_v<typename T::key_compare, std::less<>>,
                  "map keys are written in ascending byte order");
    w.StartObject();
    for (const auto& [key, item] : v) {
      w.Key(key);
      Encode(item, w);
    }
    w.EndObject();
  } else if constexpr (IsRecord<T>) {
    w.StartObject();
    EncodeRecordFields<T>(v, w);
    w.EndObject();
  } else {
    static_assert(IsRecord<T>, "no JSON encoding for this type: add a field table or a hook");
  }
}

}  // namespace json_detail

template <class T>
void JsonWriter::Write(const T& v) {
  json_detail::Encode(v, *this);
}

// Writes `v` as one JSON text and flushes the writer.
template <class T>
Status WriteJson(const T& v, JsonWriter& w) {
  w.Write(v);
  return w.Flush();
}

// `v` as JSON text: compact, or indented by two spaces per level with no trailing newline.
// Encoding into memory cannot fail except on an invalid number text in a hand-built Value, which
// is written as null.
template <class T>
std::string ToJson(const T& v, bool indent) {
  std::string out;
  {
    JsonWriter w(out, indent);
    w.Write(v);
    (void)w.Flush();
  }
  return out;
}

}  // namespace varnhold::codec
