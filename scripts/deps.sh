#!/usr/bin/env bash
# Makes sure the Debian packages a build needs are present. As root it
# installs what is missing with apt-get; otherwise it names the packages and
# stops.
#   scripts/deps.sh              the packages to build and test everything
#   scripts/deps.sh PACKAGE...   these packages instead
set -euo pipefail

if [ $# -gt 0 ]; then
  packages=("$@")
else
  packages=(cmake make g++ libgtest-dev libbenchmark-dev nlohmann-json3-dev python3)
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
