"""The fault sweep in the 32-bit machine: every case of the sandbox's sweep
(tests/fault_sweep/fault_sweep_cases.h, as machine_fault_sweep_test --list gives
them), run on the guest's own kernel, through its own pipe device, with the
host simulator on the other side of the machine's links.

The cases are dealt to a few machines booted at once, one boot a shard.
For each case in turn, the guest's runner (vm/guest/sweep_runner.cpp) says on its
step port that it is ready; this program sets that case's host faults over
the sandbox's control channel (the guest never chooses them), then tells the
runner which program to run, and takes what came of it back. Once the
machines are off, each case's host events are cut from its shard's record
(a case's channels numbered from 1, as in a run of its own), and
machine_fault_sweep_test checks every outcome against the expectations the
sandbox's sweep holds, under the same test names. What a failed case left
is kept under BUILD/vm-failures/sweep.

  sweep.py --build BUILD --image DIR [--shards N] [--only PATTERN] [--accel tcg|kvm]
           [--keep-outcomes DIR] [--timing FILE] [--rounds N --markdown FILE]
"""
import contextlib
import fnmatch
import json
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from concurrent.futures import ThreadPoolExecutor

from machine import (MAX_SLOWNESS, Run, Scenario, accelerator, end_on_signals, ending, host_facts, options_parser,
                     positive)

CHECKER = "machine_fault_sweep_test"
# What the guest's runner may send: it is the machine's, so it is bounded
# line by line, in an outcome, and over the whole shard.
MAX_LINE = 16384
MAX_OUTCOME_LINES = 2048
MAX_SHARD_BYTES = 64 * 1024 * 1024
# How long the runner may take over one step as a whole, from the host's
# word to its last line, on an idle machine (its own bound for a program's
# run is 30 s a phase), times the machine's slowness as the host measured it.
STEP_WAIT_S = 120
# The shard's whole run, for the machine's deadline: this much a case.
CASE_ALLOWANCE_S = 4


def list_cases(build):
    """[(test name, short name, program, [host options])] in the sweep's order."""
    out = subprocess.run([os.path.join(build, "bin", CHECKER), "--list"], check=True, capture_output=True,
                         text=True).stdout
    cases = []
    for line in out.splitlines():
        name, program, *options = line.split("\t")
        cases.append((name, name.rsplit("/", 1)[1], program, options))
    return cases


def log_record(line):
    """A platform log line as "P tag: message", without its time and
    process: "2026-01-01 00:00:00.000Z   123 I tag: message"."""
    parts = line.split(" ", 2)
    if len(parts) < 3:
        return line
    _, _, record = parts[2].lstrip(" ").partition(" ")
    return record or line


class StepBroken(Exception):
    """The guest's runner broke the step protocol, or went quiet."""


class Lines:
    """Lines from a stream, each bounded, all of them bounded in bytes, and
    each step's lines bounded in time as a whole (until())."""

    def __init__(self, sock, max_bytes=MAX_SHARD_BYTES):
        self.sock, self.held = sock, b""
        self.left, self.deadline = max_bytes, None

    def until(self, deadline):
        """The time.monotonic() by which every line of this step must have come."""
        self.deadline = deadline

    def next(self):
        while b"\n" not in self.held:
            if len(self.held) > MAX_LINE:
                raise StepBroken(f"a line longer than {MAX_LINE} bytes")
            if self.deadline is not None:
                left = self.deadline - time.monotonic()
                if left <= 0:
                    raise StepBroken("no answer within the step's wait")
                self.sock.settimeout(left)
            try:
                got = self.sock.recv(min(65536, self.left + 1))
            except socket.timeout:
                raise StepBroken("no answer within the step's wait") from None
            if not got:
                raise StepBroken("the stream ended")
            self.left -= len(got)
            if self.left < 0:
                raise StepBroken(f"more than {MAX_SHARD_BYTES} bytes from the runner in all")
            self.held += got
        line, self.held = self.held.split(b"\n", 1)
        if len(line) > MAX_LINE:
            raise StepBroken(f"a line longer than {MAX_LINE} bytes")
        return line.decode("utf-8", "replace")


