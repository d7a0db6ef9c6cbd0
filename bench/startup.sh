#!/usr/bin/env bash
# Start-up cost of the client: `varnhold -v` against a statically linked C program that only
# returns 0, side by side under hyperfine. Salt execs the client once per lookup, so this is the
# floor every lookup pays. Target: at most 1.5x the baseline. Where perf works, the page faults
# and task-clock (the process's own CPU time, less disturbed by other load than the wall time)
# of each are reported too, medians of interleaved rounds.
#
#   bench/startup.sh [path/to/varnhold]     (default: build/release/src/command/varnhold)
#
# VH_BASELINE_CLIENT=path/to/an/older/varnhold adds that client to the same runs, so a change is
# measured before and after side by side.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
bin="${1:-$root/build/release/src/command/varnhold}"
# bench/run.sh passes a build directory.
[ -d "$bin" ] && bin="$bin/src/command/varnhold"
[ -x "$bin" ] || { echo "no client binary at $bin (build it first)" >&2; exit 1; }
command -v hyperfine >/dev/null || { echo "hyperfine is not installed" >&2; exit 1; }

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
printf 'int main(void) { return 0; }\n' > "$work/true.c"
gcc -static -O2 -o "$work/true-static" "$work/true.c"
# All programs run from the same file system, so page-in costs compare fairly.
cp "$bin" "$work/varnhold"
names=(baseline "varnhold -v")
cmds=("$work/true-static" "$work/varnhold -v")
if [ -n "${VH_BASELINE_CLIENT:-}" ]; then
  cp "$VH_BASELINE_CLIENT" "$work/varnhold-before"
  names+=("before -v")
  cmds+=("$work/varnhold-before -v")
fi

args=()
for i in "${!cmds[@]}"; do args+=(-n "${names[$i]}" "${cmds[$i]}"); done
hyperfine --shell=none --warmup 50 --runs "${RUNS:-1000}" --export-json "$work/result.json" "${args[@]}"

python3 - "$work/result.json" <<'PY'
import json, statistics, sys
results = json.load(open(sys.argv[1]))["results"]
base = results[0]
for r in results[1:]:
    print(f"baseline {base['mean']*1e3:.3f} ms, {r['command']} {r['mean']*1e3:.3f} ms, "
          f"ratio {r['mean']/base['mean']:.2f}x (median {statistics.median(r['times'])/statistics.median(base['times']):.2f}x; target <= 1.5x)")
PY

if perf stat -e page-faults,task-clock true >/dev/null 2>&1; then
  for round in $(seq "${PERF_ROUNDS:-8}"); do
    for i in "${!cmds[@]}"; do
      # shellcheck disable=SC2086
      perf stat -x, -r 25 -e page-faults,task-clock ${cmds[$i]} 2>&1 >/dev/null |
        awk -F, -v n="$i" '$3 ~ /page-faults|task-clock/ {print n "\t" $3 "\t" $1}'
    done
  done | python3 -c '
import collections, statistics, sys
names = sys.argv[1:]
got = collections.defaultdict(list)
for line in sys.stdin:
    i, event, value = line.rstrip("\n").split("\t")
    got[(int(i), event)].append(float(value))
base_ms = statistics.median(got[(0, "task-clock")])
for i, name in enumerate(names):
    faults = statistics.median(got[(i, "page-faults")])
    task_ms = statistics.median(got[(i, "task-clock")])
    print("%s: %.0f page faults, task-clock %.3f ms (%.2fx the baseline)" % (name, faults, task_ms, task_ms / base_ms))
' "${names[@]}"
fi
