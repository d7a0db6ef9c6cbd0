#!/usr/bin/env bash
# What counting costs: two varnhold-server processes on the same data folder, one with
# metrics_listen set (everything counted, scraped between rounds) and one without, asked by
# bench/loadgen.c in turns (off, on, off, on, ...) so that a drift of the machine falls on both.
# Lookups/s with 2 and 16 clients: the median of each, and on/off (target >= 0.95). On a busy
# machine the rates swing with the neighbours' load, so the server's own CPU time per lookup
# (user + system, from /proc, summed over the rounds) is shown too: on/off (target <= 1.05).
#
#   bench/metrics_bench.sh BUILD_DIR      (needs varnhold-server built, gcc; VH_BENCH_ROUNDS,
#                                          VH_BENCH_SECONDS)
set -euo pipefail

build=$(cd "${1:?usage: bench/metrics_bench.sh BUILD_DIR}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
server=$build/src/server/varnhold-server
tmp=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  rm -rf "$tmp"
}
trap cleanup EXIT

gcc -O2 -pthread -o "$tmp/loadgen" "$here/loadgen.c"
for mode in off on; do
  printf '[server]\ndata_dir = "%s"\nsocket = "%s"\n' "$here/../examples/minions" "$tmp/$mode.sock" \
    >"$tmp/$mode.toml"
done
echo 'metrics_listen = "127.0.0.1:0"' >>"$tmp/on.toml"
declare -A pid_of=()
for mode in off on; do
  "$server" -c "$tmp/$mode.toml" 2>"$tmp/$mode.log" &
  pids+=($!)
  pid_of[$mode]=$!
  for _ in $(seq 200); do [[ -S $tmp/$mode.sock ]] && break; sleep 0.05; done
done
address=$(sed -n 's|.*Serving metrics on http://\([0-9.:]*\)/metrics.*|\1|p' "$tmp/on.log")
[[ -n $address ]] || { echo "the metrics server logged no address" >&2; exit 1; }
scrape() { python3 -c 'import sys,urllib.request; urllib.request.urlopen(sys.argv[1]).read()' "http://$address/metrics"; }

secs=${VH_BENCH_SECONDS:-2}
rounds=${VH_BENCH_ROUNDS:-7}
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
# One round against `mode`: sets `rate` (lookups/s); adds the lookups and the server's CPU ticks.
declare -A lookups=() ticks=()
round() {
  local mode=$1 clients=$2 t0 out
  t0=$(cpu_ticks "${pid_of[$mode]}")
  out=$("$tmp/loadgen" "$tmp/$mode.sock" web01 "$clients" "$secs")
  ticks[$mode]=$(( ${ticks[$mode]:-0} + $(cpu_ticks "${pid_of[$mode]}") - t0 ))
  lookups[$mode]=$(( ${lookups[$mode]:-0} + $(echo "$out" | cut -d' ' -f2) ))
  rate=$(echo "$out" | cut -d' ' -f1)
}
median() { python3 -c 'import statistics,sys; print(f"{statistics.median(map(float, sys.argv[1:])):.0f}")' "$@"; }
echo "metrics: web01 lookups/s, median of $rounds rounds of ${secs} s, metrics off and on taking turns"
for clients in 2 16; do
  off=() on=()
  lookups=() ticks=()
  for _ in $(seq "$rounds"); do
    round off "$clients"; off+=("$rate")
    round on "$clients"; on+=("$rate")
    scrape
  done
  m_off=$(median "${off[@]}"); m_on=$(median "${on[@]}")
  echo "metrics, $clients clients: off ${off[*]}"
  echo "metrics, $clients clients: on  ${on[*]}"
  printf 'metrics, %s clients: off %s/s, on %s/s, on/off %s (target >= 0.95)\n' "$clients" "$m_off" \
    "$m_on" "$(python3 -c "import sys; print(f'{float(sys.argv[1])/float(sys.argv[2]):.3f}')" "$m_on" "$m_off")"
  hz=$(getconf CLK_TCK)
  python3 - "$clients" "$hz" "${ticks[off]}" "${lookups[off]}" "${ticks[on]}" "${lookups[on]}" <<'PY'
import sys
clients, hz = sys.argv[1], float(sys.argv[2])
t_off, n_off, t_on, n_on = map(float, sys.argv[3:])
us_off, us_on = t_off / hz / n_off * 1e6, t_on / hz / n_on * 1e6
print(f"metrics, {clients} clients: server CPU per lookup off {us_off:.2f} us ({n_off:.0f} lookups), "
      f"on {us_on:.2f} us ({n_on:.0f} lookups), on/off {us_on / us_off:.3f} (target <= 1.05)")
PY
done
python3 -c 'import sys,urllib.request; t=urllib.request.urlopen(sys.argv[1]).read().decode(); print("".join(l+"\n" for l in t.splitlines() if l.startswith("varnhold_queries_total") and not l.endswith(" 0")), end="")' "http://$address/metrics"
