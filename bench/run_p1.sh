#!/usr/bin/env bash
# Decode throughput (frame text to broker events) beside CPython json.loads on
# the same frames, both as the best of 7 wall-clock runs. Usage: bench/run_p1.sh [BUILD_DIR]   (default: build)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build}"
shared="${QUORVANE_SHARED_BENCH:-$root/../../shared/bench}"
[ -f "$shared/make_frames.py" ] || shared=/work/shared/bench
bench="$build/bench/quorvane_decode_bench"
if [ ! -x "$bench" ]; then
  cmake --build "$build" -j2 --target quorvane_decode_bench >/dev/null
fi
frames="$(mktemp -d)"
trap 'rm -rf "$frames"' EXIT
python3 "$shared/make_frames.py" "$frames" >/dev/null
QUORVANE_BENCH_FRAMES="$frames" "$bench" --benchmark_filter="Frame" --benchmark_format=json --benchmark_min_time=0.5 \
  --benchmark_repetitions=7 >"$frames/ours.json"
for name in orders quotes; do
  py="$(python3 "$shared/py_baseline.py" "$frames/${name}_frame.txt")"
  python3 - "$frames/ours.json" "$name" "$py" <<'PY'
import json, sys
data = json.load(open(sys.argv[1]))
name = sys.argv[2]
key = {"orders": "BM_OrdersFrame", "quotes": "BM_QuotesFrame"}[name]
# Best of the repetitions in wall-clock time, as the Python figure is its best of 7.
runs = [b for b in data["benchmarks"] if b.get("run_name", b["name"]).split("/")[0] == key and b.get("run_type") == "iteration"]
ours = max(b["bytes_per_second"] for b in runs) / 1e6
py = float(sys.argv[3].split()[0])
print(f"{name}_frame: ours {ours:.1f} MB/s, python json.loads {py:.1f} MB/s, ratio {ours / py:.2f}x")
PY
done
# Cost against frame size (the fitted complexity should read N, not N^2).
QUORVANE_BENCH_FRAMES="$frames" "$bench" --benchmark_filter=Scaling --benchmark_min_time=0.2 2>/dev/null | grep -E "BigO|RMS|Scaling/"
