#!/usr/bin/env python3
"""Writes the fuzz targets' seed corpus, fuzz/corpus/TARGET/NAME, from the
readable descriptions below, in the input grammar of fuzz/script.h:

- each read or write takes one control byte: 0 interrupted (EINTR), 1
  failed, 2 nothing (0 bytes), 7 whole, and 8*(n-1)+3 a piece of n bytes
  (n from 1 to 32); a read's bytes follow its control byte;
- each wait of the entropy pass (poll) takes one byte: 0 interrupted,
  1 timed out, 2 readable;
- the hw-control target's commands take one byte each, the flag plus 128;
- once the input runs out, reads see the end of the stream and writes fail.

The links' targets take what a machine's guest link sends, as it sends it:
frames of wire/pipe_link_protocol.h (after one byte that picks the host's
faults) and steps of fuzz/qemud_link_fuzzer.cpp over frames of
wire/qemud_link_protocol.h. Their seeds are the traffic of a seedwell pass
and of the power module's commands as the guest link frames them.

Usage: fuzz/make_corpus.py          write the corpus
       fuzz/make_corpus.py --check  exit 1 if the files differ from it
"""

import argparse
import os
import random
import struct
import sys

HERE = os.path.dirname(os.path.abspath(__file__))

INTERRUPTED, FAILED, NOTHING, WHOLE = b"\x00", b"\x01", b"\x02", b"\x07"
WAIT_INTERRUPTED, WAIT_TIMED_OUT, WAIT_READABLE = b"\x00", b"\x01", b"\x02"


def piece(n):
    assert 1 <= n <= 32
    return bytes([8 * (n - 1) + 3])


def read_whole(data):
    return WHOLE + data


def read_pieces(data, size):
    return b"".join(piece(len(data[i:i + size])) + data[i:i + size] for i in range(0, len(data), size))


def le32(value):
    return struct.pack("<I", value)


def random_bytes(n, seed):
    return bytes(random.Random(seed).getrandbits(8) for _ in range(n))


def request():
    """The request's two writes, whole."""
    return WHOLE + WHOLE


def whole_pass(seed, length=512):
    return request() + read_whole(le32(length)) + read_whole(random_bytes(length, seed))


CONNECT = WHOLE  # the connect text, written whole

ENTROPY_PASS = {
    "four_whole_passes": CONNECT + b"".join(whole_pass(seed) for seed in range(4)),
    "empty_reply": CONNECT + request() + read_whole(le32(0)) + whole_pass(1),
    "short_reply": CONNECT + whole_pass(2, length=10) + whole_pass(3),
    # A reply of 600 bytes: 512 into the record, then the tail after a wait.
    "long_reply_then_tail": CONNECT + request() + read_whole(le32(600)) + read_whole(random_bytes(512, 4))
    + WAIT_READABLE + read_whole(random_bytes(88, 5)) + whole_pass(6),
    "host_closes": CONNECT + request(),
    "pieces_and_interruptions": CONNECT + WHOLE + INTERRUPTED + piece(4) + NOTHING + piece(11)
    + INTERRUPTED + read_pieces(le32(512), 1) + INTERRUPTED + read_pieces(random_bytes(512, 7), 32),
    # The payload read fails; the next pass drains the rest of the reply,
    # waits for quiet, and then reads its own reply in frame.
    "out_of_frame_then_drain": CONNECT + request() + read_whole(le32(512)) + read_pieces(random_bytes(20, 8), 20)
    + FAILED + WAIT_READABLE + read_whole(random_bytes(492, 9)) + WAIT_TIMED_OUT + whole_pass(10),
    # A broken host: 512 equal bytes, mixed in but not credited.
    "constant_reply": CONNECT + request() + read_whole(le32(512)) + read_whole(bytes(512)) + whole_pass(11),
}


def command(flag, *writes):
    return bytes([flag + 128]) + b"".join(writes)


HW_CONTROL = {
    "ok_then_commands": WHOLE + read_whole(b"OK") + command(1, WHOLE, WHOLE) + command(0, WHOLE, WHOLE)
    + command(127, WHOLE, WHOLE),
    "ok_in_two_reads": WHOLE + read_pieces(b"OK", 1) + command(1, WHOLE, WHOLE),
    "interrupted_name": INTERRUPTED + INTERRUPTED + WHOLE + read_whole(b"OK") + command(0, WHOLE, WHOLE),
    "header_split_then_failure": WHOLE + read_whole(b"OK") + command(1, piece(3), WHOLE, FAILED)
    + command(0, WHOLE, WHOLE),
    "refused": WHOLE + read_whole(b"KO") + command(1),
}


# The pipe link: kind, three reserved bytes, channel, request, value, length.
def pipe_frame(kind, channel, request, value=0, payload=b""):
    return struct.pack("<B3xIIiI", ord(kind), channel, request, value, len(payload)) + payload


MISC_REQUEST = le32(15) + b"get_random=512\0"


