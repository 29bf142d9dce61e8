"""Booting the 32-bit machine once, under orvane-sandbox --machine-link, so
that the host simulator serves its pipe device and qemud socket from outside,
and keeping what the boot left (vm/report.py reads it)."""
import argparse
import contextlib
import os
import platform
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
from dataclasses import dataclass, field

from report import HostRecord, Report


def options_parser():
    """The parser of a driver's options, which names itself as the command
    that was typed (scripts/vm.sh says which) in every refusal."""
    command = os.environ.get("ORVANE_VM_COMMAND")
    if not command:
        return argparse.ArgumentParser()
    return argparse.ArgumentParser(prog=command, usage=f"{command} [BUILD_DIR [-- OPTIONS]]   "
                                   f"(scripts/vm.sh --help says more)")


def positive(text):
    """An option's count: a whole number of at least 1."""
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"{text!r} is not a whole number") from None
    if value < 1:
        raise argparse.ArgumentTypeError(f"{value} is out of range: at least 1")
    return value


# Runs not finished yet, so that a signal to this program ends their machines
# and removes what they made.
_live = set()
_live_lock = threading.Lock()
# Set once a signal ends the program: what the runs left is no one's to read.
ending = threading.Event()

# What QEMU says when KVM cannot run the guest, and how long a boot may
# show nothing on its console before KVM is taken as unable to run it.
KVM_FAILURE = "KVM internal error"
KVM_NO_PROGRESS_S = 10

# How long a guest takes on an idle machine here (QEMU's software emulator,
# one guest processor) from QEMU's start to its init's first line. A machine
# that gets there later is that much slower, and its run's deadline and the
# scenarios' windows are stretched by as much: a slow machine makes a slow
# run, not a failure. The time is the host's own, read off its clock when
# the console shows the line, never what the guest says of itself, and the
# stretch is bounded: a guest that holds its line back buys at most
# MAX_SLOWNESS times its deadline.
NOMINAL_INIT_S = 1.5
MAX_SLOWNESS = 10
# The deadline after the init's start: the scenario's run, its wait for
# late passes (as long again), and this much for the report and power-off,
# each times the slowness.
DEADLINE_SLACK_S = 30
# The sandbox's own time-out, a backstop for a machine whose init never
# says it started: this many times the run and the slack.
BACKSTOP_FACTOR = 10
INIT_STARTED = re.compile(r"orvane-init: started at (\d+\.\d+) s of uptime")


def slowness(init_s):
    """How much slower than NOMINAL_INIT_S this machine reached its init,
    at least 1 and at most MAX_SLOWNESS."""
    return min(MAX_SLOWNESS, max(1.0, init_s / NOMINAL_INIT_S)) if init_s else 1.0


@contextlib.contextmanager
def every_30_s(say):
    """Prints say() every 30 s while the block runs, so that a long step of
    booting machines never goes quiet."""
    stop = threading.Event()
    began = time.monotonic()

    def tick():
        while not stop.wait(30):
            print(f"  ... {say()}, {time.monotonic() - began:.0f} s so far", flush=True)

    ticker = threading.Thread(target=tick, daemon=True)
    ticker.start()
    try:
        yield
    finally:
        stop.set()
        ticker.join()


def end_on_signals():
    """SIGTERM, SIGINT and SIGHUP end every machine this program started (the
    sandbox ends its guest and cleans up after itself when signalled) and
    remove the runs' directories, then end the program."""
    def handler(sig, _frame):
        ending.set()
        with _live_lock:
            runs = list(_live)
        for run in runs:
            run.end()
        for run in runs:
            run.finish(None)
        sys.exit(128 + sig)
    for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        signal.signal(sig, handler)


