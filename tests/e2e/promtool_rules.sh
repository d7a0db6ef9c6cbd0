#!/bin/sh
# The alerting rules of examples/ under promtool: their syntax, then their tests
# (prometheus-alerts-test.yml beside this script). Exits 77 (skipped) where promtool is missing.
set -e
here=$(dirname "$0")
if ! command -v promtool >/dev/null 2>&1; then
  echo "SKIPPED: promtool not found; install the Debian package prometheus (make test-deps does)" \
    "to test examples/prometheus-alerts.yml"
  exit 77
fi
promtool check rules "$here/../../examples/prometheus-alerts.yml"
promtool test rules "$here/prometheus-alerts-test.yml"
