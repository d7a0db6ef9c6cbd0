// XML reader and writer for records, driven by their field tables (pugixml underneath; the
// library side links vh_codec_xml, the client never does).
//
// Writing:
//   - the root element is named Record<T>::kXmlName (else the short type name);
//   - a field is an element (default), an attribute (XmlForm::kAttr), the element's character
//     data (kCharData) or never written (kSkip, or the key "-"); a blank key means the field
//     name; `xml_omitempty` leaves empty values out; an absent optional/Box writes nothing;
//   - a list repeats its element once per item; the key "a>b" writes a wrapper element a
//     holding one b per item (consecutive fields with the same wrapper share it);
//   - an embedded part puts its attributes and elements on the containing element; a key of
//     the containing record shadows the same key of its part (in writing and reading);
//   - maps (std::map, Object, AnyMap, a Value holding an object) have no XML form: a present,
//     not omitted map fails with "xml: unsupported type: map[string]interface {}" (types are
//     named in that notation: string, int64, []string, *T, map[string]T);
//   - custom forms: EncodeXml/DecodeXml first, then the text form (MarshalText/UnmarshalText);
//   - text that XML cannot carry (control characters, invalid UTF-8) becomes U+FFFD;
//   - output is compact: no declaration, no indentation, no line breaks added, so character
//     data is exactly the value written.
// Reading is the reverse; unknown elements and attributes are skipped; text that does not
// parse as the field's kind is an error naming the element or attribute; free-form Values are
// skipped; a variant is read into the alternative it holds. The parser expands only the
// predefined entities and character references (no DTD processing), keeps whitespace-only
// character data, and refuses documents nested deeper than kMaxXmlDepth.
//
// Thread-safety: an XmlWriter is used by one thread at a time; XmlNode is a read-only view
// into a document and valid while the document lives; the free functions are reentrant.
#pragma once

#include <charconv>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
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

inline constexpr std::size_t kMaxXmlDepth = 256;

class XmlWriter {
 public:
  XmlWriter();
  ~XmlWriter();
  XmlWriter(const XmlWriter&) = delete;
  XmlWriter& operator=(const XmlWriter&) = delete;

  // Primitives on the element being written (for custom encoders).
  void StartElement(std::string_view name);
  void Attr(std::string_view name, std::string_view value);
  void CharData(std::string_view text);
  void EndElement();

  // Writes v as element(s) named `name`, by its table or its kind.
  template <class T>
  Status Write(const T& v, std::string_view name);

  // The document written so far, compact.
  std::string Text() const;

 private:
  struct Key {
    XmlForm form;
    std::string_view name;
  };
  using Shadow = std::vector<Key>;
  enum class Pass : std::uint8_t { kAttrs, kContent };

  template <class T>
  Status WriteFields(const T& v, const Shadow& shadow, Pass pass,
                     std::vector<std::string_view>& open);
  template <class T>
  Status WriteAttr(const T& v, std::string_view name);
  template <class T>
  Status WriteCharData(const T& v);
  Status WriteValueElement(const Value& v, std::string_view name);

  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A read-only view of one element.
class XmlNode {
 public:
  XmlNode() = default;
  explicit operator bool() const { return node_ != nullptr; }
  std::string_view Name() const;
  // The attribute's value; nullopt when the element has none of that name.
  std::optional<std::string_view> Attr(std::string_view name) const;
  // The element's own character data (text and CDATA children, concatenated).
  std::string Text() const;
  XmlNode FirstChildElement() const;
  XmlNode NextSiblingElement() const;
  template <class Fn>
  void ForEachChild(Fn&& fn) const {
    for (XmlNode c = FirstChildElement(); c; c = c.NextSiblingElement()) fn(c);
  }

