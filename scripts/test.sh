#!/usr/bin/env bash
# Builds everything as a developer does (warnings are errors) and runs the
# whole test suite: a RelWithDebInfo build in `build`, as CI's first stage
# runs it, without arguments.
#   scripts/test.sh [BUILD_DIR] [extra cmake arguments...]
# The build is a unity build (a few sources compiled to a file): half the
# compile time on a small machine, the same programs. Later arguments win,
# so -DCMAKE_UNITY_BUILD=OFF or -DCMAKE_BUILD_TYPE=Debug choose otherwise.
set -euo pipefail
cd "$(dirname "$0")/.."
"./scripts/deps.sh"
build="${1:-build}"
shift || true
jobs="$(nproc)"
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKOVRA_DEVELOPER=ON \
  -DCMAKE_UNITY_BUILD=ON "$@"
cmake --build "$build" -j "$jobs"
ctest --test-dir "$build" -j "$jobs" --output-on-failure --timeout 300 --no-tests=error
