"""What keeping values' origins costs an inventory lookup: two builds of varnhold-server (one
without the explain query, one with it) on the same site, every lookup assembled (cache_seconds
= 0). Run by bench/explain_cost_bench.sh, which builds bench/replay_fake.c and bench/loadgen.c:

    python3 bench/explain_cost_bench.py BASE_BUILD NEW_BUILD REPLAY_FAKE LOADGEN ROUNDS

The site is bench/site_bench.py's (VH_SITE_MINIONS stored minions, default here 30), recorded
once from the Python fakes with both builds asking every minion, then replayed by
bench/replay_fake.c at VH_XBENCH_LATENCY_MS per request (default 0, so that the server's own
work is what the lookup waits for) to both servers alike.

Two measures that the load of other processes disturbs little:
  instructions  each build's server run under callgrind; after one warm-up pass over every
                minion the counters are zeroed, VH_XBENCH_PASSES (default 4) passes over every
                minion are asked one at a time, and the server's instructions (all threads,
                user space) are dumped: instructions per lookup. VH_XBENCH_CG_ROUNDS (default 2)
                runs of each build, in turns, show how far the count moves between runs.
  latency, CPU  both servers running; bench/loadgen asks one stored minion from
                VH_XBENCH_CLIENTS (default 1) clients for VH_XBENCH_SECONDS (default 2) a round,
                ROUNDS rounds per build taken in turns (base first in odd rounds, new first in
                even ones, so that a drift of the machine falls on both): per round the mean
                latency of a lookup (clients / lookups per second) and the server's CPU time
                (user + system, /proc) per lookup. Medians with quartiles and extremes, and the
                round-by-round ratio new/base.

VH_XBENCH_KEEP=DIR keeps the callgrind dumps there (callgrind_annotate, or compare two of them
function by function with `callgrind_annotate --inclusive=no FILE`).
"""

import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request

os.environ.setdefault("VH_SITE_MINIONS", "30")

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import site_bench as site  # noqa: E402
import sources_bench as sb  # noqa: E402

LATENCY_MS = int(os.environ.get("VH_XBENCH_LATENCY_MS", "0"))
PASSES = int(os.environ.get("VH_XBENCH_PASSES", "4"))
CG_ROUNDS = int(os.environ.get("VH_XBENCH_CG_ROUNDS", "2"))
CLIENTS = int(os.environ.get("VH_XBENCH_CLIENTS", "1"))
SECONDS = float(os.environ.get("VH_XBENCH_SECONDS", "2"))
KEEP = os.environ.get("VH_XBENCH_KEEP", "")
TABLE = "cache_seconds = 0\n"
SIDES = ("base", "new")


def server_binary(build):
    return os.path.join(build, "src", "server", "varnhold-server")


def record(fakes, binaries, workdir):
    """Every request both builds make for one pass over every minion, appended to one recording
    per service, which then serves both."""
    for f in fakes.all:
        f.call("POST", "/_fake/record", {"file": os.path.join(workdir, f.kind + ".rec")})
    try:
        for side, binary in zip(SIDES, binaries):
            server = sb.Server(binary, workdir, "record-" + side, TABLE, sb.sources_toml(fakes))
            try:
                for name in site.names():
                    sb.lookup(server.sock, name)
            finally:
                server.stop()
        record_token_lookup(fakes.vault)
    finally:
        for f in fakes.all:
            f.call("POST", "/_fake/record", {"file": ""})


def record_token_lookup(vault):
    """The token check that the servers' renewal makes now and then (a request that only the
    Vault token, not recorded, tells apart from another server's)."""
    login = json.loads(urllib.request.urlopen(urllib.request.Request(
        vault.url + "/v1/auth/approle/login", method="POST",
        data=json.dumps({"role_id": sb.ROLE_ID, "secret_id": sb.SECRET_ID}).encode())).read())
    urllib.request.urlopen(urllib.request.Request(
        vault.url + "/v1/auth/token/lookup-self",
        headers={"X-Vault-Token": login["auth"]["client_token"]})).read()


