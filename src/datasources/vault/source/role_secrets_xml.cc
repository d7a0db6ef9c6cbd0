/*
 * Reads and writes the XML forms of the role-secret settings, whose element nesting the maps alone
 * do not give. Encoders write nothing for an empty setting. Decoders build a fresh map from
 * matching child elements and replace the setting in one assignment, ignoring elements of other
 * names.
 */
#include "codec/xml.h"
#include "datasources/vault/source/role_secrets.h"

namespace varnhold::vault {

// The field's key is the wrapper ("roleSecrets"); one pwspec element per entry inside it.
Status EncodeXml(const PwSpec& v, codec::XmlWriter& w, std::string_view name) {
  // Nothing is written for an empty map, not even the wrapper.
  if (v.Entries.empty()) return {};
  w.StartElement(name);
  for (const auto& [key, raw] : v.Entries) {
    w.StartElement("pwspec");
    w.Attr("secretKey", key);
    w.CharData(raw);
    w.EndElement();
  }
  w.EndElement();
  return {};
}

Status DecodeXml(PwSpec& v, const codec::XmlNode& node) {
  std::map<std::string, std::string> entries;
  node.ForEachChild([&](const codec::XmlNode& c) {
    if (c.Name() != "pwspec") return;
    auto key = c.Attr("secretKey");
    // A missing or empty secretKey skips the element; a repeated key keeps the last text.
    if (!key || key->empty()) return;
    entries[std::string(*key)] = c.Text();
  });
  // A group without usable entries leaves the setting as it was.
  if (!entries.empty()) v.Entries = std::move(entries);
  return {};
}

Status EncodeXml(const SharedSecrets& v, codec::XmlWriter& w, std::string_view name) {
  if (v.Roles.empty()) return {};
  // The field name sharedSecret is written as sharedSecrets; other names are used as given.
  w.StartElement(name == "sharedSecret" ? std::string_view("sharedSecrets") : name);
  w.StartElement("minionRoles");
  for (const auto& [role, shared] : v.Roles) {
    w.StartElement("minionRole");
    w.Attr("role", role);
    w.StartElement("sharedRoles");
    for (const auto& [shared_role, keys] : shared) {
      w.StartElement("sharedRole");
      w.Attr("role", shared_role);
      for (const auto& key : keys) {
        w.StartElement("sharedKey");
        w.CharData(key);
        w.EndElement();
      }
      w.EndElement();
    }
    // Closes sharedRoles, then minionRole.
    w.EndElement();
    w.EndElement();
  }
  // Closes minionRoles, then the wrapper.
  w.EndElement();
  w.EndElement();
  return {};
}

Status DecodeXml(SharedSecrets& v, const codec::XmlNode& node) {
  decltype(SharedSecrets::Roles) roles;
  // Set by any minionRole, even one with no shared roles, so that element alone keeps the setting
  // non-empty.
  bool any = false;
  node.ForEachChild([&](const codec::XmlNode& group) {
    if (group.Name() != "minionRoles") return;
    group.ForEachChild([&](const codec::XmlNode& minion_role) {
      if (minion_role.Name() != "minionRole") return;
      any = true;
      // A missing role attribute maps to the empty role name.
      auto& entry = roles[std::string(minion_role.Attr("role").value_or(""))];
      entry.clear();  // a later minionRole of the same role replaces the earlier one
      minion_role.ForEachChild([&](const codec::XmlNode& shared_group) {
        if (shared_group.Name() != "sharedRoles") return;
        shared_group.ForEachChild([&](const codec::XmlNode& shared_role) {
          if (shared_role.Name() != "sharedRole") return;
          std::vector<std::string> keys;
          shared_role.ForEachChild([&](const codec::XmlNode& key) {
            if (key.Name() == "sharedKey") keys.push_back(key.Text());
          });
          // A repeated sharedRole name replaces its earlier key list; keys keep document order.
          entry[std::string(shared_role.Attr("role").value_or(""))] = std::move(keys);
        });
      });
    });
  });
  // Without minionRole elements the setting becomes empty, which reads as absent.
  v.Roles = any ? std::move(roles) : decltype(SharedSecrets::Roles){};
  return {};
}

}  // namespace varnhold::vault
