#!/usr/bin/env bash
# Runs kovra-torture round after round, each on a fresh installation with a
# seed of its own, until the total time has passed, and adds up the figures.
# Stops at the first round that fails: that round prints its seed and the
# command line that repeats it, and keeps its installation.
#   tests/torture/rounds.sh TORTURE TOTAL_SECONDS [ROUND_SECONDS [OPTION...]]
# e.g. tests/torture/rounds.sh build/tests/torture/kovra-torture 10800 300 --processes=8 --kill
set -euo pipefail
torture=$1
total=$2
round=${3:-300}
shift $(( $# >= 3 ? 3 : $# ))
[ $# -gt 0 ] || set -- --processes=8 --kill
start=$SECONDS
rounds=0 operations=0 cut=0 started=0 killed=0 died=0
seed=${TORTURE_SEED:-$(( (RANDOM << 15) | RANDOM ))}
while [ $((SECONDS - start)) -lt "$total" ]; do
  left=$((total - (SECONDS - start)))
  length=$(( left < round ? left : round ))
  out=$("$torture" "$@" --operations=1000000000 --seconds="$length" --seed="$seed") || {
    echo "$out"
    echo "rounds: round $((rounds + 1)) failed" >&2
    exit 1
  }
  line=$(grep 'operations completed' <<<"$out")
  read -r ops cuts procs kills selfs < <(sed -E 's/.*: ([0-9]+) operations completed, ([0-9]+) cut short.* ([0-9]+) processes started, ([0-9]+) killed by signal, ([0-9]+) ended.*/\1 \2 \3 \4 \5/' <<<"$line")
  rounds=$((rounds + 1)) operations=$((operations + ops)) cut=$((cut + cuts))
  started=$((started + procs)) killed=$((killed + kills)) died=$((died + selfs))
  echo "round $rounds (seed $seed): $line"
  seed=$((seed + 1))
done
elapsed=$((SECONDS - start))
echo "rounds: $rounds rounds passed in $elapsed s: $operations operations completed" \
     "($((operations / (elapsed > 0 ? elapsed : 1))) per second), $cut cut short by kills," \
     "$started processes started, $killed killed by signal, $died ended themselves inside a file call"
