// Custom encoders and decoders: free functions found by argument-dependent lookup in the
// namespace of the type. Every walker tries them before its generic path.
//
// Text form, used wherever a scalar is written or read (a JSON string, a YAML scalar, an XML
// attribute or character data, a TOML string, the dumper):
//   std::string MarshalText(const T& v);
//   Status UnmarshalText(T& v, std::string_view text);
// JSON form (takes precedence over the text form in JSON):
//   void EncodeJson(const T& v, JsonWriter& w);
//   Status DecodeJson(T& v, Value& in);          // the field's value as a free-form Value,
//                                                // which the hook may consume
//   Status DecodeJson(T& v, const JsonNode& in); // or the value in the parsed document, for a
//                                                // record that decodes its parts itself
// YAML form:
//   void EncodeYaml(const T& v, YamlWriter& w);
// XML form (`name` is the element name the field table gives):
//   Status EncodeXml(const T& v, XmlWriter& w, std::string_view name);
//   Status DecodeXml(T& v, const XmlNode& node);
//
// The writer classes are defined by the JSON, YAML and XML walkers; this header only declares
// them so that records can declare their hooks without pulling in the libraries.
#pragma once

#include <string>
#include <string_view>

#include "codec/value.h"
#include "platform/error.h"

namespace varnhold::codec {

class JsonWriter;
class YamlWriter;
class XmlWriter;
class XmlNode;
class JsonNode;

template <class T>
concept HasTextForm = requires(const T& c, T& m, std::string_view s) {
  { MarshalText(c) } -> std::convertible_to<std::string>;
  { UnmarshalText(m, s) } -> std::same_as<Status>;
};

template <class T>
concept HasJsonEncoder = requires(const T& c, JsonWriter& w) { EncodeJson(c, w); };

template <class T>
concept HasJsonDecoder = requires(T& m, Value& in) {
  { DecodeJson(m, in) } -> std::same_as<Status>;
};

template <class T>
concept HasJsonNodeDecoder = requires(T& m, const JsonNode& in) {
  { DecodeJson(m, in) } -> std::same_as<Status>;
};

template <class T>
concept HasYamlEncoder = requires(const T& c, YamlWriter& w) { EncodeYaml(c, w); };

template <class T>
concept HasXmlEncoder = requires(const T& c, XmlWriter& w, std::string_view n) {
  { EncodeXml(c, w, n) } -> std::same_as<Status>;
};

template <class T>
concept HasXmlDecoder = requires(T& m, const XmlNode& n) {
  { DecodeXml(m, n) } -> std::same_as<Status>;
};

}  // namespace varnhold::codec
