#!/usr/bin/env bash
# Builds the unit tests with AddressSanitizer + UndefinedBehaviorSanitizer and
# with ThreadSanitizer, and runs them. Usage: scripts/sanitize.sh [address|thread]...
# quorvane-cli and quorvane-agent are built as well, so the end-to-end tests
# can run against sanitized programs; QUORVANE_SANITIZE_PROGRAMS=0 builds the
# unit tests only (CI, which runs nothing else from these trees).
# The unit tests mostly wait on sockets and timers, so they run as
# QUORVANE_SANITIZE_SHARDS (default 4) processes at once, each a disjoint
# share of them (gtest sharding); the keyring tests coordinate through their
# own lock, as they do under ctest -j.
set -euo pipefail
cd "$(dirname "$0")/.."
kinds=("$@")
[ ${#kinds[@]} -gt 0 ] || kinds=(address thread)
targets=(quorvane_unit_tests)
[ "${QUORVANE_SANITIZE_PROGRAMS:-1}" = 0 ] || targets+=(quorvane-cli quorvane-agent)
shards="${QUORVANE_SANITIZE_SHARDS:-4}"
for kind in "${kinds[@]}"; do
  dir="build-$kind"
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Debug -DQUORVANE_SANITIZE="$kind" -DQUORVANE_WERROR=ON >/dev/null
  cmake --build "$dir" -j"${QUORVANE_JOBS:-$(nproc)}" --target "${targets[@]}"
  echo "== unit tests under $kind sanitizer ($shards shards)"
  pids=()
  for ((i = 0; i < shards; i++)); do
    ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
    UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
    GTEST_TOTAL_SHARDS="$shards" GTEST_SHARD_INDEX="$i" \
      "$dir/tests/quorvane_unit_tests" --gtest_brief=1 >"$dir/unit-tests.$i.log" 2>&1 &
    pids+=($!)
  done
  failed=()
  for ((i = 0; i < shards; i++)); do
    wait "${pids[$i]}" || failed+=("$i")
  done
  # A passing shard shows its summary; a failing one its whole log, last, so
  # that the end of this script's output is the failure.
  for ((i = 0; i < shards; i++)); do
    grep -E '^\[(==========|  PASSED  )\]' "$dir/unit-tests.$i.log" | sed "s/^/shard $i: /" || true
  done
  for i in "${failed[@]}"; do
    echo "== shard $i of the unit tests under $kind sanitizer failed; its output:"
    cat "$dir/unit-tests.$i.log"
  done
  [ ${#failed[@]} -eq 0 ] || exit 1
done
