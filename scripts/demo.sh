#!/usr/bin/env bash
# Builds everything, then runs the real seedwell against the simulated
# emulator host for a few passes and shows what crossed each boundary.
# Usage:
#   scripts/demo.sh            the kernel side is the recording stand-in
#   scripts/demo.sh --kernel   hand the records to the real /dev/random (root)
#   scripts/demo.sh --vm       run both in a 32-bit QEMU guest instead, served by
#                              the simulator from outside the machine (root)
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=scripts/options.bash
. scripts/options.bash
takes_help scripts/demo.sh "$@"
case "${1:-}" in
  '' | --vm | --kernel) [ $# -le 1 ] || refuse_option scripts/demo.sh "scripts/demo.sh [--kernel | --vm]" "one option at most" ;;
  *) refuse_option scripts/demo.sh "scripts/demo.sh [--kernel | --vm]" "no option $1" ;;
esac

# Builds the default preset, with a line of progress every 40 steps; the
# build's own output is shown only when it fails, and then whole, since the
# compiler's errors go to standard output.
build() {
  local log
  log=$(mktemp "${TMPDIR:-/tmp}/orvane-demo-build.XXXXXX")
  echo "== building the default preset into build/default (a few minutes the first time)"
  cmake --preset default >/dev/null
  if ! cmake --build --preset default 2>&1 | tee "$log" |
    awk -F'[][/]' '/^\[[0-9]+\/[0-9]+\]/ && ($2 % 40 == 0 || $2 == $3) { printf "   %d of %d steps\n", $2, $3; fflush() }'; then
    cat "$log" >&2
    rm -f "$log"
    echo "demo: the build failed" >&2
    exit 1
  fi
  rm -f "$log"
}

