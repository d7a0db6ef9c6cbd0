#!/usr/bin/env python3
"""Generates benchmark inputs for the record decoders and writers.

    bench/gen_data.py OUTDIR [--roster-entries N]

Writes, deterministically (same bytes on every run):
  OUTDIR/roster_100k.json   a roster answer: N (default 100,000) entries in no particular ID
                            order, one in ten with an inline private key, about 60 MB
  OUTDIR/minion_20mb.json   one minion record with large Vault pillars, about 20 MB
  OUTDIR/minion_30kb.json   one typical minion record (a device with interfaces), about 30 KB
The minion records are built on src/datasources/testdata/minion_server.json.
"""
import base64
import copy
import hashlib
import json
import os
import random
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
EXAMPLE = os.path.join(HERE, "..", "src", "datasources", "testdata", "minion_server.json")


def token(seed, n):
    out = b""
    i = 0
    while len(out) < n:
        out += hashlib.sha256(f"{seed}/{i}".encode()).digest()
        i += 1
    return base64.b64encode(out).decode()[:n]


def pem(kind, seed, lines):
    body = token(seed, 64 * lines)
    rows = "\n".join(body[i:i + 64] for i in range(0, len(body), 64))
    return f"-----BEGIN {kind}-----\n{rows}\n-----END {kind}-----"


def roster(n):
    """Entries shaped like a real site's roster, in no particular ID order."""
    order = list(range(n))
    random.Random(1).shuffle(order)
    entries = {}
    for i in order:
        mid = f"node{i:06d}.dc{i % 7}.example.net"
        if i % 10 == 0:
            priv = pem("OPENSSH PRIVATE KEY", f"key{i}", 25)  # inline, about 1.6 KB
        else:
            priv = f"/etc/salt/pki/master/ssh/{mid}.rsa"
        entries[mid] = {
            "host": f"10.{(i >> 16) & 255}.{(i >> 8) & 255}.{i & 255}",
            "user": "deploy",
            "port": 22 + (i % 3),
            "sudo": True,
            "tty": True,
            "timeout": 30,
            "thin_dir": "/var/tmp/.salt-thin",
            "ssh_options": ["StrictHostKeyChecking=no",
                            f"ProxyCommand=ssh -W %h:%p jump{i % 4}.example.net"],
            "ssh_pre_flight": "/srv/salt/preflight.sh",
            "ssh_pre_flight_args": ["--check", f"--dc={i % 7}"],
            "minion_opts": {"grains": {"rack": i % 40, "weight": 0.25 + (i % 8) / 8,
                                       "role": ["web", "db", "cache"][i % 3]},
                            "log_level": "warning"},
            "priv": priv,
        }
    return entries


def big_minion(target_bytes):
    m = json.load(open(EXAMPLE))
    v = m["vault"]
    other = {}
    roles = {}
    i = 0
    size = 0
    while size < target_bytes:
        role = f"role{i % 200:03d}"
        roles.setdefault(role, {})[f"key{i:06d}"] = {
            "secret": token(f"s{i}", 48), "port": 1000 + i % 5000, "enabled": i % 2 == 0,
            "hosts": [f"h{i}-{j}.example.net" for j in range(3)], "ratio": f"0.{i % 97}"}
        other[f"setting{i:06d}"] = token(f"o{i}", 40)
        size += 2 * 330  # the role values appear twice: role and merged pillars
        i += 1
    v["role_pillars"] = roles
    v["merged_pillars"] = roles
    v["other_values"] = other
    return m


def typical_minion(target_bytes):
    m = json.load(open(EXAMPLE))
    nics = m["netbox"]["net_ifaces"]
    base = nics[0]
    i = 0
    while len(json.dumps(m, indent=2)) < target_bytes:
        nic = copy.deepcopy(base)
        nic["id"] = 9100 + i
        nic["name"] = nic["display"] = f"ens{i + 2}f0"
        nic["mac_address"] = "B4:96:91:1A:%02X:%02X" % (i // 256, i % 256)
        for a in nic["addresses"]:
            a["id"] += 100 * (i + 1)
        nics.append(nic)
        i += 1
    return m


def main():
    if len(sys.argv) < 2:
        print(__doc__, file=sys.stderr)
        return 2
    out = sys.argv[1]
    n = 100000
    if len(sys.argv) >= 4 and sys.argv[2] == "--roster-entries":
        n = int(sys.argv[3])
    os.makedirs(out, exist_ok=True)
    with open(os.path.join(out, "roster_100k.json"), "w") as f:
        json.dump(roster(n), f)
    with open(os.path.join(out, "minion_20mb.json"), "w") as f:
        json.dump(big_minion(20 * 1000 * 1000), f, indent=2)
    with open(os.path.join(out, "minion_30kb.json"), "w") as f:
        json.dump(typical_minion(30 * 1000), f, indent=2)
    return 0


if __name__ == "__main__":
    sys.exit(main())
