#!/usr/bin/env python3
"""vm/sweep.py against a hostile guest runner: whatever the machine sends on
its step port, the driver takes an outcome that follows the protocol, or
stops that shard with why; it never takes more than its bounds, and never
fails itself. Also how a shard's record is cut into its cases, and that a
case the machines did not finish in this run fails under its own name.

  step_protocol_test.py [BUILD]   with BUILD, the checker's tests run too"""
import argparse
import contextlib
import io
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "vm"))
import sweep  # noqa: E402


def answer(data, timeout=2.0):
    """The driver's reading of one case's answer `data` from the runner."""
    ours, theirs = socket.socketpair()
    ours.settimeout(timeout)
    try:
        theirs.sendall(data)
        theirs.shutdown(socket.SHUT_WR)
        return sweep.Shard._outcome(sweep.Lines(ours), "Case_A")
    finally:
        ours.close()
        theirs.close()


class StepAnswers(unittest.TestCase):
    def test_an_answer_that_follows_the_protocol_is_taken_whole(self):
        outcome = answer(b"outcome Case_A\nexit running\ndescriptors 5 5\ncredit 4096 512\ncredit 0 512\n"
                         b"log 2026-01-01 00:00:00.000Z   7 I seedwell: done populating /dev/random\ndone\n")
        self.assertEqual(outcome, {"exit_status": None, "descriptors": [5, 5], "credits": [[4096, 512], [0, 512]],
                                   "log": ["I seedwell: done populating /dev/random"]})

    def test_a_case_the_runner_could_not_run_carries_its_error(self):
        outcome = answer(b"outcome Case_A\nerror fork: Resource temporarily unavailable\nexit running\n"
                         b"descriptors\ndone\n")
        self.assertEqual(outcome["error"], "fork: Resource temporarily unavailable")

    def test_answers_that_break_the_protocol_stop_the_shard(self):
        for data, why in [
            (b"outcome Case_B\ndone\n", "did not answer for Case_A"),
            (b"outcome Case_A\nexit one\ndone\n", "not what its word says"),
            (b"outcome Case_A\ncredit 4096\ndone\n", "not what its word says"),
            (b"outcome Case_A\ndescriptors 3 x\ndone\n", "not what its word says"),
            (b"outcome Case_A\nreboot now\ndone\n", "does not send"),
            (b"outcome Case_A\nlog " + b"x" * (sweep.MAX_LINE + 1) + b"\ndone\n", "longer than"),
            (b"outcome Case_A\n" + b"x" * (sweep.MAX_LINE * 4), "longer than"),
            (b"outcome Case_A\n" + b"log x\n" * (sweep.MAX_OUTCOME_LINES + 1) + b"done\n", "more than"),
            (b"outcome Case_A\nexit 0\n", "the stream ended"),
        ]:
            with self.subTest(why=why, start=data[:40]):
                with self.assertRaises(sweep.StepBroken) as raised:
                    answer(data)
                self.assertIn(why, str(raised.exception))

    def test_a_line_is_bounded_at_its_bound_exactly(self):
        body = b"x" * (sweep.MAX_LINE - len(b"log "))
        outcome = answer(b"outcome Case_A\nlog " + body + b"\ndone\n")
        self.assertEqual(len(outcome["log"]), 1)
        for data, why in [
            (b"outcome Case_A\nlog " + body + b"x\ndone\n", "longer than"),
            # Held without its newline: the bound's length waits for more,
            # one past it is refused.
            (b"outcome Case_A\n" + b"x" * sweep.MAX_LINE, "the stream ended"),
            (b"outcome Case_A\n" + b"x" * (sweep.MAX_LINE + 1), "longer than"),
        ]:
            with self.subTest(why=why, length=len(data)):
                with self.assertRaises(sweep.StepBroken) as raised:
                    answer(data)
                self.assertIn(why, str(raised.exception))

    def test_a_case_the_sandbox_refused_is_not_run(self):
        """The driver sets each case's faults over the sandbox's control
        channel before it tells the runner to run it: a case whose faults
        the sandbox did not take would run without them."""
        work = tempfile.mkdtemp(prefix="orvane-step-test-refused.")
        self.addCleanup(shutil.rmtree, work, True)
        os.makedirs(os.path.join(work, "link"))
        control = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        control.bind(os.path.join(work, "link", "control"))
        control.listen(1)
        listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        listener.bind(os.path.join(work, "step"))
        listener.listen(1)

        class Run:
            process = None

            def __init__(self):
                self.work = work

            @staticmethod
            def slowness():
                return 1.0

        shard = sweep.Shard.__new__(sweep.Shard)
        shard.cases = [("T/A", "A", "seedwell", ["--fault=bogus"])]
        shard.run, shard.outcomes, shard.broken, shard.booted = Run(), {}, "", 0.0
        shard.outcome_dir = os.path.join(work, "outcomes")
        stepper = threading.Thread(target=shard._step, args=(listener,))
        stepper.start()
        runner = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            runner.connect(os.path.join(work, "step"))
            runner.sendall(b"ready\n")
            host, _ = control.accept()
            with host:
                host.settimeout(30)
                asked = host.recv(4096)
                self.assertTrue(asked.startswith(b"case\tA\t--fault=bogus"), asked)
                host.sendall(b"no fault named bogus\n")
                # The driver's next word to the runner, or the end of its
                # stream once it has stopped the shard (a backstop of 60 s).
                runner.settimeout(60)
                told = runner.recv(4096)
        finally:
            runner.close()
            control.close()
            listener.close()
            stepper.join()
        self.assertIn("the sandbox refused the case A: no fault named bogus", shard.broken)
        self.assertNotIn(b"run ", told)
        self.assertEqual(shard.outcomes, {})

    def test_a_runner_that_trickles_stops_the_shard_at_the_steps_wait_as_a_whole(self):
        ours, theirs = socket.socketpair()
        stop = threading.Event()

        def trickle():
            theirs.sendall(b"outcome Case_A\n")
            while not stop.is_set():
                try:
                    theirs.sendall(b"l")
                except OSError:
                    return
                stop.wait(0.02)

        sender = threading.Thread(target=trickle)
        sender.start()
        try:
            lines = sweep.Lines(ours)
            lines.until(time.monotonic() + 0.3)
            with self.assertRaises(sweep.StepBroken) as raised:
                sweep.Shard._outcome(lines, "Case_A")
            self.assertIn("no answer within", str(raised.exception))
        finally:
            stop.set()
            ours.close()
            sender.join()
            theirs.close()

    def test_a_runner_past_the_shards_bytes_stops_it(self):
        ours, theirs = socket.socketpair()
        ours.settimeout(2)
        try:
            theirs.sendall(b"outcome Case_A\n" + b"log x\n" * 40 + b"done\n")
            theirs.shutdown(socket.SHUT_WR)
            with self.assertRaises(sweep.StepBroken) as raised:
                sweep.Shard._outcome(sweep.Lines(ours, max_bytes=100), "Case_A")
            self.assertIn("bytes from the runner in all", str(raised.exception))
        finally:
            ours.close()
            theirs.close()

    def test_a_runner_that_goes_quiet_stops_the_shard_at_the_wait(self):
        ours, theirs = socket.socketpair()
        ours.settimeout(0.2)
        try:
            theirs.sendall(b"outcome Case_A\nexit 0\n")
            with self.assertRaises(sweep.StepBroken) as raised:
                sweep.Shard._outcome(sweep.Lines(ours), "Case_A")
            self.assertIn("no answer within", str(raised.exception))
        finally:
            ours.close()
            theirs.close()


