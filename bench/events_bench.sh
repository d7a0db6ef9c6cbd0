#!/usr/bin/env bash
# varnhold-server on a site of 1,000 stored minions with NetBox's webhooks on: a storm that fills
# the cache, 50 device changes announced by the fake NetBox's signed webhooks, and the storm
# again, which may ask NetBox only about the 50. See bench/events_bench.py.
#
#   bench/events_bench.sh BUILD_DIR      (needs varnhold-server built, python3, openssl)
set -euo pipefail

build=$(cd "${1:?usage: bench/events_bench.sh BUILD_DIR}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
[[ -x $build/src/server/varnhold-server ]] || {
  echo "no src/server/varnhold-server in $build (build it first)" >&2
  exit 1
}
python3 "$here/events_bench.py" "$build"
