#!/usr/bin/env bash
# Builds everything, then runs the real seedwell against the simulated
# emulator host for a few passes and shows what crossed each boundary.
#   scripts/demo.sh            the kernel side is the recording stand-in
#   scripts/demo.sh --kernel   hand the records to the real /dev/random (root)
#   scripts/demo.sh --vm       run both in a 32-bit QEMU guest instead, served by
#                              the simulator from outside the machine (root)
set -euo pipefail
cd "$(dirname "$0")/.."

random=stand-in
if [ "${1:-}" = "--vm" ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "demo: --vm runs the machine under the sandbox, which needs root" >&2
    exit 2
  fi
  scripts/setup.sh
  cmake --preset default >/dev/null
  cmake --build --preset default >/dev/null
  echo "== building the guest image from Debian's packages (cached in build/default/guest-image/cache)"
  image=$(vm/build_image.sh build/default | tail -1)
  echo "== booting two machines under QEMU for about 20 s: the guest with seedwell, and without it"
  exec python3 vm/scenarios.py --build build/default --image "$image" --story
elif [ "${1:-}" = "--kernel" ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "demo: --kernel hands records to the real /dev/random, which needs root" >&2
    exit 2
  fi
  random=kernel
elif [ -n "${1:-}" ]; then
  echo "usage: scripts/demo.sh [--kernel | --vm]" >&2
  exit 2
fi

scripts/setup.sh
cmake --preset default >/dev/null
cmake --build --preset default >/dev/null
bin=build/default/bin

platform=$(mktemp -d /tmp/orvane-demo.XXXXXX)
trap 'rm -rf "$platform"' EXIT

# Shows new platform log records and host events as they appear.
shown_log=0
shown_events=0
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
      elif (.kind | startswith("qemud")) then "  [host]      \(.kind) \(del(.kind) | tostring)"
      elif (.kind | test("^(guest|malformed|fault)")) then "  [host]      \(.kind) \(del(.kind) | tostring)"
      else empty end'
    shown_events=$(wc -l <"$platform/events")
  fi
  if [ -f "$platform/log" ]; then
    tail -n +"$((shown_log + 1))" "$platform/log" | sed 's/^/  [guest log] /'
    shown_log=$(wc -l <"$platform/log")
  fi
}

echo "== seedwell: seeding the guest's random pool from the emulator host"
echo "   /dev/random is the $random device; sys.boot_completed is set after 7 s."
"$bin/orvane-sandbox" --platform="$platform" --random="$random" --timeout=16 -- "$bin/seedwell" &
sandbox=$!
for tick in $(seq 1 80); do
  sleep 0.2
  show_new
  if [ "$tick" -eq 35 ]; then
    ORVANE_PROPERTY_DIR="$platform/property" "$bin/setprop" sys.boot_completed 1
    echo "  [platform]  setprop sys.boot_completed 1   (boot phase ends after the next pass)"
  fi
  kill -0 "$sandbox" 2>/dev/null || break
done
wait "$sandbox" || true
show_new
passes=$(jq -s '[.[] | select(.kind == "rndaddentropy")] | length' "$platform/events")
credited=$(jq -s '[.[] | select(.kind == "rndaddentropy") | .entropy_count] | add // 0' "$platform/events")
echo "   $passes passes in 16 s: at 0, 5 and 10 s while booting, then one a minute; $credited bits credited."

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
