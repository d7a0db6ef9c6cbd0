#include "datasources/vault/source/crypto.h"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/encoder.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <barrier>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "errs/errs.h"

namespace varnhold::vault {
namespace {

namespace fs = std::filesystem;

struct ShellRun {
  int status;
  std::string out;  // standard output and standard error
};

ShellRun Sh(const std::string& cmd) {
  ShellRun r{-1, {}};
  FILE* p = popen(("(" + cmd + ") 2>&1").c_str(), "r");
  if (p == nullptr) return r;
  char buf[4096];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof(buf), p)) > 0) r.out.append(buf, n);
  int st = pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void Spit(const fs::path& p, std::string_view text) { std::ofstream(p, std::ios::binary) << text; }

// A small PKI made with the openssl command: an EC root and issuing CA, and leaves with RSA
// (PKCS#1), EC (SEC 1) and Ed25519 (PKCS#8) keys.
class MinionCryptoTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/vh_crypto_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    const std::string script = R"(
set -e
cd ")" + dir_.string() + R"("
printf 'basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\n' > ca.ext
openssl ecparam -genkey -name prime256v1 -noout -out root.key
openssl req -x509 -new -key root.key -subj "/CN=Test Root" -days 3650 -out root.pem \
  -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign
openssl ecparam -genkey -name prime256v1 -noout -out int.key
openssl req -new -key int.key -subj "/CN=Test Issuing CA" -out int.csr
openssl x509 -req -in int.csr -CA root.pem -CAkey root.key -CAcreateserial -days 3650 \
  -extfile ca.ext -out int.pem
openssl genrsa -traditional -out leaf.key 2048
openssl req -new -key leaf.key -subj "/O=Example/OU=Ops/OU=PROD/OU=DBServer/CN=db1.example.com" -out leaf.csr
printf 'subjectAltName=DNS:db1.example.com,DNS:db1,email:ops@example.com,IP:10.0.0.5,IP:2001:db8::1,URI:spiffe://example/db1\nextendedKeyUsage=serverAuth,clientAuth\n' > leaf.ext
openssl x509 -req -in leaf.csr -CA int.pem -CAkey int.key -CAcreateserial -days 365 -extfile leaf.ext -out leaf.pem
openssl ecparam -genkey -name prime256v1 -noout -out ecleaf.key
openssl req -new -key ecleaf.key -subj "/CN=web1" -out ecleaf.csr
printf 'subjectAltName=DNS:web1.example.com\nextendedKeyUsage=serverAuth\n' > ecleaf.ext
openssl x509 -req -in ecleaf.csr -CA int.pem -CAkey int.key -CAcreateserial -days 365 -extfile ecleaf.ext -out ecleaf.pem
openssl genpkey -algorithm ed25519 -out ed.key
openssl req -new -key ed.key -subj "/CN=ed1" -out ed.csr
openssl x509 -req -in ed.csr -CA int.pem -CAkey int.key -CAcreateserial -days 365 -out ed.pem
openssl genrsa -traditional -out other.key 2048
openssl req -new -key leaf.key -subj "/CN=db1-renewed.example.com" -out leaf2.csr
openssl x509 -req -in leaf2.csr -CA int.pem -CAkey int.key -CAcreateserial -days 30 -out leaf2.pem
openssl genpkey -algorithm x448 -out x448.key
openssl pkey -in leaf.key -out leaf8.key
openssl pkey -in ecleaf.key -out ecleaf8.key
openssl genpkey -algorithm x25519 -out x25519.key
)";
    ShellRun r = Sh(script);
    ASSERT_EQ(r.status, 0) << r.out;
  }
  static void TearDownTestSuite() { fs::remove_all(dir_); }

  static std::string Pem(const std::string& name) { return Slurp(dir_ / name); }
  static std::string Path(const std::string& name) { return (dir_ / name).string(); }
  // Output of an openssl command run in the PKI folder.
  static std::string Openssl(const std::string& args) {
    ShellRun r = Sh("cd '" + dir_.string() + "' && openssl " + args);
    EXPECT_EQ(r.status, 0) << args << "\n" << r.out;
    return r.out;
  }

  static Cert LeafCert(const std::string& leaf) {
    Cert c;
    c.Key = Pem(leaf + ".key");
    c.Cert = Pem(leaf + ".pem");
    c.Issuers = std::vector<std::string>{Pem("int.pem")};
    c.Root = Pem("root.pem");
    return c;
  }

  static fs::path dir_;
};
fs::path MinionCryptoTest::dir_;

