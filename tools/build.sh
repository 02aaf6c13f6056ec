#!/usr/bin/env bash
# Configures (once) and builds one preset: release, debug or mips.
set -euo pipefail
cd "$(dirname "$0")/.."
preset=${1:-release}
[ -f "build/$preset/build.ninja" ] || cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset" -j "$(nproc)" "${@:2}"
