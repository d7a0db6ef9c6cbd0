#!/usr/bin/env bash
# Runs every benchmark: each executable named *_bench in <builddir>/bench, then each bench/*.sh
# script with <builddir> as its argument. Figures go to standard output; a failing benchmark is
# reported and the others still run (the exit status is then 1).
#   bench/run.sh <builddir>      e.g. bench/run.sh build/bench
set -uo pipefail

if [ $# -ne 1 ]; then
  echo "usage: $0 <builddir>" >&2
  exit 2
fi
build=$(cd "$1" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
status=0

for bin in "$build"/bench/*_bench; do
  [ -x "$bin" ] || continue
  echo "== $(basename "$bin")"
  "$bin" || { echo "$(basename "$bin"): failed" >&2; status=1; }
done
for script in "$here"/*.sh; do
  [ "$(basename "$script")" = run.sh ] && continue
  echo "== $(basename "$script")"
  bash "$script" "$build" || { echo "$(basename "$script"): failed" >&2; status=1; }
done
exit $status
