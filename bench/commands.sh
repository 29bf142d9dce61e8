#!/usr/bin/env bash
# How long the README's two commands take on this machine: runs
# scripts/test.sh twice (the second run reuses what the first built), then
# scripts/demo.sh, and writes their wall and CPU times, the test command's
# step by step, the tree, the processors and the load to bench/commands.md
# (the docs show it). Pin it to run it on fewer processors (taskset -c 0,1
# bench/commands.sh); set CCACHE_DIR to an empty directory for a first run
# from nothing. Their output goes to build/test.log, build/test-again.log
# and build/demo.log. Needs root, as both commands do.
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
# What the first run starts from: a build tree or none, and what ccache holds.
if [ -f build/default/build.ninja ]; then
  built="build/default was already there"
else
  built="no build was there"
fi
cached=$(ccache --show-stats 2>/dev/null | grep -m1 -i 'cache size' | sed 's/^ *//; s/  */ /g')
tree=$(git rev-parse --short HEAD)$([ -z "$(git status --porcelain --untracked-files=no)" ] || echo " with changes")
processors="$(nproc) of $(nproc --all) logical CPUs ($(taskset -pc $$ | sed 's/.*: //'))"
load_at_start=$(cut -d' ' -f1-3 /proc/loadavg)
scripts/test.sh >build/test.log 2>&1
first_status=$?
cp build/test-times.md build/test-times-first.md
# The second run reuses what the first built: ccache's objects, clang-tidy's passes.
scripts/test.sh >build/test-again.log 2>&1
second_status=$?
began=$SECONDS
scripts/demo.sh >build/demo.log 2>&1
demo_status=$?
demo_s=$((SECONDS - began))
{
  echo "Tree $tree, on $processors; load average $load_at_start at the start," \
    "$(cut -d' ' -f1-3 /proc/loadavg) at the end."
  echo
  echo "\`scripts/test.sh\`, first run, status $first_status ($built; ccache: ${cached:-not there}):"
  echo
  cat build/test-times-first.md
  echo
  echo "\`scripts/test.sh\` again, status $second_status:"
  echo
  cat build/test-times.md
  echo
  echo "\`scripts/demo.sh\` after them: $demo_s s, status $demo_status."
} >bench/commands.md
echo "test command status $first_status, then $second_status; demo $demo_s s (status $demo_status); see bench/commands.md"
[ "$first_status" -eq 0 ] && [ "$second_status" -eq 0 ] && [ "$demo_status" -eq 0 ]
