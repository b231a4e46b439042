#!/usr/bin/env bash
# Command overhead: `--version` start-up time, and a `status` run against the
# simulator compared with the fixed waits it must observe (3 s after the
# accounts arrive, the 2 s pause and the 2 s drain after the account switch:
# 7.0 s with the route-set scenario, which needs no settings write).
# Run inside tests/with-keyring.sh (the status run reads the keyring).
# Usage: bench/run_p2.sh [BUILD_DIR]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cli="${1:-$root/build}/cli/quorvane-cli"
work="$(mktemp -d)"
sim_pid=""
trap '[ -n "$sim_pid" ] && kill "$sim_pid" 2>/dev/null; rm -rf "$work"' EXIT

hyperfine -N --warmup 20 --runs 200 --export-json "$work/version.json" "$cli --version" >/dev/null
python3 -c 'import json,sys; r=json.load(open(sys.argv[1]))["results"][0]; print(f"--version: median {r["median"]*1000:.2f} ms, min {r["min"]*1000:.2f} ms")' "$work/version.json"

/usr/bin/python3 "$root/tools/dxtrade-sim/sim.py" --port 0 --scenario route-set >"$work/sim.out" 2>/dev/null &
sim_pid=$!
for _ in $(seq 1 100); do [ -s "$work/sim.out" ] && break; sleep 0.1; done
url=$(head -n 1 "$work/sim.out")
printf '[broker]\nbase_url = "%s"\nusername = "demo"\npassword = "demo"\n' "$url" >"$work/c.toml"
"$cli" --config "$work/c.toml" status >/dev/null 2>&1   # moves the credentials into the keyring
hyperfine -N --runs 5 --export-json "$work/status.json" "$cli --config $work/c.toml status" >/dev/null 2>&1
python3 -c 'import json,sys; r=json.load(open(sys.argv[1]))["results"][0]; print(f"status: median {r["median"]:.3f} s against 7.000 s of fixed waits: overhead {(r["median"]-7.0)*1000:.0f} ms")' "$work/status.json"