def host_facts():
    """The build machine as a result's reader needs it: processor, CPUs this
    process may use (affinity and cgroup quota), load at the start, kernel."""
    def lines(path):
        try:
            with open(path, errors="replace") as f:
                return f.read().splitlines()
        except OSError:
            return []
    model = next((l.split(":", 1)[1].strip() for l in lines("/proc/cpuinfo") if l.startswith("model name")), "?")
    cpus = f"{len(os.sched_getaffinity(0))} of {os.cpu_count()} logical CPUs in the affinity mask"
    quota = lines("/sys/fs/cgroup/cpu.max")
    if quota and quota[0].split()[0] != "max":
        limit, period = (int(x) for x in quota[0].split()[:2])
        cpus += f", a cgroup quota of {limit / period:g} CPUs"
    load = lines("/proc/loadavg")
    return {"processor": model, "cpus": cpus, "load": " ".join(load[0].split()[:3]) if load else "?",
            "kernel": f"{platform.system()} {platform.release()} {platform.machine()}"}


class Booter:
    """Boots runs with KVM where the processor has hardware virtualisation,
    and with QEMU's software emulator from the first boot that KVM could not
    run (QEMU said so, or the console stayed empty), unless the accelerator
    was given."""

    def __init__(self, build, image, forced=None):
        self.build, self.image, self.forced = build, image, forced
        self.accel = forced or accelerator()

    def boot(self, scenario):
        run = Run(scenario, self.build, self.image, self.accel).boot()
        if (run.kvm_failed or not run.report.ended) and run.accel == "kvm" and not self.forced:
            print("     KVM did not boot the guest; QEMU's software emulator from here on", flush=True)
            self.accel = "tcg"
            run.finish(None)
            run = Run(scenario, self.build, self.image, "tcg").boot()
        return run


def accelerator():
    """KVM only where the processor itself has hardware virtualisation: a
    /dev/kvm may be a software virtualiser too slow for a stock kernel."""
    with open("/proc/cpuinfo") as f:
        flags = set(re.findall(r"\b(vmx|svm)\b", f.read()))
    return "kvm" if flags and os.path.exists("/dev/kvm") else "tcg"


@dataclass
class Scenario:
    """What a boot runs: the guest's part (kernel command line words
    orvane.NAME=VALUE, see vm/guest/init) and the host's options."""
    name: str
    title: str
    guest: dict
    host: list
    checks: object = None
    # More of QEMU's options: devices the machine has beyond the usual.
    qemu: list = field(default_factory=list)


