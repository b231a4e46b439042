#!/usr/bin/env bash
# Installs what is needed, builds, and runs every test (unit and end-to-end).
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "$(id -u)" -eq 0 ]; then bash scripts/install-deps.sh; fi
bash scripts/build.sh
ctest --test-dir build --output-on-failure --timeout 1500
