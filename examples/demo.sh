#!/usr/bin/env bash
# Starts varnhold-server on the example minions with a temporary socket, then queries it the way
# Salt does: an external-pillar lookup of one minion and a salt-ssh roster search.
#
#   examples/demo.sh BUILD_DIR      (e.g. build/release)
set -euo pipefail

build=${1:?usage: examples/demo.sh BUILD_DIR}
here=$(cd "$(dirname "$0")" && pwd)
client=$build/src/command/varnhold
server=$build/src/server/varnhold-server
for b in "$client" "$server"; do
  [[ -x $b ]] || { echo "demo: $b is missing; build first" >&2; exit 1; }
done

tmp=$(mktemp -d)
sock=$tmp/server.sock
server_pid=
stop() {
  if [[ -n $server_pid ]]; then kill -TERM "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
  rm -rf "$tmp"
}
trap stop EXIT

# The server refuses a configuration that others may write; a clone made under umask 002 has
# group-writable files, so the demo runs on a private copy.
sed "s|^data_dir = \"minions\"|data_dir = \"$here/minions\"|" "$here/server.toml" >"$tmp/server.toml"
chmod 600 "$tmp/server.toml"
"$server" -c "$tmp/server.toml" -s "$sock" 2>"$tmp/server.log" &
server_pid=$!
for _ in $(seq 100); do [[ -S $sock ]] && break; sleep 0.05; done
[[ -S $sock ]] || { echo "demo: the server did not start:" >&2; cat "$tmp/server.log" >&2; exit 1; }

run() {
  echo "\$ $*"
  "$@"
  echo
}
run "$client" -s "$sock" web01
run "$client" -s "$sock" -d roster -r glob 'web*'
run "$client" -s "$sock" -d roster -r regex '^(web|db)0' -f yaml
echo "\$ $client -s $sock nosuch   # an unknown minion: the server's error report, exit status 1"
"$client" -s "$sock" nosuch || echo "(exit status $?)"
