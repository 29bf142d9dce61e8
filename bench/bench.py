#!/usr/bin/env python3
"""Measures the real seedwell and power.tarrow against the simulated host.

Called by bench/run.sh after an optimised build; prints a table of figures
with their floors and writes it, with a description of the machine, to a
results file. Counts (system calls, allocations, instructions) are exact and
repeatable, and each is set against its floor by a verdict computed from
the two; memory and CPU time are medians of several runs with their range,
against an idle process and a reference client that does the same exchange
with bare system calls, in the same sandbox.
"""

import collections
import json
import os
import platform
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

BUILD = os.path.abspath(sys.argv[1])
RESULTS = os.path.abspath(sys.argv[2])
BIN = os.path.join(BUILD, "bin")
LIB = os.path.join(BUILD, "lib")
SANDBOX = os.path.join(BIN, "orvane-sandbox")
SEEDWELL = os.path.join(BIN, "seedwell")
QUICK_SLEEP = os.path.join(LIB, "libquick_sleep.so")
ALLOC_COUNTER = os.path.join(LIB, "liballoc_counter.so")
MODULE_DIR = os.path.join(LIB, "hw")
WORK = tempfile.mkdtemp(prefix="orvane-bench.")


def boot_completed_in(platform_dir):
    subprocess.run([os.path.join(BIN, "setprop"), "sys.boot_completed", "1"], check=True,
                   env=dict(os.environ, ORVANE_PROPERTY_DIR=os.path.join(platform_dir, "property")))


def sandbox(name, command, timeout, options=(), stop="KILL", boot_completed=False, boot_completed_after=None):
    """Runs `command` as the guest; returns the platform directory. The boot
    can be complete from the start, or become so after some seconds."""
    platform_dir = os.path.join(WORK, name)
    os.makedirs(os.path.join(platform_dir, "property"), exist_ok=True)
    if boot_completed:
        boot_completed_in(platform_dir)
    args = [SANDBOX, f"--platform={platform_dir}", f"--timeout={timeout}", f"--stop-signal={stop}", *options,
            "--", *command]
    with open(os.path.join(platform_dir, "stdout"), "w") as out:
        proc = subprocess.Popen(args, stdout=out, stderr=subprocess.STDOUT)
        if boot_completed_after is not None:
            time.sleep(boot_completed_after)
            boot_completed_in(platform_dir)
        proc.wait()
    return platform_dir


def lines(path):
    try:
        with open(path, errors="replace") as f:
            return [line.rstrip("\n") for line in f]
    except FileNotFoundError:
        return []


def guest_env(*settings):
    return ["/usr/bin/env", *settings]


def records(platform_dir, kind=None):
    """The events of the host's record (host/simulator/event_record.h), of one kind or all."""
    found = []
    for line in lines(os.path.join(platform_dir, "events")):
        try:
            event = json.loads(line)
        except json.JSONDecodeError:
            continue  # the last line may still be being written
        if kind is None or event.get("kind") == kind:
            found.append(event)
    return found


class EventCounter:
    """Counts the events of one kind in a record that is still growing,
    reading only what was added since the last count, so that polling it
    costs the measured run little."""

    def __init__(self, platform_dir, kind):
        self.path = os.path.join(platform_dir, "events")
        self.kind = kind
        self.offset = 0
        self.count = 0

    def __call__(self):
        try:
            with open(self.path, "rb") as f:
                f.seek(self.offset)
                data = f.read()
        except FileNotFoundError:
            return self.count
        whole = data[:data.rfind(b"\n") + 1]  # a last line still being written waits
        self.offset += len(whole)
        for line in whole.splitlines():
            try:
                self.count += json.loads(line).get("kind") == self.kind
            except json.JSONDecodeError:
                pass
        return self.count


def verdict(measured, floor):
    """How a count compares with its floor, in words computed from the two."""
    if measured == floor:
        return "at the floor"
    return f"{measured - floor:+g} against the floor of {floor:g}"


# ---------------------------------------------------------------- system calls

SLEEPS = ("clock_nanosleep", "clock_nanosleep_time64", "nanosleep")


