// Key and password generation of the Vault secret source: the Salt key pair a new minion gets
// (RSA, 4096 bits; 2048 for comparison), deriving the public key from a stored private key
// (what every lookup of a known minion pays; kept by the key's text after the first), one password
// with the default options, and what a stored minion's certificate costs a record: its key forms,
// chains and PKCS#12 bundle, for a serial seen for the first time and for one seen before.
//
// RSA generation time varies widely from key to key (the search for primes), so the key
// benchmarks run a fixed, larger number of iterations and report the mean.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "datasources/vault/source/crypto.h"
#include "datasources/vault/source/password.h"

namespace {

namespace vault = varnhold::vault;

template <class T>
const T& OrDie(const varnhold::Result<T>& r) {
  if (!r) {
    std::fprintf(stderr, "%s\n", r.error().Text().c_str());
    std::abort();
  }
  return *r;
}

void BM_NewMinionKeypair(benchmark::State& state) {
  const int bits = static_cast<int>(state.range(0));
  for (auto _ : state) {
    auto kp = vault::NewMinionKeypair(bits);
    benchmark::DoNotOptimize(OrDie(kp).Public.data());
  }
}
BENCHMARK(BM_NewMinionKeypair)->Arg(2048)->Iterations(30)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NewMinionKeypair)
    ->Arg(vault::kMinionKeyBits)
    ->Iterations(30)
    ->Unit(benchmark::kMillisecond);

void BM_GetPemPublic(benchmark::State& state) {
  const auto kp = vault::NewMinionKeypair(vault::kMinionKeyBits);
  const vault::SaltPrivateKey& key = OrDie(kp).Private;
  for (auto _ : state) {
    auto pub = vault::GetPemPublic(key);
    benchmark::DoNotOptimize(OrDie(pub).data());
  }
}
BENCHMARK(BM_GetPemPublic)->Unit(benchmark::kMicrosecond);

// A certificate as the fake Vault issues it: RSA 2048 (PKCS#1) under an RSA issuing CA and root,
// made once with the openssl command.
struct IssuedCert {
  std::string key, cert, issuer, root;
};

const IssuedCert& Issued() {
  static const IssuedCert made = [] {
    char tmpl[] = "/tmp/vh_crypto_bench_XXXXXX";
    if (mkdtemp(tmpl) == nullptr) std::abort();
    const std::filesystem::path dir = tmpl;
    const std::string script = "cd '" + dir.string() + R"(' && (
set -e
printf 'basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\n' > ca.ext
openssl genrsa -traditional -out root.key 2048
openssl req -x509 -new -key root.key -subj /CN=Root -days 3650 -out root.pem
openssl genrsa -traditional -out int.key 2048
openssl req -new -key int.key -subj /CN=Issuing -out int.csr
openssl x509 -req -in int.csr -CA root.pem -CAkey root.key -CAcreateserial -days 3650 -extfile ca.ext -out int.pem
openssl genrsa -traditional -out leaf.key 2048
openssl req -new -key leaf.key -subj /CN=node0001.prod.example.org -out leaf.csr
printf 'subjectAltName=DNS:node0001.prod.example.org\nextendedKeyUsage=serverAuth,clientAuth\n' > leaf.ext
openssl x509 -req -in leaf.csr -CA int.pem -CAkey int.key -CAcreateserial -days 365 -extfile leaf.ext -out leaf.pem
) >/dev/null 2>&1)";
    if (std::system(script.c_str()) != 0) {
      std::fprintf(stderr, "making the test certificates with openssl failed\n");
      std::abort();
    }
    auto slurp = [&](const char* name) {
      std::ifstream in(dir / name);
      std::stringstream ss;
      ss << in.rdbuf();
      return ss.str();
    };
    IssuedCert c{slurp("leaf.key"), slurp("leaf.pem"), slurp("int.pem"), slurp("root.pem")};
    std::filesystem::remove_all(dir);
    return c;
  }();
  return made;
}

// What a stored minion's lookup derives from its certificate: the key forms once, the chains and
// bundle twice (for the validity check, then for the record). Arg 1: a new serial every time
// (the first record of each certificate); arg 0: the same serial and texts every time.
void BM_CertificateRecord(benchmark::State& state) {
  const bool first = state.range(0) != 0;
  const IssuedCert& issued = Issued();
  long n = 0;
  for (auto _ : state) {
    vault::Cert cert;
    cert.Serial = first ? "1f:" + std::to_string(n++) : std::string("1f:00");
    cert.Key = issued.key;
    cert.Cert = issued.cert;
    cert.Issuers = std::vector<std::string>{issued.issuer};
    cert.Root = issued.root;
    vault::CertNative native;
    if (!vault::SetNativeKeys(&cert, native) || !vault::SetNativeCert(&cert, native, "pfx-pw") ||
        !vault::SetNativeCert(&cert, native, "pfx-pw")) {
      std::abort();
    }
    benchmark::DoNotOptimize(cert.PFX->data());
  }
}
BENCHMARK(BM_CertificateRecord)->ArgName("first")->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);

void BM_GeneratePassword(benchmark::State& state) {
  vault::PasswordOptions opts;
  opts.UpperCount = opts.LowerCount = opts.DigitCount = 4;
  opts.MinLength = 12;
  opts.MaxLength = 16;
  for (auto _ : state) {
    auto pw = vault::GeneratePassword(opts);
    benchmark::DoNotOptimize(OrDie(pw).data());
  }
}
BENCHMARK(BM_GeneratePassword);

}  // namespace
