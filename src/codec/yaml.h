// YAML writer: encodes records (through their field tables), free-form values and the standard
// containers as one YAML document, on top of libyaml's event emitter.
//
// The output is made for PyYAML (what Salt loads it with) and YAML 1.1 readers in general:
//   - a string that a YAML 1.1 (or 1.2) reader would take for a boolean, number, null,
//     timestamp, merge key "<<" or value key "=" is quoted, so it loads back as a string;
//   - a string with control characters, DEL, NEL, U+2028/U+2029, a byte-order mark or invalid
//     UTF-8 (invalid bytes become U+FFFD) is written double-quoted with escapes;
//   - a multi-line string (a PEM key) uses a literal block where libyaml allows it;
//   - numbers of a free-form Value keep their text; a fraction or exponent is written so that
//     YAML 1.1 reads a float ("1e5" -> "1.0e+5");
//   - map keys come out sorted (std::map order, Object order).
//
// Field tables: the `yaml` key (blank = the lower-cased field name, "-" = never written),
// `yaml_omitempty`; an absent optional/Box is null; an embedded part is a nested mapping under
// its `yaml` key or else its lower-cased short type name ("baseitem"); an embedded part whose
// `yaml` key is ",inline" has its keys at the level of the containing record.
// Custom forms: EncodeYaml(v, w) first, then the text form MarshalText(v) as a string.
//
// Thread-safety: a YamlWriter is used by one thread at a time; the free functions are
// reentrant.
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "codec/hooks.h"
#include "codec/record.h"
#include "codec/value.h"
#include "codec/walk.h"
#include "platform/error.h"
#include "platform/strings.h"

namespace varnhold::codec {

class YamlWriter {
 public:
  // Appends the document to *out (which must outlive the writer).
  explicit YamlWriter(std::string* out);
  // Streams the document to the file descriptor through one 64 KiB buffer; the descriptor is
  // not closed.
  explicit YamlWriter(int fd);
  ~YamlWriter();
  YamlWriter(const YamlWriter&) = delete;
  YamlWriter& operator=(const YamlWriter&) = delete;

  // One node each. After the first error every call is ignored; Finish() reports it.
  void Null();
  void Bool(bool b);
  void Int(std::int64_t i);
  void Uint(std::uint64_t u);
  void Float(double d);
  // A JSON number text ("12", "-0.5", "1e5"); anything that is not one is written as a string.
  void NumberText(std::string_view json_number);
  void String(std::string_view s);
  void BeginMapping();
  void EndMapping();
  void BeginSequence();
  void EndSequence();
  // A mapping key; same quoting rules as String.
  void Key(std::string_view k) { String(k); }
  void WriteValue(const Value& v);
  void WriteObject(const Object& o);

  // Generic: records by their tables, hooks, containers, scalars.
  template <class T>
  void Write(const T& v);

  // Ends the document and flushes everything. Returns the first emitter or write error.
  // A writer with nothing written produces the document "null".
  Status Finish();

