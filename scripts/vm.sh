#!/usr/bin/env bash
# Builds the 32-bit guest image from Debian's packages and runs the
# scenarios in it under QEMU, the host simulator serving the machine's pipe
# device and qemud socket from outside (vm/scenarios.py). Prints one line
# per check and, last, "N passed, M failed"; exits 0 only when none failed.
#
# Usage:
#   scripts/vm.sh [-- OPTIONS]    set up, build the default preset, then run
#   scripts/vm.sh BUILD_DIR [-- SCENARIO OPTIONS]
#                                 run against a build that is already there
#   scripts/vm.sh --sweep [BUILD_DIR [-- SWEEP OPTIONS]]
#                                 run every case of the fault sweep in the
#                                 guest (vm/sweep.py), several machines at once
#   scripts/vm.sh --peers [BUILD_DIR [-- PEERS OPTIONS]]
#                                 measure how soon the guest's generator is
#                                 ready with seedwell and with its peers
#                                 (vm/peers.py), into BUILD_DIR/peers
#
# Scenario options: --only NAME (repeatable), --keep DIR (keep each run's
# console, report and event record), --jobs N (machines at a time, default 2),
# --waits FILE (instead, time a user's requests beside floods of writers, one
# machine after another, into FILE: the benchmark's).
# Sweep options: --shards N (machines, default the processors, at most 10),
# --only PATTERN (the cases whose test names match), --timing FILE (its wall
# time and per-case cost), --keep-outcomes DIR (each case's outcome; a new or empty directory),
# --rounds N (the whole sweep N times), --markdown FILE (the rounds' figures,
# as the benchmark shows them), --accel tcg|kvm.
# Peers options: --boots N (default 3), --jobs N (default 3).
# Needs root, as the sandbox does.
set -euo pipefail
cd "$(dirname "$0")/.."
usage() {
  sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'
}
case "${1:-}" in
  -h | --help)
    usage
    exit 0
    ;;
esac
if [ "$(id -u)" -ne 0 ]; then
  echo "scripts/vm.sh: the machines run under the sandbox, which needs root" >&2
  exit 2
fi
peers=0 sweep=0
mode=""
if [ "${1:-}" = "--peers" ]; then
  peers=1 mode=" --peers"
  shift
elif [ "${1:-}" = "--sweep" ]; then
  sweep=1 mode=" --sweep"
  shift
fi
refuse() {
  echo "scripts/vm.sh: $1" >&2
  echo "usage: scripts/vm.sh [--peers | --sweep] [BUILD_DIR [-- OPTIONS]]   (scripts/vm.sh --help says more)" >&2
  exit 2
}
case "${1:-}" in
  --peers | --sweep) refuse "${mode# } and $1 are two commands: give one" ;;
esac
# Options without a build directory are the default build's.
case "${1:-}" in
  --) ;;
  -*) set -- -- "$@" ;;
esac
if [ $# -gt 0 ] && [ "$1" != "--" ] && [ ! -d "$1" ]; then
  refuse "no build directory $1"
fi
# A directory that is no configured build is refused before anything is
# fetched for the image.
if [ $# -gt 0 ] && [ "$1" != "--" ] && [ ! -f "$1/CMakeCache.txt" ]; then
  refuse "$1 is no build directory (no CMakeCache.txt); make one with cmake --preset default"
fi
build=build/default make_build=1
if [ $# -gt 0 ] && [ "$1" != "--" ]; then
  build=$1 make_build=0
  shift
fi
[ "${1:-}" = "--" ] && shift
# The options are checked before anything is installed, built or fetched,
# in this command's name; the sweep's case names need its build, so they are
# checked again once it is there.
export ORVANE_VM_COMMAND="scripts/vm.sh$mode"
check_options() {
  if [ $peers -eq 1 ]; then
    /usr/bin/python3 vm/peers.py --check-options --build "$build" --image "$build" --out "$build/peers" "$@"
  elif [ $sweep -eq 1 ]; then
    python3 vm/sweep.py --check-options --build "$build" --image "$build" "$@"
  else
    python3 vm/scenarios.py --check-options --build "$build" --image "$build" "$@"
  fi
}
if [ $make_build -eq 1 ] && command -v python3 >/dev/null && [ -x /usr/bin/python3 ]; then
  ORVANE_VM_BEFORE_BUILD=1 check_options "$@" || exit 2
fi
if [ $make_build -eq 1 ]; then
  scripts/setup.sh
  cmake --preset default >/dev/null
  cmake --build --preset default
fi
check_options "$@" || exit 2
scripts/need_qemu.sh scripts/vm.sh || exit 1
# shellcheck source=scripts/guest_image.bash
. scripts/guest_image.bash
if [ $peers -eq 1 ]; then
  # The set-up installs Debian's matplotlib, for Debian's own Python, and says so.
  /usr/bin/python3 -c 'import matplotlib' 2>/dev/null || scripts/setup.sh || exit 1
  build_guest_image "$build" --peers || exit 1
  exec /usr/bin/python3 vm/peers.py --build "$build" --image "$image" --out "$build/peers" "$@"
fi
build_guest_image "$build" || exit 1
if [ $sweep -eq 1 ]; then
  exec python3 vm/sweep.py --build "$build" --image "$image" "$@"
fi
exec python3 vm/scenarios.py --build "$build" --image "$image" "$@"
