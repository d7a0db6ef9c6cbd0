// NetBox lookups of one device with 48 interfaces of 2 addresses each, against the fake NetBox
// answering every request after 20 ms. GetIfaces needs 1 interface page, then per interface 1
// address page, per address 1 prefix search and 1 site: 1 + 48 + 96 + 96 = 241 requests, 4 deep.
//
// Counters: wall time against the request depth x 20 ms ("depth_ms") and against the serial sum
// of all requests ("serial_ms"); the peak of requests in flight that the fake saw, which must
// never exceed the bound (the argument, NetBox client setting MaxInFlight).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>

#include "codec/json_reader.h"
#include "datasources/netbox/source/client.h"
#include "fakes/http_fake.h"

namespace {

using varnhold::netbox::Client;
using varnhold::netbox::Server;

constexpr int kIfaces = 48;
constexpr int kAddrsPerIface = 2;
constexpr int kLatencyMs = 20;
constexpr int kDepth = 4;  // interface page, address page, prefix search, site

std::string Seed() {
  std::string ifaces, addrs, prefixes;
  for (int i = 0; i < kIfaces; ++i) {
    ifaces += std::string(i ? "," : "") + "{\"id\": " + std::to_string(100 + i) +
              ", \"device\": {\"id\": 7}}";
    for (int j = 0; j < kAddrsPerIface; ++j) {
      const int n = i * kAddrsPerIface + j;
      const std::string net = "10." + std::to_string(n / 256) + "." + std::to_string(n % 256);
      addrs += std::string(n ? "," : "") + "{\"id\": " + std::to_string(1000 + n) +
               ", \"address\": \"" + net + ".9/24\", \"family\": {\"value\": 4}" +
               ", \"assigned_object_type\": \"dcim.interface\", \"assigned_object_id\": " +
               std::to_string(100 + i) + "}";
      prefixes += std::string(n ? "," : "") + "{\"id\": " + std::to_string(n + 1) +
                  ", \"prefix\": \"" + net + ".0/24\", \"site\": {\"id\": 1, \"url\": " +
                  "\"{base}/dcim/sites/1/\"}, \"custom_fields\": {\"gennat\": true}}";
    }
  }
  return R"({"devices": [{"id": 7, "name": "web01"}], "sites": [{"id": 1}], "interfaces": [)" +
         ifaces + "], \"ip_addresses\": [" + addrs + "], \"prefixes\": [" + prefixes + "]}";
}

varnhold::fakes::HttpFake& Fake() {
  static auto* fake = [] {
    auto* f = new varnhold::fakes::HttpFake("fake_netbox.py");
    f->Control("POST", "/_fake/seed", Seed());
    return f;
  }();
  return *fake;
}

std::uint64_t Number(const varnhold::codec::Value& v) {
  return std::strtoull(v.as_number().text.c_str(), nullptr, 10);
}

void BM_GetIfaces48x2(benchmark::State& state) {
  auto& fake = Fake();
  Client c;
  c.BaseURL = fake.base_url() + "/api";
  c.Token = "bench-token";
  c.MaxInFlight = static_cast<std::uint64_t>(state.range(0));
  auto item = c.GetItem("web01");
  if (!item) {
    state.SkipWithError(item.error().Text().c_str());
    return;
  }
  const Server device = std::get<Server>(*item);
  std::uint64_t peak = 0, requests = 0;
  for (auto _ : state) {
    fake.Reset();
    fake.Config("{\"latency_ms\": " + std::to_string(kLatencyMs) + "}");
    Server s = device;
    const auto t0 = std::chrono::steady_clock::now();
    auto st = c.GetIfaces(s);
    const auto t1 = std::chrono::steady_clock::now();
    if (!st) {
      state.SkipWithError(st.error().Text().c_str());
      return;
    }
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    auto stats = varnhold::codec::ParseJson(fake.Stats());
    peak = std::max(peak, Number(*stats->Find("peak_in_flight")));
    requests = stats->Find("requests")->as_array().size();
  }
  state.counters["bound"] = static_cast<double>(state.range(0));
  state.counters["peak_in_flight"] = static_cast<double>(peak);
  state.counters["requests"] = static_cast<double>(requests);
  state.counters["depth_ms"] = kDepth * kLatencyMs;
  state.counters["serial_ms"] = static_cast<double>(requests) * kLatencyMs;
  if (peak > static_cast<std::uint64_t>(state.range(0))) {
    state.SkipWithError("more requests in flight than the bound");
  }
}
BENCHMARK(BM_GetIfaces48x2)
    ->Arg(4)
    ->Arg(16)
    ->Arg(64)
    ->Arg(256)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

}  // namespace
