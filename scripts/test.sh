#!/usr/bin/env bash
# Builds everything as a developer does (warnings are errors) and runs the
# whole test suite.
#   scripts/test.sh [BUILD_DIR] [extra cmake arguments...]
set -euo pipefail
cd "$(dirname "$0")/.."
"./scripts/deps.sh"
build="${1:-build}"
shift || true
jobs="$(nproc)"
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKOVRA_DEVELOPER=ON "$@"
cmake --build "$build" -j "$jobs"
ctest --test-dir "$build" -j "$jobs" --output-on-failure --timeout 300 --no-tests=error
