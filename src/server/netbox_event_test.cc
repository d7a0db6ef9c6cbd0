/*
 * Tests DecodeNetBoxEvent against webhook bodies in three groups: each relevant model with the
 * minions, refs, unnamed flag and shared path it should give, a model that is not read further,
 * and malformed bodies with the exact error each must give. Each table is walked under
 * SCOPED_TRACE, so a failure names its case.
 */
#include "server/netbox_event.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace varnhold::server {
namespace {

using Texts = std::vector<std::string>;

// What each model's body concerns, in the REST form of "data" and the ID-only form NetBox
// snapshots the object in before a change.
TEST(NetBoxEventTest, WhatAChangeConcerns) {
  // One body and what it should concern; minions and refs are compared as whole vectors, so their
  // order matters too.
  struct Case {
    std::string_view what;
    std::string body;
    Texts minions;
    Texts refs;
    bool unnamed;
    std::string shared_path;
  };
  // Worked contrasts: the renamed interface's prechange gives its device as 9, the same device
  // that data names web02, so unnamed stays false; the moved interface's prechange gives device 9
  // while data names only device 7, so device:9 has no name and unnamed is true. In the moved
  // address, prechange gives assigned_object_type as a number rather than "dcim.interface", and
  // both interface:23 and vminterface:23 are expected. Refs are expected in ascending order, and
  // site, tenant and tenantgroup expect a shared_path while prefix expects an empty one.
  const std::vector<Case> cases = {
      {"a device renamed",
       R"({"event": "updated", "model": "device", "data": {"id": 9, "name": "web03"},
           "snapshots": {"prechange": {"name": "web02", "site": 1}, "postchange": {}}})",
       {"web02", "web03"},
       {"device:9"},
       false,
       ""},
      {"a VM created",
       R"({"event": "created", "model": "virtualmachine", "data": {"id": 8, "name": "db01"},
           "snapshots": {"prechange": null}})",
       {"db01"},
       {"virtualmachine:8"},
       false,
       ""},
      {"an interface renamed on its device",
       R"({"event": "updated", "model": "interface",
           "data": {"id": 22, "name": "ens9", "device": {"id": 9, "name": "web02"}},
           "snapshots": {"prechange": {"name": "eth0", "device": 9}}})",
       {"web02"},
       {"device:9", "interface:22"},
       false,
       ""},
      {"an interface moved to another device, the old one given by ID",
       R"({"event": "updated", "model": "interface",
           "data": {"id": 22, "device": {"id": 7, "name": "web01"}},
           "snapshots": {"prechange": {"device": 9}}})",
       {"web01"},
       {"device:7", "device:9", "interface:22"},
       true,
       ""},
      {"a VM interface deleted",
       R"({"event": "deleted", "model": "vminterface",
           "data": {"id": 51, "virtual_machine": {"id": 8, "name": "db01"}},
           "snapshots": {"prechange": {"virtual_machine": 8}, "postchange": null}})",
       {"db01"},
       {"virtualmachine:8", "vminterface:51"},
       false,
       ""},
      {"an address moved between devices",
       R"({"event": "updated", "model": "ipaddress",
           "data": {"id": 37, "assigned_object_type": "dcim.interface", "assigned_object_id": 21,
                    "assigned_object": {"id": 21, "device": {"id": 7, "name": "web01"}}},
           "snapshots": {"prechange": {"assigned_object_type": 5, "assigned_object_id": 23}}})",
       {"web01"},
       {"device:7", "interface:21", "interface:23", "ipaddress:37", "vminterface:23"},
       true,
       ""},
      {"an address of a VM, unassigned before",
       R"({"event": "updated", "model": "ipaddress",
           "data": {"id": 41, "assigned_object_type": "virtualization.vminterface",
                    "assigned_object": {"id": 51, "virtual_machine": {"id": 8, "name": "db01"}}},
           "snapshots": {"prechange": {"assigned_object_type": null,
                                       "assigned_object_id": null}}})",
       {"db01"},
       {"ipaddress:41", "virtualmachine:8", "vminterface:51"},
       false,
       ""},
      {"a site",
       R"({"event": "updated", "model": "site", "data": {"id": 2}})",
       {},
       {"site:2"},
       true,
       "/dcim/sites/2/"},
      {"a tenant",
       R"({"event": "updated", "model": "tenant", "data": {"id": 1}})",
       {},
       {"tenant:1"},
       true,
       "/tenancy/tenants/1/"},
      {"a tenant group",
       R"({"event": "deleted", "model": "tenantgroup", "data": {"id": 11}})",
       {},
       {"tenantgroup:11"},
       true,
       "/tenancy/tenant-groups/11/"},
      {"a prefix",
       R"({"event": "created", "model": "prefix", "data": {"id": 3}})",
       {},
       {"prefix:3"},
       true,
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto change = DecodeNetBoxEvent(c.body);
    // ASSERT_TRUE returns from the whole test, so once one body fails to decode, the cases after
    // it in the table are not run; the message carries the error text.
    ASSERT_TRUE(change) << change.error().Text();
    EXPECT_TRUE(change->relevant);
    EXPECT_EQ(change->minions, c.minions);
    EXPECT_EQ(change->refs, c.refs);
    EXPECT_EQ(change->unnamed, c.unnamed);
    EXPECT_EQ(change->shared_path, c.shared_path);
  }
}

// The rack body has "data" as a string, yet decoding succeeds, because "data" is only checked for
// relevant models; compare the device body without "data", which is expected to fail.
TEST(NetBoxEventTest, OtherModelsAreNotReadFurther) {
  auto change = DecodeNetBoxEvent(R"({"event": "updated", "model": "rack", "data": "x"})");
  ASSERT_TRUE(change) << change.error().Text();
  EXPECT_FALSE(change->relevant);
  EXPECT_EQ(change->model, "rack");
  EXPECT_TRUE(change->refs.empty());
}

// Each body must fail with the same prefix plus one reason. The second body lacks its closing
// brace and counts as not JSON. The "id" cases show that text, zero, negative and fractional
// values are all refused with the same reason.
TEST(NetBoxEventTest, BodiesThatAreNoWebhookBody) {
  struct Case {
    std::string_view body;
    std::string_view error;
  };
  const std::vector<Case> cases = {
      {"", "not JSON"},
      {R"({"event": "updated", "model": "device", "data": {"id": 1})", "not JSON"},
      {R"([{"event": "updated"}])", "not a JSON object"},
      {R"({"event": "updated", "data": {"id": 1}})", "no \"model\" text"},
      {R"({"event": 1, "model": "device"})", "no \"event\" text"},
      {R"({"event": "changed", "model": "device", "data": {"id": 1}})", "an unknown \"event\""},
      {R"({"event": "updated", "model": "device"})", "no \"data\" object"},
      {R"({"event": "updated", "model": "site", "data": {"id": "2"}})", "no \"id\" in \"data\""},
      {R"({"event": "updated", "model": "site", "data": {"id": 0}})", "no \"id\" in \"data\""},
      {R"({"event": "updated", "model": "site", "data": {"id": -2}})", "no \"id\" in \"data\""},
      {R"({"event": "updated", "model": "site", "data": {"id": 2.5}})", "no \"id\" in \"data\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    auto change = DecodeNetBoxEvent(c.body);
    ASSERT_FALSE(change);
    // The whole text is compared, so any change to an error's wording must change this table too.
    EXPECT_EQ(change.error().Text(), "not a NetBox webhook body: " + std::string(c.error));
  }
}

}  // namespace
}  // namespace varnhold::server
