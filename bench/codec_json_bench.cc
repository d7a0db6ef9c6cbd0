// JSON reading and writing of a roster-sized answer through the free-form Value: one object of
// 100,000 roster-like entries, about 50 MB of JSON. Reports MB/s of the input text for parsing,
// for indented writing, and for both in a row (what the client does with a roster answer).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <rapidjson/document.h>
#include <rapidjson/memorystream.h>
#include <unistd.h>

#include <string>

#include "codec/json.h"

namespace {

using varnhold::codec::JsonWriter;
using varnhold::codec::ParseJson;
using varnhold::codec::ToJson;
using varnhold::codec::Value;

// Entries of about 500 bytes, so 100,000 of them make about 50 MB.
const std::string& Input() {
  static const std::string text = [] {
    std::string s = "{";
    for (int i = 0; i < 100000; ++i) {
      const std::string n = std::to_string(i);
      if (i > 0) s += ',';
      s += "\"minion-" + n + ".dc1.example.org\":{";
      s += "\"host\":\"10." + std::to_string(i / 65536) + "." + std::to_string(i / 256 % 256) +
           "." + std::to_string(i % 256) + "\",";
      s += "\"user\":\"salt-deploy\",\"passwd\":\"Zq8#vL2!pR5@kT9$" + n + "\",";
      s += "\"port\":" + std::to_string(22 + i % 3) + ",\"sudo\":true,\"tty\":false,";
      s += "\"priv\":\"/etc/salt/pki/master/ssh/salt-ssh.rsa\",\"timeout\":30,";
      s += "\"thin_dir\":\"/var/tmp/salt-thin-" + n + "\",";
      s += "\"ssh_options\":[\"StrictHostKeyChecking=no\",\"UserKnownHostsFile=/dev/null\","
           "\"ConnectTimeout=10\",\"ServerAliveInterval=60\"],";
      s += "\"minion_opts\":{\"log_level\":\"warning\",\"grains\":{\"role\":\"web\",\"rack\":" +
           std::to_string(i % 40) + ",\"weight\":0.25},\"mine_interval\":60,";
      s += "\"file_roots\":{\"base\":[\"/srv/salt\",\"/srv/formulas\"]}}}";
    }
    s += "}";
    return s;
  }();
  return text;
}

void BM_Parse(benchmark::State& state) {
  const std::string& in = Input();
  for (auto _ : state) {
    auto v = ParseJson(in);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(in.size()));
}

void BM_WriteIndented(benchmark::State& state) {
  const Value v = ParseJson(Input()).value();
  std::size_t size = 0;
  for (auto _ : state) {
    std::string out = ToJson(v, true);
    size = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.counters["out_bytes"] = static_cast<double>(size);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(Input().size()));
}

// Parse, then stream the indented text to /dev/null through the 64 KiB chunk buffer.
void BM_ParseAndWriteIndentedToFd(benchmark::State& state) {
  const std::string& in = Input();
  const int fd = ::open("/dev/null", O_WRONLY);
  for (auto _ : state) {
    auto v = ParseJson(in);
    JsonWriter w(fd, true);
    auto st = varnhold::codec::WriteJson(*v, w);
    benchmark::DoNotOptimize(st);
  }
  ::close(fd);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(in.size()));
}

// Reference point: RapidJSON's own document, same flags but recursive and without UTF-8 repair,
// sorted keys or exact number ownership. The gap to BM_Parse is the price of Value.
void BM_BaselineRapidJsonDocument(benchmark::State& state) {
  const std::string& in = Input();
  for (auto _ : state) {
    rapidjson::Document d;
    rapidjson::MemoryStream ms(in.data(), in.size());
    d.ParseStream<rapidjson::kParseNumbersAsStringsFlag | rapidjson::kParseValidateEncodingFlag>(
        ms);
    benchmark::DoNotOptimize(d);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(in.size()));
}

}  // namespace

BENCHMARK(BM_BaselineRapidJsonDocument)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Parse)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_WriteIndented)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ParseAndWriteIndentedToFd)->Unit(benchmark::kMillisecond)->UseRealTime();
