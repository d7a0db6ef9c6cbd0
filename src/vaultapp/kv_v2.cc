// <mount>/data and <mount>/metadata: the key/value (version 2) store.
#include "codec/json.h"
#include "vaultapp/api.h"
#include "vaultapp/api_internal.h"
#include "vaultapp/errors.h"

namespace varnhold::vaultapp {
namespace {

Result<std::string> KvPath(std::string_view mount, std::string_view part, std::string_view path) {
  auto m = EscapePath(mount);
  if (!m) return Fail(m.error());
  auto p = EscapePath(path);
  if (!p) return Fail(p.error());
  std::string out = *m + "/" + std::string(part);
  if (!p->empty()) out += "/" + *p;
  return out;
}

// The part of a 404 answer that NotFound reads: {"data": {"metadata": {...}}}.
struct DeletedData {
  KvVersionMetadata Metadata;
};
struct DeletedAnswer {
  DeletedData Data;
};

}  // namespace
}  // namespace varnhold::vaultapp

namespace varnhold::codec {
template <>
struct Record<vaultapp::DeletedData> {
  static constexpr std::string_view kTypeName = "vaultapp.DeletedData";
  static constexpr auto kFields =
      std::tuple{F(&vaultapp::DeletedData::Metadata, "Metadata", {.json = "metadata"})};
};
template <>
struct Record<vaultapp::DeletedAnswer> {
  static constexpr std::string_view kTypeName = "vaultapp.DeletedAnswer";
  static constexpr auto kFields =
      std::tuple{F(&vaultapp::DeletedAnswer::Data, "Data", {.json = "data"})};
};
}  // namespace varnhold::codec

namespace varnhold::vaultapp {
namespace {

// No live secret at `path`. A deleted or destroyed version answers with its metadata and no
// data (a 404 from Vault 1.x; some answer 200); for the latest version that metadata names the
// current version, which a write that makes the secret again must name. An answer that does
// not read as such names none.
Error NotFound(const std::string& path, const http::Response& resp, bool latest) {
  std::int64_t current = 0;
  if (DeletedAnswer answer; latest && codec::FromJson(resp.body, answer)) {
    const KvVersionMetadata& version = answer.Data.Metadata;
    if (!version.DeletionTime.empty() || version.Destroyed) current = version.Version;
  }
  return Error(std::make_shared<SecretNotFound>(path, current));
}

Result<KvVersionMetadata> WriteAnswer(const http::Response& resp) {
  KvVersionMetadata meta;
  auto secret = ParseSecret(resp);
  if (!secret) return Fail(secret.error());
  if (*secret) {
    if (auto st = codec::DecodeJson(meta, codec::Value(std::move((*secret)->Data))); !st) {
      return Fail(st.error());
    }
  }
  return meta;
}

// {"data": ..., "options": {"cas": N}}, the options only with a check-and-set version.
codec::Object WriteBody(const codec::Object& data, std::optional<std::int64_t> cas) {
  codec::Object body;
  body.Set("data", data);
  if (cas) {
    codec::Object options;
    options.Set("cas", codec::Value::Int(*cas));
    body.Set("options", std::move(options));
  }
  return body;
}

}  // namespace

Result<KvSecret> KvV2::Get(std::string_view path, std::optional<std::int64_t> version) const {
  if (!api_) return Fail(ErrNotSetup);
  auto full = KvPath(mount_, "data", path);
  if (!full) return Fail(full.error());
  http::Request req;
  req.method = http::Method::kGet;
  req.path = "v1/" + *full;
  req.sharing = sharing_;
  if (version) req.Query("version", std::to_string(*version));
  auto resp = api_->Send(std::move(req), {404});
  if (!resp) return Fail(resp.error());
  if (resp->status == 404) return Fail(NotFound(*full, *resp, !version));
  auto secret = ParseSecret(*resp);
  if (!secret) return Fail(secret.error());
  // The answer is this call's own: its parts are moved into the secret, not copied.
  codec::Value* data = *secret ? (*secret)->Data.Find("data") : nullptr;
  if (data == nullptr || !data->is_object()) return Fail(NotFound(*full, *resp, !version));
  KvSecret out;
  out.Data = std::move(data->as_object());
  if (codec::Value* meta = (*secret)->Data.Find("metadata"); meta && meta->is_object()) {
    if (auto st = codec::DecodeJson(out.VersionMetadata, *meta); !st) return Fail(st.error());
    if (codec::Value* custom = meta->as_object().Find("custom_metadata");
        custom && custom->is_object()) {
      out.CustomMetadata = std::move(custom->as_object());
    }
  }
  return out;
}

Result<KvVersionMetadata> KvV2::Put(std::string_view path, const codec::Object& data,
                                    std::optional<std::int64_t> cas) const {
  if (!api_) return Fail(ErrNotSetup);
  auto full = KvPath(mount_, "data", path);
  if (!full) return Fail(full.error());
  codec::Object body = WriteBody(data, cas);
  http::Request req;
  req.method = http::Method::kPost;
  req.path = "v1/" + *full;
  req.body = codec::ToJson(body, false);
  auto resp = api_->Send(std::move(req));
  if (!resp) return Fail(resp.error());
  return WriteAnswer(*resp);
}

Result<KvVersionMetadata> KvV2::Patch(std::string_view path, const codec::Object& data,
                                      std::optional<std::int64_t> cas) const {
  if (!api_) return Fail(ErrNotSetup);
  auto full = KvPath(mount_, "data", path);
  if (!full) return Fail(full.error());
  codec::Object body = WriteBody(data, cas);
  http::Request req;
  req.method = http::Method::kPatch;
  req.path = "v1/" + *full;
  req.content_type = "application/merge-patch+json";
  req.body = codec::ToJson(body, false);
  auto resp = api_->Send(std::move(req));
  if (!resp) return Fail(resp.error());
  return WriteAnswer(*resp);
}

Result<std::vector<std::string>> KvV2::ListMetadata(std::string_view path) const {
  if (!api_) return Fail(ErrNotSetup);
  // Api::List escapes the path itself.
  auto secret = api_->List(mount_ + "/metadata/" + std::string(path), sharing_);
  if (!secret) return Fail(secret.error());
  std::vector<std::string> keys;
  if (!*secret) return keys;
  if (const codec::Value* list = (*secret)->Data.Find("keys"); list && list->is_array()) {
    for (const codec::Value& k : list->as_array()) {
      if (k.is_string()) keys.push_back(k.as_string());
    }
  }
  return keys;
}

KvV2 Api::KVv2(std::string mount) const { return KvV2(shared_from_this(), std::move(mount)); }

}  // namespace varnhold::vaultapp