// An error text names no part of a secret.
void ExpectNoSecret(const Error& err, const std::vector<std::string>& secrets) {
  for (const auto& s : secrets) {
    if (s.empty()) continue;
    EXPECT_EQ(err.Text().find(s), std::string::npos) << "secret in error text: " << err.Text();
  }
}

// The base64 lines of a PEM block: any of them in a log or error text would leak the key.
std::vector<std::string> PemBodyLines(const std::string& pem) {
  std::vector<std::string> lines;
  std::istringstream in(pem);
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with("-----") && line.size() > 16) lines.push_back(line);
  }
  return lines;
}

std::string Trimmed(std::string s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
  return s;
}

TEST_F(MinionCryptoTest, NewMinionKeypairRoundTrips) {
  auto kp = NewMinionKeypair(2048);
  ASSERT_TRUE(kp) << kp.error().Text();
  const std::string& priv = kp->Private.Text;
  EXPECT_TRUE(priv.starts_with("-----BEGIN RSA PRIVATE KEY-----\n"));
  EXPECT_TRUE(priv.ends_with("\n-----END RSA PRIVATE KEY-----"));
  EXPECT_TRUE(kp->Public.starts_with("-----BEGIN PUBLIC KEY-----\n"));
  EXPECT_TRUE(kp->Public.ends_with("\n-----END PUBLIC KEY-----"));

  auto pub = GetPemPublic(kp->Private);
  ASSERT_TRUE(pub);
  EXPECT_EQ(*pub, kp->Public);
  EXPECT_EQ(GetPrivateKeySize(kp->Private).value_or(0), 2048);
  auto native_priv = GetNativePrivate(kp->Private);
  auto native_pub = GetNativePublic(kp->Private);
  ASSERT_TRUE(native_priv && native_pub);
  EXPECT_EQ(EVP_PKEY_eq(native_priv->get(), native_pub->get()), 1);

  // The openssl command reads the key and derives the same public key.
  Spit(dir_ / "minion.key", priv);
  EXPECT_NE(Openssl("rsa -check -noout -in minion.key").find("RSA key ok"), std::string::npos);
  EXPECT_EQ(Trimmed(Openssl("pkey -in minion.key -pubout")), kp->Public);

  auto second = NewMinionKeypair(2048);
  ASSERT_TRUE(second);
  EXPECT_NE(second->Private.Text, priv);

  auto tiny = NewMinionKeypair(64);
  ASSERT_FALSE(tiny);
  EXPECT_FALSE(tiny.error().Text().empty());
}

TEST_F(MinionCryptoTest, KeySizeIsRoundedUpToWholeBytes) {
  for (auto [bits, want] :
       std::vector<std::pair<int, int>>{{1024, 1024}, {1025, 1032}, {2047, 2048}}) {
    ShellRun r = Sh("openssl genrsa -traditional " + std::to_string(bits) + " 2>/dev/null");
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(GetPrivateKeySize(SaltPrivateKey{r.out}).value_or(0), want) << bits;
    Cert c;
    c.Key = r.out;
    EXPECT_EQ(GetPrivateKeySize(c).value_or(0), want) << bits;
  }
  auto minion = NewMinionKeypair(kMinionKeyBits);
  ASSERT_TRUE(minion);
  EXPECT_EQ(GetPrivateKeySize(minion->Private).value_or(0), 4096);
}

