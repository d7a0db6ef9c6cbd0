// The sanity check of a Vault minion and its five tasks: root and monitoring passwords, the Salt
// key pair and the certificate.
#include <fmt/format.h>
#include <openssl/x509.h>

#include <string>
#include <utility>

#include "datasources/vault/source/client.h"
#include "datasources/vault/source/minion.h"
#include "datasources/vault/source/path_names.h"
#include "datasources/vault/source/role_secrets.h"
#include "errs/errs.h"
#include "metrics/metrics.h"
#include "platform/strings.h"
#include "platform/tasks.h"
#include "vaultapp/api.h"
#include "vaultapp/crypto.h"
#include "vaultapp/errors.h"

namespace varnhold::vault {
namespace {

constexpr std::string_view kMonitoringKey = "nsca_ng_psk";

bool Filled(const std::optional<std::string>& s) { return s && !s->empty(); }

// A text value of a Vault answer's data; none when absent or not text.
std::optional<std::string> TextOf(const codec::Object& data, std::string_view key) {
  const codec::Value* v = data.Find(key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->as_string();
}

}  // namespace

Status LiveMinion::SanityCheck() {
  if (platform::TrimSpace(rec_.ID).empty() || client_ == nullptr)
    return Fail(errs::ErrMissingMinion);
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
  const std::optional<codec::Value> value = lockGetOtherVal("root_password");
  auto stored = StoredText(value ? &*value : nullptr, "root_password");
  if (!stored) return Fail(stored.error());
  if (*stored) {
    rec_.RootPassword = std::move(**stored);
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
  return monPassword(fmt::format("monitoring/{}/{}", realm_, rec_.ID), rec_.MonPassword,
                     http::Sharing::kOwn);
}

Status LiveMinion::getRealmMonPassword() {
  Status st;
  if (!Filled(rec_.MonRealmPassword)) {
    st = monPassword(fmt::format("monitoring/{}", realm_), rec_.MonRealmPassword,
                     http::Sharing::kShared);
  }
  if (Filled(rec_.MonRealmPassword) && !rec_.MonRealm) rec_.MonRealm = realm_;
  return st;
}

// Finds the monitoring password at `path` or stores a new one there. Writes use check-and-set,
// so that of two lookups creating it at once (for instance two new minions of one realm) the
// second takes the password that Vault holds instead of replacing it. A shared answer serves
// the first read only: after a conflict Vault itself is read. A password whose latest version
// was deleted is made again over it.
Status LiveMinion::monPassword(std::string_view path, std::optional<std::string>& field,
                               http::Sharing sharing) {
  const vaultapp::KvV2 kv = client_->App.GetMountKvV2(client_->SharedServicesMount);
  std::optional<std::string> generated;
  Error last;
  for (int attempt = 0; attempt < vaultapp::kCasAttempts; ++attempt) {
    auto secret = kv.Shared(attempt == 0 ? sharing : http::Sharing::kOwn).Get(path);
    if (!secret && !vaultapp::isNotFoundErr(secret.error())) return Fail(secret.error());
    if (secret) {
      auto stored = StoredText(secret->Data, kMonitoringKey);
      if (!stored) return Fail(stored.error());
      if (*stored) {
        field = std::move(*stored);
        return {};
      }
    }
    if (!generated) {
      auto password = GeneratePassword(monitoringPasswordSpec());
      if (!password) return Fail(password.error());
      generated = std::move(*password);
    }
    field = *generated;
    if (noWrite_) return {};
    // A new secret is created only if absent (cas 0, or the deleted latest version); an
    // existing one gets the key added to the version just read, keeping its other keys.
    codec::Object data = secret ? secret->Data : codec::Object();
    data.Set(std::string(kMonitoringKey), *generated);
    const std::int64_t cas =
        secret ? secret->VersionMetadata.Version : vaultapp::CasToRecreate(secret.error());
    if (!secret && cas > 0) {
      log().Warning(
          "datasources.vault.Minion.monPassword: The monitoring password at '{}' was deleted "
          "(version {}); it is made again for minion '{}'.",
          path, cas, rec_.ID);
    }
    auto written = kv.Put(path, data, cas);
    if (written) return {};
    if (!vaultapp::IsCasConflict(written.error())) return Fail(written.error());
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
  const std::optional<codec::Value> value = lockGetOtherVal("minion_key");
  auto stored = StoredText(value ? &*value : nullptr, "minion_key");
  if (!stored) return Fail(stored.error());
  if (*stored) {
    SaltPrivateKey priv{std::string(platform::TrimSpace(**stored))};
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

namespace {

// Splits a PEM chain (issuing CA first) into its issuers and its root: the last certificate is
// the root; a chain of one is both issuer and root.
void SplitChainInto(std::string_view chainText, FetchedCert& out) {
  const std::vector<std::string_view> pieces = vaultapp::SplitPemChain(chainText);
  if (pieces.empty()) {
    out.err = errs::ErrMissingCert;
    return;
  }
  const std::size_t root = pieces.size() - 1;
  out.rootCert = pieces[root];
  if (root == 0) {
    out.issuerCerts = {std::string(pieces[0])};
  } else {
    out.issuerCerts.assign(pieces.begin(), pieces.begin() + static_cast<std::ptrdiff_t>(root));
  }
}

// The certificate and chain of an issue or sign answer: "certificate", and "ca_chain" (a list,
// issuing CA first) or else "issuing_ca".
FetchedCert FromAnswer(const codec::Object& data) {
  FetchedCert out;
  std::optional<std::string> cert = TextOf(data, "certificate");
  if (!cert || platform::TrimSpace(*cert).empty()) {
    out.err = errs::ErrMissingCert;
    return out;
  }
  out.cert = std::string(platform::TrimSpace(*cert));
  std::string chain;
  if (const codec::Value* list = data.Find("ca_chain"); list && list->is_array()) {
    for (const codec::Value& item : list->as_array()) {
      if (item.is_string()) chain += item.as_string() + "\n";
    }
  }
  if (platform::TrimSpace(chain).empty()) chain = TextOf(data, "issuing_ca").value_or("");
  SplitChainInto(chain, out);
  return out;
}

// A failed issue or sign request, with the mount and role it named.
Error PkiRequestError(const Error& err, std::string_view op, std::string_view mount,
                      std::string_view role) {
  const int status = vaultapp::ResponseStatus(err);
  if (status == 404) {
    return Error::Wrap(err, fmt::format("{} a certificate: Vault has no PKI mount \"{}\" ({}): {}",
                                        op, mount, role, err.Text()));
  }
  if (status == 400 && err.Text().find("unknown role") != std::string::npos) {
    return Error::Wrap(
        err, fmt::format("{} a certificate: the PKI mount \"{}\" has no role \"{}\": {}", op, mount,
                         role, err.Text()));
  }
  return Error::Wrap(err, fmt::format("{} a certificate on \"{}\" with role \"{}\": {}", op, mount,
                                      role, err.Text()));
}

// An issue or sign answer without the field `key`.
Error MissingField(std::string_view op, std::string_view mount, std::string_view role,
                   std::string_view key) {
  return Error::Wrap(errs::ErrMissingCert,
                     fmt::format("{} a certificate on \"{}\" with role \"{}\": {} (no \"{}\" in "
                                 "Vault's answer)",
                                 op, mount, role, errs::ErrMissingCert.Text(), key));
}

}  // namespace

FetchedCert LiveMinion::fetchCert(std::string_view mount, std::string_view serial) const {
  FetchedCert out;
  if (auto st = CheckPathName("certificate serial", serial); !st) {
    out.err = st.error();
    return out;
  }
  auto leaf = client_->App.Read(mount, fmt::format("/cert/{}", serial));
  if (!leaf) {
    // Only "the mount does not know this serial" may lead to a new certificate.
    out.missing = vaultapp::isNotFoundErr(leaf.error());
    out.err = leaf.error();
    return out;
  }
  std::optional<std::string> text = *leaf ? TextOf((*leaf)->Data, "certificate") : std::nullopt;
  if (!text || platform::TrimSpace(*text).empty()) {
    out.missing = true;
    out.err = errs::ErrMissingCert;
    return out;
  }
  // A revoked certificate is never served (its holder would be refused anyway): a new one
  // replaces it, as one the mount does not know.
  if (const codec::Value* revoked = (*leaf)->Data.Find("revocation_time");
      revoked && revoked->is_number() && revoked->as_number().text != "0") {
    log().Warning(
        "datasources.vault.Minion.getCert: The certificate '{}' of minion '{}' on '{}' was "
        "revoked; a new one replaces it.",
        serial, rec_.ID, mount);
    out.missing = true;
    out.err = errs::ErrMissingCert;
    return out;
  }
  out.cert = std::string(platform::TrimSpace(*text));

  auto chain = client_->App.Read(mount, "/cert/ca_chain", http::Sharing::kShared);
  if (!chain) {
    out.err = chain.error();
    return out;
  }
  std::optional<std::string> chainText;
  if (*chain) {
    chainText = TextOf((*chain)->Data, "ca_chain");
    if (!chainText || platform::TrimSpace(*chainText).empty()) {
      chainText = TextOf((*chain)->Data, "certificate");
    }
  }
  if (!chainText) {
    out.err = errs::ErrMissingCert;
    return out;
  }
  SplitChainInto(*chainText, out);
  return out;
}

LiveMinion::CertWrite LiveMinion::storeCert(const std::string& serial,
                                            const std::optional<std::string>& key,
                                            const std::optional<std::string>& replaced) {
  using Outcome = CertWrite::Outcome;
  std::lock_guard write(writeMu_);
  if (!engine_ || !secret_) return {Outcome::kNotStored, {}, errs::ErrMissingMinion};
  Error last;
  for (int attempt = 0; attempt < vaultapp::kCasAttempts; ++attempt) {
    auto storedSerial = StoredText(secret_->Data, "x509_serial");
    auto storedKey = StoredText(secret_->Data, "x509_key");
    if (!storedSerial || !storedKey) {
      return {Outcome::kNotStored, {}, storedSerial ? storedKey.error() : storedSerial.error()};
    }
    // A write whose answer was lost, read back: it happened.
    if (*storedSerial == serial) return {};
    if (*storedSerial != replaced && Filled(*storedSerial) && Filled(*storedKey)) {
      return {Outcome::kTheirs, StoredCert{std::move(*storedSerial), std::move(*storedKey)}, {}};
    }
    codec::Object values;
    values.Set("x509_serial", serial);
    if (key) values.Set("x509_key", *key);
    auto patched = engine_->Patch(secretPath_, values, secret_->VersionMetadata.Version);
    if (patched) {
      for (const auto& [k, v] : values) secret_->Data.Set(k, v);
      secret_->VersionMetadata = std::move(*patched);
      return {};
    }
    last = patched.error();
    // Refused before anything was written: certainly not stored.
    if (!vaultapp::IsCasConflict(last) && !vaultapp::MayHaveWritten(last)) {
      return {Outcome::kNotStored, {}, last};
    }
    // A conflict, or no answer to go by: what Vault holds now tells what happened.
    log().Info(
        "datasources.vault.Minion.getCert: Reading the secret of minion '{}' again after its "
        "certificate's write-back: {}",
        rec_.ID, last.Text());
    if (auto st = reread(); !st) {
      return {Outcome::kUnknown,
              {},
              Error::Wrap(st.error(), fmt::format("storing the new certificate of minion '{}' "
                                                  "in Vault: {}; reading it back: {}",
                                                  rec_.ID, last.Text(), st.error().Text()))};
    }
  }
  const std::string why =
      vaultapp::IsCasConflict(last)
          ? fmt::format("the secret '{}' changed under each of {} check-and-set writes",
                        secretPath_, vaultapp::kCasAttempts)
          : fmt::format("each of {} writes of the secret '{}' failed, the last: {}",
                        vaultapp::kCasAttempts, secretPath_, last.Text());
  return {Outcome::kNotStored,
          {},
          Error::Wrap(last, fmt::format("storing the new certificate of minion '{}' in Vault: {}",
                                        rec_.ID, why))};
}

void LiveMinion::revokeCert(std::string_view mount, const std::string& serial,
                            std::string_view why) const {
  codec::Object body;
  body.Set("serial_number", serial);
  if (auto revoked = client_->App.Write(mount, "/revoke", body); !revoked) {
    log().Warning(
        "datasources.vault.Minion.getCert: Vault refused to revoke certificate '{}' on '{}' "
        "({}); going on without it: {}",
        serial, mount, why, revoked.error().Text());
    return;
  }
  log().Info("datasources.vault.Minion.getCert: Revoked certificate '{}' on '{}' ({}).", serial,
             mount, why);
}

namespace {

// Takes a text value out of the other values; NotText for any other value.
Result<std::optional<std::string>> TakeOtherText(LiveMinion& m, std::string_view key) {
  const std::optional<codec::Value> v = m.lockGetOtherVal(key);
  auto text = StoredText(v ? &*v : nullptr, key);
  if (text && *text) m.lockDelOther(key);
  return text;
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
  const std::string realmMount = client_->PkiMount(realm_);
  const std::string& pfxPassword = client_->PfxPassword;
  vault::Cert work;
  CertNative native;
  const std::optional<vault::Cert>& current = rec_.Cert;

  std::optional<std::string> serial;
  if (current && Filled(current->Serial)) {
    serial = current->Serial;
  } else {
    auto taken = TakeOtherText(*this, "x509_serial");
    if (!taken) return Fail(taken.error());
    serial = std::move(*taken);
  }
  // The serial Vault holds now: a new certificate replaces exactly this one.
  const std::optional<std::string> replaced = serial;
  std::optional<std::string> key;
  if (serial && current && Filled(current->Key)) {
    key = current->Key;
  } else if (serial) {
    auto taken = TakeOtherText(*this, "x509_key");
    if (!taken) return Fail(taken.error());
    key = std::move(*taken);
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

  if (next != Next::kKeep) {
    const bool signing = next == Next::kSign;
    // Renewed on the mount of the realm named in the certificate; new ones on the realm's.
    const std::string mount = signing ? client_->PkiMount(csr.csrMount) : realmMount;
    const std::string role = signing ? csr.csrRole : client_->PKIRole;
    const std::string_view op = signing ? "signing" : "issuing";
    if (noWrite_) {
      wouldIssue_ = CertRequest{signing ? "sign" : "issue", mount, role};
      rec_.Cert.reset();
      return {};
    }
    Result<std::optional<vaultapp::Secret>> answer;
    if (signing) {
      answer = client_->App.Write(mount, "/sign/" + role, newCsrBody(csr.csr, native));
    } else {
      codec::Object body;
      body.Set("common_name", rec_.ID);
      body.Set("private_key_format", "der");
      body.Set("format", "pem");
      answer = client_->App.Write(mount, "/issue/" + role, body);
    }
    if (!answer) return Fail(PkiRequestError(answer.error(), op, mount, role));
    metrics::CountCertificate(signing ? metrics::Certificate::kSigned
                                      : metrics::Certificate::kIssued);
    const codec::Object data = *answer ? (*answer)->Data : codec::Object();
    auto newSerial = TextOf(data, "serial_number");
    if (!newSerial) return Fail(MissingField(op, mount, role, "serial_number"));
    std::optional<std::string> newKey;
    if (!signing) {
      newKey = TextOf(data, "private_key");
      if (!newKey) {
        revokeCert(mount, *newSerial, "its key was not in Vault's answer");
        return Fail(MissingField(op, mount, role, "private_key"));
      }
    }
    // Stored before anything else can fail: the key exists in this answer only.
    CertWrite stored = storeCert(*newSerial, newKey, replaced);
    if (stored.outcome == CertWrite::Outcome::kNotStored) {
      revokeCert(mount, *newSerial, "it could not be stored");
      return Fail(stored.err);
    }
    if (stored.outcome == CertWrite::Outcome::kUnknown) {
      // Vault may hold it and a later lookup serve it: it must stay valid.
      log().Warning(
          "datasources.vault.Minion.getCert: Whether Vault holds the new certificate '{}' of "
          "minion '{}' is unknown; it is not revoked.",
          *newSerial, rec_.ID);
      return Fail(stored.err);
    }
    if (stored.outcome == CertWrite::Outcome::kTheirs) {
      // Another server stored its certificate first, and may have handed it out already.
      revokeCert(mount, *newSerial, "another certificate was stored first");
      StoredCert& theirs = stored.theirs;
      work = vault::Cert();
      native = CertNative();
      work.Serial = std::move(theirs.serial);
      work.Key = std::move(theirs.key);
      if (auto st = SetNativeKeys(&work, native); !st) return st;
      fetched = fetchCert(mount, *work.Serial);
    } else {
      work.Serial = newSerial;
      if (newKey) {
        work.Key = std::move(newKey);
        if (auto st = SetNativeKeys(&work, native); !st) return st;
      }
      fetched = FromAnswer(data);
    }
    if (fetched->err) return Fail(fetched->err);
  } else if (!Filled(work.Root) || !work.Issuers || work.Issuers->empty()) {
    fetched = fetchCert(realmMount, *serial);
    if (fetched->err) return Fail(fetched->err);
  }

  if (fetched) TakeChain(work, std::move(*fetched));
  if (auto st = SetNativeCert(&work, native, pfxPassword); !st) return st;
  rec_.Cert = std::move(work);
  certNative_ = std::move(native);
  return {};
}

}  // namespace varnhold::vault
