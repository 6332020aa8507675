#!/usr/bin/env bash
# Counts the instructions the library runs in user space per unit of work,
# beside those of the floor that bench/compare.sh times it against, with
# valgrind's callgrind: counts that do not move with the machine's load,
# where the times of compare.sh move by several per cent. The system calls
# (the kernel's work, the same for both) are not in them.
#
#   bench/instructions.sh [FIGURE...]   (default: records counters reader)
#
# Each figure is the difference of two runs of the benchmark's --loop mode,
# of N1 and N2 units, over N2 - N1, so that start-up and the files' making
# drop out. BUILD_DIR (default build-rel) is the build directory.
set -euo pipefail
cd "$(dirname "$0")/.."

build="${BUILD_DIR:-build-rel}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DKOVRA_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j "${JOBS:-4}" \
  --target bench_record_file bench_users bench_text_reader >/dev/null

# count PROGRAM ARGS...: the instructions callgrind counts in one run.
count() {
  valgrind --tool=callgrind --callgrind-out-file="$work/out" "$@" 2>&1 >/dev/null |
    sed -n 's/.*Collected : \([0-9]*\).*/\1/p'
}

# per N1 N2 UNITS PROGRAM ARGS...: instructions per unit, where the loop runs
# N (the first argument after the program is --loop=N) and each loop does
# UNITS units.
per() {
  local n1="$1" n2="$2" units="$3" program="$4" a b
  shift 4
  a="$(count "$program" "--loop=$n1" "$@")"
  b="$(count "$program" "--loop=$n2" "$@")"
  awk -v a="$a" -v b="$b" -v n="$(( (n2 - n1) * units ))" 'BEGIN { printf "%.1f", (b - a) / n }'
}

# line LABEL MINE FLOOR UNIT
line() {
  printf '%-28s %8s  floor %8s  %s\n' "$1" "$2" "$3" "$4"
}

records() {
  local kind
  for kind in read65 write65 read4096 write4096; do
    line "Record ${kind}" "$(per 1000 11000 1 "$build/bench/bench_record_file" "$kind")" \
      "$(per 1000 11000 1 "$build/bench/bench_record_file" "floor-$kind")" "instructions/transfer"
  done
}

counters() {
  line "AddConferenceCounterToAll" "$(per 1 3 65534 "$build/bench/bench_users")" \
    "$(per 1 3 65534 "$build/bench/bench_users" floor)" "instructions/record"
}

# The reader's figures are per byte of the file (KOVRA_BENCH_MB=2: 2 MB);
# its floor, wc -l, is not ours to count, so none is given.
reader() {
  local bytes=2000000 how
  for how in "crlf chars" "lf chars" "crlf lines"; do
    # shellcheck disable=SC2086
    line "Reader ${how}" "$(KOVRA_BENCH_MB=2 per 1 3 "$bytes" "$build/bench/bench_text_reader" $how)" \
      "-" "instructions/byte"
  done
}

for figure in "${@:-records counters reader}"; do
  # shellcheck disable=SC2086
  for f in $figure; do "$f"; done
done
