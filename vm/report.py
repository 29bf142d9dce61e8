"""What a boot of the machine left, read back: the host's event record
(host/simulator/event_record.h, JSON Lines) and the guest's report, which
its init writes on the report port at the end (the kernel's trace of every
RNDADDENTROPY, the kernel log, entropy_avail, the platform log, the exit
statuses)."""
import json
import os
import re
from dataclasses import dataclass, field

# Where the init marks, in the kernel log and in the trace, the point where
# seedwell starts (or would).
START = "orvane-init: seedwell start"


@dataclass
class HostRecord:
    """The host's event record of a run."""
    events: list = field(default_factory=list)

    @classmethod
    def read(cls, path):
        if not os.path.exists(path):
            return cls()
        with open(path) as f:
            return cls([json.loads(line) for line in f if line.strip()])

    def kind(self, kind, **fields):
        return [e for e in self.events if e["kind"] == kind and all(e.get(k) == v for k, v in fields.items())]

    def replies(self, channel=1):
        """The bytes of every misc reply the host sent on a channel (seedwell's
        first, as it is where it opens first)."""
        return [bytes.fromhex(e["hex"]) for e in self.kind("reply", channel=channel) if "hex" in e]


@dataclass
class KernelRecord:
    """One RNDADDENTROPY as the guest kernel's trace saw it."""
    t: float
    count: int
    size: int
    data: bytes


@dataclass
class Report:
    """The guest's report: "== name value" lines, and sections of lines."""
    values: dict = field(default_factory=dict)
    sections: dict = field(default_factory=dict)

    @classmethod
    def read(cls, path):
        report = cls()
        if not os.path.exists(path):
            return report
        section = None
        with open(path, errors="replace") as f:
            for line in f.read().splitlines():
                if line.startswith("== "):
                    name, _, value = line[3:].partition(" ")
                    if value:
                        report.values[name] = value
                        section = None
                    else:
                        section = name
                        report.sections[section] = []
                elif section is not None:
                    report.sections[section].append(line)
        return report

    @property
    def ended(self):
        """Whether the guest got to the end of its scenario and said so."""
        return "end" in self.sections or "end" in self.values

    def value(self, name):
        return self.values.get(name)

    def log(self, tag=None):
        """Platform log lines as "P tag: message", of one tag or all."""
        lines = []
        for line in self.sections.get("log", []):
            m = re.match(r"^\S+ \S+\s+\d+ (. (\S[^:]*): .*)$", line)
            if m and (tag is None or m.group(2) == tag):
                lines.append(m.group(1))
        return lines

    def records(self):
        """Every RNDADDENTROPY the guest kernel's trace holds, in order."""
        out = []
        for line in self.sections.get("trace", []):
            m = re.search(r"\s(\d+\.\d+): rndaddentropy: .* count=(-?\d+) size=(-?\d+) (d0=.*)$", line)
            if not m:
                continue
            words = dict(re.findall(r"d(\d+)=0x([0-9a-f]{1,16})", m.group(4)))
            if any(str(i) not in words for i in range(64)):
                continue  # not a whole record: the guest wrote it, and is not trusted to
            data = b"".join(int(words[str(i)], 16).to_bytes(8, "little") for i in range(64))
            out.append(KernelRecord(float(m.group(1)), int(m.group(2)), int(m.group(3)), data))
        return out

    def trace_mark(self, text):
        for line in self.sections.get("trace", []):
            m = re.search(r"\s(\d+\.\d+): tracing_mark_write: (.*)$", line)
            if m and m.group(2) == text:
                return float(m.group(1))
        return None

    def kernel_log_time(self, text):
        for line in self.sections.get("dmesg", []):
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

    def exec_time(self, program, after):
        """The trace's time of the first exec of a path ending in `program`
        at or after the trace time `after`, or None."""
        for line in self.sections.get("trace", []):
            m = re.search(r"\s(\d+\.\d+): sched_process_exec: filename=(\S+)", line)
            if m and float(m.group(1)) >= after and m.group(2).endswith(program):
                return float(m.group(1))
        return None

    def first_fork(self, after, within=0.5):
        """The trace's time of the first fork by the init (process 1) at or
        after the trace time `after` and at most `within` seconds later, or
        None."""
        for line in self.sections.get("trace", []):
            m = re.search(r"\s(\d+\.\d+): sched_process_fork: comm=\S+ pid=1 child_comm", line)
            if m and after <= float(m.group(1)) <= after + within:
                return float(m.group(1))
        return None

    def first_after(self, event, after):
        """The trace's time of the first line of `event` (a trace event's
        name, "sched_process_exec" say) at or after the trace time `after`,
        or None."""
        for line in self.sections.get("trace", []):
            m = re.search(r"\s(\d+\.\d+): " + re.escape(event) + ":", line)
            if m and float(m.group(1)) >= after:
                return float(m.group(1))
        return None

    def trace_ready(self):
        """The trace's time of the kernel's "crng init done", as its printk
        passed the console trace point, or None."""
        for line in self.sections.get("trace", []):
            m = re.search(r"\s(\d+\.\d+): console: .*crng init done", line)
            if m:
                return float(m.group(1))
        return None

    def ready_after(self, trace_time):
        """Seconds from the trace's `trace_time` to "crng init done". The trace
        and the kernel log keep clocks of their own; the start written into
        both ties them. None when the generator was not ready."""
        start_trace, start_log = self.trace_mark("seedwell start"), self.kernel_log_time(START)
        ready = self.kernel_log_time("crng init done")
        if None in (start_trace, start_log, ready, trace_time):
            return None
        return (ready - start_log) - (trace_time - start_trace)

    def ran_after_start(self):
        """Seconds the guest ran after that start, by its own uptime."""
        return float(self.value("uptime") or 0) - float(self.value("seedwell-start") or 0)