class RecordCut(unittest.TestCase):
    def test_each_channels_events_go_to_the_case_it_opened_in_numbered_from_one(self):
        shard = sweep.Shard.__new__(sweep.Shard)
        shard.cases = [("T/A", "A", "seedwell", []), ("T/B", "B", "power", [])]

        class Record:
            events = [
                {"kind": "sandbox-start"},
                {"kind": "case", "name": "A"},
                {"kind": "open", "channel": 7, "device": "pipe", "t": 1.0},
                {"kind": "write", "channel": 7, "hex": "00"},
                {"kind": "case", "name": "B"},
                {"kind": "close", "channel": 7},  # A's release, late
                {"kind": "open", "channel": 8, "device": "pipe"},
                {"kind": "qemud-connect", "channel": 9, "service": "hw-control"},
                {"kind": "qemud-hang-up", "heard": "hw"},
                {"kind": "case", "name": "NotAListedCase"},
                {"kind": "open", "channel": 10, "device": "pipe"},
            ]

        class Run:
            record = Record()

        shard.run = Run()
        cut = shard.records()
        self.assertEqual(cut["A"], [{"kind": "open", "channel": 1, "device": "pipe"},
                                    {"kind": "write", "channel": 1, "hex": "00"},
                                    {"kind": "close", "channel": 1}])
        self.assertEqual(cut["B"], [{"kind": "open", "channel": 1, "device": "pipe"},
                                    {"kind": "qemud-connect", "channel": 2, "service": "hw-control"},
                                    {"kind": "qemud-hang-up", "heard": "hw"}])