def under_callgrind(binary, workdir, name):
    """A script that runs `binary` under callgrind in its own process (exec keeps the PID that
    sb.Server knows, which callgrind_control addresses)."""
    script = os.path.join(workdir, name + ".sh")
    out = os.path.join(workdir, name + ".callgrind")
    with open(script, "w") as f:
        f.write('#!/bin/sh\nexec valgrind -q --tool=callgrind --callgrind-out-file=%s %s "$@"\n' %
                (out, binary))
    os.chmod(script, 0o755)
    return script, out


def callgrind(pid, command):
    subprocess.run(["callgrind_control", command, str(pid)], check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=600)


def dumped_instructions(out):
    """The instruction count of the one dump callgrind_control -d wrote beside `out`."""
    dumps = [p for p in os.listdir(os.path.dirname(out))
             if p.startswith(os.path.basename(out) + ".")]
    if len(dumps) != 1:
        raise RuntimeError("expected one callgrind dump for %s, found %s" % (out, dumps))
    path = os.path.join(os.path.dirname(out), dumps[0])
    with open(path) as f:
        for line in f:
            if line.startswith(("summary:", "totals:")):
                return int(line.split()[1]), path
    raise RuntimeError("no totals in " + path)


def instructions_per_lookup(binary, workdir, urls_of, name):
    script, out = under_callgrind(binary, workdir, name)
    server = sb.Server(script, workdir, name, TABLE, sb.sources_toml(urls_of))
    try:
        for minion in site.names():  # connections opened, Vault logged in
            sb.lookup(server.sock, minion)
        callgrind(server.proc.pid, "-z")
        for _ in range(PASSES):
            for minion in site.names():
                sb.lookup(server.sock, minion)
        callgrind(server.proc.pid, "-d")
        total, dump = dumped_instructions(out)
    finally:
        server.stop()
    if KEEP:
        shutil.copy(dump, os.path.join(KEEP, name + ".callgrind"))
    return total / (PASSES * len(site.names()))


def cpu_ticks(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])


def loadgen_round(loadgen, server, minion):
    """(mean latency of a lookup in µs, server CPU ticks, lookups) of one loadgen run."""
    before = cpu_ticks(server.proc.pid)
    out = subprocess.run([loadgen, server.sock, minion, str(CLIENTS), str(SECONDS)], check=True,
                         capture_output=True, text=True).stdout.split()
    ticks = cpu_ticks(server.proc.pid) - before
    rate, lookups = float(out[0]), int(out[1])
    return CLIENTS / rate * 1e6, ticks, lookups


def cpu_us(ticks, lookups):
    return ticks / os.sysconf("SC_CLK_TCK") / lookups * 1e6


def spread(values):
    """median [lower quartile, upper quartile] (min..max)"""
    v = sorted(values)
    q = statistics.quantiles(v, n=4) if len(v) > 1 else [v[0], v[0], v[0]]
    return "%.1f [%.1f, %.1f] (%.1f..%.1f)" % (q[1], q[0], q[2], v[0], v[-1])


def ratio_spread(values):
    v = sorted(values)
    q = statistics.quantiles(v, n=4) if len(v) > 1 else [v[0], v[0], v[0]]
    return "%.4f [%.4f, %.4f] (%.4f..%.4f)" % (q[1], q[0], q[2], v[0], v[-1])


