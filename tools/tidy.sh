#!/usr/bin/env bash
# Runs clang-tidy (the checks of .clang-tidy) on the C++ sources a change
# touches, committed or not, and fails on any finding.  The change is all
# since BASE: by default where this branch left main (TIDY_BASE overrides).
# A changed header brings in the source file of the same name.
# Usage: tools/tidy.sh [BASE]   (needs build/release, which exports the commands)
set -euo pipefail
cd "$(dirname "$0")/.."
base=${1:-${TIDY_BASE:-$(git merge-base HEAD main 2>/dev/null || git rev-parse HEAD)}}
db=build/release
[ -f "$db/compile_commands.json" ] || { echo "tidy: no $db/compile_commands.json" >&2; exit 1; }
folders='^(core|shell|lineedit|system|procs|netconf|netdiag|transfer|archive|fileutils)/'
mapfile -t files < <(
  { git diff --name-only --diff-filter=AM "$base" -- '*.cpp' '*.h'
    git ls-files --others --exclude-standard -- '*.cpp' '*.h'; } |
  grep -E "$folders" | sed 's/\.h$/.cpp/' | sort -u |
  while read -r f; do [ -f "$f" ] && echo "$f"; done)
if [ ${#files[@]} -eq 0 ]; then echo "tidy: no changed sources" >&2; exit 0; fi
echo "tidy: ${#files[@]} changed sources" >&2
rc=0
out=$(printf '%s\n' "${files[@]}" | xargs -P "$(nproc)" -n 4 clang-tidy -p "$db" --quiet 2>&1) ||
  rc=$?
grep -vE '^[0-9]+ warnings? generated\.$' <<<"$out" || true
[ $rc -eq 0 ] && echo "tidy: no findings" >&2
exit $rc
