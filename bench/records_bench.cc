// Record decoding and writing: a 100,000-entry roster answer (~65 MB), a minion record with
// large pillars (~20 MB) and a typical 30 KB minion record, each decoded from JSON and written
// as indented JSON and as YAML.
//
// Large inputs get the heap preparation the client gives large answers.
//
// Inputs come from bench/gen_data.py; they are generated into $VH_BENCH_DATA (default
// /tmp/varnhold_bench_data) on the first run.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "codec/json.h"
#include "codec/yaml.h"
#include "datasources/minion.h"
#include "datasources/roster.h"
#include "platform/memory.h"

namespace {

namespace codec = varnhold::codec;
namespace ds = varnhold::datasources;

std::string DataDir() {
  const char* env = std::getenv("VH_BENCH_DATA");
  return env != nullptr ? env : "/tmp/varnhold_bench_data";
}

const std::string& Input(const char* name) {
  static std::map<std::string, std::string> cache;
  auto it = cache.find(name);
  if (it != cache.end()) return it->second;
  const std::string path = DataDir() + "/" + name;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::string script = __FILE__;
    script = script.substr(0, script.rfind('/')) + "/gen_data.py";
    const std::string cmd = "python3 '" + script + "' '" + DataDir() + "'";
    if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "failed: %s\n", cmd.c_str());
    in.open(path, std::ios::binary);
  }
  std::stringstream ss;
  ss << in.rdbuf();
  return cache[name] = ss.str();
}

template <class R>
void OrAbort(const R& result) {
  if (!result) {
    std::fprintf(stderr, "decode failed: %s\n", result.error().Text().c_str());
    std::abort();
  }
}

void Decode(const std::string& text, ds::Minion& out) { OrAbort(codec::FromJson(text, out)); }
// Roster answers are decoded as the client decodes them, entry by entry.
void Decode(const std::string& text, ds::RosterMap& out) {
  OrAbort(ds::DecodeRosterJson(text, out));
}

enum class Out { kNone, kJson, kYaml };

template <class T>
void Run(benchmark::State& state, const char* file, Out out) {
  const std::string& text = Input(file);
  // As the client does when a large answer arrives (see client/sock_conn.cc).
  if (text.size() >= (std::size_t{8} << 20))
    varnhold::platform::PrepareHeapForLargeWork(3 * text.size());
  // Written to /dev/null as the client writes its output: streamed to a descriptor.
  const int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  T v;
  for (auto _ : state) {
    v = T();
    Decode(text, v);
    if (out == Out::kJson) {
      codec::JsonWriter w(devnull, true);
      w.Write(v);
      if (!w.Flush()) std::abort();
    } else if (out == Out::kYaml) {
      if (!codec::WriteYaml(v, devnull)) std::abort();
    }
    benchmark::DoNotOptimize(v);
  }
  ::close(devnull);
  std::size_t written = 0;
  if (out == Out::kJson) written = codec::ToJson(v, true).size();
  if (out == Out::kYaml) written = codec::ToYaml(v).size();
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
  state.counters["in_MB"] = static_cast<double>(text.size()) / 1e6;
  state.counters["out_MB"] = static_cast<double>(written) / 1e6;
}

void BM_Roster100k_Decode(benchmark::State& s) {
  Run<ds::RosterMap>(s, "roster_100k.json", Out::kNone);
}
void BM_Roster100k_DecodeJson(benchmark::State& s) {
  Run<ds::RosterMap>(s, "roster_100k.json", Out::kJson);
}
void BM_Roster100k_DecodeYaml(benchmark::State& s) {
  Run<ds::RosterMap>(s, "roster_100k.json", Out::kYaml);
}
void BM_Minion20MB_Decode(benchmark::State& s) {
  Run<ds::Minion>(s, "minion_20mb.json", Out::kNone);
}
void BM_Minion20MB_DecodeJson(benchmark::State& s) {
  Run<ds::Minion>(s, "minion_20mb.json", Out::kJson);
}
void BM_Minion20MB_DecodeYaml(benchmark::State& s) {
  Run<ds::Minion>(s, "minion_20mb.json", Out::kYaml);
}
void BM_Minion30KB_Decode(benchmark::State& s) {
  Run<ds::Minion>(s, "minion_30kb.json", Out::kNone);
}
void BM_Minion30KB_DecodeJson(benchmark::State& s) {
  Run<ds::Minion>(s, "minion_30kb.json", Out::kJson);
}
void BM_Minion30KB_DecodeYaml(benchmark::State& s) {
  Run<ds::Minion>(s, "minion_30kb.json", Out::kYaml);
}

BENCHMARK(BM_Roster100k_Decode)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Roster100k_DecodeJson)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Roster100k_DecodeYaml)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Minion20MB_Decode)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Minion20MB_DecodeJson)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Minion20MB_DecodeYaml)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Minion30KB_Decode)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Minion30KB_DecodeJson)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Minion30KB_DecodeYaml)->Unit(benchmark::kMicrosecond);

}  // namespace
