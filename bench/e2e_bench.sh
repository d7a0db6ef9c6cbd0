#!/usr/bin/env bash
# Whole-program benchmarks of `varnhold` against a real server, each beside its baseline:
#   1. one inventory lookup of a ~30 KB record vs bench/floor_client.c (connect, send, copy the
#      raw answer to /dev/null) against the same varnhold-server; target <= 1.5x, peak RSS < 8 MB;
#   2. a 100,000-minion roster (~65 MB answer shaped like a real site's: IDs in no particular
#      order, one entry in ten with an inline private key) through the whole client to JSON and to
#      YAML vs `jq .` and PyYAML's C dumper on the same data; targets <= 0.2 and <= 0.1 of their
#      times, peak RSS <= 3x the answer;
#   3. varnhold-server lookups per second with 2 and 16 concurrent in-process clients, from its
#      data folder and from its cache, beside bench/raw_server.c answering with the same bytes;
#      target >= 0.8x; the server's peak RSS.
#
#   bench/e2e_bench.sh BUILD_DIR        (needs hyperfine, jq, python3-yaml, gcc, /usr/bin/time)
#
# VH_BASELINE_CLIENT=path/to/an/older/varnhold adds that client to the same runs (1 and 2), so a
# change is measured before and after side by side on a machine whose load varies. Where perf
# works, 1 also reports page faults and task-clock (the process's own CPU time, which the load of
# other processes disturbs less than the wall time), medians of interleaved rounds; where
# valgrind is installed, the instructions each program runs.
# VH_BENCH_PARTS=12 runs only parts 1 and 2 (default: 123).
set -euo pipefail

build=$(cd "${1:?usage: bench/e2e_bench.sh BUILD_DIR}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
client=$build/src/command/varnhold
server=$build/src/server/varnhold-server
runs=${VH_BENCH_RUNS:-30}
parts=${VH_BENCH_PARTS:-123}

tmp=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  rm -rf "$tmp"
}
trap cleanup EXIT

peak_kb() {  # peak resident set of a command, in KiB
  /usr/bin/time -v "$@" 2>&1 >/dev/null | awk -F': ' '/Maximum resident set size/ {print $2}'
}
mean_s() {  # mean seconds of the first command in a hyperfine JSON export
  python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["results"][int(sys.argv[2])]["mean"])' "$1" "$2"
}
ratio() { python3 -c "import sys; print(f'{float(sys.argv[1])/float(sys.argv[2]):.2f}')" "$1" "$2"; }
median_s() {  # median seconds of command N in a hyperfine JSON export
  python3 -c 'import json,statistics,sys; print(statistics.median(json.load(open(sys.argv[1]))["results"][int(sys.argv[2])]["times"]))' "$1" "$2"
}
# Medians of page faults and task-clock (ms) per command, over interleaved rounds of perf stat;
# one line "faults task_ms" per command, in order. Commands are single strings (split on spaces).
perf_counts() {
  local rounds=${VH_PERF_ROUNDS:-8} r c
  for r in $(seq "$rounds"); do
    for c in "$@"; do
      # shellcheck disable=SC2086
      perf stat -x, -r 25 -e page-faults,task-clock $c 2>&1 >/dev/null |
        awk -F, -v c="$c" '$3 ~ /page-faults|task-clock/ {print c "\t" $3 "\t" $1}'
    done
  done | python3 -c '
import collections, statistics, sys
got = collections.defaultdict(list)
for line in sys.stdin:
    cmd, event, value = line.rstrip("\n").split("\t")
    got[(cmd, event)].append(float(value))
for cmd in sys.argv[1:]:
    faults = statistics.median(got[(cmd, "page-faults")])
    task_ms = statistics.median(got[(cmd, "task-clock")])
    print("%.0f %.3f" % (faults, task_ms))
' "$@"
}
perf_works() { perf stat -e page-faults,task-clock true >/dev/null 2>&1; }
baseline=${VH_BASELINE_CLIENT:-}
if [[ -n $baseline ]]; then
  [[ -x $baseline ]] || { echo "VH_BASELINE_CLIENT=$baseline is not a program" >&2; exit 2; }
  baseline=$(cd "$(dirname "$baseline")" && pwd)/$(basename "$baseline")
fi

python3 "$here/gen_data.py" "$tmp/data" >/dev/null
gcc -O2 -static -o "$tmp/floor_client" "$here/floor_client.c"
gcc -O2 -o "$tmp/raw_server" "$here/raw_server.c"

# Each client under test: this build's, and the baseline when given ("label path"). Each runs
# from a fresh copy beside the floor client, so that page-in costs compare fairly (a file the
# linker just wrote sits in the page cache differently from a copied one).
cp "$client" "$tmp/varnhold"
clients=("varnhold $tmp/varnhold")
if [[ -n $baseline ]]; then
  cp "$baseline" "$tmp/varnhold-baseline"
  clients+=("baseline $tmp/varnhold-baseline")
