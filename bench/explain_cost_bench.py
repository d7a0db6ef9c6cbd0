"""What keeping values' origins costs an inventory lookup: two builds of varnhold-server (one
without the explain query, one with it) on the same site, every lookup assembled (cache_seconds
= 0). Run by bench/explain_cost_bench.sh, which builds bench/replay_fake.c and bench/loadgen.c:

    python3 bench/explain_cost_bench.py BASE_BUILD NEW_BUILD REPLAY_FAKE LOADGEN ROUNDS

The site is bench/site_bench.py's (VH_SITE_MINIONS stored minions, default here 30), recorded
once from the Python fakes with both builds asking every minion, then replayed by
bench/replay_fake.c at VH_XBENCH_LATENCY_MS per request (default 0, so that the server's own
work is what the lookup waits for) to both servers alike.

Measures, each new/base beside the figures of every build:
  instructions  each build's server run under callgrind; after one warm-up pass over every
                minion the counters are zeroed, VH_XBENCH_PASSES (default 4) passes over every
                minion are asked one at a time, and the server's instructions (all threads,
                user space) are dumped: instructions per lookup. The load of other processes
                does not move this count; VH_XBENCH_CG_ROUNDS (default 2) runs of each build, in
                turns, show how far thread timing does.
  latency       both servers running, ROUNDS rounds of one pass over every minion, one lookup
                at a time, the servers in turns lookup by lookup (the same minion to each, which
                one goes first alternating), so that both meet the same load: per round each
                server's median latency and its CPU time (user + system, every thread's
                schedstat) per lookup;
  lookups/s     bench/loadgen asking one minion from VH_XBENCH_CLIENTS (default 1) clients for
                VH_XBENCH_SECONDS (default 2), ROUNDS rounds per server taken in turns (which
                goes first alternating): lookups/s and the server's CPU time per lookup.
Wall-clock figures as the median of the rounds with quartiles and extremes, and the ratio
new/base of the medians and round by round (paired rounds). On a machine that other work keeps
busy only the instruction count tells a few percent apart; one build measured against itself
(bench/explain_cost_bench.sh BUILD) shows how far the other figures move with nothing changed.

VH_XBENCH_CPUS=LIST runs both timed servers on those CPUs only (taskset -c LIST): with both on
one CPU, a neighbour's load falls on both alike rather than on whichever the scheduler placed
beside it, and the paired rounds spread less.
VH_XBENCH_SIM=1 adds callgrind's cache and branch simulations: misses and mispredictions per
lookup beside the instructions (a change the count of instructions does not show).
VH_XBENCH_KEEP=DIR keeps the callgrind dumps there (cg-base-1.callgrind, ...): where a count
differs, `callgrind_annotate --inclusive=no` of a base and a new dump, side by side.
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
SIM = os.environ.get("VH_XBENCH_SIM") == "1"
CPUS = os.environ.get("VH_XBENCH_CPUS", "")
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
    """The token check that the servers' renewal makes now and then (recorded without its
    token, as every request is, so the answer serves either server)."""
    login = json.loads(urllib.request.urlopen(urllib.request.Request(
        vault.url + "/v1/auth/approle/login", method="POST",
        data=json.dumps({"role_id": sb.ROLE_ID, "secret_id": sb.SECRET_ID}).encode())).read())
    urllib.request.urlopen(urllib.request.Request(
        vault.url + "/v1/auth/token/lookup-self",
        headers={"X-Vault-Token": login["auth"]["client_token"]})).read()


def wrapped(binary, workdir, name, prefix):
    """A script that runs `binary` under the command `prefix` in its own process (exec keeps
    the PID that sb.Server knows, which callgrind_control addresses and /proc shows)."""
    script = os.path.join(workdir, name + ".sh")
    with open(script, "w") as f:
        f.write('#!/bin/sh\nexec %s %s "$@"\n' % (prefix, binary))
    os.chmod(script, 0o755)
    return script


def under_callgrind(binary, workdir, name):
    """The script running `binary` under callgrind, and the file its dumps are named after."""
    out = os.path.join(workdir, name + ".callgrind")
    sim = "--cache-sim=yes --branch-sim=yes " if SIM else ""
    prefix = "valgrind -q --tool=callgrind %s--callgrind-out-file=%s" % (sim, out)
    return wrapped(binary, workdir, name, prefix), out


def first_lookup(server, minion):
    """The socket's file is there before the server listens on it, a while before under
    valgrind."""
    deadline = time.monotonic() + 120
    while True:
        try:
            return sb.lookup(server.sock, minion)
        except ConnectionRefusedError:
            if server.proc.poll() is not None or time.monotonic() > deadline:
                raise
            time.sleep(0.1)


def callgrind(pid, command):
    subprocess.run(["callgrind_control", command, str(pid)], check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=600)


def dumped_counts(out):
    """{event: count} of the one dump callgrind_control -d wrote beside `out` (Ir: instructions;
    with the simulations, cache misses and mispredicted branches too), and the dump's path."""
    dumps = [p for p in os.listdir(os.path.dirname(out))
             if p.startswith(os.path.basename(out) + ".")]
    if len(dumps) != 1:
        raise RuntimeError("expected one callgrind dump for %s, found %s" % (out, dumps))
    path = os.path.join(os.path.dirname(out), dumps[0])
    events = None
    with open(path) as f:
        for line in f:
            if line.startswith("events:"):
                events = line.split()[1:]
            elif line.startswith(("summary:", "totals:")) and events:
                return dict(zip(events, map(int, line.split()[1:]))), path
    raise RuntimeError("no totals in " + path)


