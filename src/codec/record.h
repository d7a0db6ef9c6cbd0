// Field tables: every record declares its fields once, next to its struct, and every walker
// (JSON reader and writer, YAML writer, XML reader and writer, TOML reader, debug dumper,
// validator) reads the same table.
//
//   template <> struct varnhold::codec::Record<netbox::BaseItem> {
//     static constexpr std::string_view kTypeName = "netbox.BaseItem";
//     static constexpr auto kFields = std::tuple{
//         F(&netbox::BaseItem::NetBoxID, "NetBoxID", {.json = "id", .yaml = "ID", .xml = "id"}),
//     };
//   };
//
// Optional members of a record:
//   static constexpr std::string_view kXmlName = "minion";   // element name when written as a root
//
// Key rules shared by all walkers:
//   - an empty key means "the field name" in JSON, XML and TOML and "the lower-cased field name"
//     in YAML; the key "-" means "never read or written in this format";
//   - omit-when-empty is decided per format (`omitempty`, `yaml_omitempty`, `xml_omitempty`);
//     empty means: absent optional/Box, zero number, false, empty text, list or map;
//   - an embedded part (`embedded`) has its keys at the level of the containing record in JSON,
//     XML and TOML, and is nested under its lower-cased short type name in YAML ("baseitem");
//     a key of the containing record shadows the same key of an embedded part in JSON and XML;
//   - XML: `xml = "a>b"` with kElement writes a wrapper element a holding one b per list item.
#pragma once

#include <cstdint>
#include <string_view>
#include <tuple>

namespace varnhold::codec {

enum class XmlForm : std::uint8_t { kElement, kAttr, kCharData, kSkip };

struct Tag {  // every member defaulted, so designated initialisers stay warning-free
  std::string_view json{};
  bool omitempty = false;
  std::string_view yaml{};
  bool yaml_omitempty = false;
  std::string_view xml{};
  XmlForm xml_form = XmlForm::kElement;
  bool xml_omitempty = false;
  std::string_view toml{};
  bool embedded = false;        // inline in JSON/XML/TOML, nested under the type name in YAML
  bool secret = false;          // masked by the dumper in log entries
  std::string_view validate{};  // "required", "omitempty,oneof=a b", "gt=0"...
};

template <class C, class M>
struct Field {
  M C::*ptr;
  std::string_view name;
  Tag tag;
};

template <class C, class M>
constexpr Field<C, M> F(M C::*p, std::string_view n, Tag t = {}) {
  return {p, n, t};
}

// Specialised next to each record struct.
template <class T>
struct Record;

template <class T>
concept IsRecord = requires {
  Record<T>::kTypeName;
  Record<T>::kFields;
};

// Calls fn(field) for every field of record T, in table order.
template <class T, class Fn>
constexpr void ForEachField(Fn&& fn) {
  std::apply([&](const auto&... f) { (fn(f), ...); }, Record<T>::kFields);
}

// "netbox.BaseItem" -> "BaseItem".
constexpr std::string_view ShortTypeName(std::string_view type_name) {
  auto dot = type_name.rfind('.');
  return dot == std::string_view::npos ? type_name : type_name.substr(dot + 1);
}

}  // namespace varnhold::codec
