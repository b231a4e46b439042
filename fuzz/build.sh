#!/usr/bin/env bash
# Builds the libFuzzer targets with clang-14 (ASan + UBSan) into BUILD_DIR
# (default fuzz/build). Usage: fuzz/build.sh [BUILD_DIR]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
out="${1:-$root/fuzz/build}"
mkdir -p "$out/obj"
cxx="${CXX_FUZZ:-clang++-14}"
flags=(-std=c++2b -O1 -g -fno-omit-frame-pointer -fsanitize=address,undefined -fno-sanitize-recover=undefined
       -isystem "$root/fuzz/compat" -I"$root/core/include" -I"$root/core/src")
# The decoding path and what it links against: records, formatting, diagnostics, state.
sources=(core/src/dxtrade/json_reader.cpp core/src/dxtrade/records.cpp core/src/dxtrade/wire.cpp
         core/src/dxtrade/decode.cpp core/src/dxtrade/events.cpp core/src/types.cpp core/src/format.cpp
         core/src/debug.cpp core/src/state.cpp core/src/broker.cpp core/src/error.cpp)
printf '%s\n' "${sources[@]}" | xargs -P 2 -I{} sh -c \
  'f="$1"; shift; o="$0/obj/$(basename "$f" .cpp).o"; [ "$o" -nt "$f" ] || "$@" -fsanitize=fuzzer-no-link -c "$f" -o "$o"' \
  "$out" {} "$cxx" "${flags[@]}"
objs=("$out"/obj/*.o)
for target in frame rest; do
  "$cxx" "${flags[@]}" -fsanitize=fuzzer "$root/fuzz/${target}_fuzzer.cpp" "${objs[@]}" -lfmt -o "$out/${target}_fuzzer"
done
echo "built: $out/frame_fuzzer $out/rest_fuzzer"
