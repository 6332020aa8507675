#!/usr/bin/env bash
# Builds the command and every tool (no tests, no benchmarks) in
# build-example, makes a fresh example installation in ./example and sets
# the security level of its first node. Prints only the command's result;
# the build's output goes to build-example/build.log, shown if it fails.
#   scripts/example.sh [NewSecLevel]
set -euo pipefail
cd "$(dirname "$0")/.."
"./scripts/deps.sh" cmake make g++
build=build-example
log="$build/build.log"
mkdir -p "$build"
# A unity build (a few sources compiled to a file): half the compile time on
# a small machine, the same programs.
if ! { cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
         -DKOVRA_BUILD_TESTS=OFF -DKOVRA_BUILD_BENCH=OFF -DCMAKE_UNITY_BUILD=ON &&
       cmake --build "$build" -j "$(nproc)"; } >"$log" 2>&1; then
  cat "$log" >&2
  echo "example: the build failed (its output above is in $log)" >&2
  exit 1
fi
rm -rf example
"./$build/kovra-mkinstall" --quiet example --nodes 2 --conferences 4 \
  --user "JOE SYSOP" --user "JOHN DOE" --alias "JD"
"./$build/kovra" "$PWD/example/node1" "${1:-100}"
