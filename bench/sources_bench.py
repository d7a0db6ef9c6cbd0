"""varnhold-server on real sources: the fakes of NetBox, Vault and the licence service over
loopback HTTP (bench/timed_fake.py), seeded with a site of 1,000 minions, and the real server on
a TOML configuration. Run by bench/server_sources_bench.sh, which builds bench/loadgen.c first:

    python3 bench/sources_bench.py BUILD_DIR LOADGEN

Cases (each beside its baseline in the same run; every figure a median):
  1. cold lookup of a device with 48 interfaces x 2 addresses, 5 ms per request, cache off,
     against the lookup's request depth x 5 ms, and the same lookup at 0 ms per request (the
     fakes' and the server's own work). The depth is the longest chain of requests that
     followed one another (each began after the previous one ended), taken from the fakes'
     clocks at 50 ms per request on a server whose NetBox client may send any number of
     requests at once, so that only the order the lookup itself imposes remains;
  2. lookups/s from the server's cache (real sources behind it, warm) vs from a data_dir
     folder holding the same record, bench/loadgen at the same client count;
  3. a roster glob "*" over 1,000 minions in two realms, cold (cache empty) against
     1,000 / 8 (minions assembled at once) x a small minion's depth x 5 ms, and warm (every
     minion's record in the cache) against a data_dir folder holding the same records;
  4. lookups/s with 2 and 16 clients on real sources, cached and cold (cache_seconds = 0):
     all clients asking for the large device (bench/loadgen), and, cold, each client its own
     small minion.

Environment: VH_BENCH_ROUNDS (default 5) rounds of VH_BENCH_SECONDS (default 2) per loadgen
figure; VH_BENCH_LOOKUPS (default 7) timed lookups in case 1.
"""

import bisect
import concurrent.futures
import json
import os
import shutil
import signal
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
LATENCY_MS = 5
DEPTH_LATENCY_MS = 50
DOMAIN = "example.org"
BIG = "big01.prod." + DOMAIN
DEV_TEMPLATE = "vm001.dev." + DOMAIN
ROSTER_SIZE = 1000
# Minions a roster search assembles at once (server/sources/source.h, kRosterWidth).
ROSTER_WIDTH = 8
NETBOX_TOKEN = "bench-netbox-token-0123456789abcdef"
LICENCE_TOKEN = "bench-licence-token-0123456789abcdef"
ROLE_ID = "7d3f2a10-4b5c-4d6e-8f90-a1b2c3d4e5f6"
SECRET_ID = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d"
ROUNDS = int(os.environ.get("VH_BENCH_ROUNDS", "5"))
SECONDS = float(os.environ.get("VH_BENCH_SECONDS", "2"))
LOOKUPS = int(os.environ.get("VH_BENCH_LOOKUPS", "7"))


def load():
    return "%.2f %.2f %.2f" % os.getloadavg()


# --- the fakes ------------------------------------------------------------------------------------

# Like Vault, the fake Vault has only the key/value mounts it was given.
FAKE_OPTIONS = {"vault": ["--kv-mounts", "salt,shared_services"]}