// An RSA key whose modulus belongs to another key: well-formed PKCS#1, but not consistent.
std::string InconsistentRsaKey(const std::string& pem, const std::string& other_pem) {
  auto load = [](const std::string& text) {
    BIO* bio = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
    EVP_PKEY* k = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    return PKey(k);
  };
  PKey a = load(pem), b = load(other_pem);
  auto bn = [](const PKey& k, const char* name) {
    BIGNUM* v = nullptr;
    EVP_PKEY_get_bn_param(k.get(), name, &v);
    return v;
  };
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  std::vector<BIGNUM*> nums;
  for (const char* name :
       {OSSL_PKEY_PARAM_RSA_N, OSSL_PKEY_PARAM_RSA_E, OSSL_PKEY_PARAM_RSA_D,
        OSSL_PKEY_PARAM_RSA_FACTOR1, OSSL_PKEY_PARAM_RSA_FACTOR2, OSSL_PKEY_PARAM_RSA_EXPONENT1,
        OSSL_PKEY_PARAM_RSA_EXPONENT2, OSSL_PKEY_PARAM_RSA_COEFFICIENT1}) {
    nums.push_back(bn(std::string_view(name) == OSSL_PKEY_PARAM_RSA_N ? b : a, name));
    OSSL_PARAM_BLD_push_BN(bld, name, nums.back());
  }
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
  EVP_PKEY* mixed = nullptr;
  EVP_PKEY_fromdata_init(ctx);
  EVP_PKEY_fromdata(ctx, &mixed, EVP_PKEY_KEYPAIR, params);
  std::string out;
  if (mixed != nullptr) {
    OSSL_ENCODER_CTX* enc =
        OSSL_ENCODER_CTX_new_for_pkey(mixed, EVP_PKEY_KEYPAIR, "PEM", "type-specific", nullptr);
    unsigned char* data = nullptr;
    std::size_t len = 0;
    if (OSSL_ENCODER_to_data(enc, &data, &len) == 1) out.assign(reinterpret_cast<char*>(data), len);
    OPENSSL_free(data);
    OSSL_ENCODER_CTX_free(enc);
  }
  EVP_PKEY_free(mixed);
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  for (BIGNUM* v : nums) BN_free(v);
  return out;
}

