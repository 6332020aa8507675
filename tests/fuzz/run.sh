#!/usr/bin/env bash
# Runs every fuzz target of a KOVRA_FUZZ build for a while, as many at once
# as there are cores, each from its committed seeds in a corpus of its own
# (the seeds are not changed). Every target that fails is reported, with its
# log and input kept in WORK/<target>.
#   tests/fuzz/run.sh BUILD_DIR SECONDS_EACH [WORK_DIR]
set -euo pipefail
build=$(cd "$1" && pwd)
seconds=$2
work=${3:-$(mktemp -d)}
source_dir=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$work"
work=$(cd "$work" && pwd)
targets=()
for seeds in "$source_dir"/corpus/*/; do targets+=("$(basename "$seeds")"); done
cores=$(nproc)
pids=() names=()
status=0
wait_one() {  # waits for the oldest running target
  local pid=${pids[0]} name=${names[0]}
  pids=("${pids[@]:1}") names=("${names[@]:1}")
  if wait "$pid"; then
    grep -h 'stat::number_of_executed_units' "$work/$name.log" | sed "s/^/$name: /"
  else
    echo "fuzz target $name failed; its log and input are in $work/$name" >&2
    tail -n 40 "$work/$name.log" >&2
    status=1
  fi
}
for name in "${targets[@]}"; do
  mkdir -p "$work/$name/corpus"
  cp "$source_dir/corpus/$name/"* "$work/$name/corpus/"
  # Absolute paths: a target may change its working directory.
  (cd "$work/$name" && exec "$build/tests/fuzz/${name}_fuzz" -max_total_time="$seconds" \
     -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$work/$name/" \
     "$work/$name/corpus" \
     >"$work/$name.log" 2>&1) &
  pids+=($!) names+=("$name")
  [ ${#pids[@]} -lt "$cores" ] || wait_one
done
while [ ${#pids[@]} -gt 0 ]; do wait_one; done
exit $status
