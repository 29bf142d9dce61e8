#!/usr/bin/env bash
# Soak: 10,000 seedwell passes and 10,000 power commands, each in one process
# against the simulated host, with the process's open descriptors and
# resident memory read near the start and at the end. Prints the figures, and
# fails when the descriptors or the anonymous (private, heap and stack)
# resident memory grew; file-backed pages of the libraries are shown too, but
# they come and go with the page cache.
# Usage: tests/soak/soak.sh BUILD_DIR [COUNT]
set -euo pipefail
# shellcheck source=scripts/options.bash
. "$(dirname "$0")/../../scripts/options.bash"
takes_help "$0" "$@"
usage="tests/soak/soak.sh BUILD_DIR [COUNT]"
[ $# -ge 1 ] && [ $# -le 2 ] || refuse_option tests/soak/soak.sh "$usage" "a build directory and at most a count"
build_dir_option tests/soak/soak.sh "$usage" "$1"
build=$(cd "$1" && pwd)
count=${2:-10000}
whole_number_option tests/soak/soak.sh "$usage" COUNT "$count"
bin=$build/bin
work=$(mktemp -d /tmp/orvane-soak.XXXXXX)
sandbox_pid=""
cleanup() {
  [ -n "$sandbox_pid" ] && kill "$sandbox_pid" 2>/dev/null && wait "$sandbox_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
status=0
early=100

# Waits until FILE has at least N lines starting with PREFIX.
# Events of the host's record (host/simulator/event_record.h) matching a jq filter.
# The sandbox may be appending to the record: each line is parsed on its
# own, and a last line not yet whole is skipped, not an error.
count_events() { jq -cR "fromjson? | select($2)" "$1" | wc -l; }
# Waits for N events of a kind.
wait_lines() {
  local file=$1 kind=$2 n=$3 deadline=$((SECONDS + 600))
  until [ "$(count_events "$file" ".kind == \"$kind\"")" -ge "$n" ]; do
    [ $SECONDS -lt $deadline ] || { echo "FAIL: timed out waiting for $n '$kind'"; exit 1; }
    sleep 0.2
  done
}
# "descriptors RssAnon_kB VmRSS_kB" of a process.
sample() {
  echo "$(find /proc/"$1"/fd -mindepth 1 | wc -l)" \
    "$(awk '/^RssAnon/ { a = $2 } /^VmRSS/ { r = $2 } END { print a, r }' /proc/"$1"/status)"
}
report() {
  local what=$1 start=$2 end=$3
  read -r fd0 anon0 rss0 <<<"$start"
  read -r fd1 anon1 rss1 <<<"$end"
  printf '%-26s descriptors %s -> %s, anonymous resident %s -> %s kB, all resident %s -> %s kB\n' \
    "$what" "$fd0" "$fd1" "$anon0" "$anon1" "$rss0" "$rss1"
  if [ "$fd1" -gt "$fd0" ] || [ "$anon1" -gt "$anon0" ]; then
    echo "FAIL $what: grew"; status=1
  fi
}

# seedwell: usleep divided by 100,000, so a pass follows the last at once.
"$bin/orvane-sandbox" --platform="$work/seedwell" --timeout=1200 -- \
  /usr/bin/env LD_PRELOAD="$build/lib/libquick_sleep.so" QUICK_SLEEP_DIVISOR=100000 "$bin/seedwell" \
  >/dev/null 2>&1 &
sandbox_pid=$!
events=$work/seedwell/events
# Boot phase for the first passes, then the steady phase from the sample on.
wait_lines "$events" rndaddentropy $((early / 2))
ORVANE_PROPERTY_DIR="$work/seedwell/property" "$bin/setprop" sys.boot_completed 1
wait_lines "$events" rndaddentropy $early
# The guest's process id as seen from here, from the host's record.
guest_pid() { jq -rR 'fromjson? | select(.kind == "guest-pid") | .pid' "$1" | head -n 1; }
pid=$(guest_pid "$events")
# Samples are taken while the daemon sleeps between passes, when /dev/random
# is closed: the fewest descriptors over a few reads.
settled() {
  local best="" s
  for _ in 1 2 3 4 5; do
    s=$(sample "$1")
    if [ -z "$best" ] || [ "${s%% *}" -lt "${best%% *}" ]; then best=$s; fi
  done
  echo "$best"
}
start=$(settled "$pid")
wait_lines "$events" rndaddentropy "$count"
end=$(settled "$pid")
kill "$sandbox_pid"; wait "$sandbox_pid" 2>/dev/null || true; sandbox_pid=""
report "seedwell, $count passes" "$start" "$end"
passes=$(count_events "$events" '.kind == "rndaddentropy"')
credited=$(count_events "$events" '.kind == "rndaddentropy" and .entropy_count == 4096')
echo "  credited passes: $credited of $passes"
[ "$credited" -eq "$passes" ] || status=1

# power: the service reads its states from a pipe fed from here.
mkfifo "$work/states"
"$bin/orvane-sandbox" --platform="$work/power" --timeout=1200 -- \
  /usr/bin/env ORVANE_MODULE_DIR="$build/lib/hw" "$bin/power-service" <"$work/states" >/dev/null 2>&1 &
sandbox_pid=$!
exec 3>"$work/states"
for ((i = 0; i < early; i++)); do echo $((i % 2)); done >&3
wait_lines "$work/power/events" command $early
pid=$(guest_pid "$work/power/events")
start=$(sample "$pid")
for ((i = early; i < count; i++)); do echo $((i % 2)); done >&3
wait_lines "$work/power/events" command "$count"
end=$(sample "$pid")
exec 3>&-
wait "$sandbox_pid" || { echo "FAIL: the power service ended with status $?"; status=1; }
sandbox_pid=""
report "power, $count commands" "$start" "$end"
whole=$(count_events "$work/power/events" '.kind == "command" and .channel == 1 and (.length == 23 or .length == 26)')
echo "  whole frames at the host: $whole of $count"
[ "$whole" -eq "$count" ] || status=1
exit $status
