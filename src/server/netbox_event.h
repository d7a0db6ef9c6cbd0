// The body of a NetBox webhook, read into what the change concerns. NetBox sends
//
//   {"event": "created" | "updated" | "deleted", "timestamp": ..., "model": "device", ...,
//    "data": <the object as its REST API serializes it>,
//    "snapshots": {"prechange": <the object before, or null>, "postchange": ...}}
//
// and the object before may name its references by ID only (`"device": 7`) where the REST form
// nests them (`"device": {"id": 7, "name": "web01"}`); both are read.
//
// What each model concerns (see record_refs.h for the objects a record is built from):
//   device, virtualmachine       the minion of its name before and after (a rename: both)
//   interface, vminterface       the device or VM it belongs to, before and after
//   ipaddress                    the device or VM of the interface it is assigned to, before and
//                                after (an address moved between devices: both)
//   prefix, site, tenant,        the object itself, as the answer cache keeps it, and every
//   tenantgroup                  record built from it
// Any other model is not read further (`Relevant` false).
//
// Thread-safety: a pure function.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace varnhold::server {

struct NetBoxChange {
  std::string model;  // as sent, e.g. "device"
  std::string event;  // "created", "updated" or "deleted"
  std::uint64_t object_id = 0;
  // False for a model whose changes concern no record; nothing below is filled then.
  bool relevant = false;
  // Minions concerned by name.
  std::vector<std::string> minions;
  // Objects (RecordRef form) whose records are concerned.
  std::vector<std::string> refs;
  // Some record concerned may be assembling now under a name the body does not give (a shared
  // object, an owner given by ID only): no lookup in flight may keep its record.
  bool unnamed = false;
  // The object's path below the NetBox API root when the answer cache may keep it
  // ("/dcim/sites/1/"); empty otherwise.
  std::string shared_path;
};

// Reads a webhook body; an error (one line, holding nothing of the body) for a body that is not
// such an object: not JSON, no "model" or "event" text, an unknown event, or, for a relevant
// model, no "data" object with a positive integer "id".
Result<NetBoxChange> DecodeNetBoxEvent(std::string_view body);

}  // namespace varnhold::server
