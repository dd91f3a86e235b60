#!/usr/bin/env bash
# Installs the Debian packages kestra builds and tests with, when missing.
# Safe to run again: it does nothing when everything is there.
set -euo pipefail

packages=(
  cmake make g++ binutils
  libgtest-dev libgmock-dev libbenchmark-dev
  nlohmann-json3-dev
  libcli11-dev libreadstat-dev
  libxml2-dev pkg-config
  clang libclang-rt-14-dev
)
# make coverage alone needs gcovr
if [ "${1:-}" = coverage ]; then packages+=(gcovr); fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  echo "install-deps: missing packages: ${missing[*]} (run as root, or install them)" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}"