def owner(call):
    if call.startswith("getpid(") or "/log>" in call or re.search(r'"[^"]*/log"', call):
        return "liblog"
    if "property" in call:
        return "libcutils"
    return "seedwell"


def seedwell_syscalls():
    """Per pass kind: {owner: Counter(name)}, from strace -y of a real run."""
    run = sandbox("strace", ["strace", "-qq", "-y", "-o", os.path.join(WORK, "seedwell.strace"),
                             "-E", f"LD_PRELOAD={QUICK_SLEEP}", "-E", "QUICK_SLEEP_DIVISOR=1000", SEEDWELL],
                  timeout=4, stop="TERM", boot_completed_after=1)
    del run
    calls = [line for line in lines(os.path.join(WORK, "seedwell.strace")) if re.match(r"[a-z_0-9]+\(", line)]
    passes, current, started = [], [], False
    for call in calls:
        name = call.split("(", 1)[0]
        if not started and "/dev/qemu_pipe" not in call:
            continue  # the loader's and the C library's start-up
        started = True
        if name in SLEEPS:
            passes.append(current)
            current = []
            continue
        current.append(call)
    kinds = {}
    for number, pass_calls in enumerate(passes):
        if not any("RNDADDENTROPY" in c or "0x40085203" in c for c in pass_calls):
            continue
        kind = "first" if number == 0 else ("boot" if any("property" in c for c in pass_calls) else "steady")
        by_owner = collections.defaultdict(collections.Counter)
        for call in pass_calls:
            name = call.split("(", 1)[0]
            if name == "ioctl" and ("RNDADDENTROPY" in call or "0x40085203" in call):
                name = "ioctl(RNDADDENTROPY)"
            by_owner[owner(call)][name] += 1
        kinds.setdefault(kind, by_owner)  # the first pass of each kind; the rest are the same
    return kinds


def power_syscalls():
    """System calls of init and of one command, by name, on the pipe path."""
    run = sandbox("power-strace", ["strace", "-qq", "-y", "-o", os.path.join(WORK, "power.strace"),
                                   "-E", f"ORVANE_MODULE_DIR={MODULE_DIR}", os.path.join(BIN, "power-service"),
                                   *(["wake", "standby"] * 5), "wake"], timeout=20)
    del run
    calls = [line for line in lines(os.path.join(WORK, "power.strace")) if re.match(r"[a-z_0-9]+\(", line)]
    # init: from the open of the pipe device up to the "init done" line on stdout.
    init, commands, phase = collections.Counter(), collections.Counter(), None
    for call in calls:
        name = call.split("(", 1)[0]
        if "/dev/qemu_pipe" in call and name == "openat":
            phase = "init"
        if phase is None:
            continue
        if name == "write" and call.startswith("write(1<"):
            phase = "commands" if "init done" in call or phase == "commands" else phase
            continue  # the service's own report on stdout
        if name == "exit_group":
            break
        (init if phase == "init" else commands)[name] += 1
    return init, commands


# ---------------------------------------------------------------- heap

def seedwell_allocations():
    run = sandbox("alloc", guest_env(f"LD_PRELOAD={ALLOC_COUNTER}:{QUICK_SLEEP}", SEEDWELL), timeout=1.5)
    counts = [int(m.group(1)) for m in
              (re.search(r"heap allocations so far: (\d+)", line) for line in lines(os.path.join(run, "stdout"))) if m]
    return counts


def power_allocations(commands):
    run = sandbox(f"alloc-power-{commands}",
                  guest_env(f"ORVANE_MODULE_DIR={MODULE_DIR}", f"LD_PRELOAD={ALLOC_COUNTER}",
                            os.path.join(BIN, "power-service"), *(["wake"] * commands)), timeout=20)
    for line in lines(os.path.join(run, "stdout")):
        m = re.search(r"heap allocations at exit: (\d+)", line)
        if m:
            return int(m.group(1))
    return None


# ---------------------------------------------------------------- instructions

