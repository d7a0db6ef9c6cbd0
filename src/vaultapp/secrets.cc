// Raw reads, lists and writes, and the key/value (version 2) secret operations.
#include <fmt/format.h>

#include <functional>

#include "platform/tasks.h"
#include "vaultapp/state.h"

namespace varnhold::vaultapp {
namespace {

// "/<mount>/<path>" with every leading "/" of the path removed.
std::string RawPath(std::string_view mount, std::string_view path) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  return fmt::format("/{}/{}", mount, path);
}

// Joins with single "/" and drops empty and "." elements; ".." stays, for the path check to
// refuse.
std::string JoinPath(std::string_view a, std::string_view b) {
  std::string out;
  for (std::string_view part : {a, b}) {
    std::size_t pos = 0;
    while (pos <= part.size()) {
      std::size_t slash = part.find('/', pos);
      if (slash == std::string_view::npos) slash = part.size();
      std::string_view seg = part.substr(pos, slash - pos);
      pos = slash + 1;
      if (seg.empty() || seg == ".") continue;
      if (!out.empty()) out += '/';
      out += seg;
    }
  }
  return out;
}

std::string JoinKeys(const codec::Object& data) {
  std::string keys;
  for (const auto& [k, v] : data) {
    if (!keys.empty()) keys += ',';
    keys += k;
  }
  return keys;
}

enum class UpdateStep { kRead, kCreate, kPatch };

// The check-and-set update of UpdateSecret and UpdateSecretMap: read, create when absent (over a
// deleted latest version too), patch the version read or written; on a conflict read again.
// `report` logs the failure of a step in the caller's words.
Status CasUpdate(const KvV2& kv, std::string_view path, const codec::Object& values,
                 const std::function<void(UpdateStep, const Error&)>& report) {
  Error conflict;
  for (int attempt = 0; attempt < kCasAttempts; ++attempt) {
    std::int64_t version = 0;
    if (auto current = kv.Get(path); current) {
      version = current->VersionMetadata.Version;
    } else if (!isNotFoundErr(current.error())) {
      report(UpdateStep::kRead, current.error());
      return Fail(current.error());
    } else {
      auto created = kv.Put(path, values, CasToRecreate(current.error()));
      if (!created && !IsCasConflict(created.error())) {
        report(UpdateStep::kCreate, created.error());
        return Fail(created.error());
      }
      if (!created) {
        conflict = created.error();
        continue;
      }
      version = created->Version;
    }
    auto patched = kv.Patch(path, values, version);
    if (patched) return {};
    if (!IsCasConflict(patched.error())) {
      report(UpdateStep::kPatch, patched.error());
      return Fail(patched.error());
    }
    conflict = patched.error();
  }
  Error err = Error::Wrap(conflict, fmt::format("the secret '{}' changed under each of {} "
                                                "check-and-set writes: {}",
                                                path, kCasAttempts, conflict.Text()));
  report(UpdateStep::kPatch, err);
  return Fail(err);
}

}  // namespace

Result<std::optional<Secret>> Client::Read(std::string_view mountPoint, std::string_view rootPath,
                                           http::Sharing sharing) const {
  std::string path = RawPath(mountPoint, rootPath);
  log().Debug("vaultapp.Client.Read: Reading data from '{}'.", path);
  auto handler = api();
  auto secret = handler ? (*handler)->Read(path, sharing)
                        : Result<std::optional<Secret>>(Fail(handler.error()));
  if (!secret) {
    log().Err("vaultapp.Client.Read: Received error reading from '{}': {}", path,
              secret.error().Text());
  }
  return secret;
}

Result<std::optional<Secret>> Client::Write(std::string_view mountPoint, std::string_view path,
                                            const codec::Object& data) const {
  std::string full = RawPath(mountPoint, path);
  log().Debug("vaultapp.Client.Write: Writing data with {} keys to '{}'.", data.size(), full);
  auto handler = api();
  auto secret = handler ? (*handler)->Write(full, data)
                        : Result<std::optional<Secret>>(Fail(handler.error()));
  if (!secret) {
    log().Err("vaultapp.Client.Write: Received error writing to '{}': {}", full,
              secret.error().Text());
  }
  return secret;
}

Result<ListResult> Client::List(std::string_view mountPoint, std::string_view rootPath,
                                http::Sharing sharing) const {
  std::string path = RawPath(mountPoint, rootPath);
  log().Debug("vaultapp.Client.List: Listing contents of '{}'.", path);
  auto handler = api();
  auto secret = handler ? (*handler)->List(path, sharing)
                        : Result<std::optional<Secret>>(Fail(handler.error()));
  if (!secret) {
    log().Err("vaultapp.Client.List: Received error when listing '{}': {}", path,
              secret.error().Text());
    return Fail(secret.error());
  }
  if (!*secret) return Fail(ErrNoPath);
  ListResult out;
  const codec::Value* keys = (*secret)->Data.Find("keys");
  if (keys == nullptr || !keys->is_array() || keys->as_array().empty()) return out;
  for (const codec::Value& k : keys->as_array()) {
    if (!k.is_string()) return ListResult{};
  }
  for (const codec::Value& k : keys->as_array()) {
    const std::string& name = k.as_string();
    if (name.ends_with('/')) {
      if (!out.subdirNames) out.subdirNames.emplace();
      out.subdirNames->push_back(name.substr(0, name.size() - 1));
    } else {
      if (!out.secretNames) out.secretNames.emplace();
      out.secretNames->push_back(name);
    }
  }
  return out;
}