class Shard:
    """One machine and its share of the cases."""

    def __init__(self, number, cases, build, image, accel):
        self.number, self.cases = number, cases
        scenario = Scenario(f"sweep-{number}", f"fault sweep, shard {number}",
                            {"sweep": 1, "run": CASE_ALLOWANCE_S * len(cases)}, ["--sweep-control"])
        self.run = Run(scenario, build, image, accel)
        self.step_path = os.path.join(self.run.work, "step")
        scenario.qemu = ["-chardev", f"socket,id=step,path={self.step_path}",
                         "-device", "virtserialport,chardev=step,name=orvane.step"]
        # Each case's outcome as the guest told it, written to the shard's
        # directory as it comes (outcomes/NAME.json); only its time is kept here.
        self.outcomes = {}  # short name -> {"took": seconds}
        self.outcome_dir = os.path.join(self.run.work, "outcomes")
        self.broken = ""    # why the stepping stopped short, if it did
        self.started = self.booted = self.ended = 0.0

    def go(self):
        listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        listener.bind(self.step_path)
        listener.listen(1)
        stepper = threading.Thread(target=self._step, args=(listener,))
        self.started = time.monotonic()
        stepper.start()
        self.run.boot()
        self.ended = time.monotonic()
        listener.close()
        stepper.join()
        return self

    def _wait(self):
        return STEP_WAIT_S * self.run.slowness()

    def _step(self, listener):
        with contextlib.ExitStack() as held:
            try:
                self._step_through(listener, held)
            except (StepBroken, OSError) as e:
                self.broken = str(e) or type(e).__name__

    def _step_through(self, listener, held):
        """Each case in turn; the port and the control channel are closed
        with `held`, however the stepping ends."""
        listener.settimeout(1)
        port = held.enter_context(self._accept(listener))
        control = held.enter_context(self._control())
        control.settimeout(30)
        os.makedirs(self.outcome_dir, exist_ok=True)
        guest, host = Lines(port), Lines(control)
        guest.until(time.monotonic() + self._wait())
        for _name, short, program, options in self.cases:
            if guest.next() != "ready":
                raise StepBroken("the runner did not say it was ready")
            self.booted = self.booted or time.monotonic()
            control.sendall(("\t".join(["case", short] + options) + "\n").encode())
            answer = host.next()
            if answer != "ok":
                raise StepBroken(f"the sandbox refused the case {short}: {answer}")
            began = time.monotonic()
            guest.until(began + self._wait())
            port.sendall(f"run {program} {short}\n".encode())
            with open(os.path.join(self.outcome_dir, short + ".json"), "w") as f:
                json.dump(self._outcome(guest, short), f)
            self.outcomes[short] = {"took": time.monotonic() - began}
            guest.until(time.monotonic() + self._wait())
        if guest.next() == "ready":
            port.sendall(b"end\n")

    def _accept(self, listener):
        while self.run.process is None or self.run.process.poll() is None:
            try:
                port, _ = listener.accept()
                return port
            except socket.timeout:
                continue
        raise StepBroken("the machine ended before it connected its step port")

    def _control(self):
        path = os.path.join(self.run.work, "link", "control")
        while self.run.process is None or self.run.process.poll() is None:
            try:
                control = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                control.connect(path)
                return control
            except OSError:
                control.close()
                time.sleep(0.05)
        raise StepBroken("the sandbox ended before its control channel was there")

    @staticmethod
    def _outcome(guest, short):
        """The runner's account of one case, checked line by line."""
        if guest.next() != f"outcome {short}":
            raise StepBroken(f"the runner did not answer for {short}")
        outcome = {"exit_status": None, "log": [], "credits": [], "descriptors": []}
        for _ in range(MAX_OUTCOME_LINES):
            line = guest.next()
            word, _, rest = line.partition(" ")
            try:
                if line == "done":
                    return outcome
                if word == "exit":
                    outcome["exit_status"] = None if rest == "running" else int(rest)
                elif word == "descriptors":
                    outcome["descriptors"] = [int(n) for n in rest.split()][:2]
                elif word == "credit":
                    count, size = (int(n) for n in rest.split())
                    outcome["credits"].append([count, size])
                elif word == "log":
                    outcome["log"].append(log_record(rest))
                elif word == "error":
                    # The runner could not run the case as the sweep runs it:
                    # the checker fails the case with this.
                    outcome["error"] = outcome.get("error") or rest[:200]
                else:
                    raise StepBroken(f"a line the runner does not send: {line[:80]!r}")
            except ValueError:
                raise StepBroken(f"a line that is not what its word says: {line[:80]!r}") from None
        raise StepBroken(f"more than {MAX_OUTCOME_LINES} lines for {short}")

    def records(self):
        """Each case's host events, cut from the shard's record: a channel's
        events go to the case in which it opened, numbered from 1 in the
        order of that case's opens, however late they came; other events
        go to the case they came in."""
        per_case = {short: [] for _, short, _, _ in self.cases}
        owner, numbers, current = {}, {}, None
        for event in self.run.record.events:
            event = {k: v for k, v in event.items() if k != "t"}
            if event["kind"] == "case":
                current = event["name"] if event["name"] in per_case else None
                continue
            if current is None:
                continue
            channel = event.get("channel")
            if channel is None:
                per_case[current].append(event)
                continue
            case = owner.setdefault(channel, current)
            number = numbers.setdefault(case, {})
            event["channel"] = number.setdefault(channel, len(number) + 1)
            per_case[case].append(event)
        return per_case


