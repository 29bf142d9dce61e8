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
