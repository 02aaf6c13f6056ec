#!/usr/bin/env bash
# Runs the applet tests (pytest) against one build: release, debug or mips.
set -euo pipefail
cd "$(dirname "$0")/.."
preset=${1:-release}
export KESTRIX_BUILD=$PWD/build/$preset
export KESTRIX_BIN=$KESTRIX_BUILD/kestrix
export KESTRIX_TARGET=host KESTRIX_RUNNER=
case "$preset" in
  mips) export KESTRIX_TARGET=mips KESTRIX_RUNNER="qemu-mips -L /usr/mips-linux-gnu" ;;
  debug) export ASAN_OPTIONS=detect_leaks=0:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1 ;;
esac
[ -x "$KESTRIX_BIN" ] || { echo "no $KESTRIX_BIN: build it first" >&2; exit 1; }
# Tests also run the binary as other users: give them a copy they can reach
# wherever the checkout lives.
public=$(mktemp -d /tmp/kxbin.XXXXXX)
trap 'rm -rf "$public"' EXIT
chmod 755 "$public"
cp "$KESTRIX_BIN" "$public/kestrix"
export KESTRIX_BIN=$public/kestrix
jobs=$(nproc)
# pytest: 5 means nothing was collected, which is a failure here too.
# Without path arguments pytest.ini's testpaths (tests/applets) apply.
status=0
/usr/bin/python3 -m pytest -p no:cacheprovider -q -n "$jobs" ${PYTEST_ARGS:-} || status=$?
exit $status
