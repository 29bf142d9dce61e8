#!/usr/bin/env bash
# scripts/vm.sh refuses what it cannot run before it fetches or builds
# anything, in its own name: a directory that is no build, an unknown
# scenario or option (given without a build directory too, when it would
# otherwise build first), two commands at once, counts out of range, a QEMU
# that is found but cannot be run; and it takes options given without a
# build directory as the default build's.
# Usage: tests/tools/vm_script_test.sh BUILD_DIR   (root; exits 77, a skip, otherwise)
set -uo pipefail
if [ "$(id -u)" -ne 0 ]; then
  echo "skip: scripts/vm.sh needs root"
  exit 77
fi
src=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "$1" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/orvane-vm-script-test.XXXXXX")
trap 'rm -rf "$work"' EXIT
status=0
# check NAME WANT_STATUS WANT_TEXT COMMAND...: runs it with TMPDIR of its own.
check() {
  local name=$1 want=$2 text=$3
  shift 3
  mkdir -p "$work/tmp"
  local got=0
  TMPDIR="$work/tmp" "$@" >"$work/out" 2>&1 || got=$?
  # A refusal comes before the set-up and the build, whose tools print
  # these (ninja's lines, CMake's and apt's).
  if [ "$got" -ne "$want" ] || ! grep -qF -- "$text" "$work/out" || [ -n "$(ls -A "$work/tmp")" ] ||
    { [ "$want" -eq 2 ] && grep -qE '^(ninja:|\[[0-9]+/[0-9]+\]|Installing: |-- )' "$work/out"; }; then
    echo "FAIL $name: status $got (want $want), left: '$(ls -A "$work/tmp")'"
    sed 's/^/    /' "$work/out" | head -5
    status=1
  else
    echo "ok   $name: $(grep -F -- "$text" "$work/out" | head -1)"
  fi
  rm -rf "$work/tmp"
}
check "no build directory" 2 "is no build directory (no CMakeCache.txt)" "$src/scripts/vm.sh" /tmp
check "an unknown scenario" 2 "no scenario named bogus" "$src/scripts/vm.sh" "$build" -- --only bogus
check "an unknown sweep option" 2 "unrecognized arguments: --bogus" "$src/scripts/vm.sh" --sweep "$build" -- --bogus
check "an unknown scenario, no build given" 2 "scripts/vm.sh: error: no scenario named nosuch" \
  "$src/scripts/vm.sh" --only nosuch
check "two commands at once" 2 "scripts/vm.sh: --peers and --sweep are two commands" "$src/scripts/vm.sh" --peers --sweep
check "no shards" 2 "scripts/vm.sh --sweep: error: argument --shards: 0 is out of range" \
  "$src/scripts/vm.sh" --sweep "$build" -- --shards 0
check "no rounds, no build given" 2 "scripts/vm.sh --sweep: error: argument --rounds: -1 is out of range" \
  "$src/scripts/vm.sh" --sweep -- --rounds -1
check "no boots" 2 "scripts/vm.sh --peers: error: argument --boots: 0 is out of range" \
  "$src/scripts/vm.sh" --peers "$build" -- --boots 0
# The sweep's cases come from the default build's checker; a build without
# one (the sanitizers') is refused for the sweep by name.
if [ -x "$build/bin/machine_fault_sweep_test" ]; then
  check "no case of the sweep" 2 "no case matches nosuch*" "$src/scripts/vm.sh" --sweep "$build" -- --only 'nosuch*'
else
  check "a build with no checker" 2 "has no machine_fault_sweep_test" "$src/scripts/vm.sh" --sweep "$build"
fi
mkdir -p "$work/bin"
printf 'not a program' >"$work/bin/qemu-system-i386"
chmod +x "$work/bin/qemu-system-i386"
check "a QEMU that cannot be run" 1 "cannot be run" env PATH="$work/bin:$PATH" "$src/scripts/vm.sh" "$build"
exit $status
