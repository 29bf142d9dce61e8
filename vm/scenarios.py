#!/usr/bin/env python3
"""Boots the 32-bit guest image under QEMU once per scenario, with the host
simulator serving the machine's pipe device and qemud socket from outside
through orvane-sandbox --machine-link, and checks what crossed: the host's
event record, and the guest kernel's own view (its trace of every
RNDADDENTROPY, its log, entropy_avail) from the guest's report port.

Prints one line per check and, last, "N passed, M failed"; exits 0 only when
nothing failed.

  scenarios.py --build BUILD --image DIR [--only NAME] [--keep DIR] [--jobs N]
               [--accel kvm|tcg] [--story]

--story boots the demo's two machines instead (seedwell for 16 s, and the
same guest without it) and tells what crossed, pass by pass.
"""
import argparse
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
from concurrent.futures import ThreadPoolExecutor

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)

CONNECT_TEXT = b"pipe:QemuMiscPipe\0"
REQUEST = [b"\x0f\0\0\0", b"get_random=512\0"]
HW_CONNECT_TEXT = b"pipe:qemud:hw-control\0"
FRAMES = b"0017power:screen_state:wake001apower:screen_state:standby"
REQUEST_TEXT = "get_random=512\\x00"
DONE = "I seedwell: done populating /dev/random"
FAILED_OPEN = "E seedwell: failed to open QemuMiscPipe"
EXITING = "E seedwell: cannot open QemuMiscPipe, exiting"
CONNECT_ERROR = "E emulator PowerHAL: Error connecting to qemud hw-control service"
SEND_ERROR = "E emulator PowerHAL: Error sending power command to qemud hw-control service"
WAKE = "power:screen_state:wake"
STANDBY = "power:screen_state:standby"
CREDIT = 4096
RECORD = 512
START = "orvane-init: seedwell start"


def filler():
    """seedwell's filler text, from its one definition."""
    with open(os.path.join(ROOT, "seedwell", "entropy_pass.h")) as f:
        text = re.search(r'kFiller\[\] =\s*"([^"]*)"', f.read()).group(1)
    return text.encode() + b"\0"


def filler_after(arrived):
    """The 512 bytes a pass hands the kernel when only `arrived` came."""
    rest = filler()[len(arrived):]
    data = arrived + rest
    return data + b"\0" * (RECORD - len(data))


# ---------------------------------------------------------------- the runs

def accelerator():
    """KVM only where the processor itself has hardware virtualisation: a
    /dev/kvm may be a software virtualiser too slow for a stock kernel."""
    with open("/proc/cpuinfo") as f:
        flags = set(re.findall(r"\b(vmx|svm)\b", f.read()))
    return "kvm" if flags and os.path.exists("/dev/kvm") else "tcg"


