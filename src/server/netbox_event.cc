/*
 * Decodes a NetBox webhook body into a NetBoxChange: the changed model and event, the record
 * references it touches, the minion names it affects, and whether an affected minion could not be
 * named. DecodeNetBoxEvent checks the envelope and returns early for models not in kModels.
 * Otherwise it reads the new data and the prechange snapshot through a Reader, which appends
 * references and names to the output and records every owner it sees. Reader::Finish must run
 * last: it decides whether any owner stays unnamed, then sorts and deduplicates the minion and
 * reference lists.
 */
#include "server/netbox_event.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <optional>

#include "codec/json.h"
#include "server/record_refs.h"

namespace varnhold::server {
namespace {

// The models whose objects a record is built from, and where the answer cache keeps them.
struct Model {
  std::string_view name;
  std::string_view shared_list;  // "" when no answer of it is shared by ID
};
// Lookup is a linear search by name. A model missing here makes the change irrelevant, and
// decoding ends after the envelope checks.
constexpr std::array<Model, 9> kModels = {{
    {"device", ""},
    {"virtualmachine", ""},
    {"interface", ""},
    {"vminterface", ""},
    {"ipaddress", ""},
    {"prefix", ""},
    {"site", "/dcim/sites/"},
    {"tenant", "/tenancy/tenants/"},
    {"tenantgroup", "/tenancy/tenant-groups/"},
}};

std::optional<std::uint64_t> IdOf(const codec::Value* v) {
  if (v == nullptr || !v->is_number()) return std::nullopt;
  const std::string& text = v->as_number().text;
  std::uint64_t id = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
  // Only whole-text, non-zero unsigned integers count: "12" gives 12, while "12.0", "-3" and "0"
  // all give nullopt.
  if (ec != std::errc() || end != text.data() + text.size() || id == 0) return std::nullopt;
  return id;
}

// Accepts null, so lookups chain: Member(Member(doc, "snapshots"), "prechange") is null when any
// level is missing.
const codec::Value* Member(const codec::Value* v, std::string_view key) {
  return v != nullptr && v->is_object() ? v->Find(key) : nullptr;
}

std::optional<std::string> NameOf(const codec::Value* v) {
  const codec::Value* name = Member(v, "name");
  if (name == nullptr || !name->is_string() || name->as_string().empty()) return std::nullopt;
  return name->as_string();
}

// A device or VM as a reference names it: nested ({"id", "name", ...}) or by ID alone.
struct Owner {
  std::uint64_t id = 0;
  std::optional<std::string> name;
};

std::optional<Owner> OwnerOf(const codec::Value* ref) {
  // A bare number is an ID reference with no name. An object with a numeric "id" also carries its
  // "name" when that name is non-empty.
  if (auto id = IdOf(ref)) return Owner{*id, std::nullopt};
  if (auto id = IdOf(Member(ref, "id"))) return Owner{*id, NameOf(ref)};
  return std::nullopt;
}

class Reader {
 public:
  explicit Reader(NetBoxChange& out) : out_(out) {}

  void Minion(const std::optional<std::string>& name) {
    if (name) out_.minions.push_back(*name);
  }
  void Ref(std::string_view model, std::uint64_t id) { out_.refs.push_back(RecordRef(model, id)); }
  void Owned(std::string_view model, const std::optional<Owner>& owner) {
    if (!owner) return;
    Ref(model, owner->id);
    // Owners are recorded whether or not they are named, so Finish can check whether the other
    // snapshot names the same device or VM.
    owners_.push_back({std::string(model), *owner});
  }

  // An interface's device or a VM interface's VM, in one snapshot of it.
  void Interface(std::string_view owner_model, std::string_view key, const codec::Value* snap) {
    Owned(owner_model, OwnerOf(Member(snap, key)));
  }

  // The interface an address is assigned to, and its device or VM, in one snapshot of it.
  void Assigned(const codec::Value* snap) {
    const codec::Value* type = Member(snap, "assigned_object_type");
    const std::string kind = type != nullptr && type->is_string() ? type->as_string() : "";
    const codec::Value* nested = Member(snap, "assigned_object");
    std::optional<std::uint64_t> iface = IdOf(Member(nested, "id"));
    // The nested object's id takes precedence over the flat assigned_object_id.
    if (!iface) iface = IdOf(Member(snap, "assigned_object_id"));
    if (!iface) return;  // not assigned
    const bool dcim = kind == "dcim.interface";
    const bool virt = kind == "virtualization.vminterface";
    // Before a change NetBox may give the type as a number of its own: either kind then.
    if (dcim || !virt) {
      Ref("interface", *iface);
      Owned("device", OwnerOf(Member(nested, "device")));
    }
    if (virt || !dcim) {
      Ref("vminterface", *iface);
      Owned("virtualmachine", OwnerOf(Member(nested, "virtual_machine")));
    }
    // Without a nested device or VM, the owner cannot be named, so Finish marks the change
    // unnamed.
    if (!Member(nested, "device") && !Member(nested, "virtual_machine")) unnamed_iface_ = true;
  }