def callgrind_costs(path, function, callees=()):
    """Exclusive instructions by object, the calls of `function`, and the
    inclusive instructions of the calls made to each of `callees`; functions
    are matched by name (function_name)."""
    names = {"ob": {}, "fn": {}}
    by_object = collections.Counter()
    calls = 0
    callee_cost = collections.Counter()
    count_callee = None
    current_ob = None
    skip_cost = False
    last_cfn = None

    def resolve(kind, text):
        m = re.match(r"\((\d+)\)(?: (.*))?", text)
        if not m:
            return text
        if m.group(2) is not None:
            names[kind][m.group(1)] = m.group(2)
        return names[kind].get(m.group(1), text)

    for line in lines(path):
        if line.startswith("ob="):
            current_ob = resolve("ob", line[3:])
        elif line.startswith("cob="):
            resolve("ob", line[4:])
        elif line.startswith(("fn=", "cfn=")):
            name = function_name(resolve("fn", line.split("=", 1)[1]))
            if line.startswith("cfn="):
                last_cfn = name
        elif line.startswith("calls="):
            skip_cost = True
            count_callee = last_cfn if last_cfn in callees else None
            if last_cfn == function:
                calls += int(line[6:].split()[0])
        elif line and (line[0].isdigit() or line[0] in "+-*"):
            if skip_cost:
                skip_cost = False  # the inclusive cost of a call, counted in its callee
                if count_callee and len(line.split()) >= 2:
                    callee_cost[count_callee] += int(line.split()[1])
                continue
            fields = line.split()
            if len(fields) >= 2:
                by_object[os.path.basename(current_ob or "?")] += int(fields[1])
    return by_object, calls, callee_cost


LOG_PRINT = "__orvane_log_print"
HEALTH_TESTS = "passes_health_tests"


def function_name(symbol):
    """A demangled symbol's name without its parameters, so that a change of
    signature (or of the span's extent on another ABI) still matches."""
    return symbol.split("(", 1)[0]


def seedwell_instructions():
    out = os.path.join(WORK, "seedwell.callgrind")
    sandbox("callgrind", guest_env(f"LD_PRELOAD={QUICK_SLEEP}", "QUICK_SLEEP_DIVISOR=60000", "valgrind", "-q",
                                   "--tool=callgrind", f"--callgrind-out-file={out}",
                                   "--toggle-collect=populate_random_devices*", SEEDWELL),
            timeout=6, stop="TERM", boot_completed=True)
    costs = callgrind_costs(out, "populate_random_devices", (LOG_PRINT, HEALTH_TESTS))
    if costs[1] and not costs[2][HEALTH_TESTS]:
        raise SystemExit("bench: callgrind shows passes but no call of passes_health_tests")
    return costs


