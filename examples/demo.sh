#!/usr/bin/env bash
# Shows varnhold-server doing its job, queried the way Salt does (an external-pillar lookup, a
# salt-ssh roster search), in two settings:
#   1. on the example folder of minion records (examples/minions);
#   2. on local stand-ins of NetBox, Vault and the licence service (the test fakes in
#      tests/fakes on loopback, seeded by examples/demo_site.py with a small site), the fake Vault
#      enforcing the Vault policy the package ships: the first lookup of a minion creates it in
#      Vault, the second answers the same values.
#
#   examples/demo.sh BUILD_DIR      (e.g. build/release; needs python3 and openssl)
set -euo pipefail

build=${1:?usage: examples/demo.sh BUILD_DIR}
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
client=$build/src/command/varnhold
server=$build/src/server/varnhold-server
for b in "$client" "$server"; do
  [[ -x $b ]] || { echo "demo: $b is missing; build first" >&2; exit 1; }
done
for tool in python3 openssl; do
  if ! command -v "$tool" >/dev/null; then
    echo "demo: $tool is missing (make demo installs it)" >&2
    exit 1
  fi
done

tmp=$(mktemp -d)
pids=()
stop() {
  local pid
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$tmp"
}
trap stop EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

heading() { printf '\n=== %s ===\n\n' "$*"; }
note() { printf '# %s\n' "$*"; }
show() {  # prints the command line as typed, then runs it
  echo "\$ varnhold ${*:2}"
  "$@"
  echo
}

# Starts the server on configuration $1 with the socket $2; waits until it listens.
start_server() {
  local config=$1 sock=$2 log
  log=$tmp/$(basename "$config" .toml).log
  "$server" -c "$config" -s "$sock" 2>"$log" &
  pids+=($!)
  for _ in $(seq 600); do
    [[ -S $sock ]] && return
    kill -0 "${pids[-1]}" 2>/dev/null || break
    sleep 0.05
  done
  echo "demo: the server did not start:" >&2
  cat "$log" >&2
  exit 1
}

# Starts the fake $2 (a script in tests/fakes) with options $3...; sets the variable named $1
# to its base URL. (Not run in a command substitution: that subshell would keep its pid.)
start_fake() {
  local var=$1 name=$2
  local out=$tmp/$name.out
  shift 2
  python3 "$root/tests/fakes/$name" "$@" </dev/null >"$out" 2>"$tmp/$name.log" &
  pids+=($!)
  for _ in $(seq 600); do
    if grep -qs '^PORT ' "$out"; then
      printf -v "$var" 'http://127.0.0.1:%s' "$(sed -n 's/^PORT //p' "$out")"
      return
    fi
    kill -0 "${pids[-1]}" 2>/dev/null || break
    sleep 0.05
  done
  echo "demo: the stand-in $name did not start:" >&2
  cat "$tmp/$name.log" >&2
  exit 1
}

# A record without its null and empty values, every long text (keys, certificates) cut short.
abridged() {
  python3 -c '
import json, sys
def cut(v):
    if isinstance(v, dict):
        return {k: cut(x) for k, x in v.items() if x not in (None, "", [], {})}
    if isinstance(v, list):
        return [cut(x) for x in v]
    if isinstance(v, str) and len(v) > 64:
        return v[:40].replace("\n", " ") + "... (%d characters)" % len(v)
    return v
print(json.dumps(cut(json.load(sys.stdin)), indent=2))'
}

# The values the server made for a minion, as SHA-256 digests (first 16 hex digits).
fingerprints() {
  python3 -c '
import hashlib, json, sys
vault = json.load(sys.stdin).get("vault") or {}
cert = vault.get("cert") or {}
values = [("root_password", vault.get("root_password")),
          ("mon_password", vault.get("mon_password")),
          ("minion_key", json.dumps(vault.get("minion_key"), sort_keys=True)),
          ("cert.key", cert.get("key")), ("cert.cert", cert.get("cert"))]
for name, text in values:
    print("  %-14s %s" % (name, hashlib.sha256(str(text).encode()).hexdigest()[:16]))'
}

# --- 1. The example folder -----------------------------------------------------------------

heading "1. Records from a folder (examples/minions)"
# The server refuses a configuration that others may write; a clone made under umask 002 has
# group-writable files, so the demo runs on a private copy.
sed "s|^data_dir = \"minions\"|data_dir = \"$here/minions\"|" "$here/server.toml" \
  >"$tmp/folder.toml"
