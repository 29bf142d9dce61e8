#!/usr/bin/env python3
"""Measures the real seedwell and power.tarrow against the simulated host.

Called by bench/run.sh after an optimised build; prints a table of figures
with their floors and writes it, with a description of the machine, to a
results file. Counts (system calls, allocations, instructions) are exact and
repeatable; times are medians quoted as ratios to a reference client that
does the same exchange with bare system calls, in the same sandbox.
"""

import collections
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
    inclusive instructions of the calls made to each of `callees`."""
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
            name = resolve("fn", line.split("=", 1)[1])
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
HEALTH_TESTS = "passes_health_tests(std::span<unsigned char const, 4294967295u>)"


def seedwell_instructions():
    out = os.path.join(WORK, "seedwell.callgrind")
    sandbox("callgrind", guest_env(f"LD_PRELOAD={QUICK_SLEEP}", "QUICK_SLEEP_DIVISOR=60000", "valgrind", "-q",
                                   "--tool=callgrind", f"--callgrind-out-file={out}",
                                   "--toggle-collect=populate_random_devices()", SEEDWELL),
            timeout=6, stop="TERM", boot_completed=True)
    return callgrind_costs(out, "populate_random_devices()", (LOG_PRINT, HEALTH_TESTS))


def power_instructions(commands):
    out = os.path.join(WORK, "power.callgrind")
    sandbox("callgrind-power", guest_env(f"ORVANE_MODULE_DIR={MODULE_DIR}", "valgrind", "-q", "--tool=callgrind",
                                         f"--callgrind-out-file={out}",
                                         "--toggle-collect=power_qemu_set_interactive(power_module*, int)",
                                         os.path.join(BIN, "power-service"),
                                         *(["wake", "standby"] * (commands // 2))), timeout=60)
    return callgrind_costs(out, "power_qemu_set_interactive(power_module*, int)")


# ---------------------------------------------------------------- memory, time

def status_fields(pid):
    fields = {}
    for line in lines(f"/proc/{pid}/status"):
        key, _, value = line.partition(":")
        fields[key] = value.strip()
    return fields


def resident(command, wait_for_passes=None, boot_completed=True):
    """VmHWM and VmRSS (kB) of a guest started under the sandbox."""
    platform_dir = os.path.join(WORK, "rss-" + os.path.basename(command[-1]))
    os.makedirs(os.path.join(platform_dir, "property"), exist_ok=True)
    if boot_completed:
        boot_completed_in(platform_dir)
    proc = subprocess.Popen([SANDBOX, f"--platform={platform_dir}", "--timeout=120", "--",
                             *guest_env(f"LD_PRELOAD={QUICK_SLEEP}", "QUICK_SLEEP_DIVISOR=600000", *command)],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    events = os.path.join(platform_dir, "events")
    deadline = time.time() + 60
    target = os.path.basename(command[-1])
    pid = None
    while time.time() < deadline:
        if wait_for_passes is None or sum(1 for l in lines(events) if l.startswith("rndaddentropy")) >= wait_for_passes:
            out = subprocess.run(["pgrep", "-n", "-x", target], capture_output=True, text=True)
            if out.stdout.strip():
                pid = out.stdout.strip()
                if wait_for_passes is None:
                    time.sleep(0.3)
                break
        time.sleep(0.05)
    fields = status_fields(pid) if pid else {}
    mappings = collections.Counter()
    name = None
    for line in lines(f"/proc/{pid}/smaps") if pid else []:
        if re.match(r"[0-9a-f]+-[0-9a-f]+ ", line):
            parts = line.split()
            name = os.path.basename(parts[5]) if len(parts) > 5 else "anonymous"
        elif line.startswith("Rss:") and name is not None:
            mappings[name] += int(line.split()[1])
    proc.terminate()
    proc.wait()
    kb = lambda key: int(fields.get(key, "0 kB").split()[0])
    return kb("VmHWM"), kb("VmRSS"), kb("RssAnon"), mappings


def seedwell_pass_times(count, run=0):
    gaps = os.path.join(WORK, f"pass-gaps-{run}")
    sandbox(f"gaps-{run}", guest_env(f"LD_PRELOAD={QUICK_SLEEP}", "QUICK_SLEEP_DIVISOR=60000", f"QUICK_SLEEP_GAPS={gaps}",
                              SEEDWELL), timeout=count * 0.0025 + 1, boot_completed=True)
    samples = [int(l) for l in lines(gaps)[2:] if l.strip()]  # after the boot pass and its property read
    return statistics.median(samples) if samples else None, len(samples)


def median_of(run_dir):
    for line in lines(os.path.join(run_dir, "stdout")):
        m = re.search(r"median_ns=(\d+) count=(\d+)", line)
        if m:
            return int(m.group(1)), int(m.group(2))
    return None, 0


def first_injection_times(runs, command):
    times = []
    for i in range(runs):
        run = sandbox(f"first-{os.path.basename(command[0])}-{i}", command, timeout=0.4, options=["--event-times"])
        started = injected = None
        for line in lines(os.path.join(run, "events")):
            m = re.match(r"t=([\d.]+) (.*)", line)
            if not m:
                continue
            if m.group(2).startswith("guest exec") and started is None:
                started = float(m.group(1))
            if m.group(2).startswith("rndaddentropy") and injected is None:
                injected = float(m.group(1))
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


def main():
    out = []
    emit = out.append
    emit("# Benchmark results")
    emit("")
    emit("Machine:")
    out.extend(machine())
    emit("")

    # 1. System calls.
    kinds = seedwell_syscalls()
    emit("## 1. System calls per pass (strace -y, the real seedwell in the sandbox)")
    emit("")
    emit("| pass | seedwell's own | total own | liblog stand-in | libcutils stand-in | floor |")
    emit("|---|---|---|---|---|---|")
    steady_own = None
    for kind in ("first", "boot", "steady"):
        by_owner = kinds.get(kind)
        if by_owner is None:
            emit(f"| {kind} | not seen | | | | |")
            continue
        own = by_owner.get("seedwell", collections.Counter())
        if kind == "steady":
            steady_own = sum(own.values())
        floor = "7 + sleep" if kind != "first" else "7 + connect (openat, write)"
        emit(f"| {kind} | {counter_text(own)} | {sum(own.values())} | {counter_text(by_owner.get('liblog', {}))} "
             f"| {counter_text(by_owner.get('libcutils', {}))} | {floor} |")
    emit("")
    emit("Each pass is followed by one `clock_nanosleep` (the usleep of the schedule). seedwell's own calls "
         "are the floor: two writes, two reads, the open, RNDADDENTROPY and the close. Above it, per pass: "
         "the platform log record (liblog stand-in: `getpid` and one `write`, and on the first pass the "
         "log file's `openat`), and in the boot phase the property read (libcutils stand-in: one `openat` of "
         "the property file, plus its `read` and `close` once the property exists). These belong to the "
         "platform's libraries, which the platform replaces.")
    emit("")

    init, commands = power_syscalls()
    emit(f"Power module, pipe path: init {counter_text(init)}; 11 commands {counter_text(commands)} "
         f"(floor: 2 writes per command, header then payload; init an open and the connect write, no read).")
    emit("")

    # 2. Heap.
    counts = seedwell_allocations()
    per_pass = [b - a for a, b in zip(counts, counts[1:])]
    p1, p11 = power_allocations(1), power_allocations(11)
    emit("## 2. Heap allocations (preloaded counter)")
    emit("")
    emit("| what | allocations | floor |")
    emit("|---|---|---|")
    emit(f"| seedwell, start-up to first sleep | {counts[0] if counts else '?'} | 0 |")
    emit(f"| seedwell, per pass ({len(per_pass)} passes) | {max(per_pass) if per_pass else '?'} (most in any pass) | 0 |")
    per_command = f"{(p11 - p1) / 10:g}" if p1 is not None and p11 is not None else "?"
    emit(f"| power, per command (11 against 1 command at exit: {p11} and {p1}) | {per_command} | 0 |")
    emit("")
    emit(f"The power service's {p1} allocations come from the stand-in service itself: the loader's dlopen "
         "of the module and the C library's stdio buffers; init and the commands allocate nothing.")
    emit("")

    # 3. Instructions.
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
        emit(f"| of which the log record (`__orvane_log_print`, inclusive) | | {round(callee_costs[LOG_PRINT] / passes)} | |")
        emit(f"| of which the health tests on the 512 reply bytes (`passes_health_tests`, inclusive) "
             f"| {round(callee_costs[HEALTH_TESTS] / passes)} | | |")
    if pcommands:
        own = pcosts.get("power.tarrow.so", 0)
        total = sum(pcosts.values())
        detail = ", ".join(f"{o} {round(c / pcommands)}" for o, c in pcosts.most_common())
        emit(f"| power command ({pcommands} commands) | {round(own / pcommands)} | {round(total / pcommands)} "
             f"| {detail} |")
    emit("")
    emit("The own code is the deliverable's object; the rest is the C library's system call wrappers and "
         "formatting, and the platform stand-ins. Most of a pass's instructions are the log record: the liblog "
         "stand-in formats its time stamp and text with the C library's printf, a cost the platform's own "
         "liblog replaces. A command's C library share is snprintf formatting its header with \"%04x\", "
         "and the two write wrappers. Work inside the kernel is not counted.")
    emit("")

    # 4. Memory and sizes.
    seedwell_hwm, seedwell_rss, seedwell_anon, seedwell_maps = resident([SEEDWELL], wait_for_passes=2000)
    idle_hwm, idle_rss, idle_anon, idle_maps = resident([os.path.join(BIN, "idle")])
    emit("## 4. Resident memory and sizes")
    emit("")
    emit("| process | peak resident (VmHWM) | resident (VmRSS) | of it anonymous | by mapping (kB) |")
    emit("|---|---|---|---|---|")
    show = lambda maps: ", ".join(f"{k} {v}" for k, v in maps.most_common() if v > 0)
    emit(f"| seedwell after 2000 passes | {seedwell_hwm} kB | {seedwell_rss} kB | {seedwell_anon} kB "
         f"| {show(seedwell_maps)} |")
    emit(f"| idle process, same C library, started the same way (floor) | {idle_hwm} kB | {idle_rss} kB "
         f"| {idle_anon} kB | {show(idle_maps)} |")
    ratio = seedwell_hwm / idle_hwm if idle_hwm else float("nan")
    emit(f"| ratio | {ratio:.2f} | | | |")
    emit("")
    libc_extra = seedwell_maps.get("libc.so.6", 0) - idle_maps.get("libc.so.6", 0)
    emit("Both run under the sandbox with the quick_sleep preload. Above the floor: "
         f"{libc_extra} kB more of the C library's pages, shared with every other process (chiefly its "
         "printf machinery, which the connect text's bounded formatting and the log stand-in use), and a few "
         f"pages each of seedwell and the two platform libraries it links. Private (anonymous) memory is "
         f"{seedwell_anon} kB against {idle_anon} kB: the dynamic loader's records of those two libraries; "
         "seedwell itself allocates nothing. The shared pages of the C library that a process has resident "
         "vary from run to run with the kernel's fault-around of file pages, so the ratio moves between "
         "runs by a tenth or two; the anonymous figures are the steady ones.")
    emit("")
    emit("| deliverable | file bytes | text | data | bss |")
    emit("|---|---|---|---|---|")
    for path in (SEEDWELL, os.path.join(MODULE_DIR, "power.tarrow.so")):
        size, text, data, bss = sizes(path)
        emit(f"| {os.path.basename(path)} | {size} | {text} | {data} | {bss} |")
    emit("")

    # 5. Wall time.
    # Rounds alternate the real code and the reference, so a change in the
    # machine's load falls on both; the ratio is the median of the rounds'.
    rounds = {"pass": [], "command": []}
    for r in range(5):
        pass_ns, _ = seedwell_pass_times(1000, r)
        ref_misc, _ = median_of(sandbox(f"ref-misc-{r}", [os.path.join(BIN, "reference-client"), "misc", "1000"],
                                        timeout=60))
        cmd_ns, _ = median_of(sandbox(f"driver-{r}", guest_env(f"ORVANE_MODULE_DIR={MODULE_DIR}",
                                                               os.path.join(BIN, "power-driver"), "1000"), timeout=60))
        ref_frame, _ = median_of(sandbox(f"ref-frames-{r}", [os.path.join(BIN, "reference-client"), "frames", "1000"],
                                         timeout=60))
        if pass_ns and ref_misc:
            rounds["pass"].append((pass_ns, ref_misc))
        if cmd_ns and ref_frame:
            rounds["command"].append((cmd_ns, ref_frame))
    emit("## 5. Wall time against the simulator (medians)")
    emit("")
    emit("| exchange | real code | reference client | ratio (median of 5 alternating rounds of 1000) |")
    emit("|---|---|---|---|")
    for name, pairs in (("one pass", rounds["pass"]), ("one command", rounds["command"])):
        if pairs:
            real = statistics.median(p[0] for p in pairs)
            ref = statistics.median(p[1] for p in pairs)
            ratio = statistics.median(p[0] / p[1] for p in pairs)
            spread = f"{min(p[0] / p[1] for p in pairs):.2f} to {max(p[0] / p[1] for p in pairs):.2f}"
            emit(f"| {name} | {real / 1000:.1f} µs | {ref / 1000:.1f} µs | {ratio:.2f} (rounds {spread}) |")
    emit("")
    emit("The reference client makes the same transfers with bare system calls and writes no log record. "
         "A pass's time is the time between two of its sleeps, so it includes the log record (the liblog "
         "stand-in's `getpid` and `write` to the log file), which the reference does not make: that is what "
         "a ratio above 1 stands for. A command is the same two writes in both. Almost all of either time is "
         "the simulated device's round trip through FUSE and the simulator's record of each transfer, so "
         "the ratios stay near 1 and move a little from run to run.")
    emit("")

    # 6. Time to first injection.
    first_us, first_n = first_injection_times(20, [SEEDWELL])
    floor_us, floor_n = first_injection_times(20, [os.path.join(BIN, "reference-client"), "misc", "1"])
    emit("## 6. Time from the start of seedwell to its first injection")
    emit("")
    if first_us is not None and floor_us is not None:
        emit(f"Median over {first_n} starts: {first_us / 1000:.2f} ms from the exec of seedwell to the "
             "RNDADDENTROPY at the simulated /dev/random: the dynamic loader (seedwell links liblog and "
             f"libcutils), the connect and one exchange. The reference client, which links only the C "
             f"library, gets there in {floor_us / 1000:.2f} ms (median of {floor_n}): ratio "
             f"{first_us / floor_us:.2f}, the loading and relocation of the two platform libraries and the "
             "first log record.")
    emit("")
    if steady_own is not None and steady_own != 7:
        emit(f"Note: a steady pass made {steady_own} own system calls, not 7.")

    text = "\n".join(out) + "\n"
    os.makedirs(os.path.dirname(RESULTS), exist_ok=True)
    with open(RESULTS, "w") as f:
        f.write(text)
    print(text)
    shutil.rmtree(WORK, ignore_errors=True)


if __name__ == "__main__":
    main()
