"""The first lookup of a minion new to Vault, on one varnhold-server and raced on two servers that
share one Vault and one NetBox (the fakes of tests/fakes over loopback HTTP, 5 ms per Vault
request, cache off):

  1. requests per first lookup of a new minion, counted at the fakes, by method and path kind;
  2. time of the first lookup on one server, against the time of two first lookups of one
     minion sent to two servers at the same moment (the slower of the two answers).

    python3 bench/vault_race_bench.py BUILD_DIR [BASELINE_BUILD_DIR]

With a baseline build (another checkout's build directory, e.g. before a change), the same
cases run on it too, in the same run. Each figure is a median over VH_BENCH_MINIONS (default
5) new minions. Nothing here fails a build.
"""

import collections
import concurrent.futures
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
FAKES = os.path.join(HERE, "..", "tests", "fakes")
ROLE_ID = "3c1d9e2a-7b4f-4e61-8a2d-5f0b9c8e7d61"
SECRET_ID = "b7a6c5d4-e3f2-4a1b-9c8d-7e6f5a4b3c2d"
NB_TOKEN = "0123456789abcdef0123456789abcdef01234567"


class Fake:
    def __init__(self, script, *args):
        self.proc = subprocess.Popen([sys.executable, os.path.join(FAKES, script), *args],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        self.base = "http://127.0.0.1:%d" % int(self.proc.stdout.readline().split()[1])

    def call(self, method, path, body=None):
        data = json.dumps(body).encode() if body is not None else None
        req = urllib.request.Request(self.base + path, data=data, method=method)
        req.add_header("Content-Type", "application/json")
        with urllib.request.urlopen(req) as resp:
            text = resp.read()
        return json.loads(text) if text else None

    def stop(self):
        self.proc.stdin.close()
        self.proc.terminate()
        self.proc.wait()


def config(sock, vault, netbox):
    return """[server]
socket = "%s"
fetch_threads = 4
cache_seconds = 0

[sources.netbox]
BaseURL = "%s/api"
Token = "%s"

[sources.vault]
BaseURL = "%s"
MountPoint = "salt"
DomainSuffix = "example.org"
FallbackRealm = "default"

[sources.vault.AppRole]
RoleID = "%s"
SecretID = "%s"

[sources.vault.RoleSecrets]
db_password = "web:l20,L24"

[roster.Defaults]
Username = "salt"
""" % (sock, netbox.base, NB_TOKEN, vault.base, ROLE_ID, SECRET_ID)


def wait_socket(path):
    deadline = time.time() + 30
    while not os.path.exists(path):
        if time.time() > deadline:
            raise RuntimeError("no server socket " + path)
        time.sleep(0.05)


def kind(method, path):
    for part, name in (("/login", "login"), ("/issue/", "pki issue"), ("/cert/", "pki read"),
                       ("/revoke", "pki revoke"), ("/metadata/", "list"), ("/roles", "list")):
        if part in path:
            return name
    return method + " kv"


def main():
    minions = int(os.environ.get("VH_BENCH_MINIONS", "5"))
    for build in sys.argv[1:3]:
        run(os.path.abspath(build), minions)


def run(build, minions):
    client = os.path.join(build, "src/command/varnhold")
    server_bin = os.path.join(build, "src/server/varnhold-server")
    vault, netbox = (Fake("fake_vault.py", "--kv-mounts", "salt,shared_services"),
                     Fake("fake_netbox.py"))
    tmp = tempfile.mkdtemp(prefix="vh-race-")
    servers = []
    try:
        vault.call("POST", "/_fake/vault/approle", {"role_id": ROLE_ID, "secret_id": SECRET_ID})
        vault.call("POST", "/_fake/vault/pki", {"mount": "pki_prod", "roles": ["server"]})
        vault.call("POST", "/_fake/vault/seed", {"mount": "salt", "secrets": {
            "minion/prod/seed.prod.example.org": {"created_by_Varnhold": "x"},
            "services/web": {"listen": 443}}})
        names = ["new%02d.prod.example.org" % i for i in range(3 * minions)]
        netbox.call("POST", "/_fake/seed", {"token": NB_TOKEN, "devices": [
            {"id": i + 1, "name": n, "custom_fields": {"salt_roles": ["web"]}}
            for i, n in enumerate(names)]})
        socks = []
        for i in range(2):
            d = os.path.join(tmp, "s%d" % i)
            os.mkdir(d)
            sock = os.path.join(d, "server.sock")
            path = os.path.join(d, "server.toml")
            with open(path, "w") as f:
                f.write(config(sock, vault, netbox))
            os.chmod(path, 0o600)
            servers.append(subprocess.Popen([server_bin, "-c", path], stderr=subprocess.DEVNULL,
                                            cwd=d))
            wait_socket(sock)
            socks.append(sock)
        vault.call("POST", "/_fake/config", {"latency_ms": 5})

        def lookup(sock, name):
            t0 = time.perf_counter()
            r = subprocess.run([client, "-s", sock, name], capture_output=True)
            return time.perf_counter() - t0, r.returncode == 0, r.stdout

        def fields(out):
            rec = json.loads(out).get("vault", {})
            return (rec.get("root_password"), (rec.get("minion_key") or {}).get("private"),
                    (rec.get("cert") or {}).get("serial"),
                    ((rec.get("role_pillars") or {}).get("web") or {}).get("db_password"))

        single, raced, counts = [], [], []
        failed, differ, live_certs = 0, 0, []
        with concurrent.futures.ThreadPoolExecutor(2) as pool:
            for i in range(minions):
                vault.call("POST", "/_fake/reset")
                vault.call("POST", "/_fake/config", {"latency_ms": 5})
                t, ok, _ = lookup(socks[0], names[i])
                failed += 0 if ok else 1
                single.append(t)
                reqs = vault.call("GET", "/_fake/stats")["requests"]
                if os.environ.get("VH_BENCH_SHOW") and i == 0:
                    for r in reqs:
                        print("    %s %s" % (r["method"], r["path"]))
                counts.append(collections.Counter(kind(r["method"], r["path"]) for r in reqs))
                name = names[minions + i]
                issued = vault.call("GET", "/_fake/vault/pki_issued/pki_prod")
                before = len(issued["issued"]) - len(issued["revoked"])
                results = [f.result() for f in [pool.submit(lookup, s, name) for s in socks]]
                raced.append(max(t for t, _, _ in results))
                failed += sum(0 if ok else 1 for _, ok, _ in results)
                if all(ok for _, ok, _ in results):
                    differ += fields(results[0][2]) != fields(results[1][2])
                issued = vault.call("GET", "/_fake/vault/pki_issued/pki_prod")
                live_certs.append(len(issued["issued"]) - len(issued["revoked"]) - before)

        total = [sum(c.values()) for c in counts]
        print("%s: first lookup of a new minion, %d minions, 5 ms per Vault request" %
              (build, minions))
        print("  Vault requests per lookup (median): %d" % statistics.median(total))
        for k in sorted(set().union(*counts)):
            print("    %-12s %d" % (k, statistics.median(c.get(k, 0) for c in counts)))
        print("  time, one server:                   %.0f ms (median)" %
              (1000 * statistics.median(single)))
        print("  time, two servers raced (slower):   %.0f ms (median)" %
              (1000 * statistics.median(raced)))
        print("  raced: failed lookups %d, pairs answering different values %d, live "
              "certificates per minion %s" % (failed, differ, live_certs))
    finally:
        for s in servers:
            s.terminate()
            s.wait()
        vault.stop()
        netbox.stop()
        subprocess.run(["rm", "-rf", tmp])


if __name__ == "__main__":
    main()
