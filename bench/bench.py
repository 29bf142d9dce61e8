#!/usr/bin/env python3
"""Measures the real seedwell and power.tarrow against the simulated host.

Called by bench/run.sh after an optimised build; prints a table of figures
with their floors or references and writes it, with a description of the machine, to a
results file. Counts (system calls, allocations) are exact and repeatable,
and each is set against its floor (what the exchange cannot do without) by
a verdict computed from the two; instructions, memory and times are set
against references (a like-for-like client, an idle process, a client with
bare system calls), which the real code may beat, so they are no floors:
each ratio is of the medians printed beside it, with the range of the
round-by-round ratios.
"""

import collections
import json
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "vm"))
from machine import host_facts  # noqa: E402  (the build machine, described once for the benchmark and the peers)

# The build under measurement and the run's own scratch, set by main().
BUILD = RESULTS = BIN = LIB = SANDBOX = SEEDWELL = QUICK_SLEEP = ALLOC_COUNTER = ""
MODULE_DIR = LIKE_CLIENT = REFERENCE_CLIENT = WORK = ""


def use_build(build, results):
    global BUILD, RESULTS, BIN, LIB, SANDBOX, SEEDWELL, QUICK_SLEEP, ALLOC_COUNTER, MODULE_DIR, LIKE_CLIENT
    global REFERENCE_CLIENT
    BUILD = os.path.abspath(build)
    RESULTS = os.path.abspath(results)
    BIN = os.path.join(BUILD, "bin")
    LIB = os.path.join(BUILD, "lib")
    SANDBOX = os.path.join(BIN, "orvane-sandbox")
    SEEDWELL = os.path.join(BIN, "seedwell")
    QUICK_SLEEP = os.path.join(LIB, "libquick_sleep.so")
    ALLOC_COUNTER = os.path.join(LIB, "liballoc_counter.so")
    MODULE_DIR = os.path.join(LIB, "hw")
    LIKE_CLIENT = os.path.join(BIN, "like-client")
    REFERENCE_CLIENT = os.path.join(BIN, "reference-client")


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


def difference(measured, reference):
    """How a count compares with a reference, in words computed from the two."""
    if measured == reference:
        return "the same"
    return f"{measured - reference:+g} against {reference:g}"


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
PLAIN_HEALTH_TESTS = "plain_health_tests"
TEXTBOOK_HEALTH_TESTS = "textbook_health_tests"


def function_name(symbol):
    """A demangled symbol's name without its parameters, so that a change of
    signature (or of the span's extent on another ABI) still matches."""
    return symbol.replace("(anonymous namespace)::", "").split("(", 1)[0]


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