TEST_F(MinionCryptoTest, BadPrivateKeyTextsAreErrors) {
  const std::string leaf = Pem("leaf.key");
  // The same DER, cut short, and with a byte appended.
  auto reencode = [&](bool cut) {
    BIO* in = BIO_new_mem_buf(leaf.data(), static_cast<int>(leaf.size()));
    char *name = nullptr, *header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    PEM_read_bio(in, &name, &header, &data, &len);
    std::string der(reinterpret_cast<char*>(data), static_cast<std::size_t>(len));
    der = cut ? der.substr(0, der.size() / 2) : der + '\0';
    BIO* out = BIO_new(BIO_s_mem());
    PEM_write_bio(out, "RSA PRIVATE KEY", "", reinterpret_cast<const unsigned char*>(der.data()),
                  static_cast<long>(der.size()));
    char* p = nullptr;
    long n = BIO_get_mem_data(out, &p);
    std::string pem(p, static_cast<std::size_t>(n));
    BIO_free(out);
    BIO_free(in);
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
    return pem;
  };
  const std::string inconsistent = InconsistentRsaKey(leaf, Pem("other.key"));
  ASSERT_FALSE(inconsistent.empty());
  struct Case {
    const char* name;
    std::string text;
    bool invalid_key;  // errs::ErrInvalidKey itself, else a parse or validation error
  };
  const std::vector<Case> cases = {
      {"empty", "", true},
      {"no PEM block", "just some text\n", true},
      {"broken base64", "-----BEGIN RSA PRIVATE KEY-----\n!!!!\n-----END RSA PRIVATE KEY-----\n",
       true},
      {"PKCS#8 RSA", Pem("leaf8.key"), false},
      {"SEC 1 EC", Pem("ecleaf.key"), false},
      {"truncated DER", reencode(true), false},
      {"trailing data", reencode(false), false},
      {"modulus of another key", inconsistent, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const SaltPrivateKey key{c.text};
    auto native = GetNativePrivate(key);
    ASSERT_FALSE(native);
    if (c.invalid_key) {
      EXPECT_EQ(native.error(), errs::ErrInvalidKey);
    } else {
      EXPECT_NE(native.error(), errs::ErrInvalidKey);
      EXPECT_FALSE(native.error().Text().empty());
    }
    ExpectNoSecret(native.error(), PemBodyLines(c.text));
    EXPECT_FALSE(GetNativePublic(key));
    EXPECT_FALSE(GetPemPublic(key));
    EXPECT_FALSE(GetPrivateKeySize(key));
  }
  EXPECT_EQ(GetNativePrivate(Cert{}).error(), errs::ErrInvalidKey);
}

TEST_F(MinionCryptoTest, SetNativeKeysByKeyKind) {
  struct Case {
    const char* file;
    bool rsa_public;  // PubKey (PKCS#1) is set for "RSA PRIVATE KEY" blocks only
    int base_id;
  };
  const std::vector<Case> cases = {
      {"leaf.key", true, EVP_PKEY_RSA},    {"leaf8.key", false, EVP_PKEY_RSA},
      {"ecleaf.key", false, EVP_PKEY_EC},  {"ecleaf8.key", false, EVP_PKEY_EC},
      {"ed.key", false, EVP_PKEY_ED25519}, {"x25519.key", false, EVP_PKEY_X25519},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    Cert cert;
    cert.Key = Pem(c.file);
    CertNative native;
    auto st = SetNativeKeys(&cert, native);
    ASSERT_TRUE(st) << st.error().Text();
    ASSERT_TRUE(native.nativeKey && native.nativePubKey);
    EXPECT_EQ(EVP_PKEY_get_base_id(native.nativeKey.get()), c.base_id);
    EXPECT_EQ(EVP_PKEY_eq(native.nativeKey.get(), native.nativePubKey.get()), 1);
    // The openssl command writes the same PKCS#8 and PKIX blocks.
    EXPECT_EQ(cert.Key8.value_or(""), Openssl(std::string("pkey -in ") + c.file));
    EXPECT_EQ(cert.PubKey8.value_or(""), Openssl(std::string("pkey -pubout -in ") + c.file));
    if (c.rsa_public) {
      EXPECT_EQ(cert.PubKey.value_or(""),
                Openssl(std::string("rsa -RSAPublicKey_out -in ") + c.file + " 2>/dev/null"));
    } else {
      EXPECT_FALSE(cert.PubKey.has_value());
    }
  }
}

TEST_F(MinionCryptoTest, SetNativeKeysKeepsTheKeyBlockHeaders) {
  std::string key = Pem("leaf.key");
  key.insert(key.find('\n') + 1, "Comment: kept\n\n");
  Cert cert;
  cert.Key = key;
  CertNative native;
  ASSERT_TRUE(SetNativeKeys(&cert, native));
  for (const auto* block : {&cert.PubKey, &cert.Key8, &cert.PubKey8}) {
    EXPECT_NE(block->value_or("").find("-----\nComment: kept\n\n"), std::string::npos);
  }
}

TEST_F(MinionCryptoTest, SetNativeKeysErrors) {
  struct Case {
    const char* name;
    std::optional<std::string> key;
    Error want;  // empty: a parse error of its own
  };
  const std::string ec_as_rsa = [&] {
    std::string k = Pem("ecleaf.key");
    for (auto [from, to] : {std::pair{"BEGIN EC", "BEGIN RSA"}, std::pair{"END EC", "END RSA"}}) {
      k.replace(k.find(from), std::string_view(from).size(), to);
    }
    return k;
  }();
  const std::vector<Case> cases = {
      {"no key", std::nullopt, errs::ErrMissingKey},
      {"no PEM block", "garbage", errs::ErrInvalidKey},
      {"PKCS#8 X448 key", Pem("x448.key"), errs::ErrInvalidKey},
      {"EC key labelled RSA", ec_as_rsa, Error()},
      {"PKCS#8 block holding a certificate",
       "-----BEGIN PRIVATE KEY-----\n" + PemBodyLines(Pem("leaf.pem"))[0] +
           "\n-----END PRIVATE KEY-----\n",
       Error()},
  };
  EXPECT_EQ(SetNativeKeys(nullptr, *std::make_unique<CertNative>()).error(), errs::ErrMissingKey);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Cert cert;
    cert.Key = c.key;
    cert.PubKey8 = "kept";
    CertNative native;
    auto st = SetNativeKeys(&cert, native);
    ASSERT_FALSE(st);
    if (c.want) {
      EXPECT_EQ(st.error(), c.want);
    } else {
      EXPECT_FALSE(st.error().Text().empty());
    }
    EXPECT_EQ(cert.PubKey8, "kept");
    EXPECT_FALSE(native.nativeKey);
    ExpectNoSecret(st.error(), PemBodyLines(c.key.value_or("")));
  }
}

