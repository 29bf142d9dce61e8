#!/usr/bin/env bash
# How long the README's two commands take on this machine: runs
# scripts/demo.sh, then scripts/test.sh, and writes their wall times, the
# test command's step by step, and the machine they ran on to
# bench/commands.md (the README shows it). Their output goes to
# build/demo.log and build/test.log. Needs root, as both commands do.
# Usage: bench/commands.sh    (it takes no arguments)
set -uo pipefail
case "${1:-}" in
  -h | --help)
    sed -n '2,/^set -uo/p' "$0" | sed '$d; s/^# \{0,1\}//'
    exit 0
    ;;
esac
if [ $# -gt 0 ]; then
  echo "bench/commands.sh: it takes no arguments, not '$*'" >&2
  echo "usage: bench/commands.sh   (bench/commands.sh --help says more)" >&2
  exit 2
fi
if [ "$(id -u)" -ne 0 ]; then
  echo "bench/commands.sh: the two commands need root" >&2
  exit 2
fi
cd "$(dirname "$0")/.."
mkdir -p build
# What the demo's time includes: the first build, when there was none yet,
# and the set-up's installs, when it had any to make.
if [ -f build/default/build.ninja ]; then
  built="the build was already there"
else
  built="it includes the first build of the default preset"
fi
began=$SECONDS
scripts/demo.sh >build/demo.log 2>&1
demo_status=$?
demo_s=$((SECONDS - began))
if grep -q '^Installing: ' build/demo.log; then
  installed="it includes the set-up's installs"
else
  installed="the set-up found every package installed"
fi
scripts/test.sh >build/test.log 2>&1
test_status=$?
{
  echo "\`scripts/demo.sh\`: $demo_s s, status $demo_status ($built; $installed)." \
    "\`scripts/test.sh\` after it, status $test_status:"
  echo
  cat build/test-times.md
} >bench/commands.md
echo "demo $demo_s s (status $demo_status), test command status $test_status; see bench/commands.md"
[ "$demo_status" -eq 0 ] && [ "$test_status" -eq 0 ]