random=stand-in
if [ "${1:-}" = "--vm" ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "demo: --vm runs the machine under the sandbox, which needs root" >&2
    exit 2
  fi
  scripts/setup.sh
  scripts/need_qemu.sh "demo: --vm" || exit 1
  build
  echo "== building the guest image from Debian's packages (cached in build/default/guest-image/cache)"
  # shellcheck source=scripts/guest_image.bash
  . scripts/guest_image.bash
  build_guest_image build/default || exit 1
  echo "== booting two machines under QEMU for about 20 s: the guest with seedwell, and without it"
  exec python3 vm/scenarios.py --build build/default --image "$image" --story
elif [ "${1:-}" = "--kernel" ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "demo: --kernel hands records to the real /dev/random, which needs root" >&2
    exit 2
  fi
  random=kernel
fi

scripts/setup.sh
build
bin=build/default/bin

platform=$(mktemp -d /tmp/orvane-demo.XXXXXX)
trap 'rm -rf "$platform"' EXIT

# Shows new platform log records and host events as they appear.
shown_log=0
shown_events=0
shown_trace=0
# The records the real /dev/random was handed, from seedwell's trace
# (--kernel), as records of the host's kind, on the monotonic clock.
kernel_records() {
  python3 -c '
import json, re, sys
offset = float(sys.argv[1])
for line in sys.stdin:
    m = re.match(r"(\d+\.\d+) ioctl\(\d+, RNDADDENTROPY, \{entropy_count=(\d+), buf_size=(\d+)", line)
    if m and line.rstrip().endswith("= 0"):
        print(json.dumps({"kind": "rndaddentropy", "t": float(m[1]) - offset, "entropy_count": int(m[2]),
                          "buf_size": int(m[3])}))' "$clock_offset"
}
show_new() {
  if [ -f "$platform/events" ]; then
    # The host's record is JSON Lines (host/simulator/event_record.h).
    tail -n +"$((shown_events + 1))" "$platform/events" | jq -r '
      if .kind == "connect" then "  [host]      connected channel \(.channel) to \(.service // "(refused) \(.text)")"
      elif .kind == "request" then "  [host]      request \(.text) on channel \(.channel)"
      elif .kind == "reply" and has("hex") then
        "  [host]      served length \(.length), sent \(.sent) bytes, first bytes \(.hex[0:32])..."
      elif .kind == "reply" then "  [host]      no reply: \(.none)"
      elif .kind == "rndaddentropy" then "  [kernel]    RNDADDENTROPY entropy_count=\(.entropy_count) buf_size=\(.buf_size)"
      elif .kind == "command" then "  [host]      hw-control command \(.text)"
      elif (.kind | startswith("qemud")) then "  [host]      \(.kind) \(del(.kind, .t) | tostring)"
      elif .kind == "guest-timeout" then "  [host]      the demo'"'"'s 16 s are over: seedwell is stopped"
      elif .kind == "guest-exit" and .status == 143 then "  [host]      seedwell ended by SIGTERM, the demo'"'"'s planned stop"
      elif (.kind | test("^(guest|malformed|fault)")) then "  [host]      \(.kind) \(del(.kind, .t) | tostring)"
      else empty end'
    shown_events=$(wc -l <"$platform/events")
  fi
  if [ -f "$platform/kernel.trace" ]; then
    tail -n +"$((shown_trace + 1))" "$platform/kernel.trace" | kernel_records |
      jq -r '"  [kernel]    RNDADDENTROPY entropy_count=\(.entropy_count) buf_size=\(.buf_size) (traced)"'
    shown_trace=$(wc -l <"$platform/kernel.trace")
  fi
  if [ -f "$platform/log" ]; then
    tail -n +"$((shown_log + 1))" "$platform/log" | sed 's/^/  [guest log] /'
    shown_log=$(wc -l <"$platform/log")
  fi
}

echo "== seedwell: seeding the guest's random pool from the emulator host"
echo "   /dev/random is the $random device; sys.boot_completed is set once seedwell has run 7 s."
# The record's times and the demo's own are both the monotonic clock; a
# trace's are the real-time clock, this far ahead of it.
monotonic() { python3 -c 'import time; print(f"{time.monotonic():.3f}")'; }
clock_offset=$(python3 -c 'import time; print(f"{time.time() - time.monotonic():.6f}")')
seedwell=("$bin/seedwell")
if [ "$random" = kernel ]; then
  # The kernel keeps no record of what it is handed: a trace of the ioctl does.
  seedwell=(/usr/bin/strace -qq -ttt -e trace=ioctl -e signal=none -o "$platform/kernel.trace" "$bin/seedwell")
fi
# The demo ends seedwell after 16 s as a daemon is stopped, with SIGTERM.
"$bin/orvane-sandbox" --platform="$platform" --random="$random" --timeout=16 --stop-signal=TERM --event-times \
  -- "${seedwell[@]}" 2>"$platform/sandbox.err" &
sandbox=$!
set_at=""
while kill -0 "$sandbox" 2>/dev/null; do
  sleep 0.2
  show_new
  if [ -z "$set_at" ] && [ -f "$platform/events" ]; then
    started=$(jq -r 'select(.kind == "guest-exec") | .t' "$platform/events" | head -1)
    now=$(monotonic)
    if [ -n "$started" ] && awk -v now="$now" -v started="$started" 'BEGIN { exit !(now - started >= 7) }'; then
      ORVANE_PROPERTY_DIR="$platform/property" "$bin/setprop" sys.boot_completed 1
      set_at=$(monotonic)
      echo "  [platform]  setprop sys.boot_completed 1"
    fi
  fi
done
sandbox_status=0
wait "$sandbox" || sandbox_status=$?
show_new
# The sandbox's status 124 is the run's time-out: the planned end.
if [ "$sandbox_status" -ne 124 ]; then
  sed 's/^/  [sandbox]   /' "$platform/sandbox.err"
  echo "   the sandbox ended with status $sandbox_status before the demo's planned stop"
fi
# What the records show of the schedule, against when the property was set.
{
  cat "$platform/events"
  if [ -f "$platform/kernel.trace" ]; then kernel_records <"$platform/kernel.trace"; fi
} | jq -rs --arg set_at "$set_at" '
  def s: . * 10 | round / 10 | tostring | if test("\\.") then . else . + ".0" end;
  (map(select(.kind == "guest-exec"))[0].t) as $start
  | [.[] | select(.kind == "rndaddentropy") | {t: (.t - $start), credit: .entropy_count}] as $passes
  | (map(select(.kind == "sandbox-end"))[0].t - $start) as $finish
  | "   \($passes | length) passes handed to /dev/random, at \($passes | map(.t | s) | join(", ")) s after seedwell started;"
    + " \($passes | map(.credit) | add // 0) bits credited in all.",
    (if $set_at == "" then "   sys.boot_completed was never set: the run ended first."
     else ($set_at | tonumber - $start) as $set
       | ($passes | map(select(.t < $set))) as $before
       | ($passes | map(select(.t >= $set))) as $after
       | "   sys.boot_completed was set at \($set | s) s: \($before | length) passes before it"
         + (if ($before | length) > 1 then ", \([range(1; $before | length) | $before[.].t - $before[. - 1].t] | map(s) | join(" and ")) s apart" else "" end)
         + "; \($after | length) after it"
         + (if ($after | length) > 0 then ", at \($after | map(.t | s) | join(", ")) s" else "" end)
         + "; the demo stopped seedwell at \($finish | s) s"
         + (if ($passes | length) > 0 then ", \($finish - ($passes | last | .t) | s) s after the last pass." else "." end)
     end)'

echo
echo "== power.tarrow: the power service loads the module and switches the screen"
run_power() {  # $1: what this run shows; the rest: sandbox options
  local what=$1
  shift
  local dir
  dir=$(mktemp -d "$platform/power.XXXXXX")
  echo "-- $what"
  "$bin/orvane-sandbox" --platform="$dir" --timeout=10 "$@" -- \
    env ORVANE_MODULE_DIR="$PWD/build/default/lib/hw" "$bin/power-service" standby wake standby wake |
    sed 's/^/  [service]   /'
  jq -r '
    if .kind == "connect" and .refused then "  [host]      pipe device: connect refused (\(.text))"
    elif .kind == "connect" then "  [host]      pipe device: channel bound to \(.service)"
    elif .kind == "qemud-connect" and has("channel") then "  [host]      qemud socket: relayed to \(.service)"
    elif .kind == "command" then "  [host]      frame: length \(.length) \(.text)"
    else empty end' "$dir/events"
  if [ -s "$dir/log" ]; then
    cut -d' ' -f3- "$dir/log" | sed 's/^ *[0-9]* /  [guest log] /'
  fi
}
run_power "through the pipe device"
run_power "hw-control not offered on the pipe device: through the qemud socket" --refuse=qemud:hw-control
run_power "neither way works: the module logs and goes on" --pipe=none --qemud=absent
