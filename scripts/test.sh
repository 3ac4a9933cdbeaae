#!/usr/bin/env bash
# The project's test command: installs what is missing, builds everything (host build, firmware
# image, a plain Release build, fuzz targets), runs the test suite, the test suite again under
# ASan and UBSan, and a short run of every fuzz target.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
jobs=$(nproc)

cmake --preset default >/dev/null
cmake --build --preset default -j "$jobs"
ctest --preset default -j "$jobs"

# The whole suite again with every host library, tool and test under ASan and UBSan (clang 14);
# the firmware image is rebuilt there too, as the emulator tests run it.
cmake --preset asan >/dev/null
cmake --build --preset asan -j "$jobs"
ctest --preset asan -j "$jobs"

# A packager's plain Release build with the system compiler (g++): it must build, and nothing in
# it may warn (module code fails on any warning in every build; the rest must stay clean).
cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/release -j "$jobs" 2>&1 | tee build/release.log
if grep -n 'warning:' build/release.log; then
  echo "test.sh: the plain Release build warns" >&2
  exit 1
fi

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$jobs"
bash fuzz/run.sh build/fuzz "${QUORVEL_FUZZ_SECONDS:-20}"
