#!/usr/bin/env bash
# The full-system target stage: boots the mips build of kestrix as process 1
# of a big-endian MIPS machine under qemu-system-mips and runs the guest
# cases (tests/guest).  The kernel is built once and cached.
# Usage: tools/guest-tests.sh [PYTEST ARGS...]   (for one case: -k vlan)
set -euo pipefail
cd "$(dirname "$0")/.."
tools/deps.sh guest
bin=$PWD/build/mips/kestrix
[ -x "$bin" ] || { echo "no $bin: build the mips preset first" >&2; exit 1; }
KX_GUEST_KERNEL=$(tools/guest/build-kernel.sh)
export KX_GUEST_KERNEL KESTRIX_BIN=$bin
exec /usr/bin/python3 -m pytest -p no:cacheprovider -q -n 3 --dist loadfile \
  -c tests/guest/pytest.ini --rootdir=tests/guest tests/guest "$@"
