/*
 * Wraps pugixml for writing and reading XML. XmlWriter holds a document and a cursor node:
 * StartElement descends into a new child, EndElement climbs back, and Text serialises the document
 * without formatting. Attribute values, character data and error excerpts first pass through
 * XmlSafe. XmlNode is a handle onto a pugixml node, converted through XmlAccess. ParseXml parses
 * into a holder that must outlive every node it returns, and rejects documents nested deeper than
 * kMaxXmlDepth.
 */
#include <cerrno>
#include <cstdlib>
#include <pugixml.hpp>
#include <string>
#include <string_view>

#include "codec/xml.h"

namespace varnhold::codec {

// Converts between the opaque pointer inside XmlNode and a pugixml node, in both directions.
struct XmlAccess {
  static XmlNode Make(pugi::xml_node n) { return XmlNode(n.internal_object()); }
  static pugi::xml_node Node(const XmlNode& n) {
    return pugi::xml_node(static_cast<pugi::xml_node_struct*>(n.node_));
  }
};

namespace {

// XML 1.0 cannot carry control characters other than tab, newline and carriage return, even
// as character references, nor invalid UTF-8: such characters become U+FFFD.
std::string XmlSafe(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  // Appends the three-byte UTF-8 form of U+FFFD.
  auto bad = [&] { out += "\xEF\xBF\xBD"; };
  for (std::size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') {
        bad();
      } else {
        out += static_cast<char>(c);
      }
      ++i;
      continue;
    }
    // Lead bytes 0xC0–0xDF start 2-byte, 0xE0–0xEF 3-byte and 0xF0–0xF7 4-byte sequences.
    // Continuation bytes and 0xF8 and above leave n at 0 and are treated as invalid.
    std::size_t n = 0;
    char32_t cp = 0, min = 0;
    if ((c & 0xE0) == 0xC0) {
      n = 2, cp = c & 0x1Fu, min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
      n = 3, cp = c & 0x0Fu, min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
      n = 4, cp = c & 0x07u, min = 0x10000;
    }
    // A sequence cut off by the end of the input is invalid.
    bool ok = n != 0 && i + n <= s.size();
    for (std::size_t k = 1; ok && k < n; ++k) {
      auto b = static_cast<unsigned char>(s[i + k]);
      ok = (b & 0xC0) == 0x80;
      cp = (cp << 6) | (b & 0x3Fu);
    }
    // min rejects overlong forms: C0 80 decodes to 0, which is below 0x80. Surrogates and the two
    // noncharacters are not XML characters.
    ok = ok && cp >= min && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF) && cp != 0xFFFE &&
         cp != 0xFFFF;
    if (!ok) {
      bad();
      // Only the lead byte is consumed, so the bytes after it are examined again. For example,
      // "\xE2\x28" becomes U+FFFD followed by "(".
      ++i;
      continue;
    }
    out.append(s.substr(i, n));
    i += n;
  }
  return out;
}

// Appends each output chunk from pugixml to the caller's string, which must outlive the sink.
class StringSink : public pugi::xml_writer {
 public:
  explicit StringSink(std::string& out) : out_(out) {}
  void write(const void* data, size_t size) override {
    out_.append(static_cast<const char*>(data), size);
  }

 private:
  std::string& out_;
};

}  // namespace

struct XmlWriter::Impl {
  pugi::xml_document doc;
  // The cursor starts at the document node, so the first StartElement creates the root element.
  pugi::xml_node cur = doc;
};

XmlWriter::XmlWriter() : impl_(std::make_unique<Impl>()) {}
XmlWriter::~XmlWriter() = default;

void XmlWriter::StartElement(std::string_view name) {
  // pugixml takes NUL-terminated names, hence the copy.
  impl_->cur = impl_->cur.append_child(std::string(name).c_str());
}

void XmlWriter::Attr(std::string_view name, std::string_view value) {
  impl_->cur.append_attribute(std::string(name).c_str()).set_value(XmlSafe(value).c_str());
}

void XmlWriter::CharData(std::string_view text) {
  // Empty text adds no node. With format_no_empty_element_tags the element still prints as a start
  // tag and an end tag.
  if (text.empty()) return;
  impl_->cur.append_child(pugi::node_pcdata).set_value(XmlSafe(text).c_str());
}

void XmlWriter::EndElement() {
  // Extra EndElement calls stop at the document level instead of moving above it.
  if (impl_->cur != impl_->doc) impl_->cur = impl_->cur.parent();
}

std::string XmlWriter::Text() const {
  std::string out;
  StringSink sink(out);
  // Raw: no indentation or added line breaks, so character data stays exactly as written.
  impl_->doc.save(
      sink, "", pugi::format_raw | pugi::format_no_declaration | pugi::format_no_empty_element_tags,
      pugi::encoding_utf8);
  // pugixml leaves a carriage return in character data raw, and every reader turns it into a
  // line feed; as a character reference it survives. Raw ones can only come from character
  // data: attribute values are already escaped.
  if (out.find('\r') == std::string::npos) return out;
  std::string fixed;
  fixed.reserve(out.size() + 16);
  for (char c : out) {
    if (c == '\r') {
      // For example, "a\rb" in character data becomes "a&#13;b".
      fixed += "&#13;";
    } else {
      fixed += c;
    }
  }
  return fixed;
}

