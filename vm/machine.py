"""Booting the 32-bit machine once, under orvane-sandbox --machine-link, so
that the host simulator serves its pipe device and qemud socket from outside,
and keeping what the boot left (vm/report.py reads it)."""
import os
import re
import shutil
import subprocess
import tempfile
from dataclasses import dataclass, field

from report import HostRecord, Report


def accelerator():
    """KVM only where the processor itself has hardware virtualisation: a
    /dev/kvm may be a software virtualiser too slow for a stock kernel."""
    with open("/proc/cpuinfo") as f:
        flags = set(re.findall(r"\b(vmx|svm)\b", f.read()))
    return "kvm" if flags and os.path.exists("/dev/kvm") else "tcg"


@dataclass
class Scenario:
    """What a boot runs: the guest's part (kernel command line words
    orvane.NAME=VALUE, see vm/init) and the host's options."""
    name: str
    title: str
    guest: dict
    host: list
    checks: object = None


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

    def __post_init__(self):
        self.work = tempfile.mkdtemp(prefix=f"orvane-vm-{self.scenario.name}.")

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
        if os.geteuid() == 0:
            # The machine needs no privilege once its devices and files are
            # open: QEMU drops to an unprivileged user before the guest runs.
            qemu += ["-runas", "nobody"]
        timeout = int(self.scenario.guest.get("run", 8)) + 60
        sandbox = [os.path.join(self.build, "bin", "orvane-sandbox"), "--machine-link=" + link,
                   "--platform=" + os.path.join(self.work, "platform"), "--event-times", f"--timeout={timeout}"]
        if self.accel == "kvm":
            sandbox.append("--kvm")
        return sandbox + self.scenario.host + ["--"] + qemu

    def boot(self):
        os.mkdir(os.path.join(self.work, "link"))
        with open(os.path.join(self.work, "sandbox.err"), "w") as err:
            self.status = subprocess.run(self.command(), stdin=subprocess.DEVNULL, stdout=err,
                                         stderr=subprocess.STDOUT).returncode
        self.record = HostRecord.read(os.path.join(self.work, "platform", "events"))
        self.report = Report.read(os.path.join(self.work, "report"))
        console = os.path.join(self.work, "console.log")
        if os.path.exists(console):
            with open(console, errors="replace") as f:
                self.console = f.read()
        return self

    def finish(self, keep):
        """Removes the run's directory, keeping a copy under `keep` if given."""
        if keep:
            dest = os.path.join(keep, self.scenario.name)
            shutil.rmtree(dest, ignore_errors=True)
            shutil.copytree(self.work, dest, symlinks=True)
        shutil.rmtree(self.work, ignore_errors=True)
