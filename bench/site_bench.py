"""varnhold-server on a whole site: 1,000 minions stored in Vault, every service answering each
request after 20 ms. Run by bench/site_bench.sh, which builds bench/replay_fake.c first:

    python3 bench/site_bench.py BUILD_DIR REPLAY_FAKE

The site: devices of 2 interfaces x 2 addresses (each address in one of four shared prefixes),
3 tenants in 2 tenant groups under one parent group, roles "web" and "base", one realm, one site;
every minion already stored in Vault (passwords, keys, certificate), so the runs only read.

Cases, each on a fresh server:
  lookup  round trips of one lookup, (wall at 20 ms per request - wall at 0 ms) / 20 ms, cold
          (cache_seconds = 0) and with the shared objects warm (another minion of the same
          tenant asked first); each wall the median of VH_SITE_LOOKUPS (7) lookups, served by
          the replays at 0 and at 20 ms per request;
  storm   every minion's record asked once, VH_SITE_STORM_CLIENTS at a time, record cache on
          (as when a Salt master restarts and every minion asks for its pillar);
  roster  one roster search glob '*'.

The Python fakes (bench/timed_fake.py) answer a few hundred requests a second and would measure
themselves, so each case is first run against them with no latency while they record every
request and its answer; the measured run is then served by bench/replay_fake.c (the recording,
20 ms per request, on the same ports). The recording is made anew at every run, so the figures
follow whatever requests the server makes. A request the recording lacks is a miss (404): the
figures hold only with 0 misses.

For each case: wall time, requests per service, the ideal (the busiest service's requests / 16
requests in flight x 20 ms), wall / ideal, the most requests in flight at each service, and the
CPU seconds of the replaying fakes and of the server over the run.

Environment: VH_SITE_MINIONS (default 1000), VH_SITE_LATENCY_MS (default 20), VH_SITE_FANOUT
(the server's fanout_threads; default: the server's default), VH_SITE_STORM_CLIENTS (lookups
asked at once in the storm; default 32), VH_SITE_CASES (the cases to run, comma-separated:
lookup, storm, roster; default every case).
"""

import concurrent.futures
import os
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import sources_bench as sb  # noqa: E402

MINIONS = int(os.environ.get("VH_SITE_MINIONS", "1000"))
LATENCY_MS = int(os.environ.get("VH_SITE_LATENCY_MS", "20"))
FANOUT = os.environ.get("VH_SITE_FANOUT", "")
# A Salt master that restarts has every minion ask at once (the server runs fetch_threads of
# them at a time); the counted-request tests ask 8 at a time (VH_SITE_STORM_CLIENTS=8).
STORM_CLIENTS = int(os.environ.get("VH_SITE_STORM_CLIENTS", "32"))
ROUND_TRIP_LOOKUPS = int(os.environ.get("VH_SITE_LOOKUPS", "7"))
IN_FLIGHT = 16  # the clients' default bound of requests in flight at one service
REALM = "prod"
DOMAIN = sb.DOMAIN
KINDS = ("netbox", "vault", "licenses")


def names():
    return ["node%04d.%s.%s" % (i, REALM, DOMAIN) for i in range(MINIONS)]