 private:
  friend struct XmlAccess;
  explicit XmlNode(void* node) : node_(node) {}
  void* node_ = nullptr;  // pugi::xml_node_struct*
};

template <class T>
Result<std::string> ToXml(const T& v);
template <class T>
Result<std::string> ToXml(const T& v, std::string_view root_name);
template <class T>
Status FromXml(std::string_view text, T& v);

// ---- implementation ----

namespace xml_detail {

// The type's name in the notation of the error texts: int64, []string, map[string]T.
template <class T>
std::string TypeName() {
  if constexpr (std::is_same_v<T, std::string>) {
    return "string";
  } else if constexpr (std::is_same_v<T, bool>) {
    return "bool";
  } else if constexpr (walk::Integer<T>) {
    return std::string(std::is_signed_v<T> ? "int" : "uint") + std::to_string(sizeof(T) * 8);
  } else if constexpr (std::is_floating_point_v<T>) {
    return sizeof(T) == 4 ? "float32" : "float64";
  } else if constexpr (std::is_same_v<T, Value>) {
    return "interface {}";
  } else if constexpr (std::is_same_v<T, Object>) {
    return "map[string]interface {}";
  } else if constexpr (std::is_same_v<T, AnyMap>) {
    return "map[string]interface {}";
  } else if constexpr (walk::Optional<T>) {
    return "*" + TypeName<std::remove_cvref_t<decltype(*std::declval<const T&>())>>();
  } else if constexpr (walk::List<T>) {
    return "[]" + TypeName<typename T::value_type>();
  } else if constexpr (walk::Map<T>) {
    return "map[" + TypeName<typename T::key_type>() + "]" + TypeName<typename T::mapped_type>();
  } else if constexpr (IsRecord<T>) {
    return std::string(Record<T>::kTypeName);
  } else {
    return "interface {}";
  }
}

Error Unsupported(std::string type_name);
// "xml: element \"port\": cannot parse \"abc\" as uint16"; the text is left out when secret.
Error BadText(bool attr, std::string_view where, std::string_view text, std::string_view kind,
              bool secret);
Error Wrap(bool attr, std::string_view where, const Error& cause);
bool ParseBool(std::string_view text, bool& out);
bool ParseDouble(std::string_view text, double& out);

template <class T>
Result<std::optional<std::string>> ScalarText(const T& v) {
  if constexpr (HasTextForm<T>) {
    return std::optional<std::string>(std::string(MarshalText(v)));
  } else if constexpr (walk::Text<T>) {
    return std::optional<std::string>(std::string(v));
  } else if constexpr (std::is_same_v<T, bool>) {
    return std::optional<std::string>(v ? "true" : "false");
  } else if constexpr (walk::Integer<T> || std::is_floating_point_v<T>) {
    char b[64];
    auto r = std::to_chars(b, b + sizeof b, v);
    return std::optional<std::string>(std::string(b, r.ptr));
  } else if constexpr (std::is_enum_v<T>) {
    return ScalarText(static_cast<std::underlying_type_t<T>>(v));
  } else if constexpr (walk::Optional<T>) {
    if (!v) return std::optional<std::string>();
    return ScalarText(*v);
  } else if constexpr (std::is_same_v<T, Value>) {
    switch (v.kind()) {
      case Value::Kind::kNull:
        return std::optional<std::string>();
      case Value::Kind::kBool:
        return std::optional<std::string>(v.as_bool() ? "true" : "false");
      case Value::Kind::kNumber:
        return std::optional<std::string>(v.as_number().text);
      case Value::Kind::kString:
        return std::optional<std::string>(v.as_string());
      case Value::Kind::kArray:
        return Fail(Unsupported("[]interface {}"));
      case Value::Kind::kObject:
        return Fail(Unsupported("map[string]interface {}"));
    }
    return std::optional<std::string>();
  } else {
    return Fail(Unsupported(TypeName<T>()));
  }
}

// Parses text into a scalar; false when T is not a scalar kind (the caller reports it).
template <class T>
Status ParseScalar(std::string_view text, T& v, bool attr, std::string_view where, bool secret) {
  if constexpr (HasTextForm<T>) {
    if (auto st = UnmarshalText(v, text); !st) return Fail(Wrap(attr, where, st.error()));
    return {};
  } else if constexpr (std::is_same_v<T, std::string>) {
    v.assign(text);
    return {};
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!ParseBool(platform::TrimSpace(text), v)) {
      return Fail(BadText(attr, where, text, "bool", secret));
    }
    return {};
  } else if constexpr (walk::Integer<T>) {
    std::string_view t = platform::TrimSpace(text);
    if (!t.empty() && t[0] == '+') t.remove_prefix(1);
    T out{};
    auto r = std::from_chars(t.data(), t.data() + t.size(), out);
    if (t.empty() || r.ec != std::errc() || r.ptr != t.data() + t.size()) {
      return Fail(BadText(attr, where, text, TypeName<T>(), secret));
    }
    v = out;
    return {};
  } else if constexpr (std::is_floating_point_v<T>) {
    double d = 0;
    if (!ParseDouble(platform::TrimSpace(text), d)) {
      return Fail(BadText(attr, where, text, TypeName<T>(), secret));
    }
    v = static_cast<T>(d);
    return {};
  } else if constexpr (std::is_enum_v<T>) {
    std::underlying_type_t<T> u{};
    if (auto st = ParseScalar(text, u, attr, where, secret); !st) return st;
    v = static_cast<T>(u);
    return {};
  } else if constexpr (walk::Optional<T>) {
    if (!v) v.emplace();
    return ParseScalar(text, *v, attr, where, secret);
  } else {
    return Fail(Unsupported(TypeName<T>()));
  }
}

inline std::string_view FirstSegment(std::string_view key) { return key.substr(0, key.find('>')); }

template <class M>
using InnerT = std::remove_cvref_t<decltype(*std::declval<const M&>())>;

// Element reading: v from element n.
template <class T>
Status ReadElement(T& v, const XmlNode& n, bool secret, std::size_t depth);

template <class T>
Status ReadFields(T& v, const XmlNode& n,
                  const std::vector<std::pair<XmlForm, std::string_view>>& shadow, bool& matched,
                  std::size_t depth);

inline bool Shadowed(const std::vector<std::pair<XmlForm, std::string_view>>& shadow, XmlForm form,
                     std::string_view key) {
  for (const auto& [f, k] : shadow) {
    if (f == form && k == key) return true;
  }
  return false;
}

template <class T>
std::vector<std::pair<XmlForm, std::string_view>> OwnKeys(
    const std::vector<std::pair<XmlForm, std::string_view>>& outer) {
  auto keys = outer;
  ForEachField<T>([&](const auto& f) {
    if (f.tag.embedded || f.tag.xml == "-" || f.tag.xml_form == XmlForm::kSkip) return;
    keys.emplace_back(f.tag.xml_form, f.tag.xml.empty() ? f.name : f.tag.xml);
  });
  return keys;
}

// Reads the elements below `n` along path "b>c" into m (a list gets one item per match).
template <class M>
Status ReadPath(M& m, const XmlNode& n, std::string_view path, bool secret, std::size_t depth) {
  if (depth > kMaxXmlDepth) return Fail(Error::New("xml: nesting too deep"));
  auto seg = FirstSegment(path);
  bool last = seg.size() == path.size();
  Status st;
  n.ForEachChild([&](const XmlNode& c) {
    if (!st || c.Name() != seg) return;
    if (last) {
      st = ReadElement(m, c, secret, depth + 1);
    } else {
      st = ReadPath(m, c, path.substr(seg.size() + 1), secret, depth + 1);
    }
  });
  return st;
}

template <class T>
Status ReadFields(T& v, const XmlNode& n,
                  const std::vector<std::pair<XmlForm, std::string_view>>& shadow, bool& matched,
                  std::size_t depth) {
  if (depth > kMaxXmlDepth) return Fail(Error::New("xml: nesting too deep"));
  const auto own = OwnKeys<T>(shadow);
  Status st;
  ForEachField<T>([&](const auto& f) {
    if (!st) return;
    auto& m = v.*(f.ptr);
    using M = std::remove_cvref_t<decltype(m)>;
    if (f.tag.xml == "-" || f.tag.xml_form == XmlForm::kSkip) return;
    if (f.tag.embedded) {
      if constexpr (walk::Optional<M>) {
        if constexpr (IsRecord<InnerT<M>>) {
          InnerT<M> part{};
          if (m) part = *m;
          bool hit = false;
          st = ReadFields(part, n, own, hit, depth + 1);
          if (st && hit) {
            m = std::move(part);
            matched = true;
          }
        }
      } else if constexpr (IsRecord<M>) {
        st = ReadFields(m, n, own, matched, depth + 1);
      }
      return;
    }
    std::string_view key = f.tag.xml.empty() ? f.name : f.tag.xml;
    if (Shadowed(shadow, f.tag.xml_form, key)) return;
    switch (f.tag.xml_form) {
      case XmlForm::kAttr:
        if (auto a = n.Attr(key)) {
          matched = true;
          st = ParseScalar(*a, m, true, key, f.tag.secret);
        }
        return;
      case XmlForm::kCharData: {
        std::string text = n.Text();
        if (text.empty()) {
          if constexpr (walk::Optional<M>) {
            if (!m) return;
          }
        } else {
          matched = true;
        }
        st = ParseScalar(text, m, false, n.Name(), f.tag.secret);
        return;
      }
      case XmlForm::kElement: {
        auto seg = FirstSegment(key);
        bool last = seg.size() == key.size();
        n.ForEachChild([&](const XmlNode& c) {
          if (!st || c.Name() != seg) return;
          matched = true;
          if (last) {
            st = ReadElement(m, c, f.tag.secret, depth + 1);
          } else {
            st = ReadPath(m, c, key.substr(seg.size() + 1), f.tag.secret, depth + 1);
          }
        });
        return;
      }
      case XmlForm::kSkip:
        return;
    }
  });
  return st;
}

template <class T>
Status ReadElement(T& v, const XmlNode& n, bool secret, std::size_t depth) {
  if (depth > kMaxXmlDepth) return Fail(Error::New("xml: nesting too deep"));
  if constexpr (HasXmlDecoder<T>) {
    return DecodeXml(v, n);
  } else if constexpr (HasTextForm<T>) {
    return ParseScalar(n.Text(), v, false, n.Name(), secret);
  } else if constexpr (std::is_same_v<T, Value>) {
    return {};  // free-form values have no XML reading: skipped
  } else if constexpr (walk::List<T>) {
    typename T::value_type item{};
    if (auto st = ReadElement(item, n, secret, depth); !st) return st;
    if constexpr (requires { v.push_back(std::move(item)); }) {
      v.push_back(std::move(item));
    } else {
      v.insert(std::move(item));
    }
    return {};
  } else if constexpr (walk::Optional<T>) {
    if (!v) v.emplace();
    return ReadElement(*v, n, secret, depth);
  } else if constexpr (IsRecord<T>) {
    bool matched = false;
    return ReadFields(v, n, {}, matched, depth);
  } else if constexpr (walk::Variant<T>) {
    // No type marker in XML: the element fills whichever alternative the value holds.
    return std::visit(
        [&](auto& alt) -> Status {
          if constexpr (std::is_same_v<std::remove_cvref_t<decltype(alt)>, std::monostate>) {
            return {};
          } else {
            return ReadElement(alt, n, secret, depth);
          }
        },
        v);
  } else if constexpr (walk::Map<T> || std::is_same_v<T, Object>) {
    return Fail(Unsupported(TypeName<T>()));
  } else {
    return ParseScalar(n.Text(), v, false, n.Name(), secret);
  }
}

template <class T>
std::string_view RootName() {
  if constexpr (IsRecord<T>) {
    if constexpr (requires { Record<T>::kXmlName; }) {
      return Record<T>::kXmlName;
    } else {
      return ShortTypeName(Record<T>::kTypeName);
    }
  } else {
    return "value";
  }
}

struct ParsedXml;
// Parses text and returns the root element (kept alive by the holder); refuses documents
// nested deeper than kMaxXmlDepth.
Result<XmlNode> ParseXml(std::string_view text, std::shared_ptr<ParsedXml>& holder);

}  // namespace xml_detail

