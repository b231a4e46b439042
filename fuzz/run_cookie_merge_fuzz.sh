#!/usr/bin/env bash
# Builds the Set-Cookie merge fuzzer with clang-14 (libFuzzer, ASan, UBSan)
# and runs it for SECONDS (default 60) on a copy of the seed corpus.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(dirname "$here")"
seconds="${1:-60}"
out="${FUZZ_OUT:-$(mktemp -d)}"
mkdir -p "$out"
clang++-14 -std=c++2b -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -I"$root/core/src" -I"$root/core/include" \
  "$here/cookie_merge_fuzz.cpp" "$root/core/src/dxtrade/cookie_jar.cpp" -o "$out/cookie_merge_fuzz"
mkdir -p "$out/corpus"
cp "$here/corpus/cookie_merge/"* "$out/corpus/"
"$out/cookie_merge_fuzz" -max_total_time="$seconds" -max_len=4096 -jobs=1 "$out/corpus"
echo "artifacts and corpus in $out"