def netbox_site():
    site = {"id": 1, "url": "{base}/dcim/sites/1/"}
    parent = {"id": 10, "name": "all", "url": "{base}/tenancy/tenant-groups/10/"}
    groups = [{"id": 11, "name": "eu", "url": "{base}/tenancy/tenant-groups/11/",
               "parent": parent},
              {"id": 12, "name": "us", "url": "{base}/tenancy/tenant-groups/12/",
               "parent": parent}]
    tenants = [{"id": 1, "name": "acme", "url": "{base}/tenancy/tenants/1/", "group": groups[0]},
               {"id": 2, "name": "globex", "url": "{base}/tenancy/tenants/2/",
                "group": groups[0]},
               {"id": 3, "name": "initech", "url": "{base}/tenancy/tenants/3/",
                "group": groups[1]}]
    world = {"token": sb.NETBOX_TOKEN, "devices": [], "vms": [], "interfaces": [],
             "vm_interfaces": [], "ip_addresses": [],
             "sites": [{"id": 1, "name": "dc1", "custom_fields": {"dns_servers": "192.0.2.53"}}],
             "tenants": tenants, "tenant_groups": [dict(parent, parent=None)] + groups,
             "prefixes": [{"id": 50 + p, "prefix": "10.%d.0.0/16" % p, "site": site,
                           "custom_fields": {}} for p in range(1, 5)]}
    next_id = iter(range(1000, 10 ** 9))
    for i, name in enumerate(names()):
        tenant = tenants[i % 3]
        device = {"id": next(next_id), "name": name,
                  "tenant": {k: tenant[k] for k in ("id", "name", "url")},
                  "custom_fields": {"salt_roles": ["web", "base"],
                                    "salt_master": "salt01.example.org"}}
        for n in range(2):
            nic = {"id": next(next_id), "name": "eth%d" % n, "device": {"id": device["id"]}}
            world["interfaces"].append(nic)
            for a in range(2):
                ip = {"id": next(next_id),
                      "address": "10.%d.%d.%d/16" % (1 + 2 * n + a, i // 250, i % 250 + 1),
                      "family": {"value": 4, "label": "IPv4"},
                      "assigned_object_type": "dcim.interface", "assigned_object_id": nic["id"]}
                world["ip_addresses"].append(ip)
                if "primary_ip4" not in device:
                    device["primary_ip4"] = {"id": ip["id"], "family": 4,
                                             "address": ip["address"]}
        world["devices"].append(device)
    return world


def seed(fakes):
    v = fakes.vault
    sb.seed_vault(fakes, (REALM,))
    stamp = {"created_by_Varnhold": "2024-01-31 13:45:00 +0000 UTC"}
    v.call("POST", "/_fake/vault/seed", {"mount": "salt", "secrets": {
        "minion/%s/%s" % (REALM, names()[0]): stamp,
        "services/web": {"listen": 443},
        "services/base": {"ntp": True},
        "common/tenant_groups/eu/ntp": {"server": "ntp.eu.example.org"},
        "common/tenant_groups/us/ntp": {"server": "ntp.us.example.org"},
        "common/tenants/eu/acme/contact": {"mail": "ops@acme.example"},
        "common/tenants/eu/globex/contact": {"mail": "ops@globex.example"},
        "common/tenants/us/initech/contact": {"mail": "ops@initech.example"}}})
    fakes.netbox.reset(0)
    fakes.netbox.call("POST", "/_fake/seed", netbox_site())
    fakes.licences.reset(0)
    fakes.licences.call("POST", "/_fake/seed", {"token": sb.LICENCE_TOKEN, "rows": [
        {"id": 5 + k, "name": "Windows Server", "license_name": names()[k * 97 % MINIONS],
         "seats": 1, "product_key": "PKEY-SITE-%04d" % k} for k in range(10)]})


def store_minions(fakes, binary, workdir):
    """Every minion stored in Vault as the first is once its first lookup has completed it:
    making a key and certificate for each would take many minutes."""
    server = sb.Server(binary, workdir, "template", "cache_seconds = 0\n", sb.sources_toml(fakes))
    try:
        sb.lookup(server.sock, names()[0])
    finally:
        server.stop()
    sb.copy_minions(fakes, names(), models=names()[:1])


# --- the cases ------------------------------------------------------------------------------------

# Round trips of one lookup, cold (nothing kept) and with the shared objects warm (another
# minion of the same tenant asked first): (server, table).
LOOKUP_CASES = (("cold", "cache_seconds = 0\n"), ("warm", "cache_seconds = 600\n"))


def lookup_minions():
    """The minions timed: of tenant acme, like names()[0], which every run asks first (it opens
    the connections and, warm, fetches the shared objects)."""
    return names()[3::3][:ROUND_TRIP_LOOKUPS]


def timed_lookups(binary, workdir, urls_of, name, table):
    """The median wall time of the lookups of lookup_minions(), each asked once."""
    server = sb.Server(binary, workdir, name, table, sb.sources_toml(urls_of))
    try:
        sb.lookup(server.sock, names()[0])
        times = sorted(sb.lookup(server.sock, m)[0] for m in lookup_minions())
    finally:
        server.stop()
    return times[len(times) // 2]


def storm(server, client):
    with concurrent.futures.ThreadPoolExecutor(STORM_CLIENTS) as pool:
        answers = list(pool.map(lambda m: sb.lookup(server.sock, m), names()))
    return len(answers)


def roster(server, client):
    _, n = sb.roster_search(client, server.sock)
    return n


CASES = (("storm", "every record once, %d at a time, cache on" % STORM_CLIENTS,
          "cache_seconds = 60\n", storm),
         ("roster", "roster glob '*', fresh server", "", roster))
LOOKUPS = True
if os.environ.get("VH_SITE_CASES"):
    CASES = tuple(c for c in CASES if c[0] in os.environ["VH_SITE_CASES"].split(","))
    LOOKUPS = "lookup" in os.environ["VH_SITE_CASES"].split(",")


class Replay(sb.Fake):
    """bench/replay_fake.c serving one service's recording on the port its Python fake had."""

    # pylint: disable=super-init-not-called

    def __init__(self, tool, kind, recording, url, latency_ms=LATENCY_MS):
        self.kind = kind
        self.url = url
        port = url.rsplit(":", 1)[1]
        self.proc = subprocess.Popen([tool, recording, str(latency_ms), port],
                                     stdout=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline().split()
        if len(line) != 2 or line[0] != "PORT":
            raise RuntimeError("the %s replay did not start" % kind)


def run_case(binary, client, workdir, urls_of, name, table, work):
    if FANOUT:
        table += "fanout_threads = %d\n" % int(FANOUT)
    server = sb.Server(binary, workdir, name, table, sb.sources_toml(urls_of))
    try:
        pids = [server.proc.pid] + [f.proc.pid for f in urls_of.all]
        for f in urls_of.all:
            if isinstance(f, Replay):
                f.call("POST", "/_replay/reset")
        before = [sb.cpu_seconds(p) for p in pids]
        start = time.perf_counter()
        n = work(server, client)
        wall = time.perf_counter() - start
        cpu = [sb.cpu_seconds(p) - b for p, b in zip(pids, before)]
    finally:
        server.stop()
    return n, wall, cpu[0], cpu[1:]


class Services:
    """What sb.sources_toml and run_case need of the three services: .vault, .netbox, .licences
    (each with .url and .proc) and .all."""

    def __init__(self, netbox, vault, licences):
        self.netbox, self.vault, self.licences = netbox, vault, licences
        self.all = [netbox, vault, licences]


def main():
    if len(sys.argv) != 3:
        sys.exit("usage: site_bench.py BUILD_DIR REPLAY_FAKE")
    binary = os.path.join(sys.argv[1], "src", "server", "varnhold-server")
    client = os.path.join(sys.argv[1], "src", "command", "varnhold")
    tool = sys.argv[2]
    workdir = tempfile.mkdtemp(prefix="vh-site-bench-")
    rows = []
    trips = []
    try:
        print("site: %d minions, %d ms per request, fanout_threads %s; load average %s" %
              (MINIONS, LATENCY_MS, FANOUT or "default", sb.load()), flush=True)
        fakes = sb.Fakes()
        try:
            t = time.perf_counter()
            seed(fakes)
            store_minions(fakes, binary, workdir)
            print("  seeded in %.1f s" % (time.perf_counter() - t), flush=True)
            if LOOKUPS:
                for name, table in LOOKUP_CASES:
                    for f in fakes.all:
                        f.call("POST", "/_fake/record",
                               {"file": os.path.join(workdir, "lookup-%s.%s.rec" % (name, f.kind))})
                    timed_lookups(binary, workdir, fakes, "lookup-record", table)
                    for f in fakes.all:
                        f.call("POST", "/_fake/record", {"file": ""})
            for name, _, table, work in CASES:
                t = time.perf_counter()
                for f in fakes.all:
                    f.call("POST", "/_fake/record",
                           {"file": os.path.join(workdir, "%s.%s.rec" % (name, f.kind))})
                run_case(binary, client, workdir, fakes, name + "-record", table, work)
                for f in fakes.all:
                    f.call("POST", "/_fake/record", {"file": ""})
                print("  %s recorded in %.1f s against the Python fakes" %
                      (name, time.perf_counter() - t), flush=True)
            urls = [f.url for f in (fakes.netbox, fakes.vault, fakes.licences)]
        finally:
            fakes.stop()

        for name, table in LOOKUP_CASES if LOOKUPS else ():
            walls = []
            for latency in (0, LATENCY_MS):
                replays = Services(*[Replay(tool, kind, os.path.join(
                    workdir, "lookup-%s.%s.rec" % (name, kind)), url, latency)
                                     for kind, url in zip(KINDS, urls)])
                try:
                    walls.append(timed_lookups(binary, workdir, replays, "lookup-" + name, table))
                    misses = sum(r.call("GET", "/_replay/stats")["misses"] for r in replays.all)
                finally:
                    for r in replays.all:
                        r.stop()
                if misses:
                    sys.exit("lookup %s: requests without a recorded answer" % name)
            trips.append("lookup %s: %.1f ms at 0 ms, %.1f ms at %d ms per request: %.1f round "
                         "trips" % (name, walls[0] * 1e3, walls[1] * 1e3, LATENCY_MS,
                                    (walls[1] - walls[0]) / (LATENCY_MS / 1e3)))

        for name, label, table, work in CASES:
            replays = Services(*[Replay(tool, kind, os.path.join(workdir, "%s.%s.rec" %
                                                                 (name, kind)), url)
                                 for kind, url in zip(KINDS, urls)])
            try:
                n, wall, server_cpu, fake_cpu = run_case(binary, client, workdir, replays, name,
                                                         table, work)
                stats = [r.call("GET", "/_replay/stats") for r in replays.all]
            finally:
                for r in replays.all:
                    r.stop()
            busiest = max(s["requests"] for s in stats)
            ideal = busiest / IN_FLIGHT * LATENCY_MS / 1e3
            rows.append((name, label, n, wall, stats, ideal, server_cpu, sum(fake_cpu)))
    finally:
        shutil.rmtree(workdir, ignore_errors=True)

    print()
    for line in trips:
        print(line)
    for name, label, n, wall, stats, ideal, server_cpu, fake_cpu in rows:
        per = ", ".join("%s %d (peak %d)" % (k, s["requests"], s["peak_in_flight"])
                        for k, s in zip(KINDS, stats))
        total = sum(s["requests"] for s in stats)
        misses = sum(s["misses"] for s in stats)
        print("%s (%s): %d answers in %.2f s" % (name, label, n, wall))
        print("  requests: %s; %d in all, %.1f per minion; misses %d" %
              (per, total, total / MINIONS, misses))
        print("  ideal %.2f s (busiest %d / %d x %d ms): wall/ideal %.2f" %
              (ideal, max(s["requests"] for s in stats), IN_FLIGHT, LATENCY_MS,
               wall / ideal if ideal else float("nan")))
        print("  CPU: replaying fakes %.2f s, server %.2f s (%.2f ms per answer)" %
              (fake_cpu, server_cpu, 1e3 * server_cpu / n if n else float("nan")))
    print("load average at the end: %s" % sb.load())
    if any(s["misses"] for row in rows for s in row[4]):
        sys.exit("some requests had no recorded answer: the figures do not hold")


if __name__ == "__main__":
    main()
