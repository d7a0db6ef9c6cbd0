/*
 * Checks how Salt roles and settings are read from custom fields: the role expansion and ordering,
 * which "salt_roles" values change the record or leave it alone, whether the field is removed, and
 * the rule that set values stay. Roles are checked both on a bare BaseServer and through the
 * Server and VM overloads.
 */
#include "datasources/netbox/source/salt.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "codec/json_reader.h"

namespace varnhold::netbox {
namespace {

using Roles = std::vector<std::string>;

// Parses a JSON object into a custom-field map; the test inputs must be objects.
codec::AnyMap Fields(std::string_view json) {
  auto v = codec::ParseJson(json);
  EXPECT_TRUE(v && v->is_object()) << json;
  return v->as_object();
}

TEST(SaltRolesTest, RolesFromCustomFields) {
  struct Case {
    const char* fields;
    // roles distinguishes an absent list from an empty one, and field_kept tells whether
    // "salt_roles" must remain in the map afterwards.
    std::optional<Roles> roles;  // nullopt: SaltRoles stays absent
    bool field_kept;
  };
  // An empty list and null both give an empty list, but only null keeps the field; a bare string
  // or a list with a number changes nothing at all.
  const Case cases[] = {
      {R"({"salt_roles": ["web.nginx", "db"]})", Roles{"db", "web", "web.nginx"}, false},
      {R"({"salt_roles": ["web.a", "web.b"]})", Roles{"web", "web.a", "web.b"}, false},
      {R"({"salt_roles": ["db", "Web"]})", Roles{"Web", "db"}, false},  // byte order
      {R"({"salt_roles": ["a..b"]})", Roles{"a", "a.", "a..b"}, false},
      {R"({"salt_roles": [""]})", Roles{""}, false},
      {R"({"salt_roles": []})", Roles{}, false},
      {R"({"salt_roles": null})", Roles{}, true},
      {R"({"salt_roles": "web"})", std::nullopt, true},
      {R"({"salt_roles": ["web", 1]})", std::nullopt, true},
      {R"({"other": 1})", std::nullopt, false},
  };
  for (const Case& c : cases) {
    BaseServer b;
    codec::AnyMap cf = Fields(c.fields);
    SetRolesRaw(b, cf);
    EXPECT_EQ(b.SaltRoles, c.roles) << c.fields;
    EXPECT_EQ(cf->Find("salt_roles") != nullptr, c.field_kept) << c.fields;
  }
  // A record without any custom-field map gets no role list.
  BaseServer none;
  codec::AnyMap absent;
  SetRolesRaw(none, absent);
  EXPECT_FALSE(none.SaltRoles);
}

// The record overloads must change the record's own fields, and GetRoles must see the expanded,
// sorted roles.
TEST(SaltRolesTest, DeviceRolesReachGetRoles) {
  Server s;
  s.CustomFields = Fields(R"({"salt_roles": ["mon.agent"], "x": 1})");
  SetRolesRaw(s);
  EXPECT_EQ(s.GetRoles(), (Roles{"mon", "mon.agent"}));
  EXPECT_EQ(s.CustomFields->Find("salt_roles"), nullptr);  // the record's own map changed
  VM vm;
  SetRoles(vm, {"b.c", "a"});
  EXPECT_EQ(vm.GetRoles(), (Roles{"a", "b", "b.c"}));
}

TEST(SaltFieldsTest, SettingsFromCustomFields) {
  const codec::AnyMap cf = Fields(R"({
      "access_ad_domain": "corp.example", "access_ad_ou": "   ", "salt_master": " m1 ",
      "salt_enable_ssh": false})");
  BaseServer b;
  SetSaltFields(b, cf);
  EXPECT_EQ(b.AdDomain, "corp.example");
  EXPECT_FALSE(b.AdOU);               // blank text leaves it unset
  EXPECT_EQ(b.SaltMaster, " m1 ");    // stored as given
  EXPECT_EQ(b.EnableSaltSSH, false);  // present and false, not unset

  // Values set before are kept; null and values of another kind leave a field unset.
  BaseServer pre;
  // A value set beforehand must survive a different text in the custom fields.
  pre.AdDomain = "keep.example";
  SetSaltFields(pre, Fields(R"({"access_ad_domain": "other", "salt_master": null,
                               "access_ad_ou": 7, "salt_enable_ssh": "yes"})"));
  EXPECT_EQ(pre.AdDomain, "keep.example");
  EXPECT_FALSE(pre.SaltMaster);
  EXPECT_FALSE(pre.AdOU);
  EXPECT_FALSE(pre.EnableSaltSSH);
}

}  // namespace
}  // namespace varnhold::netbox