TEST_F(MinionCryptoTest, SetNativeCertBuildsChainsAndALegacyBundle) {
  struct Case {
    const char* leaf;
    bool server, client;
  };
  const std::string password = "t3st-Pfx-pass";
  for (const auto& c :
       std::vector<Case>{{"leaf", true, true}, {"ecleaf", true, false}, {"ed", false, false}}) {
    SCOPED_TRACE(c.leaf);
    Cert cert = LeafCert(c.leaf);
    CertNative native;
    auto st = SetNativeCert(&cert, native, password);
    ASSERT_TRUE(st) << st.error().Text();
    ASSERT_TRUE(native.nativeCert);
    const std::string leaf = *cert.Cert, inter = Pem("int.pem"), root = Pem("root.pem");
    EXPECT_EQ(cert.LocalChain, (std::vector<std::string>{leaf, inter}));
    EXPECT_EQ(cert.TrustChain, (std::vector<std::string>{inter, root}));
    EXPECT_EQ(cert.FullChain, (std::vector<std::string>{leaf, inter, root}));
    EXPECT_EQ(cert.PfxPassword, password);
    EXPECT_EQ(cert.HasServer, c.server);
    EXPECT_EQ(cert.HasClient, c.client);

    // The bundle opens with `openssl pkcs12 -legacy` and the password, holds the key and all
    // three certificates, and uses the legacy algorithms.
    ASSERT_TRUE(cert.PFX && !cert.PFX->empty());
    Spit(dir_ / "bundle.b64", *cert.PFX);
    Openssl("base64 -d -A -in bundle.b64 -out bundle.p12");
    const std::string dump =
        Openssl("pkcs12 -legacy -in bundle.p12 -nodes -passin pass:" + password);
    std::size_t certs = 0;
    for (auto at = dump.find("BEGIN CERTIFICATE"); at != std::string::npos;
         at = dump.find("BEGIN CERTIFICATE", at + 1)) {
      ++certs;
    }
    EXPECT_EQ(certs, 3u);
    EXPECT_NE(dump.find("BEGIN PRIVATE KEY"), std::string::npos);
    const std::string info =
        Openssl("pkcs12 -legacy -in bundle.p12 -info -noout -passin pass:" + password);
    for (const char* want :
         {"MAC: sha1, Iteration 1", "salt length: 8", "pbeWithSHA1And40BitRC2-CBC, Iteration 2048",
          "pbeWithSHA1And3-KeyTripleDES-CBC, Iteration 2048"}) {
      EXPECT_NE(info.find(want), std::string::npos) << want << "\n" << info;
    }
    EXPECT_NE(Sh("cd '" + dir_.string() +
                 "' && openssl pkcs12 -legacy -in bundle.p12 -nodes -passin pass:wrong")
                  .status,
              0);
  }
}

TEST_F(MinionCryptoTest, SetNativeCertNeverClearsUsageFlags) {
  Cert cert = LeafCert("ed");
  cert.HasServer = cert.HasClient = true;
  CertNative native;
  ASSERT_TRUE(SetNativeCert(&cert, native, "pw"));
  EXPECT_TRUE(cert.HasServer && cert.HasClient);
}

TEST_F(MinionCryptoTest, SetNativeCertErrors) {
  const std::string password = "planted-pfx-secret";
  struct Case {
    const char* name;
    void (*edit)(Cert&);
    Error want;        // empty: an error of its own
    bool pfx_cleared;  // the bundle step ran and failed
  };
  const std::vector<Case> cases = {
      {"no certificate", [](Cert& c) { c.Cert.reset(); }, errs::ErrMissingCert, false},
      {"certificate without a PEM block", [](Cert& c) { c.Cert = "nothing here"; },
       errs::ErrMissingCert, false},
      {"certificate block with bad DER",
       [](Cert& c) { c.Cert = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"; },
       Error(), false},
      {"key of another certificate", [](Cert& c) { c.Key = Slurp(dir_ / "other.key"); }, Error(),
       true},
      {"no key", [](Cert& c) { c.Key.reset(); }, errs::ErrMissingKey, true},
      {"no root", [](Cert& c) { c.Root.reset(); }, errs::ErrMissingCert, true},
      {"issuer without a PEM block", [](Cert& c) { c.Issuers = std::vector<std::string>{"x"}; },
       errs::ErrMissingCert, true},
  };
  EXPECT_EQ(SetNativeCert(nullptr, *std::make_unique<CertNative>(), password).error(),
            errs::ErrMissingCert);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Cert cert = LeafCert("leaf");
    c.edit(cert);
    CertNative native;
    auto st = SetNativeCert(&cert, native, password);
    ASSERT_FALSE(st);
    if (c.want) {
      EXPECT_EQ(st.error(), c.want) << st.error().Text();
    } else {
      EXPECT_FALSE(st.error().Text().empty());
    }
    EXPECT_EQ(cert.PFX, c.pfx_cleared ? std::optional<std::string>("") : std::nullopt);
    auto secrets = PemBodyLines(cert.Key.value_or(""));
    secrets.push_back(password);
    ExpectNoSecret(st.error(), secrets);
  }
}

