#!/usr/bin/env bash
# Installs what the build and the tests need, from Debian's packages. Safe to run again: it only
# calls apt-get when something is missing.
set -euo pipefail

packages=(
  cmake ninja-build g++ clang-14 lld-14 llvm-14 libclang-rt-14-dev clang-format
  libgtest-dev libgmock-dev libbenchmark-dev libstb-dev libfmt-dev
  libcli11-dev nlohmann-json3-dev libunicorn-dev uefitool-cli liblzma-dev valgrind
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  sudo_cmd=()
  [[ $(id -u) -eq 0 ]] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -qq
  "${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