def replayed_requests(replays):
    return sum(r.call("GET", "/_replay/stats")["requests"] for r in replays.all)


def instructions_per_lookup(binary, workdir, replays, name):
    """({event: count}, requests to the services) per lookup of the server under callgrind."""
    script, out = under_callgrind(binary, workdir, name)
    server = sb.Server(script, workdir, name, TABLE, sb.sources_toml(replays))
    try:
        first_lookup(server, site.names()[0])
        for minion in site.names():  # connections opened, Vault logged in
            sb.lookup(server.sock, minion)
        callgrind(server.proc.pid, "-z")
        requests = replayed_requests(replays)
        for _ in range(PASSES):
            for minion in site.names():
                sb.lookup(server.sock, minion)
        requests = replayed_requests(replays) - requests
        callgrind(server.proc.pid, "-d")
        counts, dump = dumped_counts(out)
    finally:
        server.stop()
    if KEEP:
        shutil.copy(dump, os.path.join(KEEP, name + ".callgrind"))
    lookups = PASSES * len(site.names())
    return {event: n / lookups for event, n in counts.items()}, requests / lookups


def cpu_ns(pid):
    """CPU time the process's threads have used so far, in ns (each thread's schedstat: finer
    than the clock ticks of /proc/PID/stat; the server's threads live as long as it)."""
    total = 0
    for task in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/schedstat" % (pid, task)) as f:
                total += int(f.read().split()[0])
        except FileNotFoundError:
            pass
    return total


def interleaved_rounds(servers, rounds):
    """Lookups one at a time, the two servers in turns lookup by lookup (the same minion to
    each, which one goes first alternating), one pass over every minion a round. Per round and
    server: the median latency and the CPU time per lookup, in µs."""
    latency = {side: [] for side in SIDES}
    cpu = {side: [] for side in SIDES}
    names = site.names()
    for r in range(rounds):
        times = {side: [] for side in SIDES}
        before = {side: cpu_ns(servers[side].proc.pid) for side in SIDES}
        for i, minion in enumerate(names):
            for side in SIDES if (r + i) % 2 == 0 else SIDES[::-1]:
                times[side].append(sb.lookup(servers[side].sock, minion)[0])
        for side in SIDES:
            latency[side].append(statistics.median(times[side]) * 1e6)
            cpu[side].append((cpu_ns(servers[side].proc.pid) - before[side]) / len(names) / 1e3)
    return latency, cpu


