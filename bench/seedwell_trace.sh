#!/usr/bin/env bash
# Traces the real seedwell in the sandbox against the simulated host:
#  - the system calls of each pass (strace -y), split into the daemon's own
#    and those of the platform stand-ins (log record, property read);
#  - the heap allocations of the whole process, per pass (a preloaded counter).
# Usage, after a build: bench/seedwell_trace.sh [BUILD_DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/default}
bin=$build/bin
work=$(mktemp -d /tmp/orvane-bench.XXXXXX)
trap 'rm -rf "$work"' EXIT

echo "== system calls per pass (strace, passes at 0, 5 and 10 s)"
"$bin/orvane-sandbox" --platform="$work/p1" --timeout=12 --stop-signal=TERM -- \
  strace -qq -y -o "$work/trace" "$bin/seedwell" >/dev/null || true
python3 - "$work/trace" <<'PY'
import collections, re, sys
calls = [l.rstrip("\n") for l in open(sys.argv[1]) if re.match(r"[a-z_0-9]+\(", l)]
def owner(line):
    if "/log>" in line or line.startswith("getpid("):
        return "liblog"
    if "property" in line:
        return "libcutils"
    return "seedwell"
# A pass starts at the open of the pipe device (first pass) or after a sleep,
# and ends with the close of /dev/random.
passes, current, started = [], [], False
for line in calls:
    name = line.split("(", 1)[0]
    if not started and '"/dev/qemu_pipe"' not in line:
        continue          # the loader's and C library's start-up
    started = True
    if name in ("clock_nanosleep", "nanosleep", "clock_nanosleep_time64"):
        if current:
            passes.append(current)
        current = []
        continue
    current.append(line)
if current:
    passes.append(current)
for number, lines in enumerate(passes, 1):
    by_owner = collections.defaultdict(collections.Counter)
    for line in lines:
        name = line.split("(", 1)[0]
        if name == "ioctl" and ("RNDADDENTROPY" in line or "0x40085203" in line):
            name = "ioctl(RNDADDENTROPY)"
        by_owner[owner(line)][name] += 1
    parts = []
    for who in ("seedwell", "liblog", "libcutils"):
        c = by_owner.get(who)
        if c:
            parts.append(f"{who}: {sum(c.values())} (" + ", ".join(f"{k} {v}" for k, v in sorted(c.items())) + ")")
    print(f"  pass {number}: " + "; ".join(parts))
print("  between passes: one clock_nanosleep (usleep)")
PY

echo "== heap allocations (preloaded counter, reported at each sleep: passes at 0 and 5 s)"
"$bin/orvane-sandbox" --platform="$work/p2" --timeout=7 -- \
  env LD_PRELOAD="$PWD/$build/lib/liballoc_counter.so" "$bin/seedwell" 2>&1 | sed 's/^/  /'
