#!/usr/bin/env bash
# varnhold-server on real sources (the NetBox, Vault and licence fakes over loopback HTTP, 5 ms per
# request): a cold lookup of a 48-interface device against its request depth, the cache against
# a data_dir folder, a 1,000-minion roster cold and warm, and lookups/s with 2 and 16 clients.
# See bench/sources_bench.py for the cases; a table at the end.
#
#   bench/server_sources_bench.sh BUILD_DIR      (needs varnhold-server and varnhold built, gcc,
#                                                 python3, openssl)
set -euo pipefail

build=$(cd "${1:?usage: bench/server_sources_bench.sh BUILD_DIR}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
for bin in src/server/varnhold-server src/command/varnhold; do
  [[ -x $build/$bin ]] || { echo "no $bin in $build (build it first)" >&2; exit 1; }
done

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
gcc -O2 -pthread -o "$tmp/loadgen" "$here/loadgen.c"
python3 "$here/sources_bench.py" "$build" "$tmp/loadgen"