# The build whose checker the driver runs, when it has one (the sanitizers'
# builds make none).
BUILD = os.path.abspath(sys.argv.pop(1)) if len(sys.argv) > 1 else None
HAS_CHECKER = BUILD is not None and os.path.exists(os.path.join(BUILD, "bin", sweep.CHECKER))


class FakeRun:
    """A machine that booted and stopped: what sweep() reads of a run."""

    def __init__(self):
        self.work = tempfile.mkdtemp(prefix="orvane-step-test-run.")
        self.status, self.kvm_error, self.kvm_failed = 0, "", False

    @staticmethod
    def slowness():
        return 1.0

    def finish(self, _):
        shutil.rmtree(self.work, ignore_errors=True)


class CutShard:
    """A shard whose runner was cut before it answered for any case."""

    def __init__(self, number, cases, _build, _image, _accel):
        self.number, self.cases, self.run = number, cases, FakeRun()
        self.outcomes, self.broken = {}, "the stream ended"
        self.outcome_dir = os.path.join(self.run.work, "outcomes")
        self.started = self.booted = self.ended = 0.0

    def go(self):
        return self

    def records(self):
        return {short: [] for _, short, _, _ in self.cases}


class RanShard(CutShard):
    """A shard whose runner answered for every case."""

    def __init__(self, number, cases, build, image, accel):
        super().__init__(number, cases, build, image, accel)
        self.broken = ""
        os.makedirs(self.outcome_dir)
        for _, short, _, _ in cases:
            with open(os.path.join(self.outcome_dir, short + ".json"), "w") as f:
                json.dump({"exit_status": 0, "log": [], "credits": [], "descriptors": [], "case": short}, f)
            self.outcomes[short] = {"took": 0.1}


