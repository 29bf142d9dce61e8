#!/usr/bin/env bash
# Builds the 32-bit guest image from Debian's packages and runs the
# scenarios in it under QEMU, the host simulator serving the machine's pipe
# device and qemud socket from outside (vm/scenarios.py). Prints one line
# per check and, last, "N passed, M failed"; exits 0 only when none failed.
#
#   scripts/vm.sh                 set up, build the default preset, then run
#   scripts/vm.sh BUILD_DIR [-- SCENARIO OPTIONS]
#                                 run against a build that is already there
#
# Scenario options: --only NAME (repeatable), --keep DIR (keep each run's
# console, report and event record), --jobs N (machines at a time, default 2).
# Needs root, as the sandbox does.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ $# -eq 0 ] || [ "$1" = "--" ]; then
  scripts/setup.sh
  cmake --preset default >/dev/null
  cmake --build --preset default
  build=build/default
else
  build=$1
  shift
fi
[ "${1:-}" = "--" ] && shift
image=$(vm/build_image.sh "$build" | tail -1)
exec python3 vm/scenarios.py --build "$build" --image "$image" "$@"