// What a bundle holds (keys and certificates, with their bag attributes) as `openssl pkcs12`
// lists it; empty when it does not open with `password`.
std::string BundleContents(const fs::path& dir, const std::string& pfx,
                           const std::string& password) {
  Spit(dir / "contents.b64", pfx);
  ShellRun r = Sh("cd '" + dir.string() +
                  "' && openssl base64 -d -A -in contents.b64 -out contents.p12 && "
                  "openssl pkcs12 -legacy -in contents.p12 -nodes -passin pass:" +
                  password + " 2>/dev/null");
  return r.status == 0 ? r.out : std::string();
}

// The values derived for a serial are kept, but never answer for another key, certificate,
// chain or bundle password under the same serial: each step below gives what a record without
// a serial (never kept) gives for the same inputs.
TEST_F(MinionCryptoTest, DerivedValuesOfASerialFollowItsKeyCertificateChainAndPassword) {
  struct Step {
    const char* name;
    const char* key;   // file
    const char* cert;  // file
    bool issuers;      // int.pem as the issuer, else none
    const char* password;
  };
  const std::vector<Step> steps = {
      {"first", "leaf.key", "leaf.pem", true, "pw-one"},
      {"same inputs again", "leaf.key", "leaf.pem", true, "pw-one"},
      {"another password", "leaf.key", "leaf.pem", true, "pw-two"},
      {"another certificate for the same key", "leaf.key", "leaf2.pem", true, "pw-two"},
      {"the same key as PKCS#8", "leaf8.key", "leaf2.pem", true, "pw-two"},
      {"another key and certificate", "ecleaf.key", "ecleaf.pem", true, "pw-two"},
      {"another chain", "ecleaf.key", "ecleaf.pem", false, "pw-two"},
      {"back to the first", "leaf.key", "leaf.pem", true, "pw-one"},
  };
  std::string first_pfx;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    auto make = [&](std::optional<std::string> serial) {
      Cert c;
      c.Serial = std::move(serial);
      c.Key = Pem(step.key);
      c.Cert = Pem(step.cert);
      if (step.issuers) c.Issuers = std::vector<std::string>{Pem("int.pem")};
      c.Root = Pem("root.pem");
      return c;
    };
    Cert kept = make("4f:2a:01"), fresh = make(std::nullopt);
    CertNative kept_native, fresh_native;
    for (auto [cert, native] : {std::pair{&kept, &kept_native}, std::pair{&fresh, &fresh_native}}) {
      auto st = SetNativeKeys(cert, *native);
      ASSERT_TRUE(st) << st.error().Text();
      st = SetNativeCert(cert, *native, step.password);
      ASSERT_TRUE(st) << st.error().Text();
    }
    EXPECT_EQ(kept.Key8, fresh.Key8);
    EXPECT_EQ(kept.PubKey8, fresh.PubKey8);
    EXPECT_EQ(kept.PubKey, fresh.PubKey);
    EXPECT_EQ(kept.FullChain, fresh.FullChain);
    EXPECT_EQ(kept.PfxPassword, step.password);
    EXPECT_EQ(kept.HasServer, fresh.HasServer);
    EXPECT_EQ(kept.HasClient, fresh.HasClient);
    EXPECT_EQ(EVP_PKEY_eq(kept_native.nativeKey.get(), fresh_native.nativeKey.get()), 1);
    EXPECT_EQ(X509_cmp(kept_native.nativeCert.get(), fresh_native.nativeCert.get()), 0);
    // Bundles differ by their salts; what they hold does not.
    const std::string contents = BundleContents(dir_, kept.PFX.value_or(""), step.password);
    EXPECT_FALSE(contents.empty()) << "the bundle does not open with this step's password";
    std::size_t certs = 0;
    for (auto at = contents.find("BEGIN CERTIFICATE"); at != std::string::npos;
         at = contents.find("BEGIN CERTIFICATE", at + 1)) {
      ++certs;
    }
    EXPECT_EQ(certs, step.issuers ? 3u : 2u) << "the leaf, the issuer if any, the root";
    EXPECT_EQ(contents, BundleContents(dir_, fresh.PFX.value_or(""), step.password));

    if (first_pfx.empty()) first_pfx = kept.PFX.value_or("");
    if (std::string_view(step.name) == "same inputs again") {
      EXPECT_EQ(kept.PFX, first_pfx) << "the bundle of unchanged inputs was packed anew";
    }
  }
}

