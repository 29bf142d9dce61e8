#!/usr/bin/env bash
# Fails when an ELF file given carries a run path (RPATH or RUNPATH), or
# cannot be read: an installed file must find the platform's libraries where
# the platform keeps them, never in a build tree. Prints one line per file.
# Usage: scripts/check_run_path.sh FILE...
set -uo pipefail
# shellcheck source=scripts/options.bash
. "$(dirname "$0")/options.bash"
takes_help scripts/check_run_path.sh "$@"
usage="scripts/check_run_path.sh FILE..."
[ $# -gt 0 ] || refuse_option scripts/check_run_path.sh "$usage" "no file given"
case "$1" in -*) refuse_option scripts/check_run_path.sh "$usage" "no option $1" ;; esac
status=0
for file in "$@"; do
  if ! dynamic=$(readelf -dW "$file" 2>&1); then
    echo "FAIL $file: readelf cannot read it: $dynamic"
    status=1
  elif grep -Eq '\((RPATH|RUNPATH)\)' <<<"$dynamic"; then
    echo "FAIL $file carries a run path: $(grep -Eo '\((RPATH|RUNPATH)\).*' <<<"$dynamic")"
    status=1
  else
    echo "ok   $file: no run path"
  fi
done
exit $status