class Fake:
    def __init__(self, kind):
        self.kind = kind
        self.proc = subprocess.Popen([sys.executable, os.path.join(HERE, "timed_fake.py"), kind]
                                     + FAKE_OPTIONS.get(kind, []),
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline().split()
        if len(line) != 2 or line[0] != "PORT":
            raise RuntimeError("the %s fake did not start" % kind)
        self.url = "http://127.0.0.1:%s" % line[1]

    def call(self, method, path, body=None):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(self.url + path, data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(req, timeout=120) as r:
            text = r.read()
        return json.loads(text) if text else None

    def reset(self, latency_ms):
        """Clears the request log, the peak and the clock; sets the latency of every request."""
        self.call("POST", "/_fake/reset")
        self.call("POST", "/_fake/config", {"latency_ms": latency_ms})

    def stats(self):
        return self.call("GET", "/_fake/stats")

    def timing(self):
        return self.call("GET", "/_fake/timing")

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


class Fakes:
    def __init__(self):
        self.vault = Fake("vault")
        self.netbox = Fake("netbox")
        self.licences = Fake("licenses")
        self.all = [self.vault, self.netbox, self.licences]

    def reset(self, latency_ms):
        for f in self.all:
            f.reset(latency_ms)

    def counts(self):
        """{kind: (requests, peak in flight)} since the last reset."""
        out = {}
        for f in self.all:
            s = f.stats()
            out[f.kind] = (len(s["requests"]), s["peak_in_flight"])
        return out

    def vault_writes(self):
        return [r["method"] + " " + r["path"] for r in self.vault.stats()["requests"]
                if r["method"] not in ("GET", "LIST") and "/auth/" not in r["path"]]

    def intervals(self):
        return [iv for f in self.all for iv in f.timing()]

    def stop(self):
        for f in self.all:
            f.stop()


def longest_chain(intervals):
    """The most requests of which each began after the one before it had ended."""
    ends = []  # the requests' ends, in order
    best = []  # best[i]: the longest chain among the requests ending at or before ends[i]
    for start, end, *_ in sorted(intervals, key=lambda iv: iv[1]):
        before = bisect.bisect_right(ends, start)  # requests over before this one began
        length = 1 + (best[before - 1] if before else 0)
        ends.append(end)
        best.append(max(length, best[-1] if best else 0))
    return best[-1] if best else 0


# --- the seeded site ------------------------------------------------------------------------------

def realm_of(j):
    return "prod" if j % 2 == 0 else "dev"


# Minions with one interface and one address, in both realms, devices and VMs.
SMALL = ["%s%03d.%s.%s" % (kind, j, realm_of(j), DOMAIN) for j in range(2, 10)
         for kind in ("dev", "vm")]


def roster_names():
    """The 1,000 minions: the large device, 499 small devices and 500 virtual machines."""
    devices = ["dev%03d.%s.%s" % (j, realm_of(j), DOMAIN) for j in range(1, ROSTER_SIZE // 2)]
    vms = ["vm%03d.%s.%s" % (j, realm_of(j), DOMAIN) for j in range(ROSTER_SIZE // 2)]
    return [BIG] + devices + vms


def netbox_world():
    tenant = {"id": 1, "name": "acme", "url": "{base}/tenancy/tenants/1/"}
    fields = {"salt_roles": ["web.frontend"], "salt_master": "salt01.example.org"}
    world = {"token": NETBOX_TOKEN, "devices": [], "vms": [], "interfaces": [],
             "vm_interfaces": [], "ip_addresses": [], "sites": [
                 {"id": 1, "name": "dc1", "custom_fields": {"dns_servers": "192.0.2.53"}}],
             "tenants": [{"id": 1, "name": "acme", "url": "{base}/tenancy/tenants/1/",
                          "group": {"id": 11, "name": "eu",
                                    "url": "{base}/tenancy/tenant-groups/11/"}}],
             "tenant_groups": [{"id": 11, "name": "eu",
                                "url": "{base}/tenancy/tenant-groups/11/"}],
             "prefixes": []}
    site = {"id": 1, "url": "{base}/dcim/sites/1/"}
    next_id = iter(range(100, 10 ** 9))

    def address(text, kind, nic_id):
        ip = {"id": next(next_id), "address": text, "family": {"value": 4, "label": "IPv4"},
              "assigned_object_type": kind, "assigned_object_id": nic_id}
        world["ip_addresses"].append(ip)
        return ip

    def primary(ip):
        return {"id": ip["id"], "family": 4, "address": ip["address"]}

    # The large device: 48 interfaces, two addresses each, every address in a /24 of its own.
    big = {"id": next(next_id), "name": BIG, "tenant": tenant, "custom_fields": fields}
    for i in range(48):
        nic = {"id": next(next_id), "name": "eth%d" % i, "device": {"id": big["id"]}}
        world["interfaces"].append(nic)
        for a in range(2):
            net = "10.%d.%d" % (100 + a, i)
            world["prefixes"].append({"id": next(next_id), "prefix": net + ".0/24", "site": site,
                                      "custom_fields": {"gennat": False}})
            ip = address(net + ".10/24", "dcim.interface", nic["id"])
            if i == 0 and a == 0:
                big["primary_ip4"] = primary(ip)
    world["devices"].append(big)

    # The small minions: one interface with one address in their realm's /16.
    for second in (50, 60):  # prod, dev
        world["prefixes"].append({"id": next(next_id), "prefix": "10.%d.0.0/16" % second,
                                  "site": site, "custom_fields": {}})
    for k, name in enumerate(roster_names()[1:]):
        virtual = name.startswith("vm")
        item = {"id": next(next_id), "name": name, "tenant": tenant, "custom_fields": fields}
        second = 50 if ".prod." in name else 60
        text = "10.%d.%d.%d/16" % (second, k // 250, k % 250 + 1)
        if virtual:
            nic = {"id": next(next_id), "name": "ens3", "virtual_machine": {"id": item["id"]}}
            world["vm_interfaces"].append(nic)
            ip = address(text, "virtualization.vminterface", nic["id"])
            world["vms"].append(item)
        else:
            nic = {"id": next(next_id), "name": "eth0", "device": {"id": item["id"]}}
            world["interfaces"].append(nic)
            ip = address(text, "dcim.interface", nic["id"])
            world["devices"].append(item)
        item["primary_ip4"] = primary(ip)
    return world


def seed_vault(fakes, realms):
    """An empty Vault with the server's AppRole and a PKI mount per realm."""
    v = fakes.vault
    v.call("POST", "/_fake/vault/clear")
    v.reset(0)
    v.call("POST", "/_fake/vault/approle", {"role_id": ROLE_ID, "secret_id": SECRET_ID})
    for realm in realms:
        v.call("POST", "/_fake/vault/pki", {"mount": "pki_" + realm, "roles": ["server"]})


def seed(fakes):
    v = fakes.vault
    seed_vault(fakes, ("prod", "dev"))
    # The realms are the folders under minion/: one bare minion in each (as a first contact
    # leaves it; its first lookup completes it) makes them known.
    stamp = {"created_by_Varnhold": "2024-01-31 13:45:00 +0000 UTC"}
    v.call("POST", "/_fake/vault/seed", {"mount": "salt", "secrets": {
        "minion/prod/vm000.prod." + DOMAIN: stamp,
        "minion/dev/" + DEV_TEMPLATE: stamp,
        "services/web": {"listen": 443},
        "common/tenant_groups/eu/ntp": {"server": "ntp.eu.example.org"},
        "common/tenants/eu/acme/contact": {"mail": "ops@acme.example"}}})
    fakes.netbox.reset(0)
    fakes.netbox.call("POST", "/_fake/seed", netbox_world())
    fakes.licences.reset(0)
    fakes.licences.call("POST", "/_fake/seed", {"token": LICENCE_TOKEN, "rows": [
        {"id": 5, "name": "Windows Server", "license_name": BIG, "seats": 2,
         "product_key": "PKEY-BENCH-0001"},
        {"id": 6, "name": "SQL Server", "license_name": BIG, "seats": 1,
         "product_key": "PKEY-BENCH-0002"}]})


def copy_minions(fakes, names, models=(BIG, DEV_TEMPLATE)):
    """Stores every minion of `names` in Vault as the model of its realm is stored (looked up
    once through the server): same roles, same tenant, so the same secrets are complete.
    Generating 4096-bit keys for 1,000 minions one lookup at a time would take minutes."""
    templates = {}
    for name in models:
        realm = name.split(".")[1]
        kv = fakes.vault.call("GET", "/_fake/vault/kv/salt/minion/%s/%s" % (realm, name))
        mon = fakes.vault.call("GET", "/_fake/vault/kv/shared_services/monitoring/%s/%s" %
                               (realm, name))
        templates[realm] = (kv["versions"][-1]["data"], mon["versions"][-1]["data"])
    minions, monitoring = {}, {}
    for name in names:
        if name in models:
            continue
        realm = name.split(".")[1]
        minions["minion/%s/%s" % (realm, name)] = templates[realm][0]
        monitoring["monitoring/%s/%s" % (realm, name)] = templates[realm][1]
    fakes.vault.call("POST", "/_fake/vault/seed", {"mount": "salt", "secrets": minions})
    fakes.vault.call("POST", "/_fake/vault/seed",
                     {"mount": "shared_services", "secrets": monitoring})


# --- the server -----------------------------------------------------------------------------------

def sources_toml(fakes, max_in_flight=None):
    netbox_extra = "" if max_in_flight is None else "MaxInFlight = %d\n" % max_in_flight
    return f"""
[sources.netbox]
BaseURL = "{fakes.netbox.url}/api"
Token = "{NETBOX_TOKEN}"
TimeoutMs = 30000
{netbox_extra}
[sources.vault]
BaseURL = "{fakes.vault.url}"
MountPoint = "salt"
DomainSuffix = "{DOMAIN}"
FallbackRealm = "default"
Timeout = 30

[sources.vault.AppRole]
RoleID = "{ROLE_ID}"
SecretID = "{SECRET_ID}"

[sources.vault.RoleSecrets]
db_password = "web:l20,L24"

[sources.licenses]
BaseURL = "{fakes.licences.url}"
Token = "{LICENCE_TOKEN}"
"""


class Server:
    def __init__(self, binary, workdir, name, server_table, sources=""):
        self.sock = os.path.join(workdir, name + ".sock")
        config = os.path.join(workdir, name + ".toml")
        with open(os.open(config, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600), "w") as f:
            f.write('[server]\nsocket = "%s"\n%s\n[roster.Defaults]\nUsername = "salt"\n%s' %
                    (self.sock, server_table, sources))
        self.log = open(os.path.join(workdir, name + ".log"), "wb")
        self.proc = subprocess.Popen([binary, "-c", config], stdout=self.log,
                                     stderr=subprocess.STDOUT)
        deadline = time.monotonic() + 30
        while not os.path.exists(self.sock):
            if self.proc.poll() is not None or time.monotonic() > deadline:
                self.log.flush()
                with open(self.log.name, errors="replace") as f:
                    tail = f.read()[-2000:]
                raise RuntimeError("varnhold-server %s did not start:\n%s" % (name, tail))
            time.sleep(0.02)

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        try:
            self.proc.wait(30)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.log.close()


def request(pairs):
    """A request message: one group, one record, the given pairs, no checksum."""
    body = b"".join(struct.pack(">II", len(k), len(v)) + k + v
                    for k, v in ((k.encode(), v.encode()) for k, v in pairs))
    record = struct.pack(">II", len(pairs), len(body)) + body
    group = struct.pack(">II", 1, len(record)) + record
    return b"\x01" + struct.pack(">II", 1, len(group)) + b"\x02" + group + b"\x03\x04"


def ask(sock, pairs):
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.settimeout(600)
        s.connect(sock)
        s.sendall(request(pairs))
        chunks = []
        while True:
            chunk = s.recv(1 << 16)
            if not chunk:
                break
            chunks.append(chunk)
    answer = b"".join(chunks)
    if not answer or answer[0] != 6:
        raise RuntimeError("the server answered with an error: %r" % answer[:300])
    return answer


def lookup(sock, minion):
    start = time.perf_counter()
    answer = ask(sock, [("cmd", "inventory"), ("ptrn", minion)])
    return time.perf_counter() - start, len(answer)


# --- the cases ------------------------------------------------------------------------------------

def timed_lookup(fakes, sock, minion, latency_ms=LATENCY_MS):
    """One lookup at `latency_ms` per request: seconds, {kind: (requests, peak)}, chain."""
    fakes.reset(latency_ms)
    secs, _ = lookup(sock, minion)
    return secs, fakes.counts(), longest_chain(fakes.intervals())


def cpu_seconds(pid):
    """User and system CPU time a process has used so far."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def floor_lookup(fakes, server, minion):
    """One lookup at 0 ms per request: seconds, the server's CPU seconds, the fakes'."""
    fakes.reset(0)
    pids = [f.proc.pid for f in fakes.all]
    before = cpu_seconds(server.proc.pid), sum(cpu_seconds(p) for p in pids)
    secs, _ = lookup(server.sock, minion)
    after = cpu_seconds(server.proc.pid), sum(cpu_seconds(p) for p in pids)
    return secs, after[0] - before[0], after[1] - before[1]


def fmt_counts(counts):
    return ", ".join("%s %d (peak %d)" % (k, n, p) for k, (n, p) in counts.items())


def request_depth(fakes, binary, workdir, minion):
    """The longest chain of requests that a lookup of `minion` (kept in Vault) must make one
    after another: measured at DEPTH_LATENCY_MS per request, so that the fakes' own work cannot
    push two requests of one step apart, on a server whose NetBox client may send any number of
    requests at once. Gives (depth, seconds, counts) of the shortest of three lookups."""
    wide = Server(binary, workdir, "wide", "cache_seconds = 0\n",
                  sources_toml(fakes, max_in_flight=1024))
    try:
        timed_lookup(fakes, wide.sock, minion, DEPTH_LATENCY_MS)  # opens the connections
        runs = [timed_lookup(fakes, wide.sock, minion, DEPTH_LATENCY_MS) for _ in range(3)]
    finally:
        wide.stop()
    for secs, counts, chain in runs:
        print("  %s, %d ms per request, NetBox unlimited in flight: %.1f ms; requests %s; "
              "chain %d" % (minion, DEPTH_LATENCY_MS, secs * 1e3, fmt_counts(counts), chain))
    return min((chain, secs, counts) for secs, counts, chain in runs)


def case_cold_lookup(fakes, binary, workdir, cold, out):
    cold_sock = cold.sock
    print("== 1. cold lookup of %s (48 interfaces x 2 addresses), %d ms per request, cache off"
          % (BIG, LATENCY_MS), flush=True)
    print("load average before: %s" % load())
    secs, counts, chain = timed_lookup(fakes, cold_sock, BIG)
    print("  new in Vault (first lookup): %.1f ms; requests %s; chain %d" %
          (secs * 1e3, fmt_counts(counts), chain))
    out["1. cold lookup, new minion (once; a 4096-bit key made)"] = (
        "%.1f ms" % (secs * 1e3), "%d requests" % sum(n for n, _ in counts.values()))
    timed_lookup(fakes, cold_sock, BIG)  # the connections to the fakes
    runs = [timed_lookup(fakes, cold_sock, BIG) for _ in range(LOOKUPS)]
    for s, c, ch in runs:
        print("  kept in Vault: %.1f ms; requests %s; chain %d" % (s * 1e3, fmt_counts(c), ch))
    floors = [floor_lookup(fakes, cold, BIG) for _ in range(LOOKUPS)]
    print("  kept in Vault, 0 ms per request: %s ms" %
          " ".join("%.1f (server CPU %.0f, fakes' CPU %.0f)" % tuple(1e3 * x for x in f)
                   for f in floors))
    depth, wide_secs, _ = request_depth(fakes, binary, workdir, BIG)
    median = statistics.median(s for s, _, _ in runs)
    floor = statistics.median(f[0] for f in floors)
    server_cpu = statistics.median(f[1] for f in floors)
    fakes_cpu = statistics.median(f[2] for f in floors)
    ideal = depth * LATENCY_MS / 1e3
    total = sum(n for n, _ in runs[0][1].values())
    out["1. cold lookup, kept minion (median of %d)" % LOOKUPS] = (
        "%.1f ms" % (median * 1e3),
        "depth %d x %d ms = %.0f ms: ratio %.2f; %d requests, chain %d at width 16" %
        (depth, LATENCY_MS, ideal * 1e3, median / ideal, total,
         statistics.median(ch for _, _, ch in runs)))
    out["1. the same, %d ms per request, NetBox unlimited in flight" % DEPTH_LATENCY_MS] = (
        "%.1f ms" % (wide_secs * 1e3),
        "depth %d x %d ms = %d ms: ratio %.2f" % (depth, DEPTH_LATENCY_MS,
                                                  depth * DEPTH_LATENCY_MS,
                                                  wide_secs / (depth * DEPTH_LATENCY_MS / 1e3)))
    out["1. the same at 0 ms per request (fakes' and server's own work)"] = (
        "%.1f ms" % (floor * 1e3),
        "CPU: server %.0f ms, fakes %.0f ms; (%.1f - %.1f) / %.0f ms = %.2f" %
        (server_cpu * 1e3, fakes_cpu * 1e3, median * 1e3, floor * 1e3, ideal * 1e3,
         (median - floor) / ideal))
    print("load average after: %s" % load(), flush=True)


def loadgen(tool, sock, minion, clients):
    r = subprocess.run([tool, sock, minion, str(clients), str(SECONDS)], capture_output=True,
                       text=True, check=False)
    if r.returncode != 0:
        raise RuntimeError("loadgen failed on %s: %s" % (sock, r.stderr))
    return float(r.stdout.split()[0])


def closed_loop(sock, ids, seconds):
    """One client per minion of `ids`, each looking its minion up over and over: lookups/s."""
    start = time.monotonic()
    stop = start + seconds

    def run(minion):
        n = 0
        while time.monotonic() < stop:
            lookup(sock, minion)
            n += 1
        return n

    with concurrent.futures.ThreadPoolExecutor(len(ids)) as pool:
        total = sum(pool.map(run, ids))
    return total / (time.monotonic() - start)


def case_rates(fakes, binary, workdir, tool, cold, out):
    print("== 2./4. lookups/s of %s: cache vs data_dir folder vs cold sources (%d ms per request)"
          % (BIG, LATENCY_MS), flush=True)
    print("load average before: %s" % load())
    fakes.reset(LATENCY_MS)
    cached = Server(binary, workdir, "cached", "cache_seconds = 3600\n", sources_toml(fakes))
    folder = None
    try:
        lookup(cached.sock, BIG)  # warm
        # The same record in a folder, as the client writes it.
        record = subprocess.run([os.path.join(sys.argv[1], "src", "command", "varnhold"), "-s",
                                 cached.sock, BIG], capture_output=True, check=True).stdout
        data_dir = os.path.join(workdir, "minions")
        os.makedirs(data_dir, exist_ok=True)
        with open(os.path.join(data_dir, BIG + ".json"), "wb") as f:
            f.write(record)
        folder = Server(binary, workdir, "folder",
                        'data_dir = "%s"\ncache_seconds = 3600\n' % data_dir)
        sizes = {n: lookup(s, BIG)[1] for n, s in (("cached", cached.sock),
                                                   ("folder", folder.sock))}
        print("  answer bytes: %s; record %d bytes" % (sizes, len(record)))
        targets = [("folder", folder.sock), ("cached", cached.sock), ("cold", cold.sock)]
        for clients in (2, 16):
            got = {name: [] for name, _ in targets}
            for _ in range(ROUNDS):
                for name, sock in targets:
                    got[name].append(loadgen(tool, sock, BIG, clients))
            med = {k: statistics.median(v) for k, v in got.items()}
            # Rounds take turns, so a ratio is taken within each round (the machine is shared).
            ratio = statistics.median(c / f for c, f in zip(got["cached"], got["folder"]))
            print("  %d clients: %s" % (clients, ", ".join(
                "%s %s" % (k, " ".join("%.0f" % x for x in v)) for k, v in got.items())))
            out["2. cached / folder, %d clients (median of %d)" % (clients, ROUNDS)] = (
                "%.0f / %.0f lookups/s" % (med["cached"], med["folder"]),
                "ratio %.2f (median of the rounds' ratios)" % ratio)
            out["4. sources, %d clients, one minion: cached / cold" % clients] = (
                "%.0f / %.1f lookups/s" % (med["cached"], med["cold"]),
                "cold: concurrent lookups of one minion share one assembly")
            if clients == 2:
                floors = [floor_lookup(fakes, cold, SMALL[0]) for _ in range(LOOKUPS)]
                secs, server_cpu, fakes_cpu = (statistics.median(f[i] for f in floors)
                                               for i in range(3))
                out["4. cold lookup of one small minion at 0 ms per request (median of %d)" %
                    LOOKUPS] = ("%.1f ms" % (secs * 1e3), "CPU: server %.1f ms, fakes %.1f ms" %
                                (server_cpu * 1e3, fakes_cpu * 1e3))
            # Each client its own minion (one interface each), so that no two share a lookup.
            ids = SMALL[:clients]
            rates = []
            for _ in range(ROUNDS):
                fakes.reset(LATENCY_MS)
                pids = [cold.proc.pid] + [f.proc.pid for f in fakes.all]
                before, start = [cpu_seconds(p) for p in pids], time.monotonic()
                rates.append(closed_loop(cold.sock, ids, max(SECONDS, 3)))
                used = [(cpu_seconds(p) - b) / (time.monotonic() - start)
                        for p, b in zip(pids, before)]
            print("  %d clients, cold, each its own small minion, last round's CPU use (cores): "
                  "server %.2f, %s" % (clients, used[0], ", ".join(
                      "%s %.2f" % (f.kind, u) for f, u in zip(fakes.all, used[1:]))))
            counts = fakes.counts()
            rate = statistics.median(rates)
            print("  %d clients, cold, each its own small minion: %s lookups/s; last round's "
                  "requests %s" % (clients, " ".join("%.1f" % r for r in rates),
                                   fmt_counts(counts)))
            out["4. sources, %d clients, own small minion each: cold" % clients] = (
                "%.1f lookups/s" % rate, "%.1f ms per lookup per client" % (1e3 * clients / rate))
        print("load average after: %s" % load(), flush=True)
    finally:
        cached.stop()
        if folder:
            folder.stop()


def roster_search(client, sock):
    start = time.perf_counter()
    r = subprocess.run([client, "-s", sock, "-d", "roster", "-r", "glob", "*"],
                       capture_output=True, check=False)
    secs = time.perf_counter() - start
    if r.returncode != 0:
        raise RuntimeError("the roster search failed: %s %s" % (r.stdout[:500], r.stderr[:500]))
    return secs, len(json.loads(r.stdout))


def folder_of(client, sock, names, data_dir):
    """The records of `names` as the server at `sock` gives them, one <ID>.json each."""
    os.makedirs(data_dir, exist_ok=True)

    def save(minion):
        r = subprocess.run([client, "-s", sock, minion], capture_output=True, check=True)
        with open(os.path.join(data_dir, minion + ".json"), "wb") as f:
            f.write(r.stdout)

    with concurrent.futures.ThreadPoolExecutor(8) as pool:
        list(pool.map(save, names))


def case_roster(fakes, binary, workdir, out):
    client = os.path.join(sys.argv[1], "src", "command", "varnhold")
    print("== 3. roster glob '*' over %d minions, %d ms per request" % (ROSTER_SIZE, LATENCY_MS),
          flush=True)
    print("load average before: %s" % load())
    # What the search cannot beat: each minion's own chain of requests, ROSTER_WIDTH at once.
    depth, _, _ = request_depth(fakes, binary, workdir, SMALL[0])
    ideal = -(-ROSTER_SIZE // ROSTER_WIDTH) * depth * LATENCY_MS / 1e3
    colds, warms, folders = [], [], []
    for run in range(2):
        server = Server(binary, workdir, "roster%d" % run, "cache_seconds = 3600\n",
                        sources_toml(fakes))
        try:
            fakes.reset(LATENCY_MS)
            pids = [server.proc.pid] + [f.proc.pid for f in fakes.all]
            before = [cpu_seconds(p) for p in pids]
            secs, n = roster_search(client, server.sock)
            used = [(cpu_seconds(p) - b) / secs for p, b in zip(pids, before)]
            counts, writes = fakes.counts(), fakes.vault_writes()
            print("  cold: %.2f s, %d entries; requests %s; Vault writes %d; CPU use (cores): "
                  "server %.2f, %s" % (secs, n, fmt_counts(counts), len(writes), used[0],
                                       ", ".join("%s %.2f" % (f.kind, u)
                                                 for f, u in zip(fakes.all, used[1:]))))
            colds.append((secs, n, counts))
            # Every minion's record into the cache.
            fakes.reset(LATENCY_MS)
            fill = time.perf_counter()
            with concurrent.futures.ThreadPoolExecutor(16) as pool:
                list(pool.map(lambda m: lookup(server.sock, m), roster_names()))
            fill = time.perf_counter() - fill
            fakes.reset(LATENCY_MS)
            secs, n = roster_search(client, server.sock)
            counts = fakes.counts()
            print("  warm (cache filled in %.1f s by %d lookups): %.2f s, %d entries; "
                  "requests %s" % (fill, ROSTER_SIZE, secs, n, fmt_counts(counts)))
            warms.append((secs, n, counts))
            if run == 0:
                data_dir = os.path.join(workdir, "roster_minions")
                folder_of(client, server.sock, roster_names(), data_dir)
                folder = Server(binary, workdir, "roster_folder",
                                'data_dir = "%s"\ncache_seconds = 3600\n' % data_dir)
                try:
                    for _ in range(3):
                        folders.append(roster_search(client, folder.sock))
                finally:
                    folder.stop()
                print("  the same records from a data_dir folder: %s s" %
                      " ".join("%.3f" % f for f, _ in folders))
        finally:
            server.stop()
    folder_secs = statistics.median(f for f, _ in folders)
    for label, runs in (("cold", colds), ("warm", warms)):
        secs = statistics.median(s for s, _, _ in runs)
        counts = runs[0][2]
        versus = ("ideal %.2f s (%d/%d x depth %d x %d ms): ratio %.2f" %
                  (ideal, ROSTER_SIZE, ROSTER_WIDTH, depth, LATENCY_MS, secs / ideal)
                  if label == "cold" else
                  "folder %.3f s: ratio %.0f" % (folder_secs, secs / folder_secs))
        out["3. roster of %d, %s (median of %d)" % (runs[0][1], label, len(runs))] = (
            "%.2f s" % secs, "%s; %d requests (%s)" % (
                versus, sum(n for n, _ in counts.values()),
                ", ".join("%s %d" % (k, n) for k, (n, _) in counts.items())))
    out["3. roster of %d from a data_dir folder (median of 3)" % folders[0][1]] = (
        "%.3f s" % folder_secs, "baseline of the warm search")
    print("load average after: %s" % load(), flush=True)


def main():
    if len(sys.argv) != 3:
        sys.exit("usage: sources_bench.py BUILD_DIR LOADGEN")
    binary = os.path.join(sys.argv[1], "src", "server", "varnhold-server")
    tool = sys.argv[2]
    workdir = tempfile.mkdtemp(prefix="vh-sources-bench-")
    fakes = Fakes()
    servers = []
    out = {}
    try:
        seed(fakes)
        cold = Server(binary, workdir, "cold", "cache_seconds = 0\n", sources_toml(fakes))
        servers.append(cold)
        case_cold_lookup(fakes, binary, workdir, cold, out)
        fakes.reset(0)
        lookup(cold.sock, DEV_TEMPLATE)
        copy_minions(fakes, roster_names())
        case_rates(fakes, binary, workdir, tool, cold, out)
        case_roster(fakes, binary, workdir, out)
    finally:
        for s in servers:
            s.stop()
        fakes.stop()
        shutil.rmtree(workdir, ignore_errors=True)
    print("\n%-72s %-24s %s" % ("case", "figure", "against"))
    for k, (figure, against) in out.items():
        print("%-72s %-24s %s" % (k, figure, against))
    print("load average at the end: %s (2 cores)" % load())


if __name__ == "__main__":
    main()