fi
# Prints each command of a hyperfine export beside command 0 (the reference): mean and median,
# and their ratios to the reference's.
#   compare EXPORT WHAT UNIT LABEL...    UNIT: ms or s
compare() {
  python3 - "$@" <<'PY'
import json, statistics, sys
export, what, unit, labels = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4:]
scale = 1000.0 if unit == "ms" else 1.0
results = json.load(open(export))["results"]
ref_mean, ref_median = results[0]["mean"], statistics.median(results[0]["times"])
for label, r in zip(labels, results):
    median = statistics.median(r["times"])
    line = f"{what}: {label} mean {r['mean'] * scale:.3f} {unit}, median {median * scale:.3f} {unit}"
    if r is not results[0]:
        line += f" ({r['mean'] / ref_mean:.2f}x / {median / ref_median:.2f}x {labels[0]})"
    print(line)
PY
}

# --- 1. one lookup -------------------------------------------------------------------------------
if [[ $parts == *1* ]]; then
  id=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["ID"])' "$tmp/data/minion_30kb.json")
  mkdir "$tmp/minions"
  cp "$tmp/data/minion_30kb.json" "$tmp/minions/$id.json"
  printf '[server]\ndata_dir = "%s"\nsocket = "%s"\n' "$tmp/minions" "$tmp/s.sock" >"$tmp/server.toml"
  "$server" -c "$tmp/server.toml" 2>"$tmp/server.log" &
  pids+=($!)
  for _ in $(seq 200); do [[ -S $tmp/s.sock ]] && break; sleep 0.05; done
  echo "record: $(stat -c %s "$tmp/minions/$id.json") bytes on disk, answer $("$tmp/floor_client" "$tmp/s.sock" "$id" | wc -c) bytes"
  cmds=("$tmp/floor_client $tmp/s.sock $id")
  labels=(floor)
  for c in "${clients[@]}"; do
    cmds+=("${c#* } -s $tmp/s.sock $id")
    labels+=("${c%% *}")
  done
  hyperfine -N --warmup 20 --runs "$runs" --export-json "$tmp/one.json" "${cmds[@]}" >/dev/null
  compare "$tmp/one.json" "one lookup" ms "${labels[@]}"
  echo "one lookup: target <= 1.5x the floor"
  if perf_works; then
    mapfile -t counts < <(perf_counts "${cmds[@]}")
    read -r ff ft <<<"${counts[0]}"
    for i in "${!cmds[@]}"; do
      read -r pf pt <<<"${counts[$i]}"
      printf 'one lookup: %s %s page faults, task-clock %s ms (%sx the floor)\n' \
        "${labels[$i]}" "$pf" "$pt" "$(ratio "$pt" "$ft")"
    done
  fi
  # Instructions are the one figure other load does not disturb (valgrind, when installed).
  if command -v valgrind >/dev/null; then
    for i in "${!cmds[@]}"; do
      # shellcheck disable=SC2086
      n=$(valgrind --tool=callgrind --callgrind-out-file=/dev/null ${cmds[$i]} 2>&1 >/dev/null |
        awk '/refs:/ {gsub(",", "", $NF); print $NF}')
      echo "one lookup: ${labels[$i]} $n instructions"
    done
  fi
  for c in "${clients[@]}"; do
    echo "one lookup: ${c%% *} peak RSS $(peak_kb "${c#* }" -s "$tmp/s.sock" "$id") KiB (target < 8192 KiB)"
  done
fi

# --- 2. a 100,000-minion roster ------------------------------------------------------------------
if [[ $parts == *2* ]]; then
  roster=$tmp/data/roster_100k.json
  mb=$(python3 -c "import os,sys; print(f'{os.path.getsize(sys.argv[1])/1e6:.1f}')" "$roster")
  # The roster as one answer (status 6, one "data" pair), served by the raw server.
  python3 - "$roster" "$tmp/roster_answer.bin" <<'PY'
import struct, sys, zlib
data = open(sys.argv[1], "rb").read()
pair = struct.pack(">II", 4, len(data)) + b"data" + data + struct.pack(">II", 0, 0)
rec = struct.pack(">II", 1, len(pair)) + pair
grp = struct.pack(">II", 1, len(rec)) + rec
body = b"\x02" + grp + b"\x03"
msg = b"\x06\x1b" + struct.pack(">I", zlib.crc32(body)) + b"\x01" + struct.pack(">II", 1, len(grp)) + body + b"\x04"
open(sys.argv[2], "wb").write(msg)
PY
  "$tmp/raw_server" "$tmp/r.sock" "$tmp/roster_answer.bin" &
  pids+=($!)
  for _ in $(seq 200); do [[ -S $tmp/r.sock ]] && break; sleep 0.05; done
  echo "roster: ${mb} MB answer"
  cmds=("jq . $roster")
  labels=(jq)
  for c in "${clients[@]}"; do
    cmds+=("${c#* } -s $tmp/r.sock -d roster -r glob *")
    labels+=("${c%% *}")
  done
  hyperfine -N --warmup 1 --runs "${VH_ROSTER_RUNS:-5}" --export-json "$tmp/rj.json" "${cmds[@]}" >/dev/null
  compare "$tmp/rj.json" "roster to JSON" s "${labels[@]}"
  echo "roster to JSON: target <= 0.2x jq"
  cmds=()
  labels=()
  for c in "${clients[@]}"; do
    cmds+=("${c#* } -s $tmp/r.sock -d roster -r glob -f yaml *")
    labels+=("${c%% *}")
  done
  hyperfine -N --warmup 1 --runs 3 --export-json "$tmp/ry.json" "${cmds[@]}" >/dev/null
  compare "$tmp/ry.json" "roster to YAML" s "${labels[@]}"
  cy=$(mean_s "$tmp/ry.json" 0)
  pyyaml="import json,sys,yaml; yaml.dump(json.load(open(sys.argv[1])), sys.stdout, Dumper=yaml.CSafeDumper)"
  # PyYAML takes tens of seconds: timed once.
  py_s=$(python3 -c 'import subprocess,sys,time; t=time.time(); subprocess.run(sys.argv[1:], stdout=subprocess.DEVNULL, check=True); print(time.time()-t)' \
    python3 -c "$pyyaml" "$roster")
  printf 'roster to YAML: varnhold %.3f s (%.0f MB/s), PyYAML CSafeDumper %.3f s, ratio %s (target <= 0.10)\n' \
    "$cy" "$(python3 -c "print($mb/$cy)")" "$py_s" "$(ratio "$cy" "$py_s")"
  answer_kb=$(python3 -c "import os,sys; print(os.path.getsize(sys.argv[1])//1024)" "$roster")
  for c in "${clients[@]}"; do
    for fmt in json yaml; do
      kb=$(peak_kb "${c#* }" -s "$tmp/r.sock" -d roster -r glob -f "$fmt" '*')
      echo "roster to ${fmt^^}: ${c%% *} peak RSS $kb KiB, $(ratio "$kb" "$answer_kb")x the answer (${answer_kb} KiB; target <= 3x)"
    done
  done
fi

if [[ $parts != *3* ]]; then exit 0; fi
# --- 3. server lookups per second -------------------------------------------------------------
# bench/loadgen.c: N threads in one process, each looping connect, one inventory request for web01
# of the bundled examples, read to the end; so the figure is the server's, not process start-up's.
# Side by side in one run, rounds interleaved: varnhold-server answering from its data folder,
# the same serving path with the record held in its cache (bench/cached_server), and
# bench/raw_server.c answering every connection from one thread with the same bytes.
secs=${VH_BENCH_SECONDS:-2}
gcc -O2 -pthread -o "$tmp/loadgen" "$here/loadgen.c"
printf '[server]\ndata_dir = "%s"\nsocket = "%s"\n' "$here/../examples/minions" "$tmp/f.sock" >"$tmp/folder.toml"
"$server" -c "$tmp/folder.toml" 2>"$tmp/folder.log" &
folder_pid=$!
pids+=($folder_pid)
for _ in $(seq 200); do [[ -S $tmp/f.sock ]] && break; sleep 0.05; done
"$tmp/floor_client" "$tmp/f.sock" web01 >"$tmp/web01_answer.bin"
"$tmp/raw_server" "$tmp/raw.sock" "$tmp/web01_answer.bin" &
pids+=($!)
targets=(folder:"$tmp/f.sock" raw:"$tmp/raw.sock")
if [[ -x $build/bench/cached_server ]]; then
  "$build/bench/cached_server" "$tmp/c.sock" "$here/../examples/minions" &
  pids+=($!)
  targets=(folder:"$tmp/f.sock" cached:"$tmp/c.sock" raw:"$tmp/raw.sock")
fi
for t in "${targets[@]}"; do
  for _ in $(seq 200); do [[ -S ${t#*:} ]] && break; sleep 0.05; done
done
rounds=${VH_BENCH_ROUNDS:-5}
median() { python3 -c 'import statistics,sys; print(f"{statistics.median(map(float, sys.argv[1:])):.0f}")' "$@"; }
echo "server: answer for web01 $(stat -c %s "$tmp/web01_answer.bin") bytes; median of $rounds rounds of ${secs} s, targets taking turns"
for clients in 2 16; do
  declare -A got=()
  for _ in $(seq "$rounds"); do
    for t in "${targets[@]}"; do
      got[${t%%:*}]+=" $("$tmp/loadgen" "${t#*:}" web01 "$clients" "$secs" | cut -d' ' -f1)"
    done
  done
  for k in "${!got[@]}"; do got[$k]=$(median ${got[$k]}); done
  row="server, $clients clients: folder ${got[folder]}/s ($(ratio "${got[folder]}" "${got[raw]}")x)"
  [[ -n ${got[cached]:-} ]] && row+=", cached ${got[cached]}/s ($(ratio "${got[cached]}" "${got[raw]}")x)"
  echo "$row, raw server ${got[raw]}/s (target >= 0.8x)"
  unset got
done
echo "server: varnhold-server peak RSS $(awk '/VmHWM/ {print $2}' "/proc/$folder_pid/status") KiB after the 16-client runs"
