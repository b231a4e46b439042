#!/usr/bin/env bash
# Builds and runs every fuzz target for SECONDS each (default 60), starting
# from the seed corpus under fuzz/corpus/<target>/. New inputs go to a work
# corpus in the build directory; a crash leaves its input there too and makes
# this script fail. The fuzzers run inside the build directory, so every log
# they write (also libFuzzer's own fuzz-N.log files) stays out of the source
# tree. QUORVANE_FUZZ_BUILT=1: BUILD_DIR was just built by fuzz/build.sh, so it
# is not built again. Usage: fuzz/run.sh [SECONDS] [BUILD_DIR]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
seconds="${1:-60}"
out="${2:-$root/fuzz/build}"
[ "${QUORVANE_FUZZ_BUILT:-0}" = 1 ] || "$root/fuzz/build.sh" "$out"
out="$(cd "$out" && pwd)"
cd "$out"
# Each fuzzer is one process on one core: QUORVANE_FUZZ_JOBS (default: the
# number of processors) run at once, each for the whole SECONDS.
jobs="${QUORVANE_FUZZ_JOBS:-$(nproc)}"
fuzz() {
  local target="$1" work="$out/corpus-$1" seeds="$root/fuzz/corpus/$1" dict=()
  mkdir -p "$work" "$out/artifacts-$target"
  [ -f "$root/fuzz/$target.dict" ] && dict=(-dict="$root/fuzz/$target.dict")
  "$out/${target}_fuzzer" "$work" "$seeds" "${dict[@]}" -max_total_time="$seconds" -max_len=16384 \
    -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$out/artifacts-$target/" 2>"$out/$target.log"
}
targets=(frame rest tws config cookie_merge)
failed=()
for ((i = 0; i < ${#targets[@]}; i += jobs)); do
  batch=("${targets[@]:i:jobs}")
  pids=()
  for target in "${batch[@]}"; do
    echo "== $target: ${seconds}s"
    fuzz "$target" &
    pids+=($!)
  done
  for j in "${!batch[@]}"; do
    wait "${pids[$j]}" || failed+=("${batch[$j]}")
  done
done
for target in "${targets[@]}"; do
  grep -E "stat::number_of_executed_units|stat::peak_rss_mb" "$out/$target.log" | sed "s/^/$target: /" || true
done
# A crash shows its fuzzer's log, last, and fails the run.
for target in "${failed[@]}"; do
  echo "== $target failed; the end of its log:"
  tail -50 "$out/$target.log"
done
[ ${#failed[@]} -eq 0 ]