KvV2 Client::GetMountKvV2(std::string_view mountPoint) const {
  log().Debug("vaultapp.Client.GetMountKvV2: Fetching mount '{}'.", mountPoint);
  return KvV2(state_->CurrentApi(), std::string(mountPoint));
}

Result<KvSecret> Client::GetSecret(std::string_view mountPoint, std::string_view rootPath,
                                   http::Sharing sharing) {
  if (auto st = Setup(); !st) {
    log().Err(
        "vault.Client.GetSecret: Encountered error when performing Setup for '{}' as '{}': "
        "{}",
        rootPath, mountPoint, st.error().Text());
    return Fail(st.error());
  }
  auto secret = GetMountKvV2(mountPoint).Shared(sharing).Get(rootPath);
  if (!secret) {
    if (isNotFoundErr(secret.error())) return Fail(ErrNoSecret);
    log().Err("vaultapp.Client.GetSecret: Error when attempting to get '{}' at mount '{}': {}",
              rootPath, mountPoint, secret.error().Text());
  }
  return secret;
}

Result<codec::Object> Client::GetSecretMap(std::string_view mountPoint, std::string_view rootPath) {
  auto secret = GetSecret(mountPoint, rootPath);
  if (!secret) {
    log().Err(
        "vault.Client.GetSecretMap: Encountered error when fetching secret '{}' at mount "
        "'{}': {}",
        rootPath, mountPoint, secret.error().Text());
    return Fail(secret.error());
  }
  return std::move(secret->Data);
}

Result<PrivateKey> Client::GetPrivKey(std::string_view mountPoint, std::string_view rootPath,
                                      std::string_view secretKey) {
  auto data = GetSecretMap(mountPoint, rootPath);
  if (!data) {
    log().Err(
        "vault.Client.GetPrivKey: Encountered error when fetching secret '{}' at mount "
        "'{}': {}",
        rootPath, mountPoint, data.error().Text());
    return Fail(data.error());
  }
  const codec::Value* entry = data->Find(secretKey);
  if (entry == nullptr) {
    log().Err(
        "vault.Client.GetPrivKey: Encountered error when extracting key '{}' from secret "
        "'{}' at mount '{}': {}",
        secretKey, rootPath, mountPoint, ErrNoKey.Text());
    return Fail(ErrNoKey);
  }
  std::optional<PemBlock> block;
  if (entry->is_string()) block = DecodePem(entry->as_string());
  if (!block) {
    log().Err(
        "vault.Client.GetPrivKey: Encountered error when decoding PEM for key '{}' from "
        "secret '{}' at mount '{}': {}",
        secretKey, rootPath, mountPoint, ErrNoPem.Text());
    return Fail(ErrNoPem);
  }
  auto key = ParsePkcs1PrivateKey(block->bytes);
  if (!key) {
    log().Err(
        "vault.Client.GetPrivKey: Encountered error when decoding PEM for key '{}' from "
        "secret '{}' at mount '{}': {}",
        secretKey, rootPath, mountPoint, key.error().Text());
  }
  return key;
}

Status Client::WriteSecret(std::string_view mountpoint, std::string_view path,
                           const codec::Object& data) const {
  std::string keys = JoinKeys(data);
  auto written = GetMountKvV2(mountpoint).Put(path, data);
  if (!written) {
    log().Err(
        "vaultapp.Client.WriteSecret: Error when trying to write to '{}' on mount '{}' "
        "with keys '{}': {}",
        path, mountpoint, keys, written.error().Text());
    return Fail(written.error());
  }
  log().Debug("vaultapp.Client.WriteSecret: Wrote to '{}' on mount '{}' with keys '{}'.", path,
              mountpoint, keys);
  return {};
}

Status Client::UpdateSecret(std::string_view mountpoint, std::string_view path,
                            std::string_view key, codec::Value value) const {
  codec::Object data;
  data.Set(std::string(key), std::move(value));
  Status st = CasUpdate(GetMountKvV2(mountpoint), path, data, [&](UpdateStep step, const Error& e) {
    switch (step) {
      case UpdateStep::kRead:
        log().Err(
            "vaultapp.Client.UpdateSecret: Confirmed error occurred when updating secret "
            "'{}' at mount '{}': {}",
            path, mountpoint, e.Text());
        break;
      case UpdateStep::kCreate:
        log().Err(
            "vaultapp.Client.UpdateSecret: Error when creating key '{}' at new path '{}' on "
            "mount '{}': {}",
            key, path, mountpoint, e.Text());
        break;
      case UpdateStep::kPatch:
        log().Err(
            "vaultapp.Client.UpdateSecret: Error when trying to patch '{}' at '{}' on mount "
            "'{}': {}",
            key, path, mountpoint, e.Text());
        break;
    }
  });
  if (!st) return st;
  log().Debug("vaultapp.Client.UpdateSecret: Data for '{}' patched to '{}' on mount '{}'.", key,
              path, mountpoint);
  return {};
}

