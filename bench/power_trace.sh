#!/usr/bin/env bash
# Traces the real power.tarrow under the stand-in power service in the
# sandbox: the system calls of init and of each screen-state command
# (strace -y), and the heap allocations they make, found as the difference
# between runs with 1 and with 11 commands (a preloaded counter).
# Usage, after a build: bench/power_trace.sh [BUILD_DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/default}
bin=$build/bin
modules=$PWD/$build/lib/hw
work=$(mktemp -d /tmp/orvane-bench.XXXXXX)
trap 'rm -rf "$work"' EXIT

states=(standby wake standby wake standby wake standby wake standby wake standby)

echo "== system calls on the hw-control channel (strace, pipe path, 11 commands)"
"$bin/orvane-sandbox" --platform="$work/p1" --timeout=20 -- env ORVANE_MODULE_DIR="$modules" \
  strace -qq -y -o "$work/trace" "$bin/power-service" "${states[@]}" >/dev/null
python3 - "$work/trace" <<'PY'
import re, sys
lines = [l for l in open(sys.argv[1])]
pipe = [l for l in lines if "/dev/qemu_pipe>" in l or '"/dev/qemu_pipe"' in l]
init = [l for l in pipe if not l.startswith("write(") or "pipe:" in l]
commands = [l for l in pipe if l.startswith("write(") and "pipe:" not in l]
reads = [l for l in pipe if l.startswith("read(")]
print(f"  init: {len(init)} calls on the device (" + ", ".join(l.split('(')[0] for l in init) + f"), {len(reads)} reads")
print(f"  commands: {len(commands)} writes for 11 commands = {len(commands) / 11:g} per command")
for l in commands[:2]:
    print("    " + re.sub(r"^write\(\d+</dev/qemu_pipe>, ", "write(", l.strip()))
PY

echo "== heap allocations (preloaded counter; the service itself allocates for stdio)"
for n in 1 11; do
  "$bin/orvane-sandbox" --platform="$work/p$n" --timeout=20 -- env ORVANE_MODULE_DIR="$modules" \
    LD_PRELOAD="$PWD/$build/lib/liballoc_counter.so" "$bin/power-service" "${states[@]:0:$n}" 2>&1 >/dev/null |
    sed "s/^/  $n command(s): /"
done