def sweep(args, build, cases, number=1):
    """One run of the sweep (round `number`): boots the shards, checks every
    outcome; its timing, with the names of the cases that failed."""
    count = max(1, min(args.shards, len(cases)))
    accel = args.accel or accelerator()
    # Dealt in turn, so that each shard gets its part of every kind of case.
    shards = [Shard(i + 1, cases[i::count], build, args.image, accel) for i in range(count)]
    print(f"fault sweep: {len(cases)} cases in {count} machines at once (qemu-system-i386, {accel})", flush=True)
    began = time.monotonic()
    done = threading.Event()

    def progress():
        # A line every 10 s while the machines run, so a long sweep is seen to go on.
        while not done.wait(10):
            ran = sum(len(shard.outcomes) for shard in shards)
            booted = sum(1 for shard in shards if shard.booted)
            print(f"  {ran} of {len(cases)} cases done, {booted} of {count} machines stepping, "
                  f"{time.monotonic() - began:.0f} s", flush=True)

    reporter = threading.Thread(target=progress, daemon=True)
    reporter.start()
    with ThreadPoolExecutor(max_workers=count) as pool:
        list(pool.map(Shard.go, shards))
    done.set()
    reporter.join()
    wall = time.monotonic() - began
    # Every round checks only what it wrote itself: its outcomes go to a
    # directory of its own, so a case this round did not finish has no
    # outcome and fails, whatever an earlier run left.
    outcomes = tempfile.mkdtemp(prefix="orvane-sweep-outcomes.")
    failures = os.path.join(build, "vm-failures", "sweep")
    try:
        if ending.is_set():
            return None
        if accel == "kvm" and not args.accel and any(s.run.kvm_failed for s in shards):
            return {"kvm_failed": True}
        for shard in shards:
            records = shard.records()
            for short, took in shard.outcomes.items():
                with open(os.path.join(shard.outcome_dir, short + ".json")) as f:
                    outcome = dict(json.load(f), records=records[short], shard=shard.number, **took)
                with open(os.path.join(outcomes, short + ".json"), "w") as f:
                    json.dump(outcome, f)
            note = f"slowness {shard.run.slowness():.1f}, sandbox status {shard.run.status}"
            if shard.run.kvm_error:
                note += f"; KVM could not run the guest ({shard.run.kvm_error})"
            print(f"  shard {shard.number}: {len(shard.outcomes)} of {len(shard.cases)} cases in "
                  f"{shard.ended - shard.started:.0f} s ({note})"
                  + (f"; stopped short: {shard.broken}" if shard.broken else ""), flush=True)
        checks = os.path.join(outcomes, "checks.json")
        # The cases go to the checker in a file: a command line has a limit.
        listed = os.path.join(outcomes, "cases.txt")
        with open(listed, "w") as f:
            f.writelines(name + "\n" for name, _, _, _ in cases)
        status = subprocess.run([os.path.join(build, "bin", CHECKER), f"--outcomes={outcomes}",
                                 f"--cases={listed}", f"--gtest_output=json:{checks}",
                                 "--gtest_brief=1"]).returncode
        failed = failed_tests(checks)
        if status != 0 and not failed:
            failed = ["(the checker failed without naming a case)"]
        shutil.rmtree(failures, ignore_errors=True)
        if failed:
            keep(failed, shards, outcomes, failures)
        if args.keep_outcomes:
            kept = args.keep_outcomes if args.rounds <= 1 else os.path.join(args.keep_outcomes, f"round-{number}")
            shutil.copytree(outcomes, kept, dirs_exist_ok=True)
        took = sorted(o["took"] for s in shards for o in s.outcomes.values())
        boots = sorted(s.booted - s.started for s in shards if s.booted)
        # How far the machines' waits were stretched, against the cap past
        # which they stretch no further.
        slowest = max((s.run.slowness() for s in shards), default=1.0)
        timing = {"cases": len(cases), "shards": count, "accelerator": accel, "wall_s": round(wall, 1),
                  "boot_s": summary(boots), "case_s": summary(took), "ran": len(took), "failed": failed,
                  "slowness": round(slowest, 1), "slowness_cap": MAX_SLOWNESS}
        if took:
            print(f"fault sweep: {len(cases) - len(failed)} of {len(cases)} cases passed in the machine; "
                  f"{wall:.0f} s in all, {count} machines; a case {timing['case_s']['median']:.2f} s "
                  f"(median, {timing['case_s']['min']:.2f} to {timing['case_s']['max']:.2f}); the slowest "
                  f"machine's slowness {slowest:.1f}, of a cap of {MAX_SLOWNESS}", flush=True)
        else:
            print("fault sweep: no case ran", flush=True)
        return timing
    finally:
        shutil.rmtree(outcomes, ignore_errors=True)
        for shard in shards:
            shard.run.finish(None)


