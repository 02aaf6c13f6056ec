#!/usr/bin/env bash
# Runs the whole test suite: unit tests and applet tests on the host release
# build, on the sanitizer build and on the big-endian MIPS build under qemu
# (qemu-mips for the applet tests, then qemu-system-mips for the guest cases:
# tools/guest-tests.sh).
# Usage: ./test.sh [release|debug|mips]...   (default: all three)
# Extra pytest arguments can be passed in PYTEST_ARGS (for example -k wget).
set -euo pipefail
cd "$(dirname "$0")"
tools/deps.sh build test
presets=("$@")
[ ${#presets[@]} -gt 0 ] || presets=(release debug mips)
jobs=$(nproc)
status=0
for preset in "${presets[@]}"; do
  echo "=== $preset: build" >&2
  tools/build.sh "$preset" >"build-$preset.log" 2>&1 || { cat "build-$preset.log" >&2; exit 1; }
  if [ "$preset" = release ]; then
    echo "=== release: clang-tidy on the changed sources" >&2
    tools/tidy.sh || status=1
  fi
  echo "=== $preset: unit tests" >&2
  ctest --preset "$preset" -j "$jobs" --no-tests=error || status=1
  echo "=== $preset: applet tests" >&2
  tools/applet-tests.sh "$preset" || status=1
  if [ "$preset" = mips ]; then
    echo "=== mips: the full-system target (qemu-system-mips)" >&2
    tools/guest-tests.sh || status=1
  fi
done
exit $status
