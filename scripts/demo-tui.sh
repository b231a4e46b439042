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

work=$(mktemp -d "${TMPDIR:-/tmp}/quorvane-tui-demo.XXXXXX")
sim_pid=""
cleanup() {
  [ -n "$sim_pid" ] && kill "$sim_pid" 2>/dev/null && wait "$sim_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

sim_args=(--port 0 --market)
seed=${DEMO_SEED-1}
[ -z "$seed" ] || sim_args+=(--seed "$seed")
/usr/bin/python3 tools/dxtrade-sim/sim.py "${sim_args[@]}" >"$work/sim.out" 2>"$work/sim.err" &
sim_pid=$!
for _ in $(seq 1 100); do
  [ -s "$work/sim.out" ] && break
  sleep 0.1
done
base_url=$(head -n 1 "$work/sim.out")
[ -n "$base_url" ] || { echo "the simulator did not start:" >&2; cat "$work/sim.err" >&2; exit 1; }

cat >"$work/config.toml" <<TOML
[broker]
broker_type = "dxtrade"
base_url = "$base_url"
username = "demo"
password = "demo"

[account]
allow_live = false
TOML

echo "Simulator at $base_url; running: quorvane-tui --config $work/config.toml $*" >&2
sh tests/with-keyring.sh "$tui" --config "$work/config.toml" "$@"