@dataclass
class Run:
    """One boot of the machine for a scenario, and what it left."""
    scenario: Scenario
    build: str
    image: str
    accel: str
    work: str = field(init=False)
    status: int = None
    record: HostRecord = field(default_factory=HostRecord)
    report: Report = field(default_factory=Report)
    console: str = ""
    # Set when KVM was tried and could not run the guest, with why.
    kvm_failed: bool = False
    kvm_error: str = ""
    # The guest's uptime when its init started, as its console said, and the
    # run's deadline that came of it; why the run was ended at it, if it was.
    init_uptime: float = 0.0
    deadline_note: str = ""
    _init_seen: float = 0.0  # the host's clock when the console showed the init's start
    _started: float = 0.0    # and when QEMU's sandbox was started
    process: object = field(default=None, repr=False)

    def __post_init__(self):
        self.work = tempfile.mkdtemp(prefix=f"orvane-vm-{self.scenario.name}.")
        with _live_lock:
            _live.add(self)

    def __hash__(self):
        return id(self)

    def command(self):
        """The sandbox's command line, with QEMU as its guest command."""
        link = os.path.join(self.work, "link")
        params = " ".join(f"orvane.{k}={v}" for k, v in self.scenario.guest.items())
        append = f"console=ttyS0 quiet cryptomgr.notests noisapnp edd=off panic=-1 {params}"
        qemu = [
            "qemu-system-i386", "-accel", self.accel, "-nodefaults", "-display", "none", "-monitor", "none",
            "-no-reboot", "-m", "256",
            "-kernel", os.path.join(self.image, "vmlinuz"), "-initrd", os.path.join(self.image, "initrd.gz"),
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
        qemu += self.scenario.qemu
        if os.geteuid() == 0:
            # The machine needs no privilege once its devices and files are
            # open: QEMU drops to an unprivileged user before the guest runs.
            qemu += ["-runas", "nobody"]
        timeout = BACKSTOP_FACTOR * (2 * self.run_s() + DEADLINE_SLACK_S)
        sandbox = [os.path.join(self.build, "bin", "orvane-sandbox"), "--machine-link=" + link,
                   "--platform=" + os.path.join(self.work, "platform"), "--event-times", f"--timeout={timeout}"]
        if self.accel == "kvm":
            sandbox.append("--kvm")
        return sandbox + self.scenario.host + ["--"] + qemu

    def run_s(self):
        return int(self.scenario.guest.get("run", 8))

    def slowness(self):
        return slowness(self._init_seen - self._started if self._init_seen else 0.0)

    def _past_deadline(self, console):
        """Whether the run has gone past its deadline, which is set once the
        console shows the init's start."""
        if not self.init_uptime:
            if os.path.exists(console):
                with open(console, errors="replace") as f:
                    m = INIT_STARTED.search(f.read())
                if m:
                    self.init_uptime = float(m.group(1))
                    self._init_seen = time.monotonic()
            return False
        allowed = (2 * self.run_s() + DEADLINE_SLACK_S) * self.slowness()
        if time.monotonic() - self._init_seen <= allowed:
            return False
        self.deadline_note = (f"ended {allowed:.0f} s after its init started (the run, its wait for late passes "
                              f"and {DEADLINE_SLACK_S} s, times {self.slowness():.1f}: the host saw the init start "
                              f"{self._init_seen - self._started:.2f} s after QEMU's, {NOMINAL_INIT_S} s on an "
                              f"idle machine)")
        return True

    def boot(self):
        os.mkdir(os.path.join(self.work, "link"))
        err_path = os.path.join(self.work, "sandbox.err")
        console = os.path.join(self.work, "console.log")
        with open(err_path, "w") as err:
            self.process = subprocess.Popen(self.command(), stdin=subprocess.DEVNULL, stdout=err,
                                            stderr=subprocess.STDOUT)
            started = self._started = time.monotonic()
            while self.process.poll() is None:
                time.sleep(0.2)
                if self.accel == "kvm" and not self.kvm_failed:
                    self.kvm_error = self._kvm_cannot_run(err_path, console, started)
                    if self.kvm_error:
                        self.kvm_failed = True
                        self.end()
                if not self.deadline_note and self._past_deadline(console):
                    self.end()
            self.status = self.process.returncode
        self.record = HostRecord.read(os.path.join(self.work, "platform", "events"))
        self.report = Report.read(os.path.join(self.work, "report"))
        if os.path.exists(console):
            with open(console, errors="replace") as f:
                self.console = f.read()
        return self

    @staticmethod
    def _kvm_cannot_run(err_path, console, started):
        """Why KVM cannot run the guest: QEMU's own line saying so, or a
        console still empty; "" while neither."""
        with open(err_path, errors="replace") as f:
            said = next((line.strip() for line in f if KVM_FAILURE in line), "")
        if said:
            return f"QEMU: {said}"
        empty = not os.path.exists(console) or os.path.getsize(console) == 0
        if empty and time.monotonic() - started > KVM_NO_PROGRESS_S:
            return f"the console showed nothing within {KVM_NO_PROGRESS_S} s"
        return ""

    def end(self):
        """Ends the machine: its sandbox, by the process id this run got."""
        if self.process is not None and self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()

    def finish(self, keep):
        """Removes the run's directory, keeping a copy under `keep` if given."""
        with _live_lock:
            _live.discard(self)
        if keep and not ending.is_set():
            dest = os.path.join(keep, self.scenario.name)
            shutil.rmtree(dest, ignore_errors=True)
            shutil.copytree(self.work, dest, symlinks=True, ignore_dangling_symlinks=True)
        shutil.rmtree(self.work, ignore_errors=True)