class Run:
    """One boot of the machine for a scenario, and what it left."""

    def __init__(self, scenario, args, accel):
        self.scenario = scenario
        self.work = tempfile.mkdtemp(prefix=f"orvane-vm-{scenario.name}.")
        self.accel = accel
        self.args = args
        self.status = None
        self.events = []
        self.report = {}
        self.console = ""

    def command(self):
        image = self.args.image
        link = os.path.join(self.work, "link")
        os.mkdir(link)
        params = " ".join(f"orvane.{k}={v}" for k, v in self.scenario.guest.items())
        append = f"console=ttyS0 quiet cryptomgr.notests noisapnp edd=off panic=-1 {params}"
        qemu = [
            "qemu-system-i386", "-accel", self.accel, "-nodefaults", "-display", "none", "-monitor", "none",
            "-no-reboot", "-m", "256",
            "-kernel", os.path.join(image, "vmlinuz"), "-initrd", os.path.join(image, "initrd.gz"),
            "-append", append,
            "-serial", "file:" + os.path.join(self.work, "console.log"),
            "-device", "virtio-serial-pci",
            "-chardev", f"socket,id=pipe,path={link}/pipe",
            "-device", "virtserialport,chardev=pipe,name=orvane.pipe",
            "-chardev", f"socket,id=qemud,path={link}/qemud",
            "-device", "virtserialport,chardev=qemud,name=orvane.qemud",
            "-chardev", "file,id=report,path=" + os.path.join(self.work, "report"),
            "-device", "virtserialport,chardev=report,name=orvane.report",
        ]
        if os.geteuid() == 0:
            # The machine needs no privilege once its devices and files are
            # open: QEMU drops to an unprivileged user before the guest runs.
            qemu += ["-runas", "nobody"]
        timeout = int(self.scenario.guest.get("run", 8)) + 60
        sandbox = [os.path.join(self.args.build, "bin", "orvane-sandbox"), "--machine-link=" + link,
                   "--platform=" + os.path.join(self.work, "platform"), "--event-times", f"--timeout={timeout}"]
        if self.accel == "kvm":
            sandbox.append("--kvm")
        return sandbox + self.scenario.host + ["--"] + qemu

    def boot(self):
        with open(os.path.join(self.work, "sandbox.err"), "w") as err:
            self.status = subprocess.run(self.command(), stdin=subprocess.DEVNULL, stdout=err,
                                         stderr=subprocess.STDOUT).returncode
        events = os.path.join(self.work, "platform", "events")
        if os.path.exists(events):
            with open(events) as f:
                self.events = [json.loads(line) for line in f if line.strip()]
        self.report = read_report(os.path.join(self.work, "report"))
        console = os.path.join(self.work, "console.log")
        if os.path.exists(console):
            with open(console, errors="replace") as f:
                self.console = f.read()
        return self

    def finish(self, keep):
        if keep:
            dest = os.path.join(keep, self.scenario.name)
            shutil.rmtree(dest, ignore_errors=True)
            shutil.copytree(self.work, dest, symlinks=True)
        shutil.rmtree(self.work, ignore_errors=True)

    # What the host recorded.
    def kind(self, kind, **fields):
        return [e for e in self.events if e["kind"] == kind and all(e.get(k) == v for k, v in fields.items())]

    def replies(self):
        return [bytes.fromhex(e["hex"]) for e in self.kind("reply", channel=1) if "hex" in e]

    # What the guest reported.
    def value(self, name):
        return self.report.get("values", {}).get(name)

    def log(self, tag=None):
        lines = []
        for line in self.report.get("log", []):
            m = re.match(r"^\S+ \S+\s+\d+ (. (\S[^:]*): .*)$", line)
            if m and (tag is None or m.group(2) == tag):
                lines.append(m.group(1))
        return lines

    def records(self):
        """Every RNDADDENTROPY the guest kernel's trace holds, in order."""
        out = []
        for line in self.report.get("trace", []):
            m = re.search(r"\s(\d+\.\d+): rndaddentropy: .* count=(-?\d+) size=(-?\d+) (d0=.*)$", line)
            if not m:
                continue
            words = dict(re.findall(r"d(\d+)=0x([0-9a-f]+)", m.group(4)))
            data = b"".join(int(words[str(i)], 16).to_bytes(8, "little") for i in range(64))
            out.append({"t": float(m.group(1)), "count": int(m.group(2)), "size": int(m.group(3)), "data": data})
        return out

    def trace_mark(self, text):
        for line in self.report.get("trace", []):
            m = re.search(r"\s(\d+\.\d+): tracing_mark_write: (.*)$", line)
            if m and m.group(2) == text:
                return float(m.group(1))
        return None

    def kernel_log_time(self, text):
        for line in self.report.get("dmesg", []):
            m = re.match(r"^\[\s*(\d+\.\d+)\] (.*)$", line)
            if m and text in m.group(2):
                return float(m.group(1))
        return None

    def started(self):
        """Whether the init marked in the kernel log the point where seedwell starts (or would)."""
        return self.kernel_log_time(START) is not None

    def ready_after_start(self):
        """Seconds from that start to "crng init done", in the kernel log's clock; None when not ready."""
        start, ready = self.kernel_log_time(START), self.kernel_log_time("crng init done")
        return ready - start if start is not None and ready is not None else None

    def ran_after_start(self):
        """Seconds the guest ran after that start, by its own uptime."""
        return float(self.value("uptime") or 0) - float(self.value("seedwell-start") or 0)


