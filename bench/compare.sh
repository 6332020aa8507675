#!/usr/bin/env bash
# Builds the benchmarks (Release) and prints, for each comparison, the time
# the library takes for some work as a multiple of the time a standard tool
# takes for the same work in the same run, beside the goal for it:
#
#   ReaderGetLine LF          1.12x wc -l    goal <= 1.5x   ok
#
#   bench/compare.sh [COMPARISON...]   (default: all of them)
#
# Each figure is the median of REPETITIONS runs (default 5). BUILD_DIR
# (default build-rel) is the build directory; KOVRA_BENCH_MB sets the size of
# the benchmarks' files. The exit code is 0 when every figure meets its goal,
# 1 otherwise.
#
# A comparison is a function below that runs its benchmark once (bench) and
# prints one row per figure (row); add it to the list at the end.
set -euo pipefail
cd "$(dirname "$0")/.."

build="${BUILD_DIR:-build-rel}"
repetitions="${REPETITIONS:-5}"
results="$(mktemp -d)"
trap 'rm -rf "$results"' EXIT
missed=0

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DKOVRA_BUILD_TESTS=OFF >/dev/null

# bench TARGET FILTER [FLAGS...]: builds bench_TARGET, runs the benchmarks
# matching FILTER (with the benchmark FLAGS given) and prints the path of
# their results (JSON).
bench() {
  cmake --build "$build" -j "$(nproc)" --target "bench_$1" >/dev/null
  local out="$results/$1.json"
  "$build/bench/bench_$1" --benchmark_filter="$2" \
    --benchmark_repetitions="$repetitions" --benchmark_report_aggregates_only=true \
    --benchmark_out="$out" --benchmark_out_format=json "${@:3}" >&2
  echo "$out"
}

# The repetitions of the library's benchmark and the tool's taken in turn,
# so that a machine whose load changes during the run weighs on both alike.
interleaved=--benchmark_enable_random_interleaving=true

# row LABEL RESULTS MINE THEIRS TOOL GOAL: prints the median real time of
# benchmark MINE over that of THEIRS, and whether it is at most GOAL.
row() {
  local label="$1" json="$2" mine="$3" theirs="$4" tool="$5" goal="$6" ratio
  ratio="$(python3 - "$json" "$mine" "$theirs" <<'PY'
import json, sys
runs = json.load(open(sys.argv[1]))["benchmarks"]
def median(name):
    for run in runs:
        if run.get("run_name") == name and run.get("aggregate_name") == "median":
            return run["real_time"]
    sys.exit("no median for " + name)
print("%.2f" % (median(sys.argv[2]) / median(sys.argv[3])))
PY
)"
  local verdict=ok
  if ! awk -v r="$ratio" -v g="$goal" 'BEGIN { exit !(r <= g) }'; then
    verdict=over
    missed=1
  fi
  printf '%-24s %6sx %-8s goal <= %-5s %s\n' "$label" "$ratio" "$tool" "${goal}x" "$verdict"
}

# The text reader by lines and by characters, beside wc -l on the same files.
text_reader() {
  local json
  json="$(bench text_reader 'ReadBy|WcLines')"
  row "ReaderGetLine LF" "$json" ReadByLines/crlf:0/real_time WcLines/crlf:0/real_time "wc -l" 1.5
  row "ReaderGetLine CR LF" "$json" ReadByLines/crlf:1/real_time WcLines/crlf:1/real_time "wc -l" 1.5
  row "ReaderGetChar LF" "$json" ReadByChars/crlf:0/real_time WcLines/crlf:0/real_time "wc -l" 4
  row "ReaderGetChar CR LF" "$json" ReadByChars/crlf:1/real_time WcLines/crlf:1/real_time "wc -l" 4
}

# CopyFileKeepingTime beside cp --preserve=timestamps, 200 MB to a new file.
copy_file() {
  local json
  json="$(bench copy_file 'CopyKeepingTime|CpPreserveTimestamps' "$interleaved")"
  row "CopyFileKeepingTime" "$json" CopyKeepingTime/real_time \
    CpPreserveTimestamps/real_time "cp -p" 1.1
}

# A whole run of the command on the example installation beside cat of the
# two node files it reads.
kovra_run() {
  local json
  json="$(bench kovra_run 'entries:0/' "$interleaved")"
  row "kovra whole run" "$json" BM_KovraRun/entries:0/real_time \
    BM_CatNodeFiles/entries:0/real_time "cat" 1.2
}

# Name-index lookups: an absent name at load 0.99 beside the same lookups
# slot by slot (the goal: at least 20 times faster), and 8 processes looking
# up at once beside one (time per lookup of all of them together; 0.125 is
# 8 times as many lookups in the same time), beside 8 processes that only
# compute, which shows how far the machine lets 8 processes scale at all.
user_index() {
  local json
  json="$(bench user_index \
    'Lookup/load%:99/found:0$|SlotBySlot|LookupProcesses/load%:90|SpinProcesses' \
    "$interleaved")"
  row "Lookup absent, load .99" "$json" "BM_Lookup/load%:99/found:0" \
    "BM_SlotBySlot/load%:99/found:0" "slot by slot" 0.05
  row "Lookups, 8 processes" "$json" \
    "BM_LookupProcesses/load%:90/found:1/processes:8/manual_time" \
    "BM_LookupProcesses/load%:90/found:1/processes:1/manual_time" "1 process" 0.15
  row "Computing, 8 processes" "$json" "BM_SpinProcesses/processes:8/manual_time" \
    "BM_SpinProcesses/processes:1/manual_time" "1 process" 0.15
}

# Work at its floor, to keep there: the counter update of every user beside a
# loop of bare system calls with a lock and unlock around each record, and
# record transfers beside a bare lock, transfer and unlock.
floors() {
  local json
  json="$(bench users 'AddConferenceCounterToAll|PlainLoop/with_locks:1' "$interleaved")"
  row "AddConferenceCounterToAll" "$json" BM_AddConferenceCounterToAll \
    BM_PlainLoop/with_locks:1 "locked loop" 1.15
  json="$(bench record_file 'BM_Record|BM_RawLocked' "$interleaved")"
  local size
  for size in 4096 65; do
    row "Record Read $size" "$json" "BM_RecordRead<$size>" "BM_RawLockedPread<$size>" \
      "locked pread" 1.07
    row "Record Write $size" "$json" "BM_RecordWrite<$size>" "BM_RawLockedPwrite<$size>" \
      "locked pwrite" 1.07
  done
}

comparisons=(text_reader copy_file kovra_run user_index floors)
for comparison in "${@:-${comparisons[@]}}"; do
  "$comparison"
done
exit "$missed"
