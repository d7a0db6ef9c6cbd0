// The sanity check of a Vault minion and its five tasks: root and monitoring passwords, the Salt
// key pair and the certificate.
#include <fmt/format.h>
#include <openssl/x509.h>

#include <string>
#include <utility>

#include "datasources/vault/source/client.h"
#include "datasources/vault/source/minion.h"
#include "datasources/vault/source/not_found.h"
#include "datasources/vault/source/path_names.h"
#include "datasources/vault/source/role_secrets.h"
#include "errs/errs.h"
#include "metrics/metrics.h"
#include "platform/tasks.h"

namespace varnhold::vault {
namespace {

constexpr std::string_view kSharedServicesMount = "shared_services";
constexpr std::string_view kMonitoringKey = "nsca_ng_psk";
// Attempts at storing a monitoring password while other writers change the same secret.
constexpr int kCasAttempts = 3;

std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  const auto first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kSpace) - first + 1);
}

bool Filled(const std::optional<std::string>& s) { return s && !s->empty(); }

Error NotText(std::string_view key) {
  return Error::New(fmt::format("the stored value of \"{}\" is not text", key));
}

// A text value of a Vault answer's data; none when absent or not text.
std::optional<std::string> TextOf(const codec::Object& data, std::string_view key) {
  const codec::Value* v = data.Find(key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->as_string();
}

}  // namespace

Status LiveMinion::SanityCheck() {
  if (TrimSpace(rec_.ID).empty() || client_ == nullptr) return Fail(errs::ErrMissingMinion);
  if (auto st = get(); !st) return st;
  auto asTask = [](auto fn) -> platform::Task {
    return [fn]() -> Error {
      Status st = fn();
      return st ? Error() : st.error();
    };
  };
  std::vector<platform::Task> tasks;
  tasks.push_back(asTask([this] { return getMinionKeys(); }));
  tasks.push_back(asTask([this] { return getRootPassword(); }));
  tasks.push_back(asTask([this] { return getMonPassword(); }));
  tasks.push_back(asTask([this] { return getRealmMonPassword(); }));
  tasks.push_back(asTask([this] { return getCert(); }));
  if (Error err = platform::RunTasks(std::move(tasks), 5); err) return Fail(err);
  return update();
}

// ---- passwords ------------------------------------------------------------------------------

Status LiveMinion::getRootPassword() {
  if (Filled(rec_.RootPassword)) return {};
  rec_.RootPassword = std::string();
  if (auto stored = lockGetOtherVal("root_password")) {
    if (!stored->is_string()) return Fail(NotText("root_password"));
    rec_.RootPassword = stored->as_string();
    lockDelOther("root_password");
    return {};
  }
  auto password = GeneratePassword(defaultPasswordSpec());
  if (!password) return Fail(password.error());
  rec_.RootPassword = *password;
  lockAddChange("root_password", std::move(*password));
  lockDelOther("root_password");
  return {};
}

Status LiveMinion::getMonPassword() {
  if (Filled(rec_.MonPassword)) return {};
  return monPassword(fmt::format("monitoring/{}/{}", realm_, rec_.ID), rec_.MonPassword);
}

Status LiveMinion::getRealmMonPassword() {
  Status st;
  if (!Filled(rec_.MonRealmPassword)) {
    st = monPassword(fmt::format("monitoring/{}", realm_), rec_.MonRealmPassword);
  }
  if (Filled(rec_.MonRealmPassword) && !rec_.MonRealm) rec_.MonRealm = realm_;
  return st;
}

// Finds the monitoring password at `path` or stores a new one there. Writes use check-and-set,
// so that of two lookups creating it at once (for instance two new minions of one realm) the
// second takes the password that Vault holds instead of replacing it.
Status LiveMinion::monPassword(std::string_view path, std::optional<std::string>& field) {
  const vaultapp::KvV2 kv = client_->App.GetMountKvV2(kSharedServicesMount);
  std::optional<std::string> generated;
  Error last;
  for (int attempt = 0; attempt < kCasAttempts; ++attempt) {
    auto secret = kv.Get(path);
    if (!secret && !IsNotFound(secret.error())) return Fail(secret.error());
    if (secret) {
      if (const codec::Value* stored = secret->Data.Find(kMonitoringKey)) {
        if (!stored->is_string()) return Fail(NotText(kMonitoringKey));
        field = stored->as_string();
        return {};
      }
    }
    if (!generated) {
      auto password = GeneratePassword(monitoringPasswordSpec());
      if (!password) return Fail(password.error());
      generated = std::move(*password);
    }
    field = *generated;
    // A new secret is created only if absent (cas 0); an existing one gets the key added to
    // the version just read, keeping its other keys.
    codec::Object data = secret ? secret->Data : codec::Object();
    data.Set(std::string(kMonitoringKey), *generated);
    const std::int64_t cas = secret ? secret->VersionMetadata.Version : 0;
    auto written = kv.Put(path, data, cas);
    if (written) return {};
    if (!IsCasConflict(written.error())) return Fail(written.error());
    last = written.error();
  }
  return Fail(last);
}