def loadgen_rounds(loadgen, servers, rounds):
    """bench/loadgen against each server in turns (which one goes first alternating), one
    minion asked by CLIENTS clients for SECONDS a round. Per round and server: lookups/s and
    the CPU time per lookup in µs."""
    rate = {side: [] for side in SIDES}
    cpu = {side: [] for side in SIDES}
    minion = site.names()[1]
    for r in range(rounds):
        for side in SIDES if r % 2 == 0 else SIDES[::-1]:
            pid = servers[side].proc.pid
            before = cpu_ns(pid)
            out = subprocess.run([loadgen, servers[side].sock, minion, str(CLIENTS), str(SECONDS)],
                                 check=True, capture_output=True, text=True).stdout.split()
            rate[side].append(float(out[0]))
            cpu[side].append((cpu_ns(pid) - before) / int(out[1]) / 1e3)
    return rate, cpu


def spread(values, fmt="%.1f"):
    """median [lower quartile, upper quartile] (min..max)"""
    v = sorted(values)
    q = statistics.quantiles(v, n=4, method="inclusive") if len(v) > 1 else v * 3
    return (fmt + " [" + fmt + ", " + fmt + "] (" + fmt + ".." + fmt + ")") % (
        q[1], q[0], q[2], v[0], v[-1])


def report(title, per_round):
    """Each build's rounds, and new/base of the medians and round by round."""
    print(title + ": median [quartiles] (min..max) of the rounds")
    for side in SIDES:
        print("  %-4s %s" % (side, spread(per_round[side])))
    base, new = per_round["base"], per_round["new"]
    print("  new/base %.4f of the medians; round by round %s" %
          (statistics.median(new) / statistics.median(base),
           spread([n / b for n, b in zip(new, base)], "%.4f")))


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
            requests = {side: [] for side in SIDES}
            for r in range(CG_ROUNDS):
                for side, binary in zip(SIDES, binaries):
                    t = time.perf_counter()
                    count, asked = instructions_per_lookup(binary, workdir, replays,
                                                           "cg-%s-%d" % (side, r + 1))
                    instructions[side].append(count)
                    requests[side].append(asked)
                    print("  callgrind %s run %d: %.0f instructions per lookup (%.0f s)" %
                          (side, r + 1, count["Ir"], time.perf_counter() - t), flush=True)

            servers = {}
            try:
                for side, binary in zip(SIDES, binaries):
                    if CPUS:
                        binary = wrapped(binary, workdir, "timed-" + side, "taskset -c " + CPUS)
                    servers[side] = sb.Server(binary, workdir, "timed-" + side, TABLE,
                                              sb.sources_toml(replays))
                    first_lookup(servers[side], site.names()[0])
                interleaved_rounds(servers, 1)  # warm-up
                latency, cpu = interleaved_rounds(servers, rounds)
                rate, loaded_cpu = loadgen_rounds(loadgen, servers, rounds)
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
    print("instructions per lookup (callgrind, user space, every thread; %d lookups a run):" %
          (PASSES * len(site.names())))
    for side in SIDES:
        print("  %-4s %s" % (side, "  ".join("%.0f" % c["Ir"] for c in instructions[side])))
    for event in instructions["base"][0]:
        base, new = (statistics.median(c[event] for c in instructions[side]) for side in SIDES)
        print("  %-5s per lookup, medians: base %.0f, new %.0f, new/base %.4f" %
              (event, base, new, new / base if base else float("nan")))
    print("requests to the services per lookup (the same runs; what the kernel is asked for): "
          "base %s, new %s" % tuple(" ".join("%.2f" % n for n in requests[side])
                                   for side in SIDES))
    n = len(site.names())
    report("latency of a lookup, µs (%d rounds of %d lookups a server, one at a time, servers in "
           "turns lookup by lookup; a round's median)" % (rounds, n), latency)
    report("server CPU per lookup, µs (user + system; same rounds)", cpu)
    report("lookups/s, bench/loadgen, %d client(s), %d rounds of %g s a server in turns" %
           (CLIENTS, rounds, SECONDS), rate)
    report("server CPU per lookup, µs (same loadgen rounds)", loaded_cpu)
    misses = sum(s["misses"] for s in stats)
    print("replayed requests %d, misses %d; load average at the end %s" %
          (sum(s["requests"] for s in stats), misses, sb.load()))
    if misses:
        sys.exit("some requests had no recorded answer: the figures do not hold")


if __name__ == "__main__":
    main()
