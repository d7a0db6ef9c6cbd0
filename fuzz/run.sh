#!/usr/bin/env bash
# Builds the fuzz preset and runs every fuzz target for the given number of seconds each.
#   fuzz/run.sh [seconds]        (default 60)
# A target is fuzz/<name>.cc with its seed corpus in fuzz/corpus/<name>/ and a line in
# fuzz/CMakeLists.txt. A line "// fuzz-args: ..." in the .cc adds libFuzzer arguments (such as
# -max_len). New inputs go to build/fuzz/corpus/<name>/, never into the seed corpus; findings are
# written to fuzz/ as crash-*, leak-*, oom-* or timeout-* and make the script fail.
# Environment: FUZZ_JOBS (build parallelism, default 2), FUZZ_TARGETS (names to run, default all),
# FUZZ_BUILD (an already configured fuzz build directory to use instead of the preset's).
set -uo pipefail

seconds=${1:-60}
root=$(cd "$(dirname "$0")/.." && pwd)
build=${FUZZ_BUILD:-$root/build/fuzz}
cd "$root"

targets=${FUZZ_TARGETS:-$(for f in fuzz/*.cc; do basename "$f" .cc; done)}
if [ -z "$targets" ]; then
  echo "no fuzz targets found in fuzz/" >&2
  exit 1
fi

if [ -z "${FUZZ_BUILD:-}" ]; then
  cmake --preset fuzz >/dev/null || exit 1
fi
failed=()
for name in $targets; do
  bin=$build/fuzz/$name
  # One target at a time, so that a target that does not build does not stop the others.
  if ! cmake --build "$build" -j "${FUZZ_JOBS:-2}" --target "$name" >"$build/$name.build.log" 2>&1 ||
    [ ! -x "$bin" ]; then
    echo "$name: does not build (see $build/$name.build.log; is it listed in fuzz/CMakeLists.txt?)" >&2
    failed+=("$name")
    continue
  fi
  work=$build/corpus/$name
  mkdir -p "$work"
  seeds=()
  [ -d "fuzz/corpus/$name" ] && seeds=("fuzz/corpus/$name")
  read -r -a extra <<<"$(sed -n 's|^// fuzz-args:||p' "fuzz/$name.cc" | head -n 1)"
  log=$build/$name.log
  "$bin" "$work" "${seeds[@]}" "${extra[@]}" -max_total_time="$seconds" -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$root/fuzz/" >"$log" 2>&1
  rc=$?
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  if [ $rc -ne 0 ]; then
    echo "$name: FAILED (exit $rc) after ${execs:-?} executions; see $log" >&2
    grep -E "^(==[0-9]+==ERROR|SUMMARY|artifact_prefix|Test unit written)" "$log" | head -n 10 >&2
    failed+=("$name")
  else
    echo "$name: ${execs:-?} executions in ${seconds}s, no findings"
  fi
done

if [ ${#failed[@]} -ne 0 ]; then
  echo "fuzz findings or failures in: ${failed[*]}" >&2
  exit 1
fi
