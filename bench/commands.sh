#!/usr/bin/env bash
# How long the README's two commands take on this machine: runs
# scripts/demo.sh, then scripts/test.sh, and writes their wall times, the
# test command's step by step, and the machine they ran on to
# bench/commands.md (the README shows it). Their output goes to
# build/demo.log and build/test.log. Needs root, as both commands do.
# Usage: bench/commands.sh
set -uo pipefail
cd "$(dirname "$0")/.."
mkdir -p build
began=$SECONDS
scripts/demo.sh >build/demo.log 2>&1
demo_status=$?
demo_s=$((SECONDS - began))
scripts/test.sh >build/test.log 2>&1
test_status=$?
{
  echo "\`scripts/demo.sh\`: $demo_s s, status $demo_status (the build already there; set-up and the" \
    "build's first time add minutes). \`scripts/test.sh\`, status $test_status:"
  echo
  cat build/test-times.md
} >bench/commands.md
echo "demo $demo_s s (status $demo_status), test command status $test_status; see bench/commands.md"
[ "$demo_status" -eq 0 ] && [ "$test_status" -eq 0 ]