def seedwell_pass(channel, first):
    """A steady pass on an open channel: request, wait, length, payload."""
    return (pipe_frame("w", channel, first, payload=MISC_REQUEST) + pipe_frame("p", channel, first + 1, 1)
            + pipe_frame("r", channel, first + 2, 4) + pipe_frame("r", channel, first + 3, 512))


# Channels are numbered by the host from 1, in the order they are opened.
PIPE_LINK = {
    "seedwell_passes": b"\0" + pipe_frame("o", 0, 1) + pipe_frame("w", 1, 2, payload=b"pipe:QemuMiscPipe\0")
    + seedwell_pass(1, 3) + seedwell_pass(1, 7) + pipe_frame("r", 1, 11, 4) + pipe_frame("i", 1, 11)
    + pipe_frame("c", 1, 12),
    "interrupted_reads": b"\1" + pipe_frame("o", 0, 1) + pipe_frame("w", 1, 2, payload=b"pipe:QemuMiscPipe\0")
    + seedwell_pass(1, 3) + seedwell_pass(1, 7),
    "channel_closed_by_host": b"\2" + pipe_frame("o", 0, 1)
    + pipe_frame("w", 1, 2, payload=b"pipe:QemuMiscPipe\0") + seedwell_pass(1, 3) + seedwell_pass(1, 7),
    "power_commands": b"\0" + pipe_frame("o", 0, 1) + pipe_frame("w", 1, 2, payload=b"pipe:qemud:hw-control\0")
    + pipe_frame("w", 1, 3, payload=b"0017") + pipe_frame("w", 1, 4, payload=b"power:screen_state:wake")
    + pipe_frame("w", 1, 5, payload=b"001a") + pipe_frame("w", 1, 6, payload=b"power:screen_state:standby")
    + pipe_frame("c", 1, 7),
    # Many requests in one write, more than the channel's room for answers
    # holds: the rest are answered as the reads make room.
    "batched_requests": b"\0" + pipe_frame("o", 0, 1) + pipe_frame("w", 1, 2, payload=b"pipe:QemuMiscPipe\0")
    + pipe_frame("w", 1, 3, payload=(le32(16) + b"get_random=4096\0") * 64)
    + b"".join(pipe_frame("r", 1, 4 + i, 65536) for i in range(6)) + pipe_frame("c", 1, 10),
}


# The qemud link: kind, a reserved byte, length, connection; each step led by
# 0 (a frame from the machine), 1 (the relay answers "OK") or 2 (it hangs up).
def qemud_frame(kind, connection, payload=b""):
    return b"\0" + struct.pack("<BxHI", ord(kind), len(payload), connection) + payload


RELAY_ANSWERS, RELAY_HANGS_UP = b"\1", b"\2"

QEMUD_LINK = {
    "power_commands": qemud_frame("o", 1) + qemud_frame("d", 1, b"hw-control") + RELAY_ANSWERS
    + qemud_frame("d", 1, b"0017power:screen_state:wake") + qemud_frame("d", 1, b"001apower:screen_state:standby")
    + qemud_frame("c", 1),
    "two_at_once_one_hung_up": qemud_frame("o", 1) + qemud_frame("o", 2) + qemud_frame("d", 2, b"hw-control")
    + qemud_frame("d", 1, b"hw-control") + RELAY_ANSWERS + RELAY_HANGS_UP + qemud_frame("d", 1, b"0017")
    + qemud_frame("d", 2, b"0017power:screen_state:wake") + qemud_frame("c", 2),
    # More connections at once than the link takes, each named and closed.
    "batched_connections": b"".join(qemud_frame("o", n) + qemud_frame("d", n, b"hw-control") for n in range(1, 71))
    + RELAY_ANSWERS + b"".join(qemud_frame("c", n) for n in range(1, 71)),
}


def main():
    parser = argparse.ArgumentParser(prog="fuzz/make_corpus.py", description=__doc__.strip().split("\n\n")[0])
    parser.add_argument("--check", action="store_true", help="write nothing; exit 1 when a seed differs")
    check = parser.parse_args().check
    differing = []
    for target, seeds in (("entropy_pass", ENTROPY_PASS), ("hw_control", HW_CONTROL), ("pipe_link", PIPE_LINK),
                          ("qemud_link", QEMUD_LINK)):
        directory = os.path.join(HERE, "corpus", target)
        os.makedirs(directory, exist_ok=True)
        for name, data in seeds.items():
            path = os.path.join(directory, name)
            if check:
                try:
                    with open(path, "rb") as f:
                        same = f.read() == data
                except FileNotFoundError:
                    same = False
                if not same:
                    differing.append(path)
            else:
                with open(path, "wb") as f:
                    f.write(data)
        extra = sorted(set(os.listdir(directory)) - set(seeds))
        differing += [os.path.join(directory, name) + " (not made by this script)" for name in extra]
    if check and differing:
        print("the seed corpus differs from fuzz/make_corpus.py:", *differing, sep="\n  ")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