def main():
    if len(sys.argv) != 6:
        sys.exit("usage: explain_cost_bench.py BASE_BUILD NEW_BUILD REPLAY_FAKE LOADGEN ROUNDS")
    binaries = [server_binary(sys.argv[1]), server_binary(sys.argv[2])]
    tool, loadgen, rounds = sys.argv[3], sys.argv[4], int(sys.argv[5])
    workdir = tempfile.mkdtemp(prefix="vh-xbench-")
    try:
        print("explain cost: %d stored minions, cache_seconds = 0, replays at %d ms per request; "
              "load average %s" % (len(site.names()), LATENCY_MS, sb.load()), flush=True)
        fakes = sb.Fakes()
        try:
            t = time.perf_counter()
            site.seed(fakes)
            site.store_minions(fakes, binaries[0], workdir)
            record(fakes, binaries, workdir)
            urls = [f.url for f in (fakes.netbox, fakes.vault, fakes.licences)]
            print("  seeded and recorded in %.1f s" % (time.perf_counter() - t), flush=True)
        finally:
            fakes.stop()
        replays = site.Services(*[site.Replay(tool, kind, os.path.join(workdir, kind + ".rec"),
                                              url, LATENCY_MS)
                                  for kind, url in zip(site.KINDS, urls)])
        try:
            instructions = {side: [] for side in SIDES}
            for r in range(CG_ROUNDS):
                for side, binary in zip(SIDES, binaries):
                    t = time.perf_counter()
                    instructions[side].append(instructions_per_lookup(
                        binary, workdir, replays, "cg-%s-%d" % (side, r + 1)))
                    print("  callgrind %s round %d: %.0f instructions per lookup (%.0f s)" %
                          (side, r + 1, instructions[side][-1], time.perf_counter() - t),
                          flush=True)

            servers = {side: sb.Server(binary, workdir, "timed-" + side, TABLE,
                                       sb.sources_toml(replays))
                       for side, binary in zip(SIDES, binaries)}
            minion = site.names()[1]
            latency = {side: [] for side in SIDES}
            cpu = {side: [] for side in SIDES}  # (ticks, lookups) of each round
            try:
                for side in SIDES:  # warm-up
                    loadgen_round(loadgen, servers[side], minion)
                for r in range(rounds):
                    for side in SIDES if r % 2 == 0 else SIDES[::-1]:
                        lat, ticks, lookups = loadgen_round(loadgen, servers[side], minion)
                        latency[side].append(lat)
                        cpu[side].append((ticks, lookups))
            finally:
                for s in servers.values():
                    s.stop()
            stats = [r.call("GET", "/_replay/stats") for r in replays.all]
        finally:
            for r in replays.all:
                r.stop()
    finally:
        shutil.rmtree(workdir, ignore_errors=True)

    print()
    base_i, new_i = (statistics.median(instructions[s]) for s in SIDES)
    print("instructions per lookup (callgrind, %d lookups a run, %d runs each):" %
          (PASSES * len(site.names()), CG_ROUNDS))
    for side in SIDES:
        print("  %-4s %s" % (side, "  ".join("%.0f" % i for i in instructions[side])))
    print("  new/base %.4f (medians)" % (new_i / base_i))
    print("latency of one lookup, µs, %d client(s), %d rounds of %g s each: median [quartiles] "
          "(min..max)" % (CLIENTS, rounds, SECONDS))
    for side in SIDES:
        print("  %-4s %s" % (side, spread(latency[side])))
    print("  new/base of the medians %.4f; round by round %s" %
          (statistics.median(latency["new"]) / statistics.median(latency["base"]),
           ratio_spread([n / b for n, b in zip(latency["new"], latency["base"])])))
    print("server CPU per lookup, µs (user + system), same rounds: median [quartiles] (min..max); "
          "all rounds' CPU time / all their lookups")
    per_round = {side: [cpu_us(*c) for c in cpu[side]] for side in SIDES}
    pooled = {side: cpu_us(*map(sum, zip(*cpu[side]))) for side in SIDES}
    for side in SIDES:
        print("  %-4s %s; %.1f" % (side, spread(per_round[side]), pooled[side]))
    print("  new/base of the medians %.4f, of all rounds %.4f; round by round %s" %
          (statistics.median(per_round["new"]) / statistics.median(per_round["base"]),
           pooled["new"] / pooled["base"],
           ratio_spread([n / b for n, b in zip(per_round["new"], per_round["base"])])))
    misses = sum(s["misses"] for s in stats)
    print("replayed requests %d, misses %d; load average at the end %s" %
          (sum(s["requests"] for s in stats), misses, sb.load()))
    if misses:
        sys.exit("some requests had no recorded answer: the figures do not hold")


if __name__ == "__main__":
    main()
