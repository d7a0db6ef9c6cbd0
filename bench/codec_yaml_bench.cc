// YAML writing of a roster-sized answer: 100,000 entries, about 50 MB of YAML, the size of the
// largest salt-ssh roster the client prints. Reports the throughput of the YAML writer into a
// string and streamed to /dev/null.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "codec/value.h"
#include "codec/yaml.h"

namespace bench {

// Every member is optional or a vector, and each is given its own YAML key with yaml_omitempty in
// the Record below.
struct Base {
  std::optional<std::string> User;
  std::optional<std::string> Passwd;
  std::optional<bool> Sudo;
  std::optional<bool> Tty;
  std::optional<std::string> Priv;
  std::optional<std::int64_t> Timeout;
  std::optional<std::string> ThinDir;
  std::vector<std::string> SSHOptions;
};

// MinionOpts holds a free-form Object, so its nested keys and numbers reach the writer as plain
// Values rather than typed fields.
struct Entry {
  std::optional<std::string> Host;
  // Marked embedded in its Record, unlike Host and MinionOpts.
  std::optional<Base> base;
  std::optional<varnhold::codec::Object> MinionOpts;
};

}  // namespace bench

// Maps each Base member to a field name and a YAML key; the YAML keys hold spaces, so the writer
// must quote or emit them as they stand.
template <>
struct varnhold::codec::Record<bench::Base> {
  static constexpr std::string_view kTypeName = "datasources.RosterBase";
  static constexpr auto kFields = std::tuple{
      F(&bench::Base::User, "User", {.yaml = "SSH User", .yaml_omitempty = true}),
      F(&bench::Base::Passwd, "Passwd", {.yaml = "SSH Password", .yaml_omitempty = true}),
      F(&bench::Base::Sudo, "Sudo", {.yaml = "Use sudo", .yaml_omitempty = true}),
      F(&bench::Base::Tty, "Tty", {.yaml = "Use TTY", .yaml_omitempty = true}),
      F(&bench::Base::Priv, "Priv", {.yaml = "SSH Private Key", .yaml_omitempty = true}),
      F(&bench::Base::Timeout, "Timeout", {.yaml = "Timeout", .yaml_omitempty = true}),
      F(&bench::Base::ThinDir, "ThinDir", {.yaml = "Thin Dir", .yaml_omitempty = true}),
      F(&bench::Base::SSHOptions, "SSHOptions", {.yaml = "SSH Options", .yaml_omitempty = true}),
  };
};

template <>
struct varnhold::codec::Record<bench::Entry> {
  static constexpr std::string_view kTypeName = "datasources.RosterMinion";
  static constexpr auto kFields = std::tuple{
      F(&bench::Entry::Host, "Host", {.yaml = "SSH Host", .yaml_omitempty = true}),
      F(&bench::Entry::base, "base", {.embedded = true}),
      F(&bench::Entry::MinionOpts, "MinionOpts", {.yaml = "Minion Options"}),
  };
};

namespace {

using varnhold::codec::Number;
using varnhold::codec::Object;
using varnhold::codec::Value;

// Builds n entries keyed by id in a std::map, so the writer sees them in string order:
// "minion-10…" sorts before "minion-2…".
std::map<std::string, bench::Entry> Roster(int n) {
  std::map<std::string, bench::Entry> r;
  for (int i = 0; i < n; ++i) {
    std::string id = "minion-" + std::to_string(i) + ".dc1.example.org";
    bench::Entry e;
    // Spreads i over the last three octets; for i = 300 this gives 10.0.1.44.
    e.Host = "10." + std::to_string(i / 65536) + "." + std::to_string(i / 256 % 256) + "." +
             std::to_string(i % 256);
    bench::Base b;
    b.User = "salt";
    b.Passwd = "p4ss-" + std::to_string(i * 7919);
    b.Sudo = true;
    // Alternates Tty so both boolean values are written.
    b.Tty = i % 2 == 0;
    b.Priv = "/etc/salt/pki/master/ssh/salt-ssh.rsa";
    b.Timeout = 30;
    b.ThinDir = "/var/tmp/.salt-thin";
    b.SSHOptions = {"StrictHostKeyChecking=no", "UserKnownHostsFile=/dev/null",
                    "ConnectTimeout=10"};
    e.base = b;
    e.MinionOpts = Object::FromMembers({{"log_level", Value("warning")},
                                        {"grains", Value(Object::FromMembers({
                                                       {"role", Value("web")},
                                                       {"rack", Value(Number{"12"})},
                                                       {"weight", Value(Number{"0.5"})},
                                                       {"env", Value("on")},
                                                   }))}});
    r.emplace(std::move(id), std::move(e));
  }
  return r;
}

const auto& Data() {
  // Built once on the first call and shared by both benchmarks; that call comes before each timed
  // loop.
  static const auto data = Roster(100000);
  return data;
}

void BM_YamlRosterToString(benchmark::State& state) {
  const auto& data = Data();
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string out;
    // 64 MiB covers the roughly 50 MB output, so string growth is kept out of the timing.
    out.reserve(64 << 20);
    auto st = varnhold::codec::WriteYaml(data, &out);
    if (!st) state.SkipWithError(st.error().Text().c_str());
    bytes = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  // Uses the size from the last pass; every pass writes the same data, so each size is equal.
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes) * state.iterations());
  state.counters["MB"] = static_cast<double>(bytes) / 1e6;
}
// Three fixed iterations, since one pass writes about 50 MB.
BENCHMARK(BM_YamlRosterToString)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_YamlRosterToFd(benchmark::State& state) {
  const auto& data = Data();
  int fd = open("/dev/null", O_WRONLY);
  // Writing to the descriptor gives no byte count, so one untimed write into a string, before the
  // loop, gives the size used for the throughput.
  std::string probe;
  (void)varnhold::codec::WriteYaml(data, &probe);
  for (auto _ : state) {
    auto st = varnhold::codec::WriteYaml(data, fd);
    if (!st) state.SkipWithError(st.error().Text().c_str());
  }
  close(fd);
  state.SetBytesProcessed(static_cast<std::int64_t>(probe.size()) * state.iterations());
}
BENCHMARK(BM_YamlRosterToFd)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
