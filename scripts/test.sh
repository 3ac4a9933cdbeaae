#!/usr/bin/env bash
# The project's test command: installs what is missing, builds everything (host build, firmware
# image, fuzz targets), runs the test suite and a short run of every fuzz target.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
jobs=$(nproc)

cmake --preset default >/dev/null
cmake --build --preset default -j "$jobs"
ctest --preset default -j "$jobs"

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$jobs"
bash fuzz/run.sh build/fuzz "${QUORVEL_FUZZ_SECONDS:-20}"