def main():
    parser = options_parser()
    parser.add_argument("--build", required=True)
    parser.add_argument("--image", required=True)
    # As many machines as there are processors, at most 10: each busy machine
    # beyond them would only stretch every machine's waits.
    parser.add_argument("--shards", type=positive, default=min(10, len(os.sched_getaffinity(0))))
    parser.add_argument("--only", help="the cases whose names match this shell pattern")
    parser.add_argument("--accel", choices=["kvm", "tcg"])
    parser.add_argument("--keep-outcomes", help="keep each case's outcome here, as NAME.json (a new or empty "
                        "directory; with --rounds, one round-N directory in it a round)")
    parser.add_argument("--timing", help="write the run's wall time and per-case cost here (JSON)")
    parser.add_argument("--rounds", type=positive, default=1, help="run the whole sweep this many times")
    parser.add_argument("--markdown", help="write the rounds' figures here, as the benchmark shows them")
    parser.add_argument("--check-options", action="store_true",
                        help="only check the options, before the image is made, and exit")
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    if args.keep_outcomes and os.path.isdir(args.keep_outcomes) and os.listdir(args.keep_outcomes):
        parser.error(f"--keep-outcomes {args.keep_outcomes} is not empty: its outcomes would be taken for this run's")
    # The cases come from the build's checker: before scripts/vm.sh has made
    # the build, only the other options can be checked (it checks again).
    if not os.path.isfile(os.path.join(build, "bin", CHECKER)):
        if args.check_options and os.environ.get("ORVANE_VM_BEFORE_BUILD") == "1":
            return 0
        parser.error(f"the build {args.build} has no {CHECKER}: the sweep needs a build of the default preset")
    cases = [c for c in list_cases(build) if not args.only or fnmatch.fnmatchcase(c[0], args.only)]
    if not cases:
        parser.error(f"no case matches {args.only}")
    if args.check_options:
        return 0
    if args.keep_outcomes:
        os.makedirs(args.keep_outcomes, exist_ok=True)
    end_on_signals()
    facts = host_facts()
    rounds = []
    for number in range(1, max(1, args.rounds) + 1):
        timing = sweep(args, build, cases, number)
        if timing is None:
            return 1
        if timing.get("kvm_failed"):
            # As the scenarios do: QEMU's software emulator from here on.
            print("     KVM did not boot the guest; QEMU's software emulator from here on", flush=True)
            args.accel = "tcg"
            timing = sweep(args, build, cases, number)
        rounds.append(timing)
    if args.timing:
        with open(args.timing, "w") as f:
            json.dump({"rounds": rounds, "host": facts}, f, indent=1)
    if args.markdown:
        with open(args.markdown, "w") as f:
            f.write(markdown(rounds, facts, build))
    # A round passes only when every case ran in it and none failed.
    return 0 if all(r["ran"] == r["cases"] and not r["failed"] for r in rounds) else 1


