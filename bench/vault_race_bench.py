"""The first lookup of a minion new to Vault, on one varnhold-server and raced on two servers that
share one Vault and one NetBox (the fakes of tests/fakes over loopback HTTP, 5 ms per Vault
request, cache off):

  1. requests per first lookup of a new minion, counted at the fakes, by method and path kind;
  2. time of the first lookup on one server, against the time of two first lookups of one
     minion sent to two servers at the same moment (the slower of the two answers).

    python3 bench/vault_race_bench.py BUILD_DIR [MINIONS]

Each figure is a median over MINIONS (default 5) new minions. Nothing here fails a build.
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
    def __init__(self, script):
        self.proc = subprocess.Popen([sys.executable, os.path.join(FAKES, script)],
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
    build = sys.argv[1]
    minions = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    client = os.path.join(build, "src/command/varnhold")
    server_bin = os.path.join(build, "src/server/varnhold-server")
    vault, netbox = Fake("fake_vault.py"), Fake("fake_netbox.py")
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
            if r.returncode != 0:
                raise RuntimeError("lookup of %s failed: %s" % (name, r.stdout[-300:]))
            return time.perf_counter() - t0

        single, raced, counts = [], [], []
        with concurrent.futures.ThreadPoolExecutor(2) as pool:
            for i in range(minions):
                vault.call("POST", "/_fake/reset")
                vault.call("POST", "/_fake/config", {"latency_ms": 5})
                single.append(lookup(socks[0], names[i]))
                reqs = vault.call("GET", "/_fake/stats")["requests"]
                counts.append(collections.Counter(kind(r["method"], r["path"]) for r in reqs))
                name = names[minions + i]
                futs = [pool.submit(lookup, s, name) for s in socks]
                raced.append(max(f.result() for f in futs))

        total = [sum(c.values()) for c in counts]
        print("first lookup of a new minion, one server, %d minions, 5 ms per Vault request" %
              minions)
        print("  Vault requests per lookup (median): %d" % statistics.median(total))
        for k in sorted(set().union(*counts)):
            print("    %-12s %d" % (k, statistics.median(c.get(k, 0) for c in counts)))
        print("  time, one server:                   %.0f ms (median)" %
              (1000 * statistics.median(single)))
        print("  time, two servers raced (slower):   %.0f ms (median)" %
              (1000 * statistics.median(raced)))
    finally:
        for s in servers:
            s.terminate()
            s.wait()
        vault.stop()
        netbox.stop()
        subprocess.run(["rm", "-rf", tmp])


if __name__ == "__main__":
    main()
