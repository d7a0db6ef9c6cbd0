#!/usr/bin/env bash
# Peak memory of a 50 MiB response decode (see socketmsg_peak.cc). Usage: socketmsg_peak.sh <builddir>
set -euo pipefail
tool=$1/bench/socketmsg_peak
msg=$(mktemp)
trap 'rm -f "$msg"' EXIT
"$tool" gen "$msg"
"$tool" decode "$msg"
"$tool" owned "$msg"
