#!/usr/bin/env bash
# Runs a command under stress, to show the suite holds on a busy or narrow
# machine: with --hog, one busy loop on every processor of the machine for
# as long as the command runs (started and ended by their own PIDs); with
# --cpus LIST, the command pinned to those processors (taskset), so that
# nproc, and the test command's job count with it, follows them. With both,
# the busy loops go on the listed processors only, so that a second run
# pinned elsewhere is left its own.
# Prints the command's wall time, the load average at its end, and its status.
# Usage: tests/stress/stress.sh [--hog] [--cpus LIST] -- COMMAND...
set -uo pipefail
# shellcheck source=scripts/options.bash
. "$(dirname "$0")/../../scripts/options.bash"
takes_help "$0" "$@"
usage="tests/stress/stress.sh [--hog] [--cpus LIST] -- COMMAND..."
hog=0 cpus=""
while [ $# -gt 0 ]; do
  case $1 in
    --hog) hog=1 ;;
    --cpus)
      [ $# -ge 2 ] && [ -n "$2" ] || refuse_option tests/stress/stress.sh "$usage" "--cpus needs a list"
      cpus=$2
      shift
      ;;
    --) shift; break ;;
    *) refuse_option tests/stress/stress.sh "$usage" "no option $1" ;;
  esac
  shift
done
[ $# -gt 0 ] || refuse_option tests/stress/stress.sh "$usage" "no command after --"

hogs=()
end_hogs() {
  for pid in "${hogs[@]}"; do kill "$pid" 2>/dev/null; done
  for pid in "${hogs[@]}"; do wait "$pid" 2>/dev/null; done
  hogs=()
}
trap end_hogs EXIT
trap 'exit 130' INT
trap 'exit 143' TERM HUP
# The processors of a taskset LIST ("0-3,8"), one a line.
processors() {
  local part
  for part in ${1//,/ }; do
    if [[ $part == *-* ]]; then
      seq "${part%-*}" "${part#*-}"
    else
      echo "$part"
    fi
  done
}
if [ "$hog" -eq 1 ]; then
  if [ -n "$cpus" ]; then
    targets=$(processors "$cpus")
  else
    targets=$(seq 0 $(($(nproc --all) - 1)))
  fi
  for i in $targets; do
    taskset -c "$i" sh -c 'while :; do :; done' &
    hogs+=("$!")
  done
fi
start=$(date +%s)
if [ -n "$cpus" ]; then
  taskset -c "$cpus" "$@"
else
  "$@"
fi
status=$?
echo "stress: status $status after $(( $(date +%s) - start )) s; load average $(cut -d' ' -f1-3 /proc/loadavg);" \
  "hogs ${#hogs[@]}, processors ${cpus:-all}"
exit $status
