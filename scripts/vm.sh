#!/usr/bin/env bash
# Builds the 32-bit guest image from Debian's packages and runs the
# scenarios in it under QEMU, the host simulator serving the machine's pipe
# device and qemud socket from outside (vm/scenarios.py). Prints one line
# per check and, last, "N passed, M failed"; exits 0 only when none failed.
#
#   scripts/vm.sh                 set up, build the default preset, then run
#   scripts/vm.sh BUILD_DIR [-- SCENARIO OPTIONS]
#                                 run against a build that is already there
#   scripts/vm.sh --peers [BUILD_DIR [-- PEERS OPTIONS]]
#                                 measure how soon the guest's generator is
#                                 ready with seedwell and with its peers
#                                 (vm/peers.py), into BUILD_DIR/peers
#
# Scenario options: --only NAME (repeatable), --keep DIR (keep each run's
# console, report and event record), --jobs N (machines at a time, default 2).
# Peers options: --boots N (default 3), --jobs N (default 3).
# Needs root, as the sandbox does.
set -euo pipefail
cd "$(dirname "$0")/.."
peers=0
if [ "${1:-}" = "--peers" ]; then
  peers=1
  shift
fi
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
scripts/need_qemu.sh scripts/vm.sh || exit 1
if [ $peers -eq 1 ]; then
  # Debian's own Python, which Debian's matplotlib is for.
  /usr/bin/python3 -c 'import matplotlib' 2>/dev/null || apt-get install -y -qq python3-matplotlib >/dev/null
  image=$(vm/build_image.sh "$build" --peers | tail -1)
  exec /usr/bin/python3 vm/peers.py --build "$build" --image "$image" --out "$build/peers" "$@"
fi
image=$(vm/build_image.sh "$build" | tail -1)
exec python3 vm/scenarios.py --build "$build" --image "$image" "$@"