 private:
  template <class T>
  void WriteFields(const T& v);
  template <class M>
  static std::string EmbeddedKey(std::string_view field_name);

  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The YAML document of v. Emitter errors can only come from a custom encoder that nests its
// events wrongly; use WriteYaml to see them.
template <class T>
std::string ToYaml(const T& v);
// Appends the YAML document of v to *out.
template <class T>
Status WriteYaml(const T& v, std::string* out);
// Streams the YAML document of v to fd.
template <class T>
Status WriteYaml(const T& v, int fd);

// ---- implementation ----

namespace yaml_detail {
template <class T>
struct Inner {
  using type = T;
};
template <class T>
requires walk::Optional<T>
struct Inner<T> {
  using type = std::remove_cvref_t<decltype(*std::declval<const T&>())>;
};
}  // namespace yaml_detail

template <class M>
std::string YamlWriter::EmbeddedKey(std::string_view field_name) {
  using I = typename yaml_detail::Inner<M>::type;
  if constexpr (IsRecord<I>) {
    return platform::AsciiLower(ShortTypeName(Record<I>::kTypeName));
  } else {
    return platform::AsciiLower(field_name);
  }
}

template <class T>
void YamlWriter::WriteFields(const T& v) {
  ForEachField<T>([&](const auto& f) {
    const auto& m = v.*(f.ptr);
    using M = std::remove_cvref_t<decltype(m)>;
    if (f.tag.yaml == "-") return;
    if (f.tag.yaml_omitempty && walk::IsEmpty(m)) return;
    if (f.tag.embedded) {
      if (f.tag.yaml == ",inline") {
        using I = typename yaml_detail::Inner<M>::type;
        if constexpr (IsRecord<I>) {
          if constexpr (walk::Optional<M>) {
            if (m) WriteFields(*m);
          } else {
            WriteFields(m);
          }
          return;
        }
      }
      if (f.tag.yaml.empty()) {
        Key(EmbeddedKey<M>(f.name));
      } else {
        Key(f.tag.yaml);
      }
    } else if (f.tag.yaml.empty()) {
      Key(platform::AsciiLower(f.name));
    } else {
      Key(f.tag.yaml);
    }
    Write(m);
  });
}

template <class T>
void YamlWriter::Write(const T& v) {
  if constexpr (HasYamlEncoder<T>) {
    EncodeYaml(v, *this);
  } else if constexpr (HasTextForm<T>) {
    String(MarshalText(v));
  } else if constexpr (std::is_same_v<T, Value>) {
    WriteValue(v);
  } else if constexpr (std::is_same_v<T, Object>) {
    WriteObject(v);
  } else if constexpr (walk::Text<T>) {
    String(v);
  } else if constexpr (std::is_convertible_v<T, const char*>) {
    String(std::string_view(v));
  } else if constexpr (std::is_same_v<T, bool>) {
    Bool(v);
  } else if constexpr (walk::Integer<T>) {
    if constexpr (std::is_signed_v<T>) {
      Int(static_cast<std::int64_t>(v));
    } else {
      Uint(static_cast<std::uint64_t>(v));
    }
  } else if constexpr (std::is_floating_point_v<T>) {
    Float(static_cast<double>(v));
  } else if constexpr (std::is_enum_v<T>) {
    Write(static_cast<std::underlying_type_t<T>>(v));
  } else if constexpr (std::is_same_v<T, std::monostate> || std::is_same_v<T, std::nullptr_t>) {
    Null();
  } else if constexpr (walk::Optional<T>) {
    if (v) {
      Write(*v);
    } else {
      Null();
    }
  } else if constexpr (walk::Variant<T>) {
    std::visit([&](const auto& alt) { Write(alt); }, v);
  } else if constexpr (walk::Map<T>) {
    BeginMapping();
    if constexpr (std::is_same_v<T,
                                 std::map<typename T::key_type, typename T::mapped_type,
                                          typename T::key_compare, typename T::allocator_type>>) {
      for (const auto& [k, e] : v) {
        Write(k);
        Write(e);
      }
    } else {  // unordered: sort the keys for deterministic output
      std::vector<const typename T::value_type*> items;
      items.reserve(v.size());
      for (const auto& kv : v) items.push_back(&kv);
      std::sort(items.begin(), items.end(), [](auto* a, auto* b) { return a->first < b->first; });
      for (const auto* kv : items) {
        Write(kv->first);
        Write(kv->second);
      }
    }
    EndMapping();
  } else if constexpr (walk::List<T> || std::is_same_v<T, std::vector<bool>>) {
    BeginSequence();
    for (const auto& e : v) {
      const typename T::value_type& item = e;  // unwraps vector<bool>'s proxy
      Write(item);
    }
    EndSequence();
  } else if constexpr (IsRecord<T>) {
    BeginMapping();
    WriteFields(v);
    EndMapping();
  } else {
    static_assert(sizeof(T) == 0, "YamlWriter: no YAML form for this type");
  }
}

template <class T>
Status WriteYaml(const T& v, std::string* out) {
  YamlWriter w(out);
  w.Write(v);
  return w.Finish();
}

template <class T>
Status WriteYaml(const T& v, int fd) {
  YamlWriter w(fd);
  w.Write(v);
  return w.Finish();
}

template <class T>
std::string ToYaml(const T& v) {
  std::string out;
  (void)WriteYaml(v, &out);
  return out;
}

}  // namespace varnhold::codec
