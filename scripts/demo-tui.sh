#!/usr/bin/env bash
# Runs `quorvane-tui` against the bundled DXtrade simulator: a demo paper
# account on loopback, a throwaway HOME and a private keyring, as
# scripts/demo.sh does for the CLI. The configuration starts with the demo
# credentials in plain text; the program moves them into the keyring.
# The simulator runs its seeded paper market (DEMO_SEED, default 1; empty for
# an unseeded market), so watched symbols move.
# Usage: scripts/demo-tui.sh [SYMBOL...]   (default: AAPL TSLA GME)
set -euo pipefail
cd "$(dirname "$0")/.."
tui="$PWD/build/tui/quorvane-tui"
[ -x "$tui" ] || { echo "build first: bash scripts/build.sh" >&2; exit 1; }
[ $# -gt 0 ] || set -- AAPL TSLA GME

. scripts/demo-rig.sh

echo "Simulator at $base_url; running: quorvane-tui --config $config $*" >&2
sh tests/with-keyring.sh "$tui" --config "$config" "$@"