class TheDriversVerdict(unittest.TestCase):
    """What sweep() makes of its checker's word, with a checker of the
    test's own in place of the build's."""

    CASES = [("Transfers/FaultSweep.Holds/A", "A", "seedwell", []), ("Transfers/FaultSweep.Holds/B", "B", "power", [])]

    def setUp(self):
        self.build = tempfile.mkdtemp(prefix="orvane-step-test-verdict.")
        os.makedirs(os.path.join(self.build, "bin"))
        self.addCleanup(shutil.rmtree, self.build, True)
        shard, sweep.Shard = sweep.Shard, RanShard
        self.addCleanup(setattr, sweep, "Shard", shard)

    def checker(self, status, report):
        """A checker that writes `report` where --gtest_output says and exits `status`."""
        path = os.path.join(self.build, "bin", sweep.CHECKER)
        with open(path, "w") as f:
            f.write("#!/usr/bin/env python3\nimport sys\n"
                    "out = [a for a in sys.argv if a.startswith('--gtest_output=json:')][0].split(':', 1)[1]\n"
                    f"open(out, 'w').write({json.dumps(report)!r})\nsys.exit({status})\n")
        os.chmod(path, 0o755)

    def sweep(self):
        args = argparse.Namespace(shards=1, accel="tcg", keep_outcomes=None, rounds=1, image=None)
        with contextlib.redirect_stdout(io.StringIO()):
            return sweep.sweep(args, self.build, self.CASES)

    def test_a_checker_that_fails_without_naming_a_case_fails_the_round(self):
        self.checker(1, {"testsuites": []})
        timing = self.sweep()
        self.assertEqual(timing["ran"], 2)
        self.assertTrue(timing["failed"], "a failed checker was taken for a pass")

    def test_a_checker_that_passes_passes_the_round(self):
        self.checker(0, {"testsuites": []})
        self.assertEqual(self.sweep()["failed"], [])

    def test_a_failed_cases_outcome_is_kept_for_the_report(self):
        self.checker(1, {"testsuites": [{"name": "Transfers/FaultSweep",
                                         "testsuite": [{"name": "Holds/A", "failures": [{"failure": "x"}]},
                                                       {"name": "Holds/B"}]}]})
        timing = self.sweep()
        self.assertEqual(timing["failed"], ["Transfers/FaultSweep.Holds/A"])
        kept = os.path.join(self.build, "vm-failures", "sweep", "cases")
        self.assertEqual(os.listdir(kept), ["A.json"])
        with open(os.path.join(kept, "A.json")) as f:
            self.assertEqual(json.load(f)["case"], "A")


@unittest.skipUnless(HAS_CHECKER, "needs a build with the sweep's checker (step_protocol_test.py BUILD)")
class RunsCheckOnlyTheirOwnOutcomes(unittest.TestCase):
    def setUp(self):
        self.build = tempfile.mkdtemp(prefix="orvane-step-test-build.")
        os.makedirs(os.path.join(self.build, "bin"))
        os.symlink(os.path.join(BUILD, "bin", sweep.CHECKER), os.path.join(self.build, "bin", sweep.CHECKER))
        self.cases = sweep.list_cases(self.build)[:3]
        self.addCleanup(shutil.rmtree, self.build, True)

    def args(self, **given):
        values = {"shards": 1, "accel": "tcg", "keep_outcomes": None, "rounds": 1, "image": None}
        values.update(given)
        return argparse.Namespace(**values)

    def test_a_case_with_no_outcome_from_this_run_fails_under_its_own_name(self):
        shard, sweep.Shard = sweep.Shard, CutShard
        self.addCleanup(setattr, sweep, "Shard", shard)
        with contextlib.redirect_stdout(io.StringIO()):
            timing = sweep.sweep(self.args(), self.build, self.cases)
        self.assertEqual(timing["ran"], 0)
        self.assertEqual(sorted(timing["failed"]), sorted(name for name, _, _, _ in self.cases))

    def test_a_used_outcome_directory_is_refused(self):
        kept = os.path.join(self.build, "kept")
        os.makedirs(kept)
        with open(os.path.join(kept, self.cases[0][1] + ".json"), "w") as f:
            f.write("{}")
        driver = os.path.join(os.path.dirname(os.path.abspath(sweep.__file__)), "sweep.py")
        done = subprocess.run([sys.executable, driver, "--build", self.build, "--image", self.build,
                               "--keep-outcomes", kept], capture_output=True, text=True)
        self.assertEqual(done.returncode, 2)
        self.assertIn("is not empty", done.stderr)


if __name__ == "__main__":
    unittest.main()