// ---- Salt key pair --------------------------------------------------------------------------

Status LiveMinion::getMinionKeys() {
  auto& keys = rec_.SaltKeys;
  const bool hasPrivate = keys && keys->Private && !keys->Private->Text.empty();
  if (hasPrivate && Filled(keys->Public)) return {};
  if (hasPrivate) {
    auto pub = GetPemPublic(*keys->Private);
    if (!pub) return Fail(pub.error());
    keys->Public = std::move(*pub);
    return {};
  }
  if (!keys) keys.emplace();
  if (auto stored = lockGetOtherVal("minion_key")) {
    if (!stored->is_string()) return Fail(errs::ErrInvalidKey);
    SaltPrivateKey priv{std::string(TrimSpace(stored->as_string()))};
    auto pub = GetPemPublic(priv);
    if (!pub) return Fail(pub.error());
    keys->Private = std::move(priv);
    keys->Public = std::move(*pub);
    lockDelOther("minion_key");
    return {};
  }
  auto pair = NewMinionKeypair(kMinionKeyBits);
  if (!pair) return Fail(pair.error());
  keys->Private = pair->Private;
  keys->Public = std::move(pair->Public);
  lockAddChange("minion_key", std::move(pair->Private.Text));
  return {};
}

// ---- certificate ----------------------------------------------------------------------------

FetchedCert LiveMinion::fetchCert(std::string_view mount, std::string_view serial) const {
  FetchedCert out;
  if (auto st = CheckPathName("certificate serial", serial); !st) {
    out.err = st.error();
    return out;
  }
  auto leaf = client_->App.Read(mount, fmt::format("/cert/{}", serial));
  if (!leaf) {
    // Only "the mount does not know this serial" may lead to a new certificate.
    out.missing = IsNotFound(leaf.error());
    out.err = leaf.error();
    return out;
  }
  std::optional<std::string> text = *leaf ? TextOf((*leaf)->Data, "certificate") : std::nullopt;
  if (!text || TrimSpace(*text).empty()) {
    out.missing = true;
    out.err = errs::ErrMissingCert;
    return out;
  }
  out.cert = std::string(TrimSpace(*text));

  auto chain = client_->App.Read(mount, "/cert/ca_chain");
  if (!chain) {
    out.err = chain.error();
    return out;
  }
  std::optional<std::string> chainText;
  if (*chain) {
    chainText = TextOf((*chain)->Data, "ca_chain");
    if (!chainText || TrimSpace(*chainText).empty()) {
      chainText = TextOf((*chain)->Data, "certificate");
    }
  }
  if (!chainText) {
    out.err = errs::ErrMissingCert;
    return out;
  }
  constexpr std::string_view kEnd = "-----END CERTIFICATE-----";
  std::vector<std::string> pieces;
  std::string_view rest = *chainText;
  for (auto end = rest.find(kEnd); end != std::string_view::npos; end = rest.find(kEnd)) {
    pieces.emplace_back(TrimSpace(rest.substr(0, end + kEnd.size())));
    rest.remove_prefix(end + kEnd.size());
  }
  pieces.emplace_back(TrimSpace(rest));
  std::size_t root = pieces.size();
  while (root > 0 && pieces[root - 1].empty()) --root;
  if (root == 0) {
    out.err = errs::ErrMissingCert;
    return out;
  }
  --root;
  out.rootCert = pieces[root];
  if (root == 0) {
    out.issuerCerts = {pieces[0]};
  } else {
    out.issuerCerts.assign(pieces.begin(), pieces.begin() + static_cast<std::ptrdiff_t>(root));
  }
  return out;
}

namespace {

// Takes a text value out of the other values; a value that is not text counts as absent.
std::optional<std::string> TakeOtherText(LiveMinion& m, std::string_view key) {
  auto v = m.lockGetOtherVal(key);
  if (!v || !v->is_string()) return std::nullopt;
  m.lockDelOther(key);
  return v->as_string();
}

bool Expired(const CertNative& native) {
  return native.nativeCert != nullptr &&
         X509_cmp_current_time(X509_get0_notAfter(native.nativeCert.get())) < 0;
}

void TakeChain(vault::Cert& work, FetchedCert fetched) {
  work.Cert = fetched.cert.empty() ? std::nullopt : std::optional(std::move(fetched.cert));
  work.Root = fetched.rootCert.empty() ? std::nullopt : std::optional(std::move(fetched.rootCert));
  work.Issuers =
      fetched.issuerCerts.empty() ? std::nullopt : std::optional(std::move(fetched.issuerCerts));
}

}  // namespace