def read_report(path):
    """The guest's report: "== name value" lines, and sections of lines."""
    report = {"values": {}}
    if not os.path.exists(path):
        return report
    section = None
    with open(path, errors="replace") as f:
        for line in f.read().splitlines():
            if line.startswith("== "):
                name, _, value = line[3:].partition(" ")
                if value:
                    report["values"][name] = value
                    section = None
                else:
                    section = name
                    report[section] = []
            elif section is not None:
                report[section].append(line)
    return report


# ---------------------------------------------------------------- checks

class Checks:
    def __init__(self, run):
        self.run = run
        self.lines = []

    def check(self, ok, what, detail=""):
        self.lines.append((bool(ok), what, detail))
        return bool(ok)

    def note(self, what):
        """A figure the run measured, printed beside the checks."""
        self.lines.append((None, what, ""))


def booted(c):
    run = c.run
    return c.check("end" in run.report, "the guest booted, ran its scenario and wrote its report",
                   f"sandbox status {run.status}")


def gaps(times):
    return [round(b - a, 2) for a, b in zip(times, times[1:])]


def check_records(c, expected):
    """The kernel's records against (credit, data) pairs, in order."""
    records = c.run.records()
    c.check(len(records) == len(expected), f"the kernel took {len(expected)} RNDADDENTROPY records",
            f"it took {len(records)}")
    for i, (rec, (credit, data)) in enumerate(zip(records, expected), 1):
        c.check(rec["count"] == credit and rec["size"] == RECORD and rec["data"] == data,
                f"record {i}: entropy_count {credit}, buf_size {RECORD}, the 512 data bytes expected",
                f"entropy_count {rec['count']}, buf_size {rec['size']}, data "
                f"{'as expected' if rec['data'] == data else 'differs'}")
    return records


def healthy(c):
    run = c.run
    if not booted(c):
        return
    requests = run.kind("request", channel=1)
    writes = [bytes.fromhex(e["hex"]) for e in run.kind("write", channel=1)]
    c.check(writes and writes == [CONNECT_TEXT] + REQUEST * len(requests),
            'the host took, byte for byte, the connect text "pipe:QemuMiscPipe" and its zero byte, then for '
            'each pass the length word 15 and "get_random=512" with its zero byte', f"{len(writes)} writes")
    c.check(requests and all(r["text"] == REQUEST_TEXT and r["length"] == 15 for r in requests),
            'the host parsed each request as "get_random=512"', f"{len(requests)} requests")
    replies = run.replies()
    records = check_records(c, [(CREDIT, r[:RECORD]) for r in replies])
    times = [r["t"] for r in records]
    steps = gaps(times)
    c.check(len(steps) == 3 and all(4.5 <= s <= 6 for s in steps[:2]) and 59 <= steps[2] <= 62,
            "passes 5 s apart until sys.boot_completed is set (at 7 s), then the next a minute later",
            f"gaps {steps} s")
    c.check(run.log("seedwell") == [DONE] * len(records), "seedwell logged one done line per pass",
            f"{run.log('seedwell')}")
    c.check(run.value("entropy_avail") == "256", "entropy_avail is 256 (where this kernel stops)",
            f"{run.value('entropy_avail')}")
    # The trace and the kernel log keep clocks of their own: each delay is
    # taken within one of them, from the start written into both.
    start = run.trace_mark("seedwell start")
    first = times[0] - start if records and start is not None else None
    delay = run.ready_after_start()
    c.check(first is not None and delay is not None and 0 <= delay <= first + 0.5,
            '"crng init done" comes with the first pass, not before seedwell starts',
            f"ready {delay:.3f} s after the start, first record {first:.3f} s after it"
            if first is not None and delay is not None else f"first record {first}, ready {delay}")
    if run.value("init-start"):
        c.note(f"boot to the guest's init (its shell): {float(run.value('init-start')):.2f} s of guest uptime")
    execs, opens = run.kind("guest-exec"), run.kind("open")
    if execs and opens:
        c.note(f"QEMU's start to seedwell's open of the pipe device, on the host's clock: "
               f"{opens[0]['t'] - execs[0]['t']:.2f} s")
    if first is not None:
        c.note(f"seedwell's start to its first record in the kernel: {first * 1000:.0f} ms")
    c.check(run.value("seedwell-status") == "running", "seedwell is still on its schedule when the guest ends")
    power_pipe(c)


