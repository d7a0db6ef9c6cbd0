#!/usr/bin/env bash
# Start-up cost of the client: `varnhold -v` against a statically linked C program that only
# returns 0, side by side under hyperfine. Salt execs the client once per lookup, so this is the
# floor every lookup pays. Target: at most 1.5x the baseline.
#
#   bench/startup.sh [path/to/varnhold]     (default: build/release/src/command/varnhold)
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
# Both programs run from the same file system, so page-in costs compare fairly.
cp "$bin" "$work/varnhold"
bin="$work/varnhold"

hyperfine --shell=none --warmup 50 --runs "${RUNS:-1000}" \
  --export-json "$work/result.json" \
  -n baseline "$work/true-static" \
  -n "varnhold -v" "$bin -v"

python3 - "$work/result.json" <<'PY'
import json, sys
r = {x["command"]: x for x in json.load(open(sys.argv[1]))["results"]}
base, client = r["baseline"]["mean"], r["varnhold -v"]["mean"]
print(f"baseline {base*1e3:.3f} ms, varnhold -v {client*1e3:.3f} ms, ratio {client/base:.2f}x (target <= 1.5x)")
PY