def start_guest(command, name):
    """Starts `command` as a guest with the quick_sleep preload and the boot
    complete; returns the sandbox process and its platform directory."""
    platform_dir = os.path.join(WORK, name)
    os.makedirs(os.path.join(platform_dir, "property"), exist_ok=True)
    boot_completed_in(platform_dir)
    proc = subprocess.Popen([SANDBOX, f"--platform={platform_dir}", "--timeout=120", "--",
                             *guest_env(f"LD_PRELOAD={QUICK_SLEEP}", "QUICK_SLEEP_DIVISOR=600000", *command)],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return proc, platform_dir


def memory_figures(pid):
    """Peak resident, resident, proportional, private clean and dirty, and
    anonymous memory (kB) of a process now; None when it cannot be read."""
    fields = status_fields(pid)
    rollup = {}
    for line in lines(f"/proc/{pid}/smaps_rollup"):
        key, _, value = line.partition(":")
        if value.strip().endswith("kB"):
            rollup[key] = int(value.split()[0])
    if "VmHWM" not in fields or "Pss" not in rollup:
        return None
    kb = lambda key: int(fields[key].split()[0])
    return {"peak": kb("VmHWM"), "rss": kb("VmRSS"), "anonymous": kb("RssAnon"), "pss": rollup["Pss"],
            "private_clean": rollup.get("Private_Clean", 0), "private_dirty": rollup.get("Private_Dirty", 0)}


def memory_pair(name, passes):
    """seedwell after `passes` passes and the idle process beside it, both
    sampled at the same moment; None when either could not be sampled."""
    seedwell, seedwell_dir = start_guest([SEEDWELL], f"{name}-seedwell")
    idle, idle_dir = start_guest([os.path.join(BIN, "idle")], f"{name}-idle")
    counted = EventCounter(seedwell_dir, "rndaddentropy")
    deadline = time.time() + 60
    while time.time() < deadline and counted() < passes:
        time.sleep(0.05)
    pids = [next((e["pid"] for e in records(d, "guest-pid")), None) for d in (seedwell_dir, idle_dir)]
    figures = [memory_figures(pid) if pid and counted() >= passes else None for pid in pids]
    for proc in (seedwell, idle):
        proc.terminate()
        proc.wait()
    return None if None in figures else tuple(figures)


# The headline of each section, for the summary the README shows:
# (what, the figure, against what), each from the figures of its section.
HEADLINES = []


def loadavg():
    """The machine's load average (1, 5 and 15 minutes), as /proc says it."""
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def spread(values):
    """Median, lowest and highest."""
    return statistics.median(values), min(values), max(values)


def ratio_of_medians(pairs):
    """The ratio of the two medians, and the range of the pairs' own ratios:
    the verdict is the medians' own, the range how it moved round by round."""
    ratio = statistics.median(a for a, _ in pairs) / statistics.median(b for _, b in pairs)
    each = [a / b for a, b in pairs]
    return ratio, min(each), max(each)


def cpu_ns(pid):
    """The process's time on a CPU so far, in nanoseconds, from the
    scheduler's own accounting (/proc/PID/task/*/schedstat): the same clock
    for every process measured here, summed over all its threads (the
    sandbox serves on several)."""
    try:
        tasks = os.listdir(f"/proc/{pid}/task")
    except OSError:
        return None
    total = 0
    for task in tasks:
        text = lines(f"/proc/{pid}/task/{task}/schedstat")
        total += int(text[0].split()[0]) if text else 0
    return total


def cpu_per_pass(command, passes, name):
    """The guest's CPU time per pass, and the sandbox's over the same passes,
    with the kernel's /dev/random and the quick_sleep preload: passes are
    counted by the host's requests, both processes measured by cpu_ns.
    (None, None, 0) when the run did not make its passes."""
    platform_dir = os.path.join(WORK, name)
    os.makedirs(os.path.join(platform_dir, "property"), exist_ok=True)
    boot_completed_in(platform_dir)
    proc = subprocess.Popen([SANDBOX, f"--platform={platform_dir}", "--random=kernel", "--timeout=120", "--",
                             *guest_env(f"LD_PRELOAD={QUICK_SLEEP}", "QUICK_SLEEP_DIVISOR=60000", *command)],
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
    if None in (guest0, guest1, host0, host1) or count < passes:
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


def first_injection(command, name):
    """Microseconds from the guest's exec to its first RNDADDENTROPY at the
    simulated /dev/random, on the host's monotonic clock; None if none came."""
    run = sandbox(name, command, timeout=0.4, options=["--event-times"])
    started = next((e["t"] for e in records(run, "guest-exec")), None)
    injected = next((e["t"] for e in records(run, "rndaddentropy")), None)
    return (injected - started) * 1e6 if started is not None and injected is not None else None


def like_instructions(variant=None):
    """The like-for-like client's pass under callgrind, as seedwell's is;
    with variant "textbook", its health tests as two loops."""
    out = os.path.join(WORK, f"like-{variant or 'plain'}.callgrind")
    sandbox(f"callgrind-like-{variant or 'plain'}",
            guest_env(f"LD_PRELOAD={QUICK_SLEEP}", "QUICK_SLEEP_DIVISOR=60000", "valgrind", "-q", "--tool=callgrind",
                      f"--callgrind-out-file={out}", "--toggle-collect=*like_pass*", LIKE_CLIENT, "0",
                      *([variant] if variant else [])),
            timeout=6, stop="TERM", boot_completed=True)
    return callgrind_costs(out, "like_pass", (LOG_PRINT, TEXTBOOK_HEALTH_TESTS if variant else PLAIN_HEALTH_TESTS))


def sizes(path):
    out = subprocess.run(["size", path], capture_output=True, text=True).stdout.splitlines()
    text, data, bss = (int(x) for x in out[1].split()[:3])
    return os.path.getsize(path), text, data, bss


# ---------------------------------------------------------------- report

def machine():
    def first(cmd):
        try:
            return subprocess.run(cmd, capture_output=True, text=True).stdout.splitlines()[0].strip()
        except (OSError, IndexError):
            return "?"
    facts = host_facts()
    memory = next((l.split(":", 1)[1].strip() for l in lines("/proc/meminfo") if l.startswith("MemTotal")), "?")
    return [
        f"- date: {time.strftime('%Y-%m-%d %H:%M UTC', time.gmtime())}",
        f"- commit: {first(['git', 'rev-parse', '--short', 'HEAD'])}",
        f"- kernel: {facts['kernel']}",
        f"- CPU: {facts['processor']}, {facts['cpus']}; memory {memory}",
        f"- C library (guest, 32-bit): {first(['/lib/ld-linux.so.2', '--version'])}",
        f"- load average at the start: {facts['load']}",
        f"- build: {build_description()}",
        f"- valgrind: {first(['valgrind', '--version'])}; strace: {first(['strace', '-V'])}",
    ]


def build_description():
    """What the build was, read from the build tree itself."""
    cache = {}
    for line in lines(os.path.join(BUILD, "CMakeCache.txt")):
        m = re.match(r"^([A-Za-z_]+):[A-Z]+=(.*)$", line)
        if m:
            cache[m.group(1)] = m.group(2)
    kind = cache.get("CMAKE_BUILD_TYPE", "?")
    flags = " ".join(x for x in (cache.get("CMAKE_CXX_FLAGS", ""), cache.get(f"CMAKE_CXX_FLAGS_{kind.upper()}", ""))
                     if x)
    compiler = cache.get("CMAKE_CXX_COMPILER", "?")
    version = subprocess.run([compiler, "--version"], capture_output=True, text=True).stdout.split("\n")[0] \
        if os.path.exists(compiler) else "?"
    return f"{os.path.basename(BUILD)}, CMAKE_BUILD_TYPE {kind}, flags \"{flags}\" and -m32 for the guest, {version}"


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
        if kind == "steady":
            HEADLINES.append(("system calls of a steady pass, seedwell's own", f"{total}", verdict(total, floor)))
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
        HEADLINES.append(("heap allocations in any pass", f"{max(per_pass)}", verdict(max(per_pass), 0)))
    if p1 is not None and p11 is not None:
        per_command = (p11 - p1) / 10
        emit(f"| power, per command (at exit: {p11} after 11 commands, {p1} after 1) | {per_command:g} "
             f"| {verdict(per_command, 0)} |")
        emit("")
        emit(f"The {p1} allocations of the power service with one command are the stand-in service's own and "
             "its loader's (dlopen); this bench does not separate init from them.")
    emit("")


def instructions_section(emit):
    """Instructions per pass and per command, against the like-for-like
    client and the textbook's loops, both references."""
    objects, passes, callee_costs = seedwell_instructions()
    like_objects, like_passes, like_callees = like_instructions()
    _, textbook_passes, textbook_callees = like_instructions("textbook")
    pcosts, pcommands, _ = power_instructions(100)
    emit("## 3. Instructions (callgrind, counted only inside a pass or a command)")
    emit("")
    emit("| what | per call, own code | per call, with the libraries it calls | by object |")
    emit("|---|---|---|---|")
    def row(title, objects_of, calls, unit, own_object):
        """A row of instructions per call: the object's own, all, by object."""
        if not calls:
            emit(f"| {title} | failed: callgrind counted no call | | |")
            return
        detail = ", ".join(f"{o} {round(c / calls)}" for o, c in objects_of.most_common())
        emit(f"| {title} ({calls} {unit}) | {round(objects_of.get(own_object, 0) / calls)} "
             f"| {round(sum(objects_of.values()) / calls)} | {detail} |")

    row("seedwell pass", objects, passes, "passes", "seedwell")
    if passes:
        emit(f"| of which the log record (`__orvane_log_print`, inclusive) | | "
             f"{round(callee_costs[LOG_PRINT] / passes)} | |")
        emit(f"| of which the health tests on the reply bytes (`passes_health_tests`, inclusive) "
             f"| {round(callee_costs[HEALTH_TESTS] / passes)} | | |")
    row("reference: the like-for-like client's pass", like_objects, like_passes, "passes", "like-client")
    if like_passes:
        emit(f"| of which its plain loop of the two health tests (inclusive) "
             f"| {round(like_callees[PLAIN_HEALTH_TESTS] / like_passes)} | | |")
    if textbook_passes:
        emit(f"| reference: the same tests as a textbook's two loops, each stopping at its first failure (inclusive) "
             f"| {round(textbook_callees[TEXTBOOK_HEALTH_TESTS] / textbook_passes)} | | |")
    row("power command", pcosts, pcommands, "commands", "power.tarrow.so")
    emit("")
    if passes and like_passes:
        health = callee_costs[HEALTH_TESTS] / passes
        plain = like_callees[PLAIN_HEALTH_TESTS] / like_passes
        textbook = textbook_callees[TEXTBOOK_HEALTH_TESTS] / textbook_passes if textbook_passes else None
        HEADLINES.append(("instructions of the health tests a pass", f"{health:.0f}",
                          f"ratio {health / plain:.2f} to the like-for-like client's plain loop ({plain:.0f})"))
        rest = (objects.get("seedwell", 0) - callee_costs[HEALTH_TESTS]) / passes
        like_rest = (like_objects.get("like-client", 0) - like_callees[PLAIN_HEALTH_TESTS]) / like_passes
        emit(f"Against the references: the health tests take {health:.0f} instructions a pass against the plain "
             f"loop's {plain:.0f} ({difference(round(health), round(plain))}, ratio {health / plain:.2f})"
             + (f" and the textbook's two loops' {textbook:.0f} ({difference(round(health), round(textbook))}, "
                f"ratio {health / textbook:.2f})" if textbook else "") + "; the rest of "
             f"seedwell's own code {rest:.0f} against the like-for-like client's {like_rest:.0f} (ratio "
             f"{rest / like_rest:.2f}: the retry rule, the framing mark, the bounded waits). Work inside the "
             "kernel is not counted; both log the same record through the same library.")
    emit("")


def memory_section(emit):
    """Memory against an idle process sampled at the same moment (a
    reference), and the deliverables' sizes."""
    rounds = 5
    pairs = [memory_pair(f"mem-{i}", 2000) for i in range(rounds)]
    good = [p for p in pairs if p is not None]
    emit(f"## 4. Memory (kB; {len(good)} of {rounds} rounds measured: median, lowest to highest in brackets)")
    emit("")
    if len(good) < rounds:
        emit(f"{rounds - len(good)} rounds failed (a process could not be sampled) and are left out.")
        emit("")
    if good:
        show = lambda values: "{:g} ({:g} to {:g})".format(*spread(values))
        keys = (("anonymous", "private dirty (RssAnon)"), ("peak", "peak resident (VmHWM)"))
        emit("| figure | seedwell after 2000 passes | idle process beside it (reference) "
             "| ratio of the medians (round by round, lowest to highest) |")
        emit("|---|---|---|---|")
        for key, title in keys:
            pairs = [(sw[key], idle[key]) for sw, idle in good if idle[key]]
            emit(f"| {title} | {show([sw[key] for sw, _ in good])} | {show([idle[key] for _, idle in good])} "
                 f"| {'{:.2f} ({:.2f} to {:.2f})'.format(*ratio_of_medians(pairs)) if pairs else 'no reference'} |")
            if pairs and key == "anonymous":
                HEADLINES.append(("private dirty memory after 2000 passes",
                                  f"{statistics.median(sw[key] for sw, _ in good):g} kB",
                                  "ratio {:.2f} to an idle process beside it".format(ratio_of_medians(pairs)[0])))
        for key, title in (("pss", "proportional (Pss), context"), ("private_clean", "private clean, context")):
            emit(f"| {title} | {show([sw[key] for sw, _ in good])} | {show([idle[key] for _, idle in good])} | |")
        emit("")
        emit("The idle process links liblog and libcutils as seedwell does, makes the same platform calls once and "
             "sleeps through the same shim; each round starts both and samples both at the same moment, once "
             "seedwell has made its passes. The ratios compare private dirty memory (the process's own heap, "
             "stack and data) and peak resident memory. Pss and private clean memory are context only: they "
             "depend on which other processes map the same 32-bit libraries at that moment, so they move "
             "between runs without any change in seedwell.")
    emit("")
    emit("| deliverable | file bytes | text | data | bss |")
    emit("|---|---|---|---|---|")
    for path in (SEEDWELL, os.path.join(MODULE_DIR, "power.tarrow.so")):
        size, text, data, bss = sizes(path)
        emit(f"| {os.path.basename(path)} | {size} | {text} | {data} | {bss} |")
    emit("")


def cpu_section(emit):
    """CPU time per pass against the like-for-like client, per command
    against the reference client, measured the same way."""
    rounds = 5
    passes, commands, host = [], [], []
    failed = []
    # Rounds alternate the real code and its reference, so that a change in
    # the machine's load falls on both.
    for r in range(rounds):
        guest_ns, host_ns, _ = cpu_per_pass([SEEDWELL], 20000, f"cpu-seedwell-{r}")
        like_ns, _, _ = cpu_per_pass([LIKE_CLIENT, "0"], 20000, f"cpu-like-{r}")
        if guest_ns and like_ns:
            passes.append((guest_ns, like_ns))
            host.append(host_ns)
        else:
            failed.append(f"pass round {r + 1}")
        _, cmd_ns = median_of(sandbox(f"driver-{r}", guest_env(f"ORVANE_MODULE_DIR={MODULE_DIR}",
                                                               os.path.join(BIN, "power-driver"), "20000"),
                                      timeout=120))
        _, ref_frame = median_of(sandbox(f"ref-frames-{r}", [REFERENCE_CLIENT, "frames", "20000"], timeout=120))
        if cmd_ns and ref_frame:
            commands.append((cmd_ns, ref_frame))
        else:
            failed.append(f"command round {r + 1}")
    emit(f"## 5. CPU time of the guest process itself ({rounds} alternating rounds of 20,000)")
    emit("")
    if failed:
        emit(f"Failed and left out: {', '.join(failed)}.")
        emit("")
    emit("| exchange | real code | reference | ratio of the medians (round by round, lowest to highest) | rounds "
         "| measured by |")
    emit("|---|---|---|---|---|---|")
    for name, pairs, reference, how in (
            ("one pass (kernel's /dev/random)", passes, "like-for-like client", "/proc/PID/schedstat, both"),
            ("one command", commands, "reference client's two writes", "CLOCK_PROCESS_CPUTIME_ID, both")):
        if pairs:
            emit(f"| {name} | {statistics.median(p[0] for p in pairs) / 1000:.1f} µs "
                 f"| {statistics.median(p[1] for p in pairs) / 1000:.1f} µs ({reference}) "
                 "| {:.2f} ({:.2f} to {:.2f}) | {} | {} |".format(*ratio_of_medians(pairs), len(pairs), how))
            HEADLINES.append((f"CPU time of {name}", f"{statistics.median(p[0] for p in pairs) / 1000:.1f} µs",
                              f"ratio {ratio_of_medians(pairs)[0]:.2f} to the {reference}"))
        else:
            emit(f"| {name} | failed | | | 0 | |")
    emit("")
    if host:
        emit(f"The simulator (the sandbox process, all its threads: serving the pipe device and keeping the record) spent "
             f"{statistics.median(host) / 1000:.1f} µs per pass on the same passes, apart from the guest's figures. "
             "The like-for-like client links the same libraries, makes the same exchange and injection, runs "
             "the same two health tests as a plain loop, logs the same record and sleeps through the same shim.")
    emit("")


def start_up_section(emit):
    """Time from exec to the first injection, against a client with the same
    libraries and calls, alternating."""
    runs = 20
    times = {"seedwell": [], "like": [], "reference": []}
    commands = {"seedwell": [SEEDWELL], "like": [LIKE_CLIENT, "1"], "reference": [REFERENCE_CLIENT, "misc", "1"]}
    pairs = []
    load_before = loadavg()
    for i in range(runs):
        got = {name: first_injection(command, f"first-{name}-{i}") for name, command in commands.items()}
        for name, value in got.items():
            if value is not None:
                times[name].append(value)
        if got["seedwell"] is not None and got["like"] is not None:
            pairs.append((got["seedwell"], got["like"]))
    emit("## 6. Time from the start of seedwell to its first injection")
    emit("")
    emit(f"Wall time, on a machine whose load average was {load_before} before these starts and {loadavg()} "
         "after them.")
    emit("")
    # The reference loads what seedwell loads: both need (and so map) the
    # platform's two libraries.
    for name, program in (("seedwell", SEEDWELL), ("like-for-like client", LIKE_CLIENT)):
        needed = subprocess.run(["readelf", "-dW", program], capture_output=True, text=True).stdout
        missing = [lib for lib in ("liblog.so", "libcutils.so") if f"[{lib}]" not in needed]
        if missing:
            emit(f"Not a like-for-like reference: the {name} does not need {', '.join(missing)}.")
            emit("")
    emit("| program | starts measured | exec to the first RNDADDENTROPY at the simulated /dev/random |")
    emit("|---|---|---|")
    for name, title in (("seedwell", "seedwell"),
                        ("like", "like-for-like client (liblog and libcutils, the same calls): the reference"),
                        ("reference", "reference client (the C library alone, no log record): context")):
        values = times[name]
        figure = "{:.2f} ms ({:.2f} to {:.2f})".format(*(v / 1000 for v in spread(values))) if values else "failed"
        emit(f"| {title} | {len(values)} of {runs} | {figure} |")
    emit("")
    if pairs:
        HEADLINES.append(("exec to the first injection", f"{statistics.median(a for a, _ in pairs) / 1000:.2f} ms",
                          f"ratio {ratio_of_medians(pairs)[0]:.2f} to the like-for-like client; load average "
                          f"{load_before} before"))
        emit("seedwell against the like-for-like client: the ratio of the medians {:.2f} (start by start, {:.2f} "
             "to {:.2f}), over {} pairs; the three programs take turns, so that a change in the machine's load "
             "falls on all.".format(*ratio_of_medians(pairs), len(pairs)))
    emit("")


def peers_section(emit):
    """The readiness table against the peers, when a run of it is there."""
    table = os.path.join(BUILD, "peers", "peers.md")
    emit("## 7. How soon the guest's generator is ready, against seedwell's peers")
    emit("")
    if os.path.exists(table):
        emit("From `scripts/vm.sh --peers` on this build (a 32-bit QEMU guest, the same kernel and options each "
             "boot; chart in `bench/peers.svg`):")
        emit("")
        for line in lines(table):
            emit(line)
    else:
        emit("Not measured: no `peers/peers.md` in this build (`scripts/vm.sh --peers BUILD` makes it).")
    emit("")


def main():
    global WORK
    usage = "usage: bench/bench.py BUILD RESULTS [SECTION...]   (bench/bench.py --help says more)"
    if sys.argv[1:2] in (["-h"], ["--help"]):
        print(__doc__.strip() + "\n\n" + usage.split("   ")[0])
        return
    if len(sys.argv) < 3 or any(a.startswith("-") for a in sys.argv[1:]):
        bad = next((a for a in sys.argv[1:] if a.startswith("-")), None)
        print(f"bench/bench.py: {f'no option {bad}' if bad else 'a build directory and a results file'}\n{usage}",
              file=sys.stderr)
        sys.exit(2)
    use_build(sys.argv[1], sys.argv[2])
    WORK = tempfile.mkdtemp(prefix="orvane-bench.")
    try:
        measure(sys.argv[3:])
    finally:
        shutil.rmtree(WORK, ignore_errors=True)


def say_every_30_s(name, began, done):
    """A line every 30 s until `done`, so that a long section never goes quiet."""
    while not done.wait(30):
        print(f"  ... {name}, {time.monotonic() - began:.0f} s so far", flush=True)


def measure(wanted):
    out = []
    emit = out.append
    emit("# Benchmark results")
    emit("")
    emit("Machine:")
    out.extend(machine())
    emit("")
    sections = (syscalls_section, heap_section, instructions_section, memory_section, cpu_section,
                start_up_section, peers_section)
    # Sections named after the results file run alone (a quicker look).
    for section in sections:
        if not wanted or section.__name__.removesuffix("_section") in wanted:
            name = section.__name__.removesuffix("_section").replace("_", " ")
            began = time.monotonic()
            print(f"== bench.py: measuring {name}", flush=True)
            done = threading.Event()
            ticker = threading.Thread(target=say_every_30_s, args=(name, began, done), daemon=True)
            ticker.start()
            try:
                section(emit)
            finally:
                done.set()
                ticker.join()

    text = "\n".join(out) + "\n"
    os.makedirs(os.path.dirname(RESULTS), exist_ok=True)
    with open(RESULTS, "w") as f:
        f.write(text)
    print(text)
    if not wanted:
        # The headlines, for the README, beside the whole results.
        summary = ["| figure (bench/RESULTS.md) | measured | against |", "|---|---|---|"]
        summary += [f"| {what} | {figure} | {against} |" for what, figure, against in HEADLINES]
        with open(os.path.join(os.path.dirname(RESULTS), "summary.md"), "w") as f:
            f.write("\n".join(summary) + "\n")


if __name__ == "__main__":
    main()
