#!/usr/bin/env bash
# Runs `quorvane-cli status` against the bundled DXtrade simulator in market
# mode: a paper account on a live simulated market (seed 1, so the same
# prices and balances every run; DEMO_SEED=N picks another seed, DEMO_SEED=
# random ones), on loopback, with a throwaway HOME and a private keyring. The
# configuration starts with the demo credentials in plain text; the program
# moves them into the keyring on its first run, as it would for a user.
# Usage: scripts/demo.sh [COMMAND...]   (default: status)
set -euo pipefail
cd "$(dirname "$0")/.."
cli="$PWD/build/cli/quorvane-cli"
[ -x "$cli" ] || { echo "build first: bash scripts/build.sh" >&2; exit 1; }
[ $# -gt 0 ] || set -- status

. scripts/demo-rig.sh

echo "Simulator at $base_url; running: quorvane-cli --config $config $*" >&2
sh tests/with-keyring.sh "$cli" --config "$config" "$@"
