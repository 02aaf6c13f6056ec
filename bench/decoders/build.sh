#!/usr/bin/env bash
# Builds the bench-only decode driver against the object files of a build
# (release by default), so it runs exactly the shipped decoder code.
# Usage: bench/decoders/build.sh [preset]   -> build/<preset>/bench/decode
set -euo pipefail
cd "$(dirname "$0")/../.."
preset=${1:-release}
tools/build.sh "$preset" >/dev/null
objdir=build/$preset/CMakeFiles/kestrix_objects.dir
out=build/$preset/bench
mkdir -p "$out"
mapfile -t objects < <(find "$objdir" -name '*.o' | sort)
libs=(-lssl -lcrypto -lcrypt)
grep -q 'KESTRIX_TLS:BOOL=OFF' "build/$preset/CMakeCache.txt" && libs=()
c++ -std=gnu++20 -Os -Wall -Wextra -Werror -D_GNU_SOURCE -D_FILE_OFFSET_BITS=64 -I. \
    bench/decoders/decode.cpp "${objects[@]}" "${libs[@]}" \
    -Wl,--gc-sections -static-libstdc++ -static-libgcc -o "$out/decode"
echo "$out/decode"
