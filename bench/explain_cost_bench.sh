#!/usr/bin/env bash
# What keeping values' origins for the explain query costs an inventory lookup: the server of a
# build without it (BASE) against one with it (NEW), every lookup assembled (cache_seconds = 0),
# the services replayed by bench/replay_fake.c from one recording. Instructions per lookup under
# callgrind, then lookup latency and the server's CPU time per lookup over ROUNDS rounds of
# bench/loadgen.c taken in turns. See bench/explain_cost_bench.py for the cases and settings.
#
#   bench/explain_cost_bench.sh BASE_BUILD NEW_BUILD [ROUNDS]     (default 15 rounds)
#
# Needs varnhold-server built in both, gcc, python3, openssl, valgrind. To build the server
# just before the explain query was merged and just after (af9b602 merged it; its first parent
# is main before it), each in a tree of its own:
#   git worktree add --detach ../xbench-a af9b602^1 && git worktree add --detach ../xbench-b af9b602
#   for t in ../xbench-a ../xbench-b; do (cd $t && cmake --preset release \
#     -DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache &&
#     ninja -C build/release varnhold-server); done
#   bench/explain_cost_bench.sh ../xbench-a/build/release ../xbench-b/build/release
set -euo pipefail

usage='usage: bench/explain_cost_bench.sh BASE_BUILD NEW_BUILD [ROUNDS]'
base=$(cd "${1:?$usage}" && pwd)
new=$(cd "${2:?$usage}" && pwd)
rounds=${3:-15}
here=$(cd "$(dirname "$0")" && pwd)
for build in "$base" "$new"; do
  [[ -x $build/src/server/varnhold-server ]] ||
    { echo "no src/server/varnhold-server in $build (build it first)" >&2; exit 1; }
done
command -v callgrind_control >/dev/null || { echo "valgrind is not installed" >&2; exit 1; }

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
gcc -O2 -o "$tmp/replay_fake" "$here/replay_fake.c"
gcc -O2 -pthread -o "$tmp/loadgen" "$here/loadgen.c"
python3 "$here/explain_cost_bench.py" "$base" "$new" "$tmp/replay_fake" "$tmp/loadgen" "$rounds"
