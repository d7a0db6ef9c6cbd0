#!/usr/bin/env bash
# The first lookup of a new minion on one varnhold-server, and raced on two servers sharing one
# Vault: requests per lookup and times (see bench/vault_race_bench.py).
#   bench/vault_race_bench.sh BUILD_DIR [BASELINE_BUILD_DIR]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
python3 "$here/vault_race_bench.py" "$@"
