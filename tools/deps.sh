#!/usr/bin/env bash
# Installs the Debian packages listed in tools/deps/<set>.txt that are missing.
# Usage: tools/deps.sh SET...   (for example: build test)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
wanted=()
for set in "$@"; do
  for list in "$here/deps/$set"*.txt; do
    [ -f "$list" ] || continue
    while read -r pkg _; do
      case "$pkg" in ''|'#'*) continue ;; esac
      wanted+=("$pkg")
    done <"$list"
  done
done
missing=()
for pkg in "${wanted[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null || true)
  [ "$status" = "install ok installed" ] || missing+=("$pkg")
done
[ ${#missing[@]} -eq 0 ] && exit 0
echo "installing: ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
