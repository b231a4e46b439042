#!/usr/bin/env bash
# Builds the libFuzzer targets with clang-16 (ASan + UBSan) into BUILD_DIR
# (default fuzz/build). Usage: fuzz/build.sh [BUILD_DIR]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
out="${1:-$root/fuzz/build}"
mkdir -p "$out/obj"
cxx="${CXX_FUZZ:-clang++-16}"
flags=(-std=c++2b -O1 -g -fno-omit-frame-pointer -fsanitize=address,undefined -fno-sanitize-recover=undefined
       -isystem "$root/fuzz/compat" -I"$root/core/include" -I"$root/core/src")
# The decoding path and what it links against: records, formatting, diagnostics, state.
sources=(core/src/dxtrade/json_reader.cpp core/src/dxtrade/records.cpp core/src/dxtrade/wire.cpp
         core/src/dxtrade/decode.cpp core/src/dxtrade/events.cpp core/src/types.cpp core/src/format.cpp
         core/src/debug.cpp core/src/state.cpp core/src/broker.cpp core/src/error.cpp core/src/stop.cpp
         core/src/order_request.cpp)
printf '%s\n' "${sources[@]}" | xargs -P 2 -I{} sh -c \
  'f="$1"; shift; o="$0/obj/$(basename "$f" .cpp).o"; [ "$o" -nt "$f" ] || "$@" -fsanitize=fuzzer-no-link -c "$f" -o "$o"' \
  "$out" {} "$cxx" "${flags[@]}"
objs=("$out"/obj/*.o)
for target in frame rest; do
  "$cxx" "${flags[@]}" -fsanitize=fuzzer "$root/fuzz/${target}_fuzzer.cpp" "${objs[@]}" -lfmt -o "$out/${target}_fuzzer"
done

# The TWS codec and message layouts (pure, no socket).
mkdir -p "$out/obj-tws"
for f in core/src/tws/codec.cpp core/src/tws/messages.cpp; do
  o="$out/obj-tws/$(basename "$f" .cpp).o"
  [ "$o" -nt "$root/$f" ] || "$cxx" "${flags[@]}" -fsanitize=fuzzer-no-link -c "$root/$f" -o "$o"
done
"$cxx" "${flags[@]}" -fsanitize=fuzzer "$root/fuzz/tws_fuzzer.cpp" "$out"/obj-tws/*.o "$out/obj/format.o" \
  "$out/obj/error.o" -lfmt -o "$out/tws_fuzzer"

# Configuration loading, with the keyring it may migrate into (unreachable while fuzzing).
mkdir -p "$out/obj-config"
for f in core/src/config.cpp core/src/keyring.cpp core/src/secret_service/*.cpp; do
  o="$out/obj-config/$(basename "$f" .cpp).o"
  [ "$o" -nt "$root/$f" ] || "$cxx" "${flags[@]}" -DQUORVANE_WITH_SECRET_SERVICE=1 $(pkg-config --cflags dbus-1 tomlplusplus) \
    -fsanitize=fuzzer-no-link -c "$root/$f" -o "$o"
done
"$cxx" "${flags[@]}" $(pkg-config --cflags tomlplusplus) -fsanitize=fuzzer "$root/fuzz/config_fuzzer.cpp" "$out"/obj-config/*.o "$out/obj/format.o" \
  "$out/obj/error.o" "$out/obj/debug.o" -lfmt -ltomlplusplus $(pkg-config --libs dbus-1) -lssl -lcrypto \
  -o "$out/config_fuzzer"

# The Set-Cookie merge.
"$cxx" "${flags[@]}" -fsanitize=fuzzer "$root/fuzz/cookie_merge_fuzz.cpp" "$root/core/src/dxtrade/cookie_jar.cpp" \
  -o "$out/cookie_merge_fuzzer"
echo "built: frame rest tws config cookie_merge fuzzers in $out"
