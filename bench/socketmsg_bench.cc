// Decoding and encoding a response whose single "data" value is 50 MiB: the client's hot path
// for a large roster. Bytes processed are the message's bytes.
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "socketmsg_message.h"

namespace varnhold::bench {
namespace {

void BM_DecodeResponse50MB(benchmark::State& state) {
  auto src = BigDataResponse(k50MB);
  const std::string msg = src.MarshalBinary().bytes;
  for (auto _ : state) {
    socketmsg::Response r;
    if (!r.UnmarshalBinary(msg)) std::abort();
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(msg.size()));
}
BENCHMARK(BM_DecodeResponse50MB)->Unit(benchmark::kMillisecond)->UseRealTime();

// As the client decodes: from the buffer it read the answer into, which the value takes over.
void BM_DecodeOwnedResponse50MB(benchmark::State& state) {
  auto src = BigDataResponse(k50MB);
  const std::string msg = src.MarshalBinary().bytes;
  for (auto _ : state) {
    state.PauseTiming();
    std::string in = msg;  // the read buffer, filled before decoding starts
    state.ResumeTiming();
    socketmsg::Response r;
    if (!r.UnmarshalOwnedBinary(std::move(in))) std::abort();
    benchmark::DoNotOptimize(r);
    state.PauseTiming();
    r = {};
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(msg.size()));
}
BENCHMARK(BM_DecodeOwnedResponse50MB)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_EncodeResponse50MB(benchmark::State& state) {
  auto r = BigDataResponse(k50MB);
  std::size_t size = 0;
  for (auto _ : state) {
    auto enc = r.MarshalBinary();
    if (enc.error) std::abort();
    size = enc.bytes.size();
    benchmark::DoNotOptimize(enc);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(size));
}
BENCHMARK(BM_EncodeResponse50MB)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace varnhold::bench
