// Shorthands for the key tables of the data-source records, so that each table row reads like
// the record's key list: K("name", "Name", "name") | kOmit.
//
// Thread-safety: compile-time helpers only.
#pragma once

#include <string_view>

#include "codec/record.h"

namespace varnhold::datasources::keys {

using codec::Tag;
using codec::XmlForm;

// JSON, YAML and XML keys; XML as an element unless a form is given.
constexpr Tag K(std::string_view json, std::string_view yaml, std::string_view xml,
                XmlForm form = XmlForm::kElement) {
  Tag t;
  t.json = json;
  t.yaml = yaml;
  t.xml = xml;
  t.xml_form = form;
  return t;
}

// Same, XML as an attribute.
constexpr Tag A(std::string_view json, std::string_view yaml, std::string_view xml) {
  return K(json, yaml, xml, XmlForm::kAttr);
}

// An embedded part: inline in JSON, XML and TOML; under `yaml` (default: the lower-cased
// type name) in YAML.
constexpr Tag Part(std::string_view yaml = {}) {
  Tag t;
  t.yaml = yaml;
  t.embedded = true;
  return t;
}

// Modifiers, combined with "|".
enum class Mod { kOmit, kOmitJson, kOmitYaml, kOmitXml, kSecret };
inline constexpr Mod kOmit = Mod::kOmit;  // omitted when empty in every format
inline constexpr Mod kOmitJson = Mod::kOmitJson;
inline constexpr Mod kOmitYaml = Mod::kOmitYaml;
inline constexpr Mod kOmitXml = Mod::kOmitXml;
inline constexpr Mod kSecret = Mod::kSecret;

constexpr Tag operator|(Tag t, Mod m) {
  switch (m) {
    case Mod::kOmit:
      t.omitempty = t.yaml_omitempty = t.xml_omitempty = true;
      break;
    case Mod::kOmitJson:
      t.omitempty = true;
      break;
    case Mod::kOmitYaml:
      t.yaml_omitempty = true;
      break;
    case Mod::kOmitXml:
      t.xml_omitempty = true;
      break;
    case Mod::kSecret:
      t.secret = true;
      break;
  }
  return t;
}

// TOML key and validation rule of settings records.
constexpr Tag Toml(Tag t, std::string_view toml, std::string_view validate = {}) {
  t.toml = toml;
  t.validate = validate;
  return t;
}

}  // namespace varnhold::datasources::keys
