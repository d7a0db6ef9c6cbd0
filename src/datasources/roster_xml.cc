// XML form of the minion options: the options as one JSON text inside the `opts` element.
#include <utility>

#include "codec/json_reader.h"
#include "codec/json_writer.h"
#include "codec/xml.h"
#include "datasources/roster.h"

namespace varnhold::datasources {

Status EncodeXml(const RosterMinionCfgOpts& v, codec::XmlWriter& w, std::string_view name) {
  if (v.Opts.empty()) return {};
  std::string text = codec::ToJson(v.Opts, false);
  w.StartElement(name);
  w.CharData(text);
  w.EndElement();
  return {};
}

Status DecodeXml(RosterMinionCfgOpts& v, const codec::XmlNode& node) {
  auto parsed = codec::ParseJson(node.Text());
  if (!parsed) return Fail(parsed.error());
  if (!parsed->is_object()) return Fail(codec::json_detail::WrongKind("object", *parsed));
  v.Opts = std::move(parsed->as_object());
  return {};
}

}  // namespace varnhold::datasources