// Salt public keys are kept by the private key's text: keys asked in turns each get their own.
TEST_F(MinionCryptoTest, SaltPublicKeysFollowTheirPrivateKeyText) {
  for (const char* file : {"leaf.key", "other.key", "leaf.key", "other.key"}) {
    SCOPED_TRACE(file);
    auto pub = GetPemPublic(SaltPrivateKey{Trimmed(Pem(file))});
    ASSERT_TRUE(pub) << pub.error().Text();
    EXPECT_EQ(*pub, Trimmed(Openssl(std::string("pkey -pubout -in ") + file)));
  }
}

// Lookups of one serial on many threads at once, each with its own bundle password: every
// bundle opens with its own password (run under ThreadSanitizer too).
TEST_F(MinionCryptoTest, OneSerialOnManyThreadsEachGetsItsOwnPassword) {
  constexpr int kThreads = 4;
  std::barrier start(kThreads);
  std::vector<Cert> certs(kThreads, LeafCert("leaf"));
  std::vector<Status> results(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      Cert& cert = certs[static_cast<std::size_t>(t)];
      cert.Serial = "4f:2a:02";
      CertNative native;
      start.arrive_and_wait();
      Status st = SetNativeKeys(&cert, native);
      if (st) st = SetNativeCert(&cert, native, "pw-" + std::to_string(t % 2));
      results[static_cast<std::size_t>(t)] = st;
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) {
    SCOPED_TRACE(t);
    const Cert& cert = certs[static_cast<std::size_t>(t)];
    ASSERT_TRUE(results[static_cast<std::size_t>(t)]);
    EXPECT_FALSE(
        BundleContents(dir_, cert.PFX.value_or(""), "pw-" + std::to_string(t % 2)).empty());
    EXPECT_TRUE(
        BundleContents(dir_, cert.PFX.value_or(""), "pw-" + std::to_string(1 - t % 2)).empty());
  }
}

TEST_F(MinionCryptoTest, PemToPfxInputs) {
  const std::string key = Pem("leaf.key"), cert = Pem("leaf.pem"), inter = Pem("int.pem"),
                    root = Pem("root.pem");
  struct Case {
    const char* name;
    std::string key, cert;
    std::vector<std::string> issuers;
    std::string root;
    Error want;  // empty: success
  };
  const std::vector<Case> cases = {
      {"PKCS#1 key", key, cert, {inter}, root, Error()},
      {"PKCS#8 key", Pem("leaf8.key"), cert, {inter}, root, Error()},
      {"no issuers", key, cert, {}, root, Error()},
      {"empty key", "", cert, {inter}, root, errs::ErrMissingKey},
      {"key text holding only a certificate", cert, cert, {inter}, root, errs::ErrInvalidKey},
      {"certificate text holding only a key", key, key, {inter}, root, errs::ErrMissingCert},
      {"empty root", key, cert, {inter}, "", errs::ErrMissingCert},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto pfx = pemToPfx(c.key, c.cert, c.issuers, c.root, "pw");
    if (!c.want) {
      ASSERT_TRUE(pfx) << pfx.error().Text();
      EXPECT_FALSE(pfx->empty());
    } else {
      ASSERT_FALSE(pfx);
      EXPECT_EQ(pfx.error(), c.want) << pfx.error().Text();
    }
  }
}

