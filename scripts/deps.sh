#!/usr/bin/env bash
# Makes sure the Debian packages a build needs are present. As root it
# installs what is missing with apt-get; otherwise it names the packages and
# stops.
#   scripts/deps.sh              the packages to build and test everything
#   scripts/deps.sh --bench      those and the benchmarks' peers (bench_peers)
#   scripts/deps.sh PACKAGE...   these packages instead
set -euo pipefail

everything=(cmake make g++ libgtest-dev libbenchmark-dev nlohmann-json3-dev python3 python3-dev pybind11-dev python3-pytest)
# Optional: the stores bench_peers measures the library beside.
bench_peers=(libtdb-dev libsqlite3-dev pkg-config)
if [ "${1:-}" = "--bench" ]; then
  packages=("${everything[@]}" "${bench_peers[@]}")
elif [ $# -gt 0 ]; then
  packages=("$@")
else
  packages=("${everything[@]}")
fi
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" \
    || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -eq 0 ]; then
  echo "Installing missing packages: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q
  apt-get install -y -q --no-install-recommends "${missing[@]}"
else
  echo "These packages are missing: ${missing[*]}" >&2
  echo "Install them with: sudo apt-get update && sudo apt-get install -y ${missing[*]}" >&2
  exit 1
fi
