#!/usr/bin/env bash
# Measures the four performance targets side by side in one run:
#   P1 decode throughput against CPython json.loads (alternating pairs: median
#   ratio and spread), P2 command overhead, P3 peak memory of a 50,000-order
#   export, P4 logging cost of a 50 MB body against a plain pass over it
#   (alternating pairs: median ratio and spread).
# Usage: bench/run_all.sh [BUILD_DIR]   (needs a build with Google Benchmark found)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build}"
cmake --build "$build" -j2 --target quorvane-cli quorvane_decode_bench quorvane_log_bench >/dev/null
echo "== machine: $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg)"
echo "== P1 decoding"
bash "$root/bench/run_p1.sh" "$build"
echo "== P2 overhead"
sh "$root/tests/with-keyring.sh" bash "$root/bench/run_p2.sh" "$build"
echo "== P3 memory (peak RSS of order-history --output csv over 50,000 pushed orders)"
QUORVANE_CLI="$build/cli/quorvane-cli" sh "$root/tests/with-keyring.sh" /usr/bin/python3 -m pytest -q -s \
  "$root/tests/e2e/test_dxtrade_listening.py" -k 50000 2>&1 | grep -E "peak|passed|failed"
echo "== P4 logging a 50 MB body"
"$build/bench/quorvane_log_bench" --paired 2>/dev/null
echo "== machine: load average $(cut -d' ' -f1-3 /proc/loadavg)"