TEST_F(MinionCryptoTest, CsrCarriesSubjectNamesAndKey) {
  Cert cert = LeafCert("leaf");
  CertNative native;
  ASSERT_TRUE(SetNativeKeys(&cert, native));
  ASSERT_TRUE(SetNativeCert(&cert, native, "pw"));
  auto res = getCsr(native, {{"prod", {"web", "dbserver"}}});
  ASSERT_FALSE(res.err) << res.err.Text();
  EXPECT_EQ(res.csrMount, "prod");
  EXPECT_EQ(res.csrRole, "dbserver");
  ASSERT_TRUE(res.csr.starts_with("-----BEGIN CERTIFICATE REQUEST-----\n"));
  ASSERT_TRUE(res.csr.ends_with("-----END CERTIFICATE REQUEST-----\n"));

  Spit(dir_ / "renew.csr", res.csr);
  const std::string text = Openssl("req -in renew.csr -noout -text -verify");
  EXPECT_NE(text.find("verify OK"), std::string::npos) << text;
  EXPECT_NE(text.find("DNS:db1.example.com, DNS:db1, email:ops@example.com, IP Address:10.0.0.5, "
                      "IP Address:2001:DB8:0:0:0:0:0:1, URI:spiffe://example/db1"),
            std::string::npos)
      << text;
  EXPECT_EQ(Openssl("req -in renew.csr -noout -subject -nameopt RFC2253"),
            Openssl("x509 -in leaf.pem -noout -subject -nameopt RFC2253"));
  EXPECT_EQ(Openssl("req -in renew.csr -noout -pubkey"), *cert.PubKey8);
  EXPECT_NE(text.find("sha256WithRSAEncryption"), std::string::npos);

  // An Ed25519 key signs its request without a separate digest.
  Cert ed = LeafCert("ed");
  CertNative ed_native;
  ASSERT_TRUE(SetNativeKeys(&ed, ed_native));
  ASSERT_TRUE(SetNativeCert(&ed, ed_native, "pw"));
  auto ed_res = getCsr(ed_native, {});
  EXPECT_EQ(ed_res.err, errs::ErrNoPkiRealm);
  Spit(dir_ / "ed.csr2", ed_res.csr);
  EXPECT_NE(Openssl("req -in ed.csr2 -noout -verify").find("verify OK"), std::string::npos);
}

TEST_F(MinionCryptoTest, CsrRealmAndRoleFromOrganisationalUnits) {
  // The leaf's units, in order: Ops, PROD, DBServer.
  Cert cert = LeafCert("leaf");
  CertNative native;
  ASSERT_TRUE(SetNativeKeys(&cert, native));
  ASSERT_TRUE(SetNativeCert(&cert, native, "pw"));
  struct Case {
    const char* name;
    PkiRealmRoles roles;
    std::string mount, role;
    Error err;
  };
  const std::vector<Case> cases = {
      {"realm and role", {{"prod", {"web", "dbserver"}}}, "prod", "dbserver", Error()},
      {"role kept as written", {{"prod", {"DbServer", "dbserver"}}}, "prod", "DbServer", Error()},
      {"first unit naming a realm wins",
       {{"ops", {"prod"}}, {"prod", {"dbserver"}}},
       "ops",
       "prod",
       Error()},
      {"a unit before the realm is a candidate",
       {{"prod", {"OPS", "dbserver"}}},
       "prod",
       "OPS",
       Error()},
      {"realm keys compare in lower case", {{"PROD", {"dbserver"}}}, "", "", errs::ErrNoPkiRealm},
      {"no realm", {{"test", {"dbserver"}}}, "", "", errs::ErrNoPkiRealm},
      {"no role", {{"prod", {"web"}}}, "prod", "", errs::ErrNoPkiRole},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = getCsr(native, c.roles);
    EXPECT_EQ(res.err, c.err) << res.err.Text();
    EXPECT_EQ(res.csrMount, c.mount);
    EXPECT_EQ(res.csrRole, c.role);
    EXPECT_TRUE(res.csr.starts_with("-----BEGIN CERTIFICATE REQUEST-----"));
  }
  EXPECT_EQ(getCsr(CertNative{}, {}).err, errs::ErrMissingKey);
}

TEST_F(MinionCryptoTest, CsrBodyFromTheCertificate) {
  struct Case {
    const char* leaf;
    codec::Object want;  // without "csr" and "format"
  };
  const std::vector<Case> cases = {
      {"leaf", codec::Object::FromMembers({
                   {"common_name", "db1.example.com"},
                   {"alt_names", "db1.example.com,db1,ops@example.com"},
                   {"ip_sans", "10.0.0.5,2001:db8::1"},
                   {"uri_sans", "spiffe://example/db1"},
                   {"exclude_cn_from_sans", false},
               })},
      {"ecleaf", codec::Object::FromMembers({
                     {"common_name", "web1"},
                     {"alt_names", "web1.example.com"},
                     {"exclude_cn_from_sans", true},
                 })},
      {"ed", codec::Object::FromMembers({
                 {"common_name", "ed1"},
                 {"exclude_cn_from_sans", true},
             })},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.leaf);
    Cert cert = LeafCert(c.leaf);
    CertNative native;
    ASSERT_TRUE(SetNativeCert(&cert, native, "pw"));
    codec::Object want = c.want;
    want.Set("csr", "CSR\n");
    want.Set("format", "pem");
    EXPECT_EQ(newCsrBody("CSR\n", native), want);
  }
}

}  // namespace
}  // namespace varnhold::vault
