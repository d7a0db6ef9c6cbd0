#!/usr/bin/env bash
# The server's own CPU per assembled record, two builds side by side: the storm case of
# bench/site_bench.sh (every stored minion's record once, 32 at a time, record cache on, 20 ms per
# request at the replayed services) run in turns against each build, several rounds, so that a
# machine loaded by other work weighs on both alike. CPU time of the server process (user and
# system, from /proc), not wall time. A table of every round at the end.
#
#   bench/server_cpu_bench.sh BASE_BUILD_DIR [NEW_BUILD_DIR [ROUNDS]]
#
# With one build (as bench/run.sh passes it) the build is measured against itself: the spread
# of its rounds is the noise a comparison on this machine has to beat.
# Environment as bench/site_bench.py (VH_SITE_MINIONS, default here 300).
set -euo pipefail

base=$(cd "${1:?usage: bench/server_cpu_bench.sh BASE_BUILD NEW_BUILD [ROUNDS]}" && pwd)
new=$(cd "${2:-$base}" && pwd)
rounds=${3:-3}
here=$(cd "$(dirname "$0")" && pwd)
export VH_SITE_MINIONS=${VH_SITE_MINIONS:-300} VH_SITE_CASES=storm

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
gcc -O2 -o "$tmp/replay_fake" "$here/replay_fake.c"
for ((r = 1; r <= rounds; r++)); do
  for side in base new; do
    build=$base
    [[ $side == new ]] && build=$new
    # A round with misses is shown as such, not dropped.
    python3 "$here/site_bench.py" "$build" "$tmp/replay_fake" > "$tmp/$side.$r.txt" 2>&1 || true
    sed -n 's/^storm.*answers in \([0-9.]*\) s$/\1/p' "$tmp/$side.$r.txt" > "$tmp/$side.$r.wall"
  done
done

echo "storm of $VH_SITE_MINIONS stored minions, $rounds rounds; load average $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-6s %-5s %8s %10s %12s %10s\n' round build wall_s server_s ms/record wall/ideal
for ((r = 1; r <= rounds; r++)); do
  for side in base new; do
    f=$tmp/$side.$r.txt
    cpu=$(sed -n 's/.*server \([0-9.]*\) s (\([0-9.]*\) ms per answer).*/\1 \2/p' "$f")
    ratio=$(sed -n 's/.*wall\/ideal \([0-9.]*\)$/\1/p' "$f")
    misses=$(sed -n 's/.*misses \([0-9]*\)$/\1/p' "$f")
    printf '%-6s %-5s %8s %10s %12s %10s%s\n' "$r" "$side" "$(cat "$tmp/$side.$r.wall")" \
      ${cpu:-? ?} "${ratio:-?}" "$([[ ${misses:-1} == 0 ]] || echo '  (misses: figures do not hold)')"
  done
done
