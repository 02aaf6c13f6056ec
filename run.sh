#!/usr/bin/env bash
# Builds kestrix and runs it on a throw-away root file system inside fresh
# namespaces: the executable installs its own applet links there, then runs.
set -euo pipefail
cd "$(dirname "$0")"
tools/deps.sh build test
tools/build.sh release >build-release.log 2>&1 || { cat build-release.log >&2; exit 1; }
exec unshare --mount --pid --uts --ipc --fork --mount-proc --kill-child -- \
  tools/throwaway-root.sh "$PWD/build/release/kestrix" "$@"
