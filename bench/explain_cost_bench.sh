#!/usr/bin/env bash
# What keeping values' origins for the explain query costs an inventory lookup: the server of a
# build without it (BASE) against one with it (NEW), every lookup assembled (cache_seconds = 0),
# the services replayed by bench/replay_fake.c from one recording. Instructions per lookup under
# callgrind (the figure a loaded machine does not move), then the latency of single lookups and
# the server's CPU time per lookup, the two servers asked in turns, and lookups/s of
# bench/loadgen.c over ROUNDS rounds taken in turns. See bench/explain_cost_bench.py.
#
#   bench/explain_cost_bench.sh BASE_BUILD [NEW_BUILD] [ROUNDS]     (default 15 rounds)
#
# Without NEW_BUILD the build is measured against itself: how far the figures move with nothing
# changed. Needs varnhold-server built in each, gcc, python3, openssl, valgrind.
#
# The explain query came with merge af9b602 (its first parent is main just before it). Both
# servers, each in a tree of its own, ccache shared:
#   export CCACHE_BASEDIR=/work CCACHE_DIR=/work/.ccache
#   git worktree add --detach /work/wt/xbench-a af9b602^1
#   git worktree add --detach /work/wt/xbench-b af9b602
#   for t in /work/wt/xbench-a /work/wt/xbench-b; do (cd $t && cmake --preset release \
#     -DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache &&
#     ninja -C build/release varnhold-server); done
#   bench/explain_cost_bench.sh /work/wt/xbench-a/build/release /work/wt/xbench-b/build/release
# The explain hooks left on today's record path (the trace checks of AssembledSource's assembly,
# LiveMinion's noWrite_ checks) are measured the same way against a tree where they are taken
# out.
set -euo pipefail

base=$(cd "${1:?usage: bench/explain_cost_bench.sh BASE_BUILD [NEW_BUILD] [ROUNDS]}" && pwd)
new=$(cd "${2:-$base}" && pwd)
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
