"""varnhold-server told of NetBox changes by webhooks: the site of bench/site_bench.py (1,000
stored minions) on the Python fakes, records cached for an hour. Run by bench/events_bench.sh:

    python3 bench/events_bench.py BUILD_DIR

  1. a cold storm: every minion's record asked once (VH_SITE_STORM_CLIENTS at a time), which
     fills the cache;
  2. 50 devices changed through the fake NetBox (their Salt master), each announced to the
     server by the fake's signed webhook;
  3. the same storm again: only the 50 changed minions may be assembled anew, every other
     record comes from the cache.

Printed: the NetBox requests of each storm, the minions NetBox was asked about by name in the
second (it must be exactly the 50 changed ones), the webhooks' statuses, and the wall time of
each step. The fakes answer at once; the figures that matter are the counts.
"""

import os
import re
import sys
import tempfile
import time
import shutil
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import site_bench as site  # noqa: E402
import sources_bench as sb  # noqa: E402

CHANGED = 50
SECRET = "bench-webhook-secret-0123456789abcdef"


def asked_by_name(netbox):
    """The minions NetBox was asked about by name since its last reset."""
    names = set()
    for r in netbox.stats()["requests"]:
        if r["method"] == "GET":
            for name in urllib.parse.parse_qs(r["query"]).get("name", []):
                names.add(name)
    return names


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: events_bench.py BUILD_DIR")
    binary = os.path.join(sys.argv[1], "src", "server", "varnhold-server")
    workdir = tempfile.mkdtemp(prefix="vh-events-bench-")
    fakes = sb.Fakes()
    server = None
    try:
        print("site: %d minions, %d changed; load average %s" % (site.MINIONS, CHANGED, sb.load()),
              flush=True)
        t = time.perf_counter()
        site.seed(fakes)
        site.store_minions(fakes, binary, workdir)
        print("  seeded in %.1f s" % (time.perf_counter() - t), flush=True)

        secret = os.path.join(workdir, "webhook.secret")
        with open(os.open(secret, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600), "w") as f:
            f.write(SECRET + "\n")
        sources = sb.sources_toml(fakes).replace(
            "[sources.netbox]\n", '[sources.netbox]\nWebhookSecretFile = "%s"\n' % secret, 1)
        server = sb.Server(binary, workdir, "events",
                           'cache_seconds = 3600\nevents_listen = "127.0.0.1:0"\n', sources)
        with open(os.path.join(workdir, "events.log"), errors="replace") as f:
            address = re.search(r"Taking NetBox webhooks on (http://[0-9.:]+/netbox)",
                                f.read()).group(1)

        fakes.reset(0)
        t = time.perf_counter()
        n = site.storm(server, None)
        cold = (time.perf_counter() - t, fakes.counts(), len(asked_by_name(fakes.netbox)))

        fakes.netbox.call("POST", "/_fake/webhook", {"url": address, "secret": SECRET})
        world = site.netbox_site()
        changed = world["devices"][::len(world["devices"]) // CHANGED][:CHANGED]
        t = time.perf_counter()
        for device in changed:
            fakes.netbox.call("POST", "/_fake/change", {
                "collection": "devices", "id": device["id"],
                "set": {"custom_fields": {"salt_roles": ["web", "base"],
                                          "salt_master": "salt02.example.org"}}})
        announce = time.perf_counter() - t
        statuses = [d["status"] for d in fakes.netbox.call("GET", "/_fake/webhook")["deliveries"]]

        fakes.reset(0)  # also forgets the webhook: nothing more is changed
        t = time.perf_counter()
        site.storm(server, None)
        warm_wall = time.perf_counter() - t
        warm = fakes.counts()
        asked = asked_by_name(fakes.netbox)
        wanted = {d["name"] for d in changed}

        print()
        print("cold storm: %d answers in %.2f s; NetBox %d requests (%d minions by name), "
              "Vault %d, licences %d" % (n, cold[0], cold[1]["netbox"][0], cold[2],
                                         cold[1]["vault"][0], cold[1]["licenses"][0]))
        print("%d device changes announced in %.2f s; webhook statuses %s" %
              (len(changed), announce, {s: statuses.count(s) for s in set(statuses)}))
        print("storm after the changes: %d answers in %.2f s; NetBox %d requests (%.1f per "
              "changed minion), Vault %d, licences %d" %
              (n, warm_wall, warm["netbox"][0], warm["netbox"][0] / len(changed),
               warm["vault"][0], warm["licenses"][0]))
        print("  minions NetBox was asked about: %d; exactly the changed ones: %s" %
              (len(asked), asked == wanted))
        if asked != wanted:
            print("  not changed but asked: %s" % sorted(asked - wanted)[:10])
            print("  changed but not asked: %s" % sorted(wanted - asked)[:10])
    finally:
        if server is not None:
            server.stop()
        fakes.stop()
        shutil.rmtree(workdir, ignore_errors=True)


if __name__ == "__main__":
    main()
