#!/usr/bin/env bash
# Builds the command and the installation maker (no tests, no benchmarks),
# makes a fresh example installation in ./example and sets the security level
# of its first node.
#   scripts/example.sh [NewSecLevel]
set -euo pipefail
cd "$(dirname "$0")/.."
"./scripts/deps.sh" cmake make g++
build=build-example
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DKOVRA_BUILD_TESTS=OFF -DKOVRA_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target kovra kovra-mkinstall
rm -rf example
"./$build/kovra-mkinstall" --quiet example --nodes 2 --conferences 4 \
  --user "JOE SYSOP" --user "JOHN DOE" --alias "JD"
"./$build/kovra" "$PWD/example/node1" "${1:-100}"
