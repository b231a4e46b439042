#!/usr/bin/env bash
# Configures and builds quorvane-cli into ./build (warnings are errors).
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build -DQUORVANE_WERROR=ON "$@" >/dev/null
cmake --build build -j"${QUORVANE_JOBS:-$(nproc)}"
