#!/usr/bin/env bash
# Writes src/command/hot_path.order: the functions the client runs in its usual runs, which the
# client's link places side by side at the start of its code (CMakeLists.txt beside this file).
# A lookup then touches a few dozen pages of code instead of most of a 3 MB program, and every
# page touched is a page fault at start-up. A function missing from the list (new, renamed) is
# only placed elsewhere: regenerate the list after large changes to the client's paths.
#
#   src/command/hot_path.sh BUILD_DIR      (needs valgrind; BUILD_DIR holds a built
#                                           varnhold-server and the client's objects)
#
# The runs: -v, a lookup and a roster search in JSON, YAML and the debug form, against
# varnhold-server serving the bundled example folder, and a lookup of an unknown minion.
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:?usage: src/command/hot_path.sh BUILD_DIR}" && pwd)
tmp=$(mktemp -d)
server_pid=
cleanup() {
  [[ -n $server_pid ]] && { kill -TERM "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; }
  rm -rf "$tmp"
}
trap cleanup EXIT

# The client as linked, but with its symbols (the program itself is stripped) and no ordering.
link=$(cd "$build" && ninja -t commands src/command/varnhold | tail -n 1)
link=${link//' -s '/' '}
link=$(sed -E 's/ -Wl,--symbol-ordering-file=[^ ]+//; s/ -o src\/command\/varnhold / -o '"${tmp//\//\\/}"'\/varnhold /' <<<"$link")
(cd "$build" && eval "$link")

sed -e "s|^socket = .*|socket = \"$tmp/s.sock\"|" -e "s|^data_dir = .*|data_dir = \"$root/examples/minions\"|" \
  "$root/examples/server.toml" >"$tmp/server.toml"
"$build/src/server/varnhold-server" -c "$tmp/server.toml" 2>"$tmp/server.log" &
server_pid=$!
for _ in $(seq 200); do [[ -S $tmp/s.sock ]] && break; sleep 0.05; done

# The lookup first: Salt's external pillar runs it for every minion.
runs=(
  "-s $tmp/s.sock web01"
  "-v"
  "-s $tmp/s.sock -f yaml web01"
  "-s $tmp/s.sock -f debug web01"
  "-s $tmp/s.sock -d roster -r glob *"
  "-s $tmp/s.sock -d roster -r glob -f yaml *"
  "-s $tmp/s.sock no-such-minion"
)
n=0
set -f  # the roster's pattern "*" is the client's argument, not the shell's
for args in "${runs[@]}"; do
  n=$((n + 1))
  # shellcheck disable=SC2086
  valgrind --tool=callgrind --demangle=no --callgrind-out-file="$tmp/run$n.out" \
    "$tmp/varnhold" $args >/dev/null 2>&1 || echo "note: varnhold $args ended with status $?" >&2
done
set +f
# Each function once, in the order the runs first name it; callgrind's own suffixes dropped.
for i in $(seq "$n"); do
  grep -h -E '^c?fn=\([0-9]+\) ' "$tmp/run$i.out" | sed -E -e 's/^c?fn=\([0-9]+\) //' -e "s/'[0-9]+$//"
done | grep -v -e '^(below main)$' -e '^0x' | awk '!seen[$0]++' >"$tmp/hot"
# Valgrind's virtual processor lacks AVX-512, so the C library picked its AVX2 string functions
# (memcpy, strlen...) there; on a processor that has it, their EVEX and AVX-512 forms run.
sed -n -E 's/^(__[a-z0-9]+_)(avx|avx2|sse2|sse42)(_.*)?$/\1/p' "$tmp/hot" | sort -u >"$tmp/families"
nm "$tmp/varnhold" | awk '{print $NF}' | grep -F -f "$tmp/families" | grep -E '_(evex|avx512)' |
  sort -u >"$tmp/wide"
cat "$tmp/hot" "$tmp/wide" | awk '!seen[$0]++' >"$root/src/command/hot_path.order"
echo "$(wc -l <"$root/src/command/hot_path.order") functions in src/command/hot_path.order"