  // Notes the owners given by ID only that no snapshot names.
  void Finish() {
    for (const auto& [model, owner] : owners_) {
      if (owner.name) {
        Minion(owner.name);
        continue;
      }
      // Example: the prechange snapshot gives device 5 by ID only and data names it.
      // named_elsewhere is then true, and the change is not marked unnamed.
      const bool named_elsewhere = std::any_of(owners_.begin(), owners_.end(), [&](const auto& o) {
        return o.first == model && o.second.id == owner.id && o.second.name;
      });
      if (!named_elsewhere) out_.unnamed = true;
    }
    if (unnamed_iface_) out_.unnamed = true;
    // Sorting and deduplicating make a name or reference that comes from both snapshots appear
    // only once.
    for (auto* list : {&out_.minions, &out_.refs}) {
      std::sort(list->begin(), list->end());
      list->erase(std::unique(list->begin(), list->end()), list->end());
    }
  }

 private:
  NetBoxChange& out_;
  std::vector<std::pair<std::string, Owner>> owners_;
  bool unnamed_iface_ = false;
};

Error Malformed(std::string_view what) {
  return Error::New(std::string("not a NetBox webhook body: ") + std::string(what));
}

}  // namespace

Result<NetBoxChange> DecodeNetBoxEvent(std::string_view body) {
  auto doc = codec::ParseJson(body);
  if (!doc) return Fail(Malformed("not JSON"));
  if (!doc->is_object()) return Fail(Malformed("not a JSON object"));
  const codec::Value* model = doc->Find("model");
  const codec::Value* event = doc->Find("event");
  if (model == nullptr || !model->is_string()) return Fail(Malformed("no \"model\" text"));
  if (event == nullptr || !event->is_string()) return Fail(Malformed("no \"event\" text"));
  NetBoxChange out;
  out.model = model->as_string();
  out.event = event->as_string();
  if (out.event != "created" && out.event != "updated" && out.event != "deleted") {
    return Fail(Malformed("an unknown \"event\""));
  }
  const auto known = std::find_if(kModels.begin(), kModels.end(),
                                  [&](const Model& m) { return m.name == out.model; });
  // Returns before relevant is set and before data is checked.
  if (known == kModels.end()) return out;
  const codec::Value* data = doc->Find("data");
  if (data == nullptr || !data->is_object()) return Fail(Malformed("no \"data\" object"));
  auto id = IdOf(data->Find("id"));
  if (!id) return Fail(Malformed("no \"id\" in \"data\""));
  out.object_id = *id;
  out.relevant = true;
  // When snapshots or prechange is missing, `before` is null, and every reader yields nothing for
  // it.
  const codec::Value* before = Member(Member(&*doc, "snapshots"), "prechange");

  Reader read(out);
  const std::string_view m = known->name;
  // The changed object itself is referenced for every known model.
  read.Ref(m, *id);
  if (m == "device" || m == "virtualmachine") {
    read.Minion(NameOf(data));
    read.Minion(NameOf(before));
  } else if (m == "interface" || m == "vminterface") {
    const bool dcim = m == "interface";
    for (const codec::Value* snap : {data, before}) {
      read.Interface(dcim ? "device" : "virtualmachine", dcim ? "device" : "virtual_machine", snap);
    }
  } else if (m == "ipaddress") {
    for (const codec::Value* snap : {data, before}) read.Assigned(snap);
  } else {
    // Shared by many records, which may be assembling now.
    out.unnamed = true;
    // Among the models reaching this branch, prefix has no shared list, so no path is set for it.
    // Tenant 7 gives "/tenancy/tenants/7/".
    if (!known->shared_list.empty()) {
      out.shared_path = std::string(known->shared_list) + std::to_string(*id) + "/";
    }
  }
  read.Finish();
  return out;
}

}  // namespace varnhold::server
