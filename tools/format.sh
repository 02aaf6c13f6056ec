#!/usr/bin/env bash
# Formats, with .clang-format, the lines a change touches (committed since
# BASE, default where this branch left main, or not yet committed).  The
# tree was written to this style by hand; it is not reformatted as a whole.
# Usage: tools/format.sh [BASE]    tools/format.sh --check [BASE]: only show the diff
set -euo pipefail
cd "$(dirname "$0")/.."
mode=()
if [ "${1:-}" = --check ]; then mode=(--diff); shift; fi
base=${1:-$(git merge-base HEAD main 2>/dev/null || git rev-parse HEAD)}
git clang-format "${mode[@]}" --extensions cpp,h "$base" -- \
  core shell lineedit system procs netconf netdiag transfer archive fileutils tests/unit fuzz
