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
  debug) export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1 ;;
esac
[ -x "$KESTRIX_BIN" ] || { echo "no $KESTRIX_BIN: build it first" >&2; exit 1; }
# Tests also run the binary as other users: give them a copy they can reach
# wherever the checkout lives.
public=$(mktemp -d /tmp/kxbin.XXXXXX)
trap 'rm -rf "$public"' EXIT
chmod 755 "$public"
cp "$KESTRIX_BIN" "$public/kestrix"
export KESTRIX_BIN=$public/kestrix
# Leaks fail the sanitizer run; the list names the allocations meant to live
# until exit.  It lies beside the copy, where other users can read it too.
cp tools/lsan.supp "$public/lsan.supp"
export LSAN_OPTIONS=suppressions=$public/lsan.supp:print_suppressions=0
jobs=$(nproc)
# pytest: 5 means nothing was collected, which is a failure here too.
# Without path arguments pytest.ini's testpaths (tests/applets) apply.
status=0
# PYTEST_ARGS is split as a shell would split it, quotes included, so that
# -k 'wget or ftp' selects what it says.
extra=()
[ -z "${PYTEST_ARGS:-}" ] || mapfile -t extra < <(/usr/bin/python3 -c \
  'import shlex, sys; print("\n".join(shlex.split(sys.argv[1])))' "$PYTEST_ARGS")
/usr/bin/python3 -m pytest -p no:cacheprovider -q -n "$jobs" "${extra[@]}" || status=$?
exit $status