// Null writes nothing. An array writes one element per item under the same name, so nested arrays
// flatten. A scalar whose text is absent still writes an empty element.
Status XmlWriter::WriteValueElement(const Value& v, std::string_view name) {
  switch (v.kind()) {
    case Value::Kind::kNull:
      return {};
    case Value::Kind::kArray:
      for (const auto& e : v.as_array()) {
        if (auto st = WriteValueElement(e, name); !st) return st;
      }
      return {};
    case Value::Kind::kObject:
      return Fail(xml_detail::Unsupported("map[string]interface {}"));
    default: {
      auto text = xml_detail::ScalarText(v);
      if (!text) return Fail(text.error());
      StartElement(name);
      if (*text) CharData(**text);
      EndElement();
      return {};
    }
  }
}

std::string_view XmlNode::Name() const { return XmlAccess::Node(*this).name(); }

// Returns the first attribute with that name.
std::optional<std::string_view> XmlNode::Attr(std::string_view name) const {
  for (pugi::xml_attribute a : XmlAccess::Node(*this).attributes()) {
    if (name == a.name()) return std::string_view(a.value());
  }
  return std::nullopt;
}

// Gathers only the direct text and CDATA children, not text inside child elements.
std::string XmlNode::Text() const {
  std::string out;
  for (pugi::xml_node c : XmlAccess::Node(*this).children()) {
    if (c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata) out += c.value();
  }
  return out;
}

// Skips comments, text and other non-element nodes; returns an empty XmlNode when the node has no
// child element.
XmlNode XmlNode::FirstChildElement() const {
  for (pugi::xml_node c : XmlAccess::Node(*this).children()) {
    if (c.type() == pugi::node_element) return XmlAccess::Make(c);
  }
  return XmlNode();
}

XmlNode XmlNode::NextSiblingElement() const {
  for (pugi::xml_node c = XmlAccess::Node(*this).next_sibling(); c; c = c.next_sibling()) {
    if (c.type() == pugi::node_element) return XmlAccess::Make(c);
  }
  return XmlNode();
}

namespace xml_detail {

struct ParsedXml {
  pugi::xml_document doc;
};

Error Unsupported(std::string type_name) {
  return Error::New("xml: unsupported type: " + type_name);
}

// A secret value is shown only as the word "value". Other text is cut to 64 bytes, with "..."
// added when cut, and passed through XmlSafe. A multibyte character split by the cut therefore
// shows as U+FFFD.
Error BadText(bool attr, std::string_view where, std::string_view text, std::string_view kind,
              bool secret) {
  std::string msg = attr ? "xml: attribute \"" : "xml: element \"";
  msg.append(where);
  msg += "\": cannot parse ";
  if (secret) {
    msg += "value";
  } else {
    constexpr std::size_t kMaxShown = 64;
    msg += '"';
    msg += XmlSafe(text.substr(0, kMaxShown));
    if (text.size() > kMaxShown) msg += "...";
    msg += '"';
  }
  msg += " as ";
  msg.append(kind);
  return Error::New(std::move(msg));
}

Error Wrap(bool attr, std::string_view where, const Error& cause) {
  std::string msg = attr ? "xml: attribute \"" : "xml: element \"";
  msg.append(where);
  msg += "\": ";
  msg += cause.Text();
  return Error::Wrap(cause, std::move(msg));
}

// Matching is case-sensitive and limited to these spellings, so "yes" or "tRUE" fail and out is
// left unchanged.
bool ParseBool(std::string_view t, bool& out) {
  if (t == "1" || t == "t" || t == "T" || t == "true" || t == "TRUE" || t == "True") {
    out = true;
    return true;
  }
  if (t == "0" || t == "f" || t == "F" || t == "false" || t == "FALSE" || t == "False") {
    out = false;
    return true;
  }
  return false;
}

bool ParseDouble(std::string_view text, double& out) {
  // Text is copied to get a NUL terminator for strtod. All of it must be consumed. ERANGE is also
  // set on underflow, so a value such as "1e-400" is rejected as well.
  if (text.empty() || text.size() > 128) return false;
  std::string s(text);
  char* end = nullptr;
  errno = 0;
  double d = std::strtod(s.c_str(), &end);
  if (end != s.c_str() + s.size() || errno == ERANGE) return false;
  out = d;
  return true;
}

Result<XmlNode> ParseXml(std::string_view text, std::shared_ptr<ParsedXml>& holder) {
  // The holder is replaced on every call; the returned node points into it.
  holder = std::make_shared<ParsedXml>();
  // parse_default: no DTD processing; only the predefined entities and character references
  // are expanded, so entity bombs stay inert text.
  pugi::xml_parse_result r = holder->doc.load_buffer(
      text.data(), text.size(), pugi::parse_default | pugi::parse_ws_pcdata, pugi::encoding_utf8);
  if (!r) {
    return Fail(Error::New(std::string("xml: ") + r.description() + " at offset " +
                           std::to_string(r.offset)));
  }
  pugi::xml_node root = holder->doc.document_element();
  if (!root) return Fail(Error::New("xml: no root element"));
  // Depth check without recursion: walk in document order tracking the depth.
  std::size_t depth = 0;
  pugi::xml_node n = root;
  while (n) {
    if (n.first_child()) {
      n = n.first_child();
      if (++depth > kMaxXmlDepth) return Fail(Error::New("xml: nesting too deep"));
      continue;
    }
    // Climbs until it reaches a node that has a next sibling, or returns to the root.
    while (n && !n.next_sibling() && n != root) {
      n = n.parent();
      --depth;
    }
    // Returning to the root ends the walk, so nodes beside the root are never visited.
    if (!n || n == root) break;
    n = n.next_sibling();
  }
  return XmlAccess::Make(root);
}

}  // namespace xml_detail
}  // namespace varnhold::codec