def markdown(rounds, facts, build):
    """The rounds' wall times and per-case costs, as measured."""
    walls = sorted(r["wall_s"] for r in rounds)
    cases = [r["case_s"]["median"] for r in rounds]
    first = rounds[0]
    passed = sum(1 for r in rounds if r["ran"] == r["cases"] and not r["failed"])
    with open("/proc/loadavg") as f:
        load_end = " ".join(f.read().split()[:3])
    here = os.path.dirname(os.path.abspath(__file__))
    commit = subprocess.run(["git", "-C", here, "rev-parse", "--short", "HEAD"], capture_output=True,
                            text=True).stdout.strip() or "unknown"
    return (f"Machine: {facts['processor']}, {facts['cpus']}; load average at the start {facts['load']}, at the end "
            f"{load_end} (the wall time is the machine's, and grows with its load); {facts['kernel']}; "
            f"qemu-system-i386, accelerator {first['accelerator']}; the build {os.path.basename(build)} of commit "
            f"{commit}\n\n"
            "| cases | machines at once | rounds | rounds with every case passed | wall time, boots included: "
            "median (lowest to highest) | a case in the guest, step to step: median of the rounds' medians "
            "(lowest to highest case) | a machine's start to its runner's first step: median (lowest to highest) |\n"
            "|---|---|---|---|---|---|---|\n"
            f"| {first['cases']} | {first['shards']} | {len(rounds)} | {passed} of {len(rounds)} | "
            f"{statistics.median(walls):.1f} s ({walls[0]:.1f} to {walls[-1]:.1f}) | "
            f"{statistics.median(cases) * 1000:.0f} ms ({min(r['case_s']['min'] for r in rounds) * 1000:.0f} to "
            f"{max(r['case_s']['max'] for r in rounds) * 1000:.0f}) | "
            f"{statistics.median(r['boot_s']['median'] for r in rounds):.1f} s "
            f"({min(r['boot_s']['min'] for r in rounds):.1f} to {max(r['boot_s']['max'] for r in rounds):.1f}) |\n")


def summary(values):
    if not values:
        return {"median": 0, "min": 0, "max": 0}
    return {"median": round(statistics.median(values), 3), "min": round(values[0], 3),
            "max": round(values[-1], 3)}


def failed_tests(checks):
    """The names of the checker's failed tests, from its JSON report."""
    if not os.path.exists(checks):
        return ["(the checker wrote no report)"]
    with open(checks) as f:
        report = json.load(f)
    return [f"{suite['name']}.{test['name']}" for suite in report.get("testsuites", [])
            for test in suite.get("testsuite", []) if test.get("failures")]


def keep(failed, shards, outcomes, failures):
    """Each failed case's outcome, and the whole of every shard it ran in
    (console, report, event record, sandbox messages)."""
    os.makedirs(os.path.join(failures, "cases"))
    kept = set()
    for name in failed:
        short = name.rsplit("/", 1)[-1]
        source = os.path.join(outcomes, short + ".json")
        if os.path.exists(source):
            shutil.copy(source, os.path.join(failures, "cases", short + ".json"))
            with open(source) as f:
                kept.add(json.load(f)["shard"])
    for shard in shards:
        if shard.number in kept or len(shard.outcomes) < len(shard.cases):
            shutil.copytree(shard.run.work, os.path.join(failures, f"shard-{shard.number}"), symlinks=True,
                            ignore_dangling_symlinks=True, ignore=shutil.ignore_patterns("step", "link"))
    print(f"fault sweep: {len(failed)} cases failed; their outcomes and their machines' records are in "
          f"{failures}", flush=True)


if __name__ == "__main__":
    sys.exit(main())
