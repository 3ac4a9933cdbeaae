#!/usr/bin/env bash
# The main job on its embedded default: builds the tools and runs a simulated boot on the
# built-in sample firmware. Extra arguments go to `quorvel boot`.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)" --target quorvel >/dev/null
build/default/tools/quorvel boot --recovery "$@"