def power_pipe(c):
    run = c.run
    connect = run.kind("connect", service="qemud:hw-control")
    c.check(connect, 'the module connected through the pipe device')
    if connect:
        channel = connect[0]["channel"]
        writes = b"".join(bytes.fromhex(e["hex"]) for e in run.kind("write", channel=channel))
        c.check(writes == HW_CONNECT_TEXT + FRAMES,
                'the host took "pipe:qemud:hw-control", then the wake and standby frames, byte for byte',
                f"{writes!r}")
    c.check([e["text"] for e in run.kind("command")] == [WAKE, STANDBY],
            "the host parsed the wake and standby frames, in order", f"{[e['text'] for e in run.kind('command')]}")
    c.check(run.value("power-status") == "0" and run.log("emulator PowerHAL") == [],
            "the power service exited 0 and the module logged nothing", f"{run.log('emulator PowerHAL')}")


def without_seedwell(c):
    run = c.run
    if not booted(c):
        return
    window = float(run.scenario.guest["run"])
    delay = run.ready_after_start()
    c.check(not run.records(), "no RNDADDENTROPY reached the kernel")
    c.check(run.started() and (delay is None or delay > window),
            f"without seedwell the generator is not ready within {window:.0f} s of the same point",
            f"not ready {run.ran_after_start():.1f} s after it, when the guest ended" if delay is None
            else f"ready after {delay:.1f} s")
    # Power through the qemud socket: the pipe device refuses hw-control.
    c.check(run.kind("connect", text="pipe:qemud:hw-control", refused=True),
            "the host refused hw-control on the pipe device")
    c.check(run.kind("qemud-connect", service="hw-control"), "the module connected through the qemud socket")
    sent = b"".join(bytes.fromhex(e["hex"]) for e in run.kind("qemud-bytes"))
    c.check(sent == FRAMES, "after the handshake the relay took the wake and standby frames, byte for byte",
            f"{sent!r}")
    c.check([e["text"] for e in run.kind("command")] == [WAKE, STANDBY],
            "the host parsed the wake and standby frames from the socket", f"{[e['text'] for e in run.kind('command')]}")
    c.check(run.value("power-status") == "0" and run.log("emulator PowerHAL") == [],
            "the power service exited 0 and the module logged nothing")


def service_absent(c):
    run = c.run
    if not booted(c):
        return
    check_records(c, [(0, filler_after(b""))])
    c.check(run.log("seedwell") == [FAILED_OPEN, DONE, EXITING], "seedwell logged its three lines, in order",
            f"{run.log('seedwell')}")
    c.check(run.value("seedwell-status") == "1", "seedwell exited with status 1", f"{run.value('seedwell-status')}")
    c.check(run.log("emulator PowerHAL") == [CONNECT_ERROR, SEND_ERROR, SEND_ERROR],
            "with neither way to the host the module logged the connect error, then one per command",
            f"{run.log('emulator PowerHAL')}")
    c.check(not run.kind("command"), "no frame reached the host")


