// Key and password generation of the Vault secret source: the Salt key pair a new minion gets
// (RSA, 4096 bits; 2048 for comparison), deriving the public key from a stored private key
// (what every lookup of a known minion pays), and one password with the default options.
//
// RSA generation time varies widely from key to key (the search for primes), so the key
// benchmarks run a fixed, larger number of iterations and report the mean.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>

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
