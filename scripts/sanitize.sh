#!/usr/bin/env bash
# Builds the unit tests with AddressSanitizer + UndefinedBehaviorSanitizer and
# with ThreadSanitizer, and runs them. Usage: scripts/sanitize.sh [address|thread]...
# quorvane-cli and quorvane-agent are built as well, so the end-to-end tests
# can run against sanitized programs; QUORVANE_SANITIZE_PROGRAMS=0 builds the
# unit tests only (CI, which runs nothing else from these trees).
# The unit tests mostly wait on sockets and timers, so they run as
# QUORVANE_SANITIZE_SHARDS (default 4) processes at once, each a disjoint
# share of them (gtest sharding); the keyring tests coordinate through their
# own lock, as they do under ctest -j. While one tree's tests run, the next
# tree is built beside them at a lower priority (nice), so the processors
# the waiting tests leave idle build it without slowing the tests.
# QUORVANE_SANITIZE_UNITY=OFF compiles each source alone instead of in unity
# batches.
set -euo pipefail
cd "$(dirname "$0")/.."
kinds=("$@")
[ ${#kinds[@]} -gt 0 ] || kinds=(address thread)
targets=(quorvane_unit_tests)
[ "${QUORVANE_SANITIZE_PROGRAMS:-1}" = 0 ] || targets+=(quorvane-cli quorvane-agent)
shards="${QUORVANE_SANITIZE_SHARDS:-4}"
jobs="${QUORVANE_JOBS:-$(nproc)}"

build() {  # build KIND [nice]
  local dir="build-$1"
  # Line tables are all a sanitizer's report needs. Sources are compiled in
  # unity batches (several per compiler run, so the headers are parsed once a
  # batch: about half the processor time); scripts/build.sh still compiles
  # each source alone, so a missing include shows there.
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Debug -DQUORVANE_DEBUG_INFO=lines -DQUORVANE_SANITIZE="$1" \
    -DQUORVANE_WERROR=ON -DCMAKE_UNITY_BUILD="${QUORVANE_SANITIZE_UNITY:-ON}" >/dev/null
  ${2:+nice -n 10} cmake --build "$dir" -j"$jobs" --target "${targets[@]}"
}

# Runs KIND's shards in the background; their pids go to the array `running`.
start_tests() {
  local dir="build-$1"
  echo "== unit tests under $1 sanitizer ($shards shards)"
  running=()
  for ((i = 0; i < shards; i++)); do
    ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
    UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
    GTEST_TOTAL_SHARDS="$shards" GTEST_SHARD_INDEX="$i" \
      "$dir/tests/quorvane_unit_tests" --gtest_brief=1 >"$dir/unit-tests.$i.log" 2>&1 &
    running+=($!)
  done
}

# Waits for KIND's shards (pids in `running`) and reports them: a passing
# shard shows its summary; a failing one its whole log, last, so that the end
# of this script's output is the failure.
finish_tests() {
  local dir="build-$1" failed=()
  for ((i = 0; i < shards; i++)); do
    wait "${running[$i]}" || failed+=("$i")
  done
  for ((i = 0; i < shards; i++)); do
    grep -E '^\[(==========|  PASSED  )\]' "$dir/unit-tests.$i.log" | sed "s/^/$1 shard $i: /" || true
  done
  for i in "${failed[@]}"; do
    echo "== shard $i of the unit tests under $1 sanitizer failed; its output:"
    cat "$dir/unit-tests.$i.log"
  done
  [ ${#failed[@]} -eq 0 ]
}

build "${kinds[0]}"
for ((k = 0; k < ${#kinds[@]}; k++)); do
  start_tests "${kinds[$k]}"
  built=0
  if ((k + 1 < ${#kinds[@]})); then
    build "${kinds[$((k + 1))]}" nice || built=$?
  fi
  finish_tests "${kinds[$k]}"
  [ "$built" -eq 0 ] || { echo "== the ${kinds[$((k + 1))]} tree did not build"; exit 1; }
done