chmod 600 "$tmp/folder.toml"
start_server "$tmp/folder.toml" "$tmp/folder.sock"
sock=$tmp/folder.sock
note "The pillar of one minion, as Salt's external pillar asks for it (null and empty values"
note "left out here, long ones cut short):"
echo "\$ varnhold -s $sock web01"
"$client" -s "$sock" web01 | abridged
echo
note "salt-ssh's roster: every minion whose ID matches a glob, then a regular expression:"
show "$client" -s "$sock" -d roster -r glob 'web*'
show "$client" -s "$sock" -d roster -r regex '^(web|db)0' -f yaml
note "An unknown minion: the server's error, exit status 1:"
echo "\$ varnhold -s $sock nosuch"
"$client" -s "$sock" nosuch || echo "(exit status $?)"

# --- 2. NetBox, Vault and the licence service ----------------------------------------------

heading "2. Records assembled from NetBox, Vault and a licence service"
note "Starting local stand-ins on loopback (tests/fakes); the Vault stand-in enforces the"
note "policy the package ships (packaging/vault-policy.hcl) on the server's token."
vault='' netbox='' licences=''
start_fake vault fake_vault.py --policy "$root/packaging/vault-policy.hcl" \
  --kv-mounts salt,shared_services
start_fake netbox fake_netbox.py
start_fake licences fake_licenses.py
echo "  Vault    $vault"
echo "  NetBox   $netbox/api"
echo "  licences $licences"
mkdir -m 700 "$tmp/site"
python3 "$here/demo_site.py" "$vault" "$netbox" "$licences" "$tmp/site"
note "Seeded (examples/demo_site.py): in NetBox the device web01.prod.example.org and the"
note "virtual machine db01.dev.example.org of the tenant acme; in Vault the realms prod and"
note "dev, a PKI mount per realm, the pillars of the roles web and dbserver and of the"
note "tenant, and the server's AppRole; a licence for web01. No minion is in Vault yet."
start_server "$tmp/site/server.toml" "$tmp/site/server.sock"
sock=$tmp/site/server.sock

minion_secret() {
  python3 - "$vault" "$1" <<'PY'
import json, sys, urllib.request
with urllib.request.urlopen("%s/_fake/vault/kv/salt/%s" % (sys.argv[1], sys.argv[2])) as r:
    print("  " + ", ".join(sorted(json.load(r)["versions"][-1]["data"])))
PY
}

note "First lookup of web01.prod.example.org: NetBox knows it, Vault does not yet, so the"
note "server creates it there (passwords, Salt key pair, certificate). Abridged as above:"
echo "\$ varnhold -s $sock web01.prod.example.org"
"$client" -s "$sock" web01.prod.example.org >"$tmp/first.json"
abridged <"$tmp/first.json"
echo
note "Vault now holds salt/minion/prod/web01.prod.example.org with the keys:"
minion_secret minion/prod/web01.prod.example.org
echo
note "Second lookup: the same values, read back from Vault (SHA-256 digests, first / second):"
"$client" -s "$sock" web01.prod.example.org >"$tmp/second.json"
fingerprints <"$tmp/first.json" >"$tmp/first.sums"
fingerprints <"$tmp/second.json" >"$tmp/second.sums"
paste -d' ' "$tmp/first.sums" <(awk '{print "  " $2}' "$tmp/second.sums")
if ! cmp -s "$tmp/first.sums" "$tmp/second.sums"; then
  echo "demo: the second lookup answered other values" >&2
  exit 1
fi
echo "  The same. (Only the PKCS#12 bundle differs between lookups: it is packed anew each"
echo "  time, with a fresh random salt, around the same key and certificate.)"
echo
note "db01.dev.example.org, a virtual machine with the Salt role dbserver, gets the role"
note "secret db_password ([sources.vault.RoleSecrets]) too; its Vault part, keys cut short:"
echo "\$ varnhold -s $sock db01.dev.example.org"
"$client" -s "$sock" db01.dev.example.org | python3 -c '
import json, sys
vault = json.load(sys.stdin)["vault"]
print(json.dumps({k: v for k, v in vault.items() if k not in ("minion_key", "cert")}, indent=2))'
echo
note "salt-ssh's roster lists the minions Vault holds (those looked up once): host from"
note "NetBox, user from [roster.Defaults], passwd the minion's root password from Vault:"
show "$client" -s "$sock" -d roster -r glob '*.example.org'
note "A minion NetBox does not know: the error, exit status 1; nothing is made in Vault:"
echo "\$ varnhold -s $sock ghost.prod.example.org"
"$client" -s "$sock" ghost.prod.example.org || echo "(exit status $?)"