def power_instructions(commands):
    out = os.path.join(WORK, "power.callgrind")
    sandbox("callgrind-power", guest_env(f"ORVANE_MODULE_DIR={MODULE_DIR}", "valgrind", "-q", "--tool=callgrind",
                                         f"--callgrind-out-file={out}",
                                         "--toggle-collect=power_qemu_set_interactive*",
                                         os.path.join(BIN, "power-service"),
                                         *(["wake", "standby"] * (commands // 2))), timeout=60)
    return callgrind_costs(out, "power_qemu_set_interactive")


# ---------------------------------------------------------------- memory, time

def status_fields(pid):
    fields = {}
    for line in lines(f"/proc/{pid}/status"):
        key, _, value = line.partition(":")
        fields[key] = value.strip()
    return fields


def memory_sample(command, name, wait_for_passes=None):
    """Peak resident, resident, PSS and private memory (kB) of one guest run
    under the sandbox with the quick_sleep preload, read from the process the
    sandbox records as its guest, once it has made `wait_for_passes` passes
    (or slept a while)."""
    platform_dir = os.path.join(WORK, name)
    os.makedirs(os.path.join(platform_dir, "property"), exist_ok=True)
    boot_completed_in(platform_dir)
    proc = subprocess.Popen([SANDBOX, f"--platform={platform_dir}", "--timeout=120", "--",
                             *guest_env(f"LD_PRELOAD={QUICK_SLEEP}", "QUICK_SLEEP_DIVISOR=600000", *command)],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    deadline = time.time() + 60
    pid = None
    passes = EventCounter(platform_dir, "rndaddentropy")
    started = EventCounter(platform_dir, "guest-pid")
    while time.time() < deadline and pid is None:
        if started() and (wait_for_passes is None or passes() >= wait_for_passes):
            pid = records(platform_dir, "guest-pid")[0]["pid"]
            if wait_for_passes is None:
                time.sleep(0.5)
        time.sleep(0.05)
    fields = status_fields(pid) if pid else {}
    rollup = {}
    for line in lines(f"/proc/{pid}/smaps_rollup") if pid else []:
        key, _, value = line.partition(":")
        if value.strip().endswith("kB"):
            rollup[key] = int(value.split()[0])
    proc.terminate()
    proc.wait()
    kb = lambda key: int(fields.get(key, "0 kB").split()[0])
    return {"peak": kb("VmHWM"), "rss": kb("VmRSS"), "pss": rollup.get("Pss", 0),
            "private": rollup.get("Private_Clean", 0) + rollup.get("Private_Dirty", 0), "anonymous": kb("RssAnon")}


def memory(command, name, samples, wait_for_passes=None):
    """Each figure of memory_sample over several runs: median, lowest, highest."""
    runs = [memory_sample(command, f"{name}-{i}", wait_for_passes) for i in range(samples)]
    return {key: (statistics.median(r[key] for r in runs), min(r[key] for r in runs), max(r[key] for r in runs))
            for key in runs[0]}


def cpu_ns(pid):
    """The process's CPU time so far, user and system, from the kernel's
    accounting (in clock ticks, so only long runs are measured)."""
    text = lines(f"/proc/{pid}/stat")
    if not text:
        return None
    fields = text[0].rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) * 1e9 / os.sysconf("SC_CLK_TCK")


def seedwell_cpu_per_pass(passes, run):
    """seedwell's own CPU time per pass, and the sandbox's over the same
    passes, with the kernel's /dev/random and the quick_sleep preload."""
    platform_dir = os.path.join(WORK, f"cpu-{run}")
    os.makedirs(os.path.join(platform_dir, "property"), exist_ok=True)
    boot_completed_in(platform_dir)
    proc = subprocess.Popen([SANDBOX, f"--platform={platform_dir}", "--random=kernel", "--timeout=120", "--",
                             *guest_env(f"LD_PRELOAD={QUICK_SLEEP}", "QUICK_SLEEP_DIVISOR=60000", SEEDWELL)],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    # The kernel's device records nothing: passes are counted by their requests.
    requests = EventCounter(platform_dir, "request")

    def wait_passes(n):
        deadline = time.time() + 100
        while requests() < n and time.time() < deadline:
            time.sleep(0.01)
        return requests()

    start = wait_passes(10)
    started = records(platform_dir, "guest-pid")
    pid = started[0]["pid"] if started else None
    guest0, host0 = cpu_ns(pid), cpu_ns(proc.pid)
    end = wait_passes(start + passes)
    guest1, host1 = cpu_ns(pid), cpu_ns(proc.pid)
    proc.terminate()
    proc.wait()
    count = end - start
    if None in (guest0, guest1, host0, host1) or count <= 0:
        return None, None, 0
    return (guest1 - guest0) / count, (host1 - host0) / count, count

def median_of(run_dir):
    """The median wall time and the CPU time of one exchange, as a bench
    program reported them."""
    for line in lines(os.path.join(run_dir, "stdout")):
        m = re.search(r"median_ns=(\d+) count=(\d+) cpu_ns=(\d+)", line)
        if m:
            return int(m.group(1)), int(m.group(3))
    return None, None


def first_injection_times(runs, command):
    times = []
    for i in range(runs):
        run = sandbox(f"first-{os.path.basename(command[0])}-{i}", command, timeout=0.4, options=["--event-times"])
        started = next((e["t"] for e in records(run, "guest-exec")), None)
        injected = next((e["t"] for e in records(run, "rndaddentropy")), None)
        if started is not None and injected is not None:
            times.append((injected - started) * 1e6)
    return statistics.median(times) if times else None, len(times)


def sizes(path):
    out = subprocess.run(["size", path], capture_output=True, text=True).stdout.splitlines()
    text, data, bss = (int(x) for x in out[1].split()[:3])
    return os.path.getsize(path), text, data, bss


# ---------------------------------------------------------------- report

def cpus():
    """The CPUs this run may use: the affinity mask, and the cgroup's quota."""
    text = f"{len(os.sched_getaffinity(0))} of {os.cpu_count()} logical CPUs in the affinity mask"
    quota = lines("/sys/fs/cgroup/cpu.max")
    if quota and quota[0].split()[0] != "max":
        limit, period = (int(x) for x in quota[0].split()[:2])
        text += f", a cgroup quota of {limit / period:g} CPUs"
    return text


def machine():
    def first(cmd):
        try:
            return subprocess.run(cmd, capture_output=True, text=True).stdout.splitlines()[0].strip()
        except (OSError, IndexError):
            return "?"
    model = next((l.split(":", 1)[1].strip() for l in lines("/proc/cpuinfo") if l.startswith("model name")), "?")
    memory = next((l.split(":", 1)[1].strip() for l in lines("/proc/meminfo") if l.startswith("MemTotal")), "?")
    return [
        f"- date: {time.strftime('%Y-%m-%d %H:%M UTC', time.gmtime())}",
        f"- commit: {first(['git', 'rev-parse', '--short', 'HEAD'])}",
        f"- kernel: {platform.system()} {platform.release()} {platform.machine()}",
        f"- CPU: {model}, {cpus()}; memory {memory}",
        f"- C library (guest, 32-bit): {first(['/lib/ld-linux.so.2', '--version'])}",
        f"- compiler: {first(['g++', '--version'])}; build: release preset (-O3, -m32)",
        f"- valgrind: {first(['valgrind', '--version'])}; strace: {first(['strace', '-V'])}",
    ]


def counter_text(counter):
    return ", ".join(f"{name} {n}" for name, n in sorted(counter.items())) or "none"


def syscalls_section(emit):
    """System calls per pass and per command, against their floors."""
    kinds = seedwell_syscalls()
    emit("## 1. System calls per pass (strace -y, the real seedwell in the sandbox)")
    emit("")
    emit("| pass | seedwell's own | total own | against the floor | liblog stand-in | libcutils stand-in |")
    emit("|---|---|---|---|---|---|")
    floors = {"first": (9, "7 + the connect's openat and write"), "boot": (7, "7"), "steady": (7, "7")}
    for kind in ("first", "boot", "steady"):
        by_owner = kinds.get(kind)
        if by_owner is None:
            emit(f"| {kind} | not seen | | | | |")
            continue
        own = by_owner.get("seedwell", collections.Counter())
        total = sum(own.values())
        floor, floor_text = floors[kind]
        emit(f"| {kind} | {counter_text(own)} | {total} | {verdict(total, floor)} ({floor_text}) "
             f"| {counter_text(by_owner.get('liblog', {}))} | {counter_text(by_owner.get('libcutils', {}))} |")
    emit("")
    emit("The floor of a pass is its exchange and injection: two writes, two reads, the open, RNDADDENTROPY "
         "and the close. Each pass is followed by one sleep (the usleep of the schedule), not counted. The "
         "liblog and libcutils columns are the platform's libraries (here the stand-ins), which the platform "
         "replaces.")
    emit("")

    init, commands = power_syscalls()
    writes_per_command = commands.get("write", 0) / 11
    emit(f"Power module, pipe path: init made {counter_text(init)} ({init.get('read', 0)} reads; "
         f"{verdict(sum(init.values()), 2)}, the floor being the open and the connect write). 11 commands made "
         f"{counter_text(commands)}: {writes_per_command:g} writes per command, {verdict(writes_per_command, 2)} "
         "(header, then payload).")
    emit("")


def heap_section(emit):
    """Heap allocations at start-up, per pass and per command."""
    counts = seedwell_allocations()
    per_pass = [b - a for a, b in zip(counts, counts[1:])]
    p1, p11 = power_allocations(1), power_allocations(11)
    emit("## 2. Heap allocations (preloaded counter)")
    emit("")
    emit("| what | allocations | against the floor of 0 |")
    emit("|---|---|---|")
    if counts:
        emit(f"| seedwell, start-up and first pass | {counts[0]} | {verdict(counts[0], 0)} |")
    if per_pass:
        emit(f"| seedwell, per pass ({len(per_pass)} passes) | {max(per_pass)} (most in any pass) "
             f"| {verdict(max(per_pass), 0)} |")
    if p1 is not None and p11 is not None:
        per_command = (p11 - p1) / 10
        emit(f"| power, per command (at exit: {p11} after 11 commands, {p1} after 1) | {per_command:g} "
             f"| {verdict(per_command, 0)} |")
        emit("")
        emit(f"The {p1} allocations of the power service with one command are the stand-in service's own and "
             "its loader's (dlopen); this bench does not separate init from them.")
    emit("")


def instructions_section(emit):
    """Instructions per pass and per command."""
    objects, passes, callee_costs = seedwell_instructions()
    pcosts, pcommands, _ = power_instructions(100)
    emit("## 3. Instructions (callgrind, counted only inside a pass or a command)")
    emit("")
    emit("| what | per call, own code | per call, with the libraries it calls | by object |")
    emit("|---|---|---|---|")
    if passes:
        own = objects.get("seedwell", 0)
        total = sum(objects.values())
        detail = ", ".join(f"{o} {round(c / passes)}" for o, c in objects.most_common())
        emit(f"| seedwell pass ({passes} passes) | {round(own / passes)} | {round(total / passes)} | {detail} |")
        emit(f"| of which the log record (`__orvane_log_print`, inclusive) | | "
             f"{round(callee_costs[LOG_PRINT] / passes)} | |")
        emit(f"| of which the health tests on the reply bytes (`passes_health_tests`, inclusive) "
             f"| {round(callee_costs[HEALTH_TESTS] / passes)} | | |")
    if pcommands:
        own = pcosts.get("power.tarrow.so", 0)
        total = sum(pcosts.values())
        detail = ", ".join(f"{o} {round(c / pcommands)}" for o, c in pcosts.most_common())
        emit(f"| power command ({pcommands} commands) | {round(own / pcommands)} | {round(total / pcommands)} "
             f"| {detail} |")
    emit("")
    if passes:
        total = sum(objects.values())
        emit(f"Of a pass's instructions, {callee_costs[LOG_PRINT] / total:.0%} are the log record (the liblog "
             f"stand-in) and {callee_costs[HEALTH_TESTS] / total:.0%} the health tests; seedwell's own code "
             f"without them is {round((objects.get('seedwell', 0) - callee_costs[HEALTH_TESTS]) / passes)} per "
             "pass. Work inside the kernel is not counted.")
    emit("")


def memory_section(emit):
    """Memory against an idle floor, and the deliverables' sizes."""
    samples = 5
    seedwell_mem = memory([SEEDWELL], "mem-seedwell", samples, wait_for_passes=2000)
    idle_mem = memory([os.path.join(BIN, "idle")], "mem-idle", samples)
    emit(f"## 4. Memory (kB; median of {samples} runs, lowest to highest in brackets)")
    emit("")
    emit("| process | peak resident (VmHWM) | resident (VmRSS) | proportional (Pss) | private | of it anonymous |")
    emit("|---|---|---|---|---|---|")
    show = lambda m, key: f"{m[key][0]:g} ({m[key][1]:g} to {m[key][2]:g})"
    keys = ("peak", "rss", "pss", "private", "anonymous")
    emit("| seedwell after 2000 passes | " + " | ".join(show(seedwell_mem, k) for k in keys) + " |")
    emit("| idle: links liblog and libcutils, one log record, one property read, then usleep (floor) | "
         + " | ".join(show(idle_mem, k) for k in keys) + " |")
    ratio = lambda key: seedwell_mem[key][0] / idle_mem[key][0] if idle_mem[key][0] else float("nan")
    emit("| ratio of the medians | " + " | ".join(f"{ratio(k):.2f}" for k in keys) + " |")
    emit("")
    shared = seedwell_mem["rss"][0] - seedwell_mem["private"][0]
    why = ("no other process mapped the same 32-bit libraries, so their pages counted as seedwell's own"
           if shared == 0 else "those are pages of libraries that other processes map too")
    emit("Both run under the sandbox with the same quick_sleep preload, used the same way (each sleeps with "
         f"usleep). Of seedwell's resident memory (median), {shared:g} kB was shared with other processes: "
         f"{why}. The anonymous column is the process's own heap, stack and data.")
    emit("")
    emit("| deliverable | file bytes | text | data | bss |")
    emit("|---|---|---|---|---|")
    for path in (SEEDWELL, os.path.join(MODULE_DIR, "power.tarrow.so")):
        size, text, data, bss = sizes(path)
        emit(f"| {os.path.basename(path)} | {size} | {text} | {data} | {bss} |")
    emit("")


def cpu_section(emit):
    """CPU time per pass and per command against the reference client."""
    # Rounds alternate the real code and the reference, so a change in the
    # machine's load falls on both.
    rounds = {"pass": [], "command": [], "host": []}
    for r in range(5):
        guest_ns, host_ns, _ = seedwell_cpu_per_pass(20000, r)
        _, ref_misc = median_of(sandbox(f"ref-misc-{r}", [os.path.join(BIN, "reference-client"), "misc", "20000"],
                                        timeout=120, options=["--random=kernel"]))
        _, cmd_ns = median_of(sandbox(f"driver-{r}", guest_env(f"ORVANE_MODULE_DIR={MODULE_DIR}",
                                                               os.path.join(BIN, "power-driver"), "20000"),
                                      timeout=120))
        _, ref_frame = median_of(sandbox(f"ref-frames-{r}", [os.path.join(BIN, "reference-client"), "frames",
                                                             "20000"], timeout=120))
        if guest_ns and ref_misc:
            rounds["pass"].append((guest_ns, ref_misc))
            rounds["host"].append(host_ns)
        if cmd_ns and ref_frame:
            rounds["command"].append((cmd_ns, ref_frame))
    emit("## 5. CPU time of the guest process itself (kernel's accounting, user and system; medians of 5 "
         "alternating rounds of 20,000)")
    emit("")
    emit("| exchange | real code | reference client | ratio (lowest to highest round) |")
    emit("|---|---|---|---|")
    for name, pairs in (("one pass (kernel's /dev/random)", rounds["pass"]), ("one command", rounds["command"])):
        if pairs:
            real = statistics.median(p[0] for p in pairs)
            ref = statistics.median(p[1] for p in pairs)
            ratios = [p[0] / p[1] for p in pairs]
            emit(f"| {name} | {real / 1000:.1f} µs | {ref / 1000:.1f} µs | {statistics.median(ratios):.2f} "
                 f"({min(ratios):.2f} to {max(ratios):.2f}) |")
    emit("")
    if rounds["host"]:
        emit(f"The simulator (the sandbox process, serving the pipe device through FUSE and keeping the record) "
             f"spent {statistics.median(rounds['host']) / 1000:.1f} µs per pass on the same passes, apart from "
             "the guest's figures above. A pass's CPU time includes its log record and its sleep call, which "
             "the reference client, making the same exchange and injection with bare system calls, does not "
             "make; a command's is the same two writes in both.")
    emit("")


def start_up_section(emit):
    """Time from exec to the first injection."""
    first_us, first_n = first_injection_times(20, [SEEDWELL])
    floor_us, floor_n = first_injection_times(20, [os.path.join(BIN, "reference-client"), "misc", "1"])
    emit("## 6. Time from the start of seedwell to its first injection")
    emit("")
    if first_us is not None and floor_us is not None:
        emit(f"Median over {first_n} starts: {first_us / 1000:.2f} ms from the exec of seedwell to the "
             "RNDADDENTROPY at the simulated /dev/random (the dynamic loader, the connect and one exchange). "
             f"The reference client, which links only the C library and writes no log record, gets there in "
             f"{floor_us / 1000:.2f} ms (median of {floor_n}): ratio {first_us / floor_us:.2f}.")
    emit("")


def main():
    out = []
    emit = out.append
    emit("# Benchmark results")
    emit("")
    emit("Machine:")
    out.extend(machine())
    emit("")
    for section in (syscalls_section, heap_section, instructions_section, memory_section, cpu_section,
                    start_up_section):
        section(emit)

    text = "\n".join(out) + "\n"
    os.makedirs(os.path.dirname(RESULTS), exist_ok=True)
    with open(RESULTS, "w") as f:
        f.write(text)
    print(text)
    shutil.rmtree(WORK, ignore_errors=True)


if __name__ == "__main__":
    main()
