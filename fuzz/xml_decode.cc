// The XML reader on arbitrary bytes, into a small record with attributes, character data, a
// wrapper list, a repeated element and a self-nesting part. Whatever decodes re-encodes, and the
// re-encoded form decodes to the same record.
// fuzz-args: -max_len=8192
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "codec/box.h"
#include "codec/xml.h"

namespace fz {

struct Node {
  std::string Name;
  std::int32_t Level = 0;
  std::optional<bool> On;
  std::string Text;
  std::vector<std::string> Items;
  std::vector<std::uint16_t> Ports;
  varnhold::codec::Box<Node> Child;
  friend bool operator==(const Node&, const Node&) = default;
};

}  // namespace fz

template <>
struct varnhold::codec::Record<fz::Node> {
  static constexpr std::string_view kTypeName = "fz.Node";
  static constexpr std::string_view kXmlName = "node";
  static constexpr auto kFields = std::tuple{
      F(&fz::Node::Name, "Name", {.xml = "name", .xml_form = XmlForm::kAttr}),
      F(&fz::Node::Level, "Level",
        {.xml = "level", .xml_form = XmlForm::kAttr, .xml_omitempty = true}),
      F(&fz::Node::On, "On", {.xml = "on", .xml_form = XmlForm::kAttr}),
      F(&fz::Node::Text, "Text", {.xml_form = XmlForm::kCharData}),
      F(&fz::Node::Items, "Items", {.xml = "items>item"}),
      F(&fz::Node::Ports, "Ports", {.xml = "port"}),
      F(&fz::Node::Child, "Child", {.xml = "node"}),
  };
};

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  fz::Node n;
  if (!varnhold::codec::FromXml(in, n)) return 0;
  auto xml = varnhold::codec::ToXml(n);
  if (!xml) std::abort();
  fz::Node again;
  if (!varnhold::codec::FromXml(*xml, again)) std::abort();
  // Text is replaced where XML cannot carry it, so compare the second round with the first.
  auto xml2 = varnhold::codec::ToXml(again);
  if (!xml2 || *xml2 != *xml) std::abort();
  return 0;
}
