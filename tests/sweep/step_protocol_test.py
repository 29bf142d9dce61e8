#!/usr/bin/env python3
"""vm/sweep.py against a hostile guest runner: whatever the machine sends on
its step port, the driver takes an outcome that follows the protocol, or
stops that shard with why; it never takes more than its bounds, and never
fails itself. Also how a shard's record is cut into its cases."""
import os
import socket
import sys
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


if __name__ == "__main__":
    unittest.main()