def cut_and_interrupted(c):
    run = c.run
    if not booted(c):
        return
    replies = run.replies()
    c.check(len(replies) == 2 and len(replies[1]) == 96, "the host sent one reply whole and cut the second",
            f"{[len(r) for r in replies]} bytes")
    c.check(len(run.kind("fault", action="eintr")) == 7 + 200, "the host interrupted the guest's calls 207 times",
            f"{len(run.kind('fault', action='eintr'))}")
    if len(replies) == 2:
        check_records(c, [(CREDIT, replies[0]), (0, filler_after(replies[1])), (0, filler_after(b""))])
    c.check(run.log("seedwell") == [DONE] * 3, "seedwell logged a done line each pass and went on",
            f"{run.log('seedwell')}")
    c.check(run.value("seedwell-status") == "running", "seedwell is still on its schedule")


def channel_closed(c):
    run = c.run
    if not booted(c):
        return
    c.check(run.kind("reply", channel=1, none="channel-ended"), "the host ended the channel")
    check_records(c, [(0, filler_after(b"")), (0, filler_after(b""))])
    c.check(run.log("seedwell") == [DONE] * 2, "seedwell logged a done line each pass and went on",
            f"{run.log('seedwell')}")
    c.check(len(run.kind("open")) == 1, "seedwell never reopened the channel")


class Scenario:
    def __init__(self, name, title, guest, host, checks):
        self.name, self.title, self.guest, self.host, self.checks = name, title, guest, host, checks


SCENARIOS = [
    Scenario("healthy", "healthy boot", {"seedwell": 1, "boot_completed": 7, "run": 72, "power": "wake,standby"},
             [], healthy),
    Scenario("without-seedwell", "the same guest without seedwell",
             {"seedwell": 0, "run": 20, "power": "wake,standby"}, ["--refuse=qemud:hw-control"], without_seedwell),
    Scenario("service-absent", "the misc service and hw-control absent on the host",
             {"run": 4, "power": "wake,standby"},
             ["--refuse=QemuMiscPipe", "--refuse=qemud:hw-control", "--qemud=lower"], service_absent),
    Scenario("cut-and-interrupted", "EINTR bursts, then a reply cut after 100 bytes",
             {"run": 12}, ["--fault=r@1:eintr*7", "--fault=w@3:eintr*200", "--misc-reply=2:cut=100"],
             cut_and_interrupted),
    Scenario("channel-closed", "the host closes the channel unanswered", {"run": 7},
             ["--misc-reply=1:close"], channel_closed),
]


STORY = [
    Scenario("demo", "seedwell in the guest", {"seedwell": 1, "boot_completed": 7, "run": 16, "power": "wake,standby"},
             [], None),
    Scenario("demo-without-seedwell", "the same guest without seedwell", {"seedwell": 0, "run": 16}, [], None),
]


