#!/usr/bin/env bash
# valgrind memcheck over real runs in the sandbox: seedwell through many
# passes (usleep shortened by the quick_sleep preload), and the power service
# driving the real module on the pipe path and on the qemud socket path.
# Fails on any invalid access, any uninitialised byte handed to a system call
# or used in a decision, any lost block, any block still held at exit that the
# system's own code allocated, and any descriptor held at exit beyond the
# channel and the log. (The power service's dlopen keeps the loader's records
# of the module; those belong to the loader.)
# Usage: tests/memcheck/memcheck.sh BUILD_DIR
set -euo pipefail
# shellcheck source=scripts/options.bash
. "$(dirname "$0")/../../scripts/options.bash"
takes_help "$0" "$@"
[ $# -eq 1 ] || refuse_option tests/memcheck/memcheck.sh "tests/memcheck/memcheck.sh BUILD_DIR" "one build directory"
build_dir_option tests/memcheck/memcheck.sh "tests/memcheck/memcheck.sh BUILD_DIR" "$1"
build=$(cd "$1" && pwd)
bin=$build/bin
work=$(mktemp -d /tmp/orvane-memcheck.XXXXXX)
trap 'rm -rf "$work"' EXIT
status=0

src=$(cd "$(dirname "$0")/../.." && pwd)
# Paths in the stacks are given from the source tree's root, so that the
# system's own code is known by its folder, whatever its files are called.
memcheck=(valgrind --leak-check=full --show-leak-kinds=all --errors-for-leak-kinds=definite,indirect,possible
  --track-origins=yes --track-fds=yes --num-callers=30 --fullpath-after="$src/")
# The folders of the deliverables and of the platform libraries they call (the
# power service's loader is the platform's, and keeps its records of the module).
own='\((pipe|seedwell|power|platform/liblog|platform/libcutils)/[^:)]+:[0-9]+\)'

# Descriptors open at exit that the process did not inherit, 0 to 2 aside,
# and, apart, those of /dev/random: a pass holds it open for a moment, so the
# stop may find one open; a leak would leave one for every pass.
held_descriptors() {
  awk -v want="$2" '/Open (file descriptor|AF_UNIX socket) [0-9]+:/ {
         fd = $0; sub(/.*(descriptor|socket) /, "", fd); sub(/:.*/, "", fd)
         random = $0 ~ /: \/dev\/random$/
         getline following
         if (fd + 0 > 2 && following !~ /inherited from parent/) {
           if (random) r++; else n++
         }
       }
       END { print (want == "random" ? r + 0 : n + 0) }' "$1"
}

# Judges the log valgrind wrote for one run; prints the log on failure.
check() {
  local name=$1 log=$2 descriptors=$3 held random
  held=$(held_descriptors "$log" other)
  random=$(held_descriptors "$log" random)
  if ! grep -q "ERROR SUMMARY: 0 errors" "$log"; then
    echo "FAIL $name: memcheck found errors"; cat "$log"; status=1
  elif awk '/still reachable in loss record/,/^==[0-9]+== $/' "$log" | grep -Eq "$own"; then
    echo "FAIL $name: the system's own code holds heap memory at exit"; cat "$log"; status=1
  elif [ "$random" -gt 1 ]; then
    echo "FAIL $name: $random descriptors of /dev/random held at exit"; cat "$log"; status=1
  elif [ "$held" -ne "$descriptors" ]; then
    echo "FAIL $name: $held descriptors held at exit, $descriptors expected"; cat "$log"; status=1
  else
    echo "ok   $name: 0 errors, $(grep -o 'total heap usage.*' "$log" | sed 's/total heap usage: //'), $held descriptors held"
  fi
}

# Events of the host's record (host/simulator/event_record.h) matching a jq filter.
# The sandbox may be appending to the record: each line is parsed on its
# own, and a last line not yet whole is skipped, not an error.
count_events() { jq -cR "fromjson? | select($2)" "$1" 2>/dev/null | wc -l; }
credited='.kind == "rndaddentropy" and .entropy_count == 4096'
# seedwell never exits by itself: once it has made 20 credited passes (how
# soon is the machine's load, so the run waits for them, its time-out only a
# backstop), the sandbox is stopped, ends it with SIGTERM, and valgrind
# reports at the signal.
"$bin/orvane-sandbox" --platform="$work/seedwell" --timeout=170 --stop-signal=TERM -- \
  /usr/bin/env LD_PRELOAD="$build/lib/libquick_sleep.so" \
  "${memcheck[@]}" --log-file="$work/seedwell.vg" "$bin/seedwell" >/dev/null 2>&1 &
sandbox=$!
while kill -0 "$sandbox" 2>/dev/null && [ "$(count_events "$work/seedwell/events" "$credited")" -lt 20 ]; do
  sleep 0.1
done
kill -TERM "$sandbox" 2>/dev/null
wait "$sandbox" || true
passes=$(count_events "$work/seedwell/events" "$credited")
if [ "$passes" -lt 20 ]; then
  echo "FAIL seedwell: only $passes credited passes under memcheck"; status=1
fi
# At exit seedwell holds its channel and the log's descriptor.
check "seedwell, $passes passes" "$work/seedwell.vg" 2

states=(wake standby wake standby 2 -1 0)
for path in pipe socket; do
  options=()
  [ "$path" = socket ] && options=(--refuse=qemud:hw-control)
  rc=0
  "$bin/orvane-sandbox" --platform="$work/power-$path" --timeout=60 "${options[@]}" -- \
    /usr/bin/env ORVANE_MODULE_DIR="$build/lib/hw" \
    "${memcheck[@]}" --log-file="$work/power-$path.vg" "$bin/power-service" "${states[@]}" >/dev/null 2>&1 || rc=$?
  [ "$rc" -eq 0 ] || { echo "FAIL power-service ($path): exit status $rc"; status=1; }
  commands=$(count_events "$work/power-$path/events" '.kind == "command"')
  if [ "$commands" -ne ${#states[@]} ]; then
    echo "FAIL power-service ($path): $commands of ${#states[@]} commands reached the host"; status=1
  fi
  # The module holds its channel; nothing was logged, so no log file is open.
  check "power-service on the $path path, $commands commands" "$work/power-$path.vg" 1
done
exit $status
