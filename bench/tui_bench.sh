#!/usr/bin/env bash
# quorvane-tui's own cost while it streams: the DXtrade simulator's paper
# market (seed 1, its default rate, the wide universe) on loopback, the
# program in a detached 160x48 tmux pane watching ten symbols (the first in
# focus, so depth and prints stream too). Every 10 s it samples the program's
# CPU time (utime + stime from /proc/PID/stat) and resident memory (VmRSS),
# then prints the CPU share of one core over the run, RSS first / last / max
# and a verdict against the targets: under 5% of one core, and memory flat
# (last - first RSS under 10% of the first).
# Runs itself under tests/with-keyring.sh (the demo password moves into a
# private keyring, as on a first run).
# Usage: bench/tui_bench.sh [SECONDS]   (default 600)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
seconds="${1:-600}"
[[ "$seconds" =~ ^[0-9]+$ && "$seconds" -ge 10 ]] || { echo "usage: $0 [SECONDS >= 10]" >&2; exit 2; }
if [ -z "${QUORVANE_TEST_KEYRING:-}" ]; then
  exec sh "$root/tests/with-keyring.sh" bash "$0" "$@"
fi
tui="${QUORVANE_TUI:-$root/build/tui/quorvane-tui}"
[ -x "$tui" ] || { echo "build first: bash scripts/build.sh" >&2; exit 1; }
symbols=(AAPL MSFT TSLA NVDA GME AMC AMZN GOOGL META NFLX)
interval=10

# The demo rig: the simulator on loopback (seed 1, the wide universe) and a
# configuration for its paper account in a throwaway directory ($work, $config).
cd "$root"
DEMO_SEED=1 DEMO_UNIVERSE=wide . scripts/demo-rig.sh
sock="$work/tmux.sock"
trap 'tmux -S "$sock" kill-server 2>/dev/null || true; cleanup' EXIT
trap 'exit 130' INT TERM

# The program is the pane's own process, so the pane's pid is the program's.
env -u TMUX tmux -S "$sock" new-session -d -s bench -x 160 -y 48 "$tui" --config "$config" "${symbols[@]}"
pid=$(tmux -S "$sock" display-message -p -t bench '#{pane_pid}')
capture() { tmux -S "$sock" capture-pane -p -t bench; }

# Connected, then every symbol quoted (bounded: the connect takes its fixed drains).
# (Rows of symbols not quoted go to stderr when $1 is "show".)
quoted() {
  local screen n=0
  screen=$(capture)
  for s in "${symbols[@]}"; do
    if grep -Eq "^[> ]$s +[0-9,]+\.[0-9]{2,4} +[0-9,]+\.[0-9]{2,4} " <<<"$screen"; then
      n=$((n + 1))
    elif [ "${1:-}" = show ]; then
      grep -E "^[> ]$s " <<<"$screen" >&2 || echo "no row for $s" >&2
    fi
  done
  echo "$n"
}
ready=no
for _ in $(seq 1 600); do
  kill -0 "$pid" 2>/dev/null || { echo "quorvane-tui ended before it streamed:" >&2; capture >&2; exit 1; }
  if [ "$(quoted)" -eq "${#symbols[@]}" ]; then ready=yes; break; fi
  sleep 0.1
done
[ "$ready" = yes ] || { echo "not all ${#symbols[@]} symbols quoted within 60 s:" >&2; capture >&2; exit 1; }

hz=$(getconf CLK_TCK)
ticks() { awk '{ print $14 + $15 }' "/proc/$pid/stat"; }  # after "(comm)" no field holds a space here
rss_kb() { awk '/^VmRSS:/ { print $2 }' "/proc/$pid/status"; }
now() { date +%s.%N; }

t0=$(now); c0=$(ticks); r0=$(rss_kb)
rss_first=$r0; rss_max=$r0; rss_last=$r0
echo "quorvane-tui pid $pid, ${#symbols[@]} symbols streaming; sampling every ${interval} s for ${seconds} s"
printf '%6s %8s %10s\n' "t(s)" "cpu%" "rss(KiB)"
samples=$(( (seconds + interval - 1) / interval ))
c_prev=$c0; t_prev=$t0
for _ in $(seq 1 "$samples"); do
  sleep "$interval"
  kill -0 "$pid" 2>/dev/null || { echo "quorvane-tui ended during the run" >&2; exit 1; }
  t=$(now); c=$(ticks); r=$(rss_kb)
  rss_last=$r; [ "$r" -gt "$rss_max" ] && rss_max=$r
  awk -v t="$t" -v t0="$t0" -v tp="$t_prev" -v c="$c" -v cp="$c_prev" -v hz="$hz" -v r="$r" \
    'BEGIN { printf "%6.0f %8.2f %10d\n", t - t0, (c - cp) / hz / (t - tp) * 100, r }'
  c_prev=$c; t_prev=$t
done
still=$(quoted show)
streaming=$(/usr/bin/python3 - "$base_url" <<'PY' || echo "?"
import json, sys, urllib.parse, urllib.request
u = urllib.parse.urlsplit(sys.argv[1])
with urllib.request.urlopen(f"{u.scheme}://{u.netloc}/__sim/market/state", timeout=10) as r:
    print(len(json.load(r)["subscriptions"]["quotes"]))
PY
)

awk -v t="$t_prev" -v t0="$t0" -v c="$c_prev" -v c0="$c0" -v hz="$hz" -v first="$rss_first" -v last="$rss_last" \
    -v max="$rss_max" -v quoted="$still" -v subs="$streaming" -v n="${#symbols[@]}" 'BEGIN {
  cpu = (c - c0) / hz / (t - t0) * 100
  growth = (last - first) / first * 100
  printf "run: %.0f s, %d of %d symbols quoted at the end, %s quote subscriptions at the simulator\n", t - t0, quoted, n, subs
  printf "CPU: %.2f%% of one core (%.2f s of CPU time)\n", cpu, (c - c0) / hz
  printf "RSS: first %d KiB, last %d KiB, max %d KiB (last - first: %+.1f%%)\n", first, last, max, growth
  ok_cpu = cpu < 5; ok_mem = growth < 10
  printf "verdict: CPU %s (< 5%% of one core), memory %s (growth < 10%%)\n", ok_cpu ? "PASS" : "FAIL", ok_mem ? "PASS" : "FAIL"
  exit !(ok_cpu && ok_mem)
}'
