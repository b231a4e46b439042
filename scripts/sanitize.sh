#!/usr/bin/env bash
# Builds the unit tests with AddressSanitizer + UndefinedBehaviorSanitizer and
# with ThreadSanitizer, and runs them. Usage: scripts/sanitize.sh [address|thread]...
set -euo pipefail
cd "$(dirname "$0")/.."
kinds=("$@")
[ ${#kinds[@]} -gt 0 ] || kinds=(address thread)
for kind in "${kinds[@]}"; do
  dir="build-$kind"
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Debug -DQUORVANE_SANITIZE="$kind" -DQUORVANE_WERROR=ON >/dev/null
  cmake --build "$dir" -j"$(nproc)" --target quorvane_unit_tests quorvane-cli quorvane-agent
  echo "== unit tests under $kind sanitizer"
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
    "$dir/tests/quorvane_unit_tests" --gtest_brief=1
done