Status LiveMinion::getCert() {
  if (auto st = get(); !st) return st;
  const std::string realmMount = "pki_" + realm_;
  const std::string& pfxPassword = client_->PfxPassword;
  vault::Cert work;
  CertNative native;
  codec::Object changes;
  const std::optional<vault::Cert>& current = rec_.Cert;

  std::optional<std::string> serial =
      current && Filled(current->Serial) ? current->Serial : TakeOtherText(*this, "x509_serial");
  std::optional<std::string> key;
  if (serial) {
    key = current && Filled(current->Key) ? current->Key : TakeOtherText(*this, "x509_key");
  }

  enum class Next { kKeep, kIssue, kSign } next = Next::kIssue;
  CsrResult csr;
  std::optional<FetchedCert> fetched;
  if (serial && key) {
    work.Serial = serial;
    work.Key = key;
    if (auto st = SetNativeKeys(&work, native); !st) return st;
    if (current && Filled(current->Cert)) {
      // The certificate held already serves for the validity check, with its chain.
      work.Cert = current->Cert;
      work.Root = current->Root;
      work.Issuers = current->Issuers;
      next = Next::kKeep;
    } else {
      FetchedCert stored = fetchCert(realmMount, *serial);
      if (stored.err && !stored.missing) return Fail(stored.err);
      if (!stored.err) {
        TakeChain(work, stored);
        fetched = std::move(stored);
        next = Next::kKeep;
      }
    }
    if (next == Next::kKeep) {
      if (auto st = SetNativeCert(&work, native, pfxPassword); !st) return st;
      if (Expired(native)) {
        auto roles = client_->GetPkiRealmRoles();
        if (!roles) return Fail(roles.error());
        csr = getCsr(native, *roles);
        if (csr.err) return Fail(csr.err);
        next = Next::kSign;
      }
    }
  }

  if (next == Next::kSign) {
    // Renewed on the mount of the realm named in the certificate, and fetched from there.
    const std::string mount = "pki_" + csr.csrMount;
    auto signedCert =
        client_->App.Write(mount, "/sign/" + csr.csrRole, newCsrBody(csr.csr, native));
    if (!signedCert) return Fail(signedCert.error());
    metrics::CountCertificate(metrics::Certificate::kSigned);
    auto newSerial = *signedCert ? TextOf((*signedCert)->Data, "serial_number") : std::nullopt;
    if (!newSerial) return Fail(errs::ErrMissingCert);
    changes.Set("x509_serial", *newSerial);
    work.Serial = newSerial;
    fetched = fetchCert(mount, *newSerial);
    if (fetched->err) return Fail(fetched->err);
  } else if (next == Next::kIssue) {
    codec::Object body;
    body.Set("common_name", rec_.ID);
    body.Set("private_key_format", "der");
    body.Set("format", "pem");
    auto issued = client_->App.Write(realmMount, "/issue/server", body);
    if (!issued) return Fail(issued.error());
    metrics::CountCertificate(metrics::Certificate::kIssued);
    auto privateKey = *issued ? TextOf((*issued)->Data, "private_key") : std::nullopt;
    if (!privateKey) return Fail(errs::ErrMissingCert);
    changes.Set("x509_key", *privateKey);
    work.Key = std::move(privateKey);
    if (auto st = SetNativeKeys(&work, native); !st) return st;
    auto newSerial = *issued ? TextOf((*issued)->Data, "serial_number") : std::nullopt;
    if (!newSerial) return Fail(errs::ErrMissingCert);
    changes.Set("x509_serial", *newSerial);
    work.Serial = newSerial;
    fetched = fetchCert(realmMount, *newSerial);
    if (fetched->err) return Fail(fetched->err);
  } else if (!Filled(work.Root) || !work.Issuers || work.Issuers->empty()) {
    fetched = fetchCert(realmMount, *serial);
    if (fetched->err) return Fail(fetched->err);
  }

  if (fetched) TakeChain(work, std::move(*fetched));
  if (auto st = SetNativeCert(&work, native, pfxPassword); !st) return st;
  rec_.Cert = std::move(work);
  certNative_ = std::move(native);
  if (next == Next::kKeep) return {};
  lockAddChanges(std::move(changes));
  return update();
}

}  // namespace varnhold::vault
