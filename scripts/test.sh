#!/usr/bin/env bash
# Installs what is needed, builds, and runs every test (unit and end-to-end).
set -euo pipefail
cd "$(dirname "$0")/.."
# QUORVANE_DEPS_INSTALLED=1: the caller has just installed them (CI), so apt runs once.
if [ "$(id -u)" -eq 0 ] && [ "${QUORVANE_DEPS_INSTALLED:-0}" != 1 ]; then bash scripts/install-deps.sh; fi
bash scripts/build.sh
# The keyring tests need a Secret Service: run everything in a private D-Bus
# session with its own gnome-keyring-daemon.
# Two at once: the end-to-end suite (mostly waiting on brokers' fixed delays)
# beside the unit tests.
sh tests/with-keyring.sh ctest --test-dir build --output-on-failure --timeout 1500 -j 2