template <class T>
Status XmlWriter::WriteAttr(const T& v, std::string_view name) {
  auto text = xml_detail::ScalarText(v);
  if (!text) return Fail(text.error());
  if (*text) Attr(name, **text);
  return {};
}

template <class T>
Status XmlWriter::WriteCharData(const T& v) {
  auto text = xml_detail::ScalarText(v);
  if (!text) return Fail(text.error());
  if (*text) CharData(**text);
  return {};
}

template <class T>
Status XmlWriter::WriteFields(const T& v, const Shadow& shadow, Pass pass,
                              std::vector<std::string_view>& open) {
  Shadow own = shadow;
  ForEachField<T>([&](const auto& f) {
    if (f.tag.embedded || f.tag.xml == "-" || f.tag.xml_form == XmlForm::kSkip) return;
    own.push_back({f.tag.xml_form, f.tag.xml.empty() ? f.name : f.tag.xml});
  });
  Status st;
  ForEachField<T>([&](const auto& f) {
    if (!st) return;
    const auto& m = v.*(f.ptr);
    using M = std::remove_cvref_t<decltype(m)>;
    if (f.tag.xml == "-" || f.tag.xml_form == XmlForm::kSkip) return;
    if (f.tag.xml_omitempty && walk::IsEmpty(m)) return;
    if (f.tag.embedded) {
      if constexpr (walk::Optional<M>) {
        if constexpr (IsRecord<xml_detail::InnerT<M>>) {
          if (m) st = WriteFields(*m, own, pass, open);
        }
      } else if constexpr (IsRecord<M>) {
        st = WriteFields(m, own, pass, open);
      }
      return;
    }
    std::string_view key = f.tag.xml.empty() ? f.name : f.tag.xml;
    for (const auto& k : shadow) {
      if (k.form == f.tag.xml_form && k.name == key) return;
    }
    if (pass == Pass::kAttrs) {
      if (f.tag.xml_form == XmlForm::kAttr) st = WriteAttr(m, key);
      return;
    }
    if (f.tag.xml_form == XmlForm::kAttr) return;
    // Wrapper elements: keep the ones this field shares with the previous one open.
    std::vector<std::string_view> parents;
    std::string_view rest = key;
    if (f.tag.xml_form == XmlForm::kElement) {
      for (auto gt = rest.find('>'); gt != std::string_view::npos; gt = rest.find('>')) {
        parents.push_back(rest.substr(0, gt));
        rest.remove_prefix(gt + 1);
      }
    }
    std::size_t common = 0;
    while (common < open.size() && common < parents.size() && open[common] == parents[common]) {
      ++common;
    }
    while (open.size() > common) {
      EndElement();
      open.pop_back();
    }
    if (f.tag.xml_form == XmlForm::kCharData) {
      st = WriteCharData(m);
      return;
    }
    if constexpr (walk::Optional<M>) {
      if (!m) return;  // an absent value opens no wrapper either
    }
    for (std::size_t i = common; i < parents.size(); ++i) {
      StartElement(parents[i]);
      open.push_back(parents[i]);
    }
    st = Write(m, rest);
  });
  return st;
}