Status Client::UpdateSecretMap(std::string_view mountpoint, std::string_view path,
                               const codec::Object& values) const {
  Status st =
      CasUpdate(GetMountKvV2(mountpoint), path, values, [&](UpdateStep step, const Error& e) {
        switch (step) {
          case UpdateStep::kRead:
            log().Err(
                "vaultapp.Client.UpdateSecretMap: Confirmed error occurred when updating secret "
                "'{}' at mount '{}': {}",
                path, mountpoint, e.Text());
            break;
          case UpdateStep::kCreate:
            log().Err(
                "vaultapp.Client.UpdateSecretMap: Error when creating path '{}' on mount '{}': "
                "{}",
                path, mountpoint, e.Text());
            break;
          case UpdateStep::kPatch:
            log().Err(
                "vaultapp.Client.UpdateSecretMap: Error when trying to patch path '{}' on mount "
                "'{}': {}",
                path, mountpoint, e.Text());
            break;
        }
      });
  if (!st) return st;
  log().Debug("vaultapp.Client.UpdateSecretMap: Data patched for path '{}' on mount '{}'.", path,
              mountpoint);
  return {};
}

Result<RecursedSecrets> Client::ReadRecursive(std::string_view mountPoint,
                                              std::string_view rootPath, http::Sharing sharing) {
  std::mutex lock;
  RecursedSecrets vals;
  log().Debug("vaultapp.Client.ReadRecursive: Reading data from '{}' on mount '{}'.", rootPath,
              mountPoint);
  if (auto st = recurseList(&vals, &lock, mountPoint, rootPath, sharing); !st) {
    log().Err("vaultapp.Client.ReadRecursive: Received error recursing '{}:{}: {}", mountPoint,
              rootPath, st.error().Text());
    return Fail(st.error());
  }
  log().Debug("vaultapp.Client.ReadRecursive: Finished reading mount '{}' path '{}'.", mountPoint,
              rootPath);
  return vals;
}

Status Client::recurseList(RecursedSecrets* vals, std::mutex* lock, std::string_view mountPoint,
                           std::string_view rootPath, http::Sharing sharing) {
  log().Debug("vaultapp.Client.recurseList: Recursing to mount '{}' path '{}'", mountPoint,
              rootPath);
  if (vals == nullptr || lock == nullptr) return Fail(ErrNilVals);
  auto secret = GetSecret(mountPoint, rootPath, sharing);
  if (secret) {
    std::lock_guard guard(*lock);
    vals->insert_or_assign(std::string(rootPath), std::move(*secret));
    log().Debug("vaultapp.Client.recurseList: '{}:{}' is a secret.", mountPoint, rootPath);
    return {};
  }
  if (!isNotFoundErr(secret.error())) {
    log().Err("vaultapp.Client.recurseList: Could not read '{}:{}': {}", mountPoint, rootPath,
              secret.error().Text());
    return Fail(secret.error());
  }
  log().Debug("vaultapp.Client.recurseList: '{}:{}' not a secret.", mountPoint, rootPath);
  auto listing = List(mountPoint, JoinPath("metadata", rootPath), sharing);
  if (!listing) {
    if (isNotFoundErr(listing.error())) return {};
    log().Err("vaultapp.Client.recurseList: Could not list '{}:{}': {}", mountPoint, rootPath,
              listing.error().Text());
    return Fail(listing.error());
  }
  if (!listing->secretNames && !listing->subdirNames) {
    log().Debug("vaultapp.Client.recurseList: No secrets or subdirectories at '{}:{}'.", mountPoint,
                rootPath);
    return {};
  }
  std::vector<std::string> entries = listing->secretNames.value_or(std::vector<std::string>{});
  if (listing->subdirNames) {
    entries.insert(entries.end(), listing->subdirNames->begin(), listing->subdirNames->end());
  }
  std::vector<platform::Task> tasks;
  tasks.reserve(entries.size());
  std::string mount(mountPoint);
  for (const std::string& entry : entries) {
    tasks.emplace_back(
        [this, vals, lock, mount, sharing, path = JoinPath(rootPath, entry)]() -> Error {
          auto st = recurseList(vals, lock, mount, path, sharing);
          return st ? Error() : st.error();
        });
  }
  // The HTTP client bounds the requests in flight; the task width bounds the threads per level.
  Error err = platform::RunTasks(std::move(tasks), state_->maxInFlight.load());
  log().Debug("vaultapp.Client.recurseList: Finished recursing mount '{}' path '{}'.", mountPoint,
              rootPath);
  if (err) return Fail(err);
  return {};
}

}  // namespace varnhold::vaultapp
