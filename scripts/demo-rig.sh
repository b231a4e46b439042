# Sourced by scripts/demo.sh and scripts/demo-tui.sh (from the repository
# root): starts the bundled DXtrade simulator in market mode on loopback
# (seed 1 unless DEMO_SEED says otherwise; DEMO_SEED= for random prices;
# DEMO_UNIVERSE=wide for six more symbols) in a throwaway directory, and writes a configuration for its demo paper account
# with the credentials in plain text, which the program moves into the
# keyring on its first run, as it would for a user. Sets `work` (removed on
# exit, the simulator stopped), `base_url` and `config`.
work=$(mktemp -d "${TMPDIR:-/tmp}/quorvane-demo.XXXXXX")
sim_pid=""
cleanup() {
  [ -n "$sim_pid" ] && kill "$sim_pid" 2>/dev/null && wait "$sim_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

sim_args=(--port 0 --market)
seed=${DEMO_SEED-1}
[ -z "$seed" ] || sim_args+=(--seed "$seed")
[ -z "${DEMO_UNIVERSE:-}" ] || sim_args+=(--universe "$DEMO_UNIVERSE")
/usr/bin/python3 tools/dxtrade-sim/sim.py "${sim_args[@]}" >"$work/sim.out" 2>"$work/sim.err" &
sim_pid=$!
for _ in $(seq 1 100); do
  [ -s "$work/sim.out" ] && break
  sleep 0.1
done
base_url=$(head -n 1 "$work/sim.out")
[ -n "$base_url" ] || { echo "the simulator did not start:" >&2; cat "$work/sim.err" >&2; exit 1; }

config="$work/config.toml"
cat >"$config" <<TOML
[broker]
broker_type = "dxtrade"
base_url = "$base_url"
username = "demo"
password = "demo"

[account]
allow_live = false
TOML
