#!/usr/bin/env bash
# Builds and runs every fuzz target for SECONDS each (default 60), starting
# from the seed corpus under fuzz/corpus/<target>/. New inputs go to a work
# corpus in the build directory; a crash leaves its input there too and makes
# this script fail. The fuzzers run inside the build directory, so every log
# they write (also libFuzzer's own fuzz-N.log files) stays out of the source
# tree. Usage: fuzz/run.sh [SECONDS] [BUILD_DIR]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
seconds="${1:-60}"
out="${2:-$root/fuzz/build}"
"$root/fuzz/build.sh" "$out"
out="$(cd "$out" && pwd)"
cd "$out"
for target in frame rest tws config cookie_merge; do
  work="$out/corpus-$target"
  mkdir -p "$work" "$out/artifacts-$target"
  seeds="$root/fuzz/corpus/$target"
  dict=()
  [ -f "$root/fuzz/$target.dict" ] && dict=(-dict="$root/fuzz/$target.dict")
  echo "== $target: ${seconds}s"
  "$out/${target}_fuzzer" "$work" "$seeds" "${dict[@]}" -max_total_time="$seconds" -max_len=16384 \
    -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$out/artifacts-$target/" 2>"$out/$target.log" \
    || { tail -50 "$out/$target.log"; exit 1; }
  grep -E "stat::number_of_executed_units|stat::peak_rss_mb" "$out/$target.log" || true
done
