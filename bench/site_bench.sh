#!/usr/bin/env bash
# varnhold-server on a site of 1,000 stored minions, 20 ms per request at every service: a refresh
# storm (every record once, 8 at a time) and a roster search over every minion, each against its
# ideal (the busiest service's requests / 16 in flight x 20 ms). The services are replayed by
# bench/replay_fake.c from a recording made by the Python fakes in the same run, so that the fakes
# are not what is measured. See bench/site_bench.py.
#
#   bench/site_bench.sh BUILD_DIR      (needs varnhold-server and varnhold built, gcc, python3,
#                                       openssl)
set -euo pipefail

build=$(cd "${1:?usage: bench/site_bench.sh BUILD_DIR}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
for bin in src/server/varnhold-server src/command/varnhold; do
  [[ -x $build/$bin ]] || { echo "no $bin in $build (build it first)" >&2; exit 1; }
done

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
gcc -O2 -o "$tmp/replay_fake" "$here/replay_fake.c"
python3 "$here/site_bench.py" "$build" "$tmp/replay_fake"
