#!/usr/bin/env bash
# Builds the command, makes a fresh example installation in ./example and sets
# the security level of its first node.
#   scripts/example.sh [NewSecLevel]
set -euo pipefail
cd "$(dirname "$0")/.."
"./scripts/deps.sh"
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)" --target kovra kovra-mkinstall kovra-counters
rm -rf example
./build/kovra-mkinstall "$PWD/example" --nodes 2 --conferences 4 \
  --user "JOE SYSOP" --user "JOHN DOE" --alias "JD"
./build/kovra "$PWD/example/node1" "${1:-100}"