def story(runs):
    run, bare = runs
    for r in runs:
        if "end" not in r.report:
            print(f"the machine of '{r.scenario.name}' did not finish (sandbox status {r.status});"
                  " its console's last lines:\n" + "\n".join(r.console.splitlines()[-15:]))
            return 1
    print("== seedwell in the 32-bit guest; the host simulator answers from outside the machine")
    print("   sys.boot_completed is set 7 s after seedwell starts, so the pass after it is a minute away.")
    connect = run.kind("connect", channel=1)
    if connect:
        print(f"  [host]    channel 1 connected to {connect[0].get('service', connect[0].get('text'))}")
    start = run.trace_mark("seedwell start")
    requests, replies, records = run.kind("request", channel=1), run.replies(), run.records()
    for i, rec in enumerate(records):
        print(f"  pass {i + 1}, {rec['t'] - start:6.3f} s after seedwell's start (the guest's clock):")
        if i < len(requests):
            print(f"  [host]    request {requests[i]['text']}")
        if i < len(replies):
            print(f"  [host]    served {len(replies[i])} bytes: {replies[i][:16].hex()}...")
        same = i < len(replies) and rec["data"] == replies[i][:RECORD]
        print(f"  [kernel]  RNDADDENTROPY entropy_count={rec['count']} buf_size={rec['size']} "
              f"data {rec['data'][:16].hex()}... ({'the host' if same else 'not the host'}'s bytes, all 512)")
    for line in run.log("seedwell"):
        print(f"  [log]     {line}")
    if (delay := run.ready_after_start()) is not None:
        print(f"  [kernel]  random: crng init done, {delay:.3f} s after seedwell started")
    print(f"  [kernel]  entropy_avail {run.value('entropy_avail')}")
    print("== power.tarrow in the guest: the power service wakes the screen, then puts it on standby")
    for e in run.kind("connect", service="qemud:hw-control"):
        print(f"  [host]    channel {e['channel']} connected to qemud:hw-control through the pipe device")
    for e in run.kind("command"):
        print(f"  [host]    hw-control command {e['text']}")
    print(f"  [guest]   power-service exited {run.value('power-status')}; "
          f"the module logged {len(run.log('emulator PowerHAL'))} lines")
    print("== the same guest without seedwell")
    if (delay := bare.ready_after_start()) is None:
        print(f"  [kernel]  no crng init done {bare.ran_after_start():.1f} s after the same point; "
              f"entropy_avail {bare.value('entropy_avail')}")
    else:
        print(f"  [kernel]  random: crng init done, {delay:.1f} s after the same point")
    return 0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    parser.add_argument("--image", required=True)
    parser.add_argument("--only", action="append")
    parser.add_argument("--keep")
    parser.add_argument("--jobs", type=int, default=2)
    parser.add_argument("--accel", choices=["kvm", "tcg"])
    parser.add_argument("--story", action="store_true")
    args = parser.parse_args()
    state = {"accel": args.accel or accelerator()}
    size = sum(os.path.getsize(os.path.join(args.image, f)) for f in ("vmlinuz", "initrd.gz"))
    print(f"machine: qemu-system-i386, accelerator {state['accel']}, image {size / 1e6:.1f} MB "
          f"(kernel and initramfs) in {args.image}", flush=True)

    def boot(scenario):
        run = Run(scenario, args, state["accel"]).boot()
        if "end" not in run.report and run.accel == "kvm" and not args.accel:
            # KVM that does not boot a stock kernel: the software emulator.
            print("     KVM did not boot the guest; QEMU's software emulator from here on", flush=True)
            state["accel"] = "tcg"
            run.finish(None)
            run = Run(scenario, args, "tcg").boot()
        return run

    if args.story:
        with ThreadPoolExecutor(max_workers=2) as pool:
            runs = list(pool.map(boot, STORY))
        try:
            return story(runs)
        finally:
            for run in runs:
                run.finish(args.keep)

    scenarios = [s for s in SCENARIOS if not args.only or s.name in args.only]
    lock = threading.Lock()
    passed = failed = 0

    def one(scenario):
        run = boot(scenario)
        try:
            report(run)
        finally:
            run.finish(args.keep)

    def report(run):
        nonlocal passed, failed
        scenario = run.scenario
        checks = Checks(run)
        scenario.checks(checks)
        with lock:
            host = " ".join(scenario.host) or "the host as is"
            print(f"== {scenario.name}: {scenario.title} ({host}; {run.accel})", flush=True)
            for ok, what, detail in checks.lines:
                if ok is None:
                    print(f"     {scenario.name}: {what}", flush=True)
                    continue
                passed, failed = passed + ok, failed + (not ok)
                print(f"{'ok  ' if ok else 'FAIL'} {scenario.name}: {what}" + (f" ({detail})" if detail else ""),
                      flush=True)
            if any(ok is False for ok, _, _ in checks.lines):
                print(f"     {scenario.name}: the console's last lines:\n" + "\n".join(run.console.splitlines()[-15:]),
                      flush=True)

    # The long healthy boot runs beside the others, two machines at a time.
    with ThreadPoolExecutor(max_workers=max(1, args.jobs)) as pool:
        list(pool.map(one, scenarios))
    print(f"{passed} passed, {failed} failed")
    return 0 if failed == 0 and passed > 0 else 1


if __name__ == "__main__":
    sys.exit(main())