template <class T>
Status XmlWriter::Write(const T& v, std::string_view name) {
  if constexpr (HasXmlEncoder<T>) {
    return EncodeXml(v, *this, name);
  } else if constexpr (HasTextForm<T>) {
    StartElement(name);
    CharData(MarshalText(v));
    EndElement();
    return {};
  } else if constexpr (std::is_same_v<T, Value>) {
    return WriteValueElement(v, name);
  } else if constexpr (walk::Optional<T>) {
    if (!v) return {};
    return Write(*v, name);
  } else if constexpr (walk::Variant<T>) {
    return std::visit(
        [&](const auto& alt) -> Status {
          if constexpr (std::is_same_v<std::remove_cvref_t<decltype(alt)>, std::monostate>) {
            return {};
          } else {
            return Write(alt, name);
          }
        },
        v);
  } else if constexpr (walk::List<T>) {
    for (const auto& e : v) {
      if (auto st = Write(e, name); !st) return st;
    }
    return {};
  } else if constexpr (IsRecord<T>) {
    StartElement(name);
    std::vector<std::string_view> open;
    Status st = WriteFields(v, {}, Pass::kAttrs, open);
    if (st) st = WriteFields(v, {}, Pass::kContent, open);
    for (; !open.empty(); open.pop_back()) EndElement();
    EndElement();
    return st;
  } else {
    auto text = xml_detail::ScalarText(v);  // maps and other shapes fail here
    if (!text) return Fail(text.error());
    StartElement(name);
    if (*text) CharData(**text);
    EndElement();
    return {};
  }
}

template <class T>
Result<std::string> ToXml(const T& v, std::string_view root_name) {
  XmlWriter w;
  if (auto st = w.Write(v, root_name); !st) return Fail(st.error());
  return w.Text();
}

template <class T>
Result<std::string> ToXml(const T& v) {
  return ToXml(v, xml_detail::RootName<T>());
}

template <class T>
Status FromXml(std::string_view text, T& v) {
  std::shared_ptr<xml_detail::ParsedXml> holder;
  auto root = xml_detail::ParseXml(text, holder);
  if (!root) return Fail(root.error());
  if constexpr (IsRecord<T>) {
    if constexpr (requires { Record<T>::kXmlName; }) {
      if (root->Name() != Record<T>::kXmlName) {
        return Fail(Error::New("xml: expected element type <" + std::string(Record<T>::kXmlName) +
                               "> but have <" + std::string(root->Name()) + ">"));
      }
    }
  }
  return xml_detail::ReadElement(v, *root, false, 0);
}

}  // namespace varnhold::codec
