#!/usr/bin/env bash
# Decode throughput (frame text to broker events) against CPython json.loads on
# the same frames, timed in alternating pairs within one run (bench/paired_p1.py),
# and the cost against frame size, paired the same way.
# Usage: bench/run_p1.sh [BUILD_DIR] [paired_p1.py options: --pairs N --slice SECONDS]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build}"
shift $(( $# > 0 ? 1 : 0 ))
shared="${QUORVANE_SHARED_BENCH:-$root/../../shared/bench}"
[ -f "$shared/make_frames.py" ] || shared=/work/shared/bench
bench="$build/bench/quorvane_decode_bench"
if [ ! -x "$bench" ]; then
  cmake --build "$build" -j2 --target quorvane_decode_bench >/dev/null
fi
frames="$(mktemp -d)"
trap 'rm -rf "$frames"' EXIT
python3 "$shared/make_frames.py" "$frames" >/dev/null
python3 "$root/bench/paired_p1.py" "$bench" "$frames" "$@"
