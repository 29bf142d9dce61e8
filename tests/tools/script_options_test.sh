#!/usr/bin/env bash
# Every script the README and docs give takes --help, and refuses a wrong
# argument in its own name with status 2 before it installs, builds, runs
# or writes anything (nothing in its TMPDIR, no build tool's output, and
# the files it would write unchanged).
# Usage: tests/tools/script_options_test.sh
set -uo pipefail
src=$(cd "$(dirname "$0")/../.." && pwd)
cd "$src" || exit 1
work=$(mktemp -d "${TMPDIR:-/tmp}/orvane-script-options.XXXXXX")
trap 'rm -rf "$work"' EXIT
status=0
# The tracked files the scripts write: a refusal leaves them as they were.
written=(bench/RESULTS.md bench/summary.md bench/commands.md bench/peers.md bench/sweep.md README.md)
fingerprint() { cat "${written[@]}" 2>/dev/null | cksum; }
before=$(fingerprint)
# refused SCRIPT WANT_TEXT ARGS...
refused() {
  local script=$1 text=$2
  shift 2
  mkdir -p "$work/tmp"
  local got=0
  # A bound on the time, should a refusal ever be lost and the script run.
  TMPDIR="$work/tmp" timeout 120 "$script" "$@" >"$work/out" 2>&1 </dev/null || got=$?
  if [ "$got" -ne 2 ] || ! grep "^$script: " "$work/out" | grep -qF -- "$text" || [ -n "$(ls -A "$work/tmp")" ] ||
    grep -qE '^(ninja:|\[[0-9]+/[0-9]+\]|Installing: |-- |==== )' "$work/out"; then
    echo "FAIL $script $*: status $got (want 2), left: '$(ls -A "$work/tmp")'"
    sed 's/^/    /' "$work/out" | head -5
    status=1
  else
    echo "ok   $script $*: $(head -1 "$work/out")"
  fi
  rm -rf "$work/tmp"
}
helped() {
  local got=0
  timeout 60 "$1" --help >"$work/out" 2>&1 </dev/null || got=$?
  if [ "$got" -ne 0 ] || ! grep -qi "usage" "$work/out"; then
    echo "FAIL $1 --help: status $got"
    status=1
  else
    echo "ok   $1 --help: $(grep -i -m1 usage "$work/out")"
  fi
}
for script in scripts/test.sh scripts/demo.sh scripts/vm.sh scripts/static_analysis.sh scripts/check_hardening.sh \
  bench/run.sh bench/commands.sh fuzz/run.sh tests/stress/stress.sh tests/soak/soak.sh tests/memcheck/memcheck.sh; do
  helped "$script"
done
refused scripts/test.sh "it takes no arguments" --bogus
refused scripts/demo.sh "no option --bogus" --bogus
refused bench/run.sh "no option --bogus" --bogus
refused bench/run.sh "does not end in .md" results.txt
refused bench/commands.sh "it takes no arguments" --bogus
refused fuzz/run.sh "SECONDS '0' is not a whole number" 0
refused tests/stress/stress.sh "no command after --" --hog
refused tests/soak/soak.sh "COUNT 'x' is not a whole number" build/default x
refused tests/soak/soak.sh "is no build directory" /
refused tests/memcheck/memcheck.sh "is no build directory" /
refused scripts/static_analysis.sh "is no build directory" /
if [ "$(fingerprint)" != "$before" ]; then
  echo "FAIL a refused script wrote one of ${written[*]}"
  status=1
fi
exit $status
