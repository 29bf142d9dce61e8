#!/usr/bin/env python3
"""Boots the 32-bit guest image under QEMU once per scenario, with the host
simulator serving the machine's pipe device and qemud socket from outside
through orvane-sandbox --machine-link, and checks what crossed: the host's
event record, and the guest kernel's own view (its trace of every
RNDADDENTROPY, its log, entropy_avail) from the guest's report port.

Prints one line per check and, last, "N passed, M failed"; exits 0 only when
nothing failed.

  scenarios.py --build BUILD --image DIR [--only NAME] [--keep DIR] [--jobs N]
               [--accel kvm|tcg] [--story | --waits FILE |
               --exchanges FILE --against IMAGE --against-name NAME]

--story boots the demo's two machines instead (seedwell for 16 s, and the
same guest without it) and tells what crossed, pass by pass.

--waits FILE boots one machine after another instead, each timing 40 misc
requests of a user with nothing queued beside a flood of hw-control writers
(none, 1 to 64 processes of one user, 64 over 4 and 16 users), and one
writer's bytes a second alone, and writes their table to FILE.

--exchanges FILE boots three machines of this image and three of IMAGE (the
same but for its link, NAME's), one after another, each running 1000 misc
exchanges of root's on one open channel alone, and writes to FILE each
link's wall time per exchange and CPU time per exchange, medians and
ranges, and their ratio.
"""
import os
import subprocess
import sys
import threading
from concurrent.futures import ThreadPoolExecutor

from machine import Booter, Scenario, end_on_signals, ending, every_30_s, options_parser, positive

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
# What one user may hold of a link (vm/guest/link/limits.h).
SHARE_CHANNELS = 48
SHARE_QEMUD = 12
AT_HOST_SHARE = 64
WAITING_SHARE = 64
# The bytes in flight to the host at most, the largest frame and the
# quantum of the users' turns (vm/guest/link/pipe_link_client.h).
LARGEST_FRAME = 20 + 16384
WINDOW = 2 * LARGEST_FRAME
QUANTUM = 4096


def root_bound(processes):
    """The most bytes ahead of a first request of a root process, while
    `processes` other root processes have frames queued."""
    return WINDOW + processes * LARGEST_FRAME + (processes + 1) * (LARGEST_FRAME + QUANTUM)


def user_bound(users):
    """The most bytes ahead of a small first request of a user, while
    `users` other users than root have frames queued."""
    return WINDOW + users * (LARGEST_FRAME + QUANTUM) + (users + 1) * LARGEST_FRAME


# seedwell's start to its first record on an idle machine here is 0.05 to
# 0.33 s: beside a flood that leaves the guest's processor to it, it must
# stay within this, times the slowness.
IDLE_FIRST_S = 0.5
# Writers refused past their share write again at once: dozens of them
# spinning share the guest's one processor with the link and seedwell, so
# beside them seedwell's first pass is held to the hostile scenarios' bound.
BUSY_FIRST_S = 2


def filler():
    """seedwell's filler text and its zero byte, from the file the C++
    header is generated from."""
    with open(os.path.join(ROOT, "seedwell", "filler.txt"), "rb") as f:
        return f.read() + b"\0"


def filler_after(arrived):
    """The 512 bytes a pass hands the kernel when only `arrived` came."""
    rest = filler()[len(arrived):]
    data = arrived + rest
    return data + b"\0" * (RECORD - len(data))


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
    why = f"sandbox status {run.status}"
    if run.kvm_error:
        why += f"; KVM could not run the guest ({run.kvm_error})"
    if run.deadline_note:
        why += f"; {run.deadline_note}"
    if run.report.sections and not run.report.ended:
        # The guest began its report and it stops short: where it was written
        # (the run's directory under TMPDIR) had no room for the rest.
        where = os.path.dirname(run.work)
        free = os.statvfs(where)
        why += (f"; the report stops after its section '{list(run.report.sections)[-1]}' "
                f"({free.f_bavail * free.f_frsize // 1024} kB free in {where}: is it full?)")
    return c.check(run.report.ended, "the guest booted, ran its scenario and wrote its report", why)


def gaps(times):
    return [round(b - a, 2) for a, b in zip(times, times[1:])]


def check_records(c, expected):
    """The kernel's records against (credit, data) pairs, in order."""
    records = c.run.report.records()
    c.check(len(records) == len(expected), f"the kernel took {len(expected)} RNDADDENTROPY records",
            f"it took {len(records)}")
    for i, (rec, (credit, data)) in enumerate(zip(records, expected), 1):
        c.check(rec.count == credit and rec.size == RECORD and rec.data == data,
                f"record {i}: entropy_count {credit}, buf_size {RECORD}, the 512 data bytes expected",
                f"entropy_count {rec.count}, buf_size {rec.size}, data "
                f"{'as expected' if rec.data == data else 'differs'}")
    return records


def healthy(c):
    run = c.run
    if not booted(c):
        return
    pipe_device(c)
    requests = run.record.kind("request", channel=1)
    writes = [bytes.fromhex(e["hex"]) for e in run.record.kind("write", channel=1)]
    c.check(writes and writes == [CONNECT_TEXT] + REQUEST * len(requests),
            'the host took, byte for byte, the connect text "pipe:QemuMiscPipe" and its zero byte, then for '
            'each pass the length word 15 and "get_random=512" with its zero byte', f"{len(writes)} writes")
    c.check(requests and all(r["text"] == REQUEST_TEXT and r["length"] == 15 for r in requests),
            'the host parsed each request as "get_random=512"', f"{len(requests)} requests")
    replies = run.record.replies()
    # The records are checked against the replies: with none, that check
    # alone could not fail.
    c.check(len(replies) == 4, "the host sent a whole reply to each of the four passes",
            f"{[len(r) for r in replies]} bytes")
    records = check_records(c, [(CREDIT, r[:RECORD]) for r in replies])
    times = [r.t for r in records]
    steps = gaps(times)
    # The sleeps are the guest's clock; what a pass does between them takes
    # longer on a slower machine.
    slow = run.slowness()
    c.check(len(steps) == 3 and all(4.5 <= s <= 5 + slow for s in steps[:2]) and 59 <= steps[2] <= 61 + slow,
            "passes 5 s apart until sys.boot_completed is set (at 7 s), then the next a minute later",
            f"gaps {steps} s")
    c.check(run.report.log("seedwell") == [DONE] * len(records), "seedwell logged one done line per pass",
            f"{run.report.log('seedwell')}")
    c.check(run.report.value("entropy_avail") == "256", "entropy_avail is 256 (where this kernel stops)",
            f"{run.report.value('entropy_avail')}")
    # The trace and the kernel log keep clocks of their own: each delay is
    # taken within one of them, from the start written into both.
    start = run.report.trace_mark("seedwell start")
    first = times[0] - start if records and start is not None else None
    delay = run.report.ready_after_start()
    c.check(first is not None and delay is not None and 0 <= delay <= first + 0.5 * slow,
            '"crng init done" comes with the first pass, not before seedwell starts',
            f"ready {delay:.3f} s after the start, first record {first:.3f} s after it"
            if first is not None and delay is not None else f"first record {first}, ready {delay}")
    warm_up = run.report.value("link-warm-up-ms")
    c.check(warm_up, "the guest link ran the device once before seedwell's start, and timed it", f"{warm_up}")
    if warm_up:
        c.note(f"the guest link's warm-up ran the device for {warm_up} ms, before seedwell's start")
    started = run.report.value("init-start")
    c.check(started and f"orvane-init: started at {started} s of uptime" in run.console,
            "the console and the report give the init's start from one reading of the uptime", f"{started}")
    if started:
        c.note(f"boot to the guest's init (its shell): {float(started):.2f} s of guest uptime"
               + (f", {slow:.1f} times as long as on an idle machine here: the windows are stretched as much"
                  if slow > 1 else ""))
    # Seedwell's own open: the channel it bound to its service, which no
    # other program of the guest asks for.
    execs = run.record.kind("guest-exec")
    bound = run.record.kind("connect", service="QemuMiscPipe")
    opens = run.record.kind("open", channel=bound[0]["channel"]) if bound else []
    if execs and opens:
        c.note(f"QEMU's start to seedwell's open of the pipe device (channel {opens[0]['channel']}, "
               f"bound to QemuMiscPipe), on the host's clock: {opens[0]['t'] - execs[0]['t']:.2f} s")
    if first is not None:
        c.note(f"seedwell's start to its first record in the kernel: {first * 1000:.0f} ms")
    c.check(run.report.value("seedwell-status") == "running", "seedwell is still on its schedule when the guest ends")
    power_pipe(c)


def power_pipe(c):
    run = c.run
    connect = run.record.kind("connect", service="qemud:hw-control")
    c.check(connect, 'the module connected through the pipe device')
    if connect:
        channel = connect[0]["channel"]
        writes = b"".join(bytes.fromhex(e["hex"]) for e in run.record.kind("write", channel=channel))
        c.check(writes == HW_CONNECT_TEXT + FRAMES,
                'the host took "pipe:qemud:hw-control", then the wake and standby frames, byte for byte',
                f"{writes!r}")
    c.check([e["text"] for e in run.record.kind("command")] == [WAKE, STANDBY],
            "the host parsed the wake and standby frames, in order", f"{[e['text'] for e in run.record.kind('command')]}")
    c.check(run.report.value("power-status") == "0" and run.report.log("emulator PowerHAL") == [],
            "the power service exited 0 and the module logged nothing", f"{run.report.log('emulator PowerHAL')}")


def without_seedwell(c):
    run = c.run
    if not booted(c):
        return
    window = float(run.scenario.guest["run"])
    delay = run.report.ready_after_start()
    c.check(not run.report.records(), "no RNDADDENTROPY reached the kernel")
    c.check(run.report.started() and (delay is None or delay > window),
            f"without seedwell the generator is not ready within {window:.0f} s of the same point",
            f"not ready {run.report.ran_after_start():.1f} s after it, when the guest ended" if delay is None
            else f"ready after {delay:.1f} s")
    # Power through the qemud socket: the pipe device refuses hw-control.
    c.check(run.record.kind("connect", text="pipe:qemud:hw-control", refused=True),
            "the host refused hw-control on the pipe device")
    c.check(run.record.kind("qemud-connect", service="hw-control"), "the module connected through the qemud socket")
    sent = b"".join(bytes.fromhex(e["hex"]) for e in run.record.kind("qemud-bytes"))
    c.check(sent == FRAMES, "after the handshake the relay took the wake and standby frames, byte for byte",
            f"{sent!r}")
    c.check([e["text"] for e in run.record.kind("command")] == [WAKE, STANDBY],
            "the host parsed the wake and standby frames from the socket", f"{[e['text'] for e in run.record.kind('command')]}")
    c.check(run.report.value("power-status") == "0" and run.report.log("emulator PowerHAL") == [],
            "the power service exited 0 and the module logged nothing")


def service_absent(c):
    run = c.run
    if not booted(c):
        return
    check_records(c, [(0, filler_after(b""))])
    c.check(run.report.log("seedwell") == [FAILED_OPEN, DONE, EXITING], "seedwell logged its three lines, in order",
            f"{run.report.log('seedwell')}")
    c.check(run.report.value("seedwell-status") == "1", "seedwell exited with status 1", f"{run.report.value('seedwell-status')}")
    c.check(run.report.log("emulator PowerHAL") == [CONNECT_ERROR, SEND_ERROR, SEND_ERROR],
            "with neither way to the host the module logged the connect error, then one per command",
            f"{run.report.log('emulator PowerHAL')}")
    c.check(not run.record.kind("command"), "no frame reached the host")


def cut_and_interrupted(c):
    run = c.run
    if not booted(c):
        return
    replies = run.record.replies()
    c.check(len(replies) == 2 and len(replies[1]) == 96, "the host sent one reply whole and cut the second",
            f"{[len(r) for r in replies]} bytes")
    c.check(len(run.record.kind("fault", action="eintr")) == 7 + 200, "the host interrupted the guest's calls 207 times",
            f"{len(run.record.kind('fault', action='eintr'))}")
    if len(replies) == 2:
        check_records(c, [(CREDIT, replies[0]), (0, filler_after(replies[1])), (0, filler_after(b""))])
    c.check(run.report.log("seedwell") == [DONE] * 3, "seedwell logged a done line each pass and went on",
            f"{run.report.log('seedwell')}")
    c.check(run.report.value("seedwell-status") == "running", "seedwell is still on its schedule")


def channel_closed(c):
    run = c.run
    if not booted(c):
        return
    c.check(run.record.kind("reply", channel=1, none="channel-ended"), "the host ended the channel")
    check_records(c, [(0, filler_after(b"")), (0, filler_after(b""))])
    c.check(run.report.log("seedwell") == [DONE] * 2, "seedwell logged a done line each pass and went on",
            f"{run.report.log('seedwell')}")
    c.check(len(run.record.kind("open")) == 1, "seedwell never reopened the channel")


def pipe_device(c, name="qemu_pipe"):
    stat = c.run.report.value("pipe-device") or ""
    c.check(stat.startswith("character special file 666 "),
            f"/dev/{name} is a character device that every process may open", stat)
    nodes = (c.run.report.value("pipe-nodes") or "").split()
    c.check(nodes == [name], "it is the guest's only pipe device", f"{nodes}")


def pipe_fallback(c):
    run = c.run
    if not booted(c):
        return
    pipe_device(c, "brindle_pipe")
    replies = run.record.replies()
    c.check(len(replies) == 2, "the host served seedwell's two passes through /dev/brindle_pipe",
            f"{[len(r) for r in replies]} bytes")
    check_records(c, [(CREDIT, r[:RECORD]) for r in replies])
    c.check(run.report.log("seedwell") == [DONE] * 2, "seedwell logged a done line each pass",
            f"{run.report.log('seedwell')}")
    power_pipe(c)


def seedwell_on_schedule(c, channel, beside):
    """Seedwell's three passes on `channel` beside a hostile load: each
    credited with the host's bytes, the first soon after its start, then
    5 s apart."""
    run = c.run
    replies = run.record.replies(channel) if channel else []
    c.check(len(replies) >= 3, "the host served seedwell's three passes", f"{len(replies)} replies")
    records = check_records(c, [(CREDIT, r[:RECORD]) for r in replies[:3]]) if len(replies) >= 3 else []
    start = run.report.trace_mark("seedwell start")
    slow = run.slowness()
    if records and start is not None:
        first = records[0].t - start
        c.check(first <= 2 * slow, f"seedwell's first pass reached the kernel within {2 * slow:.0f} s of its start",
                f"{first * 1000:.0f} ms")
        c.note(f"seedwell's start to its first record, beside {beside}: {first * 1000:.0f} ms")
    steps = gaps([r.t for r in records])
    c.check(len(steps) == 2 and all(4.5 <= s <= 5 + slow for s in steps), "its passes came 5 s apart",
            f"gaps {steps} s")


def hostile_local(c):
    run = c.run
    if not booted(c):
        return
    pipe_device(c)
    log = run.report.sections.get("hostile-log", [])
    c.check(f"hostile: opened {SHARE_CHANNELS} channels, then: Too many open files" in log,
            f"the hostile program got its share of channels, {SHARE_CHANNELS}, and then EMFILE", f"{log[:1]}")
    c.check(f"hostile: holds {SHARE_QEMUD} qemud connections, then: one closed at once" in log,
            f"it got its share of qemud connections, {SHARE_QEMUD}, and the next was closed at once",
            f"{[line for line in log if 'holds' in line]}")
    c.check("hostile: a child of the same user opens one more, then: Too many open files" in log,
            "a child of the same user shares its user's channels: EMFILE at once",
            f"{[line for line in log if 'opens one more' in line]}")
    c.check("hostile: a child of the same user connects to qemud, then: one closed at once" in log,
            "a child of the same user shares its user's qemud connections",
            f"{[line for line in log if 'connects to qemud' in line]}")
    c.check("hostile: ready" in log, "its readers, interrupter, poller and writer all ran", f"{log}")
    # Seedwell's channel: the last one bound to the misc service (the
    # hostile program's came first).
    misc = run.record.kind("connect", service="QemuMiscPipe")
    channel = misc[-1]["channel"] if len(misc) == 2 else None
    c.check(channel is not None, "the host bound the hostile program's channel and seedwell's to the misc service",
            f"{len(misc)} bound")
    seedwell_on_schedule(c, channel, "the hostile program")
    slow = run.slowness()
    power_pipe(c)
    interrupted = run.record.kind("read", interrupted=True)
    c.check(interrupted, "the hostile program's waiting reads were interrupted at the host", f"{len(interrupted)}")
    # A thread whose read was interrupted waits killably for the read's end,
    # which /proc shows as D too: what tells is how soon SIGKILL ends them all.
    states = (run.report.value("hostile-states") or "").split()
    ended = run.report.value("hostile-ended-after")
    c.check(len(states) == 20 and ended is not None and float(ended) < slow,
            f"SIGKILL ended all 20 of its threads, reads and polls waiting, within {slow:.0f} s",
            f"{ended} s; states before: {' '.join(states)}")
    mark = run.record.kind("connect", text="pipe:hostile-ended", refused=True)
    # Its channels: the first opens of the device, made before seedwell started.
    before = [e["channel"] for e in run.record.kind("open")[:SHARE_CHANNELS]]
    closed = {e["channel"] for e in run.record.kind("close") if mark and e["t"] < mark[0]["t"]}
    c.check(mark and len(before) == SHARE_CHANNELS and all(ch in closed for ch in before),
            f"the host had released all {SHARE_CHANNELS} of its channels when the guest marked its end",
            f"{len([ch for ch in before if ch in closed])} of {len(before)}; mark {'seen' if mark else 'missing'}")


CROWD_USERS = (65534, 65533, 65531, 65530)
HONEST = "crowd honest: "


def crowd(c):
    """Four users' crowds (vm/guest/hostile_crowd.cpp) beside seedwell and an
    honest client of a fifth user, a newcomer beside users at their share."""
    run = c.run
    if not booted(c):
        return
    pipe_device(c)
    log = run.report.sections.get("hostile-log", [])
    for user in CROWD_USERS:
        held = [line for line in log if line.startswith(f"crowd {user}: generation 2 ")]
        c.check(held and held[0].endswith(f"holds {SHARE_CHANNELS}, then: Too many open files"),
                f"user {user}'s chain of three generations holds its user's share of channels, {SHARE_CHANNELS}, "
                "and each generation gets EMFILE", f"{[line for line in log if line.startswith(f'crowd {user}: gen')]}")
        c.check(f"crowd {user}: holds {SHARE_QEMUD} qemud connections, then: one closed at once" in log,
                f"user {user} got its share of qemud connections, {SHARE_QEMUD}, and the next was closed at once",
                f"{[line for line in log if line.startswith(f'crowd {user}: holds')]}")
    c.check("crowd: ready" in log, "the four crowds ran: chains, writers, waiting readers, qemud hoarders",
            f"{log[-3:]}")
    # Seedwell's channel: the one whose requests are its own (the honest
    # client asks for 256 bytes, the writers for 4096).
    mine = sorted({e["channel"] for e in run.record.kind("request") if e["text"] == REQUEST_TEXT})
    c.check(len(mine) == 1, "seedwell's requests came on one channel of the misc service", f"channels {mine}")
    seedwell_on_schedule(c, mine[0] if len(mine) == 1 else None, "the four crowds")
    slow = run.slowness()
    honest = [line for line in log if line.startswith(HONEST)]
    counts = [int(word) for word in honest[-1][len(HONEST):].split() if word.isdigit()] if honest else []
    c.check(honest and honest[0] == HONEST + "1 exchanges succeeded, 0 failed",
            "the fifth user's first channel and first read succeeded beside four users at their share",
            f"{honest[:1] or 'none ran'}")
    c.check(len(counts) == 2 and counts[0] > 0 and counts[1] == 0,
            "the honest client's misc exchanges all succeeded beside the crowds", f"{honest[-1:] or 'none ran'}")
    states = (run.report.value("hostile-states") or "").split()
    ended = run.report.value("hostile-ended-after")
    c.check(len(states) > 100 and ended is not None and float(ended) < slow,
            f"SIGKILL of the group ended every process and thread of it, within {slow:.0f} s",
            f"{len(states)} threads, {ended} s")
    mark = run.record.kind("connect", text="pipe:hostile-ended", refused=True)
    c.check(mark, "the device served the init's mark after the crowd's end")


def seedwell_credited(c, beside, first_within=IDLE_FIRST_S):
    """Seedwell's three passes beside a flood, from the kernel's side (the
    host's record of a flood may be cut): each credited in full with bytes
    that are not the filler, the first within `first_within` seconds times
    the slowness (its idle range unless said), then 5 s apart; and it
    never failed to open the device."""
    run = c.run
    records = run.report.records()[:3]
    c.check(len(records) == 3 and all(r.count == CREDIT and r.size == RECORD and r.data != filler_after(b"")
                                      for r in records),
            f"seedwell's three passes were each credited {CREDIT} with the host's bytes",
            f"{[(r.count, r.size, 'filler' if r.data == filler_after(b'') else 'host') for r in records]}")
    start = run.report.trace_mark("seedwell start")
    slow = run.slowness()
    if records and start is not None:
        first = records[0].t - start
        idle = " (its idle range)" if first_within == IDLE_FIRST_S else ""
        c.check(first <= first_within * slow,
                f"seedwell's first pass reached the kernel within {first_within * slow:.2f} s of its start{idle}",
                f"{first * 1000:.0f} ms")
        c.note(f"seedwell's start to its first record, beside {beside}: {first * 1000:.0f} ms")
    steps = gaps([r.t for r in records])
    c.check(len(steps) == 2 and all(4.5 <= s <= 5 + slow for s in steps), "its passes came 5 s apart",
            f"gaps {steps} s")
    seedwell = run.report.log("seedwell")
    c.check(seedwell and all(line == DONE for line in seedwell) and run.report.value("seedwell-status") == "running",
            "seedwell logged only done lines and is still on its schedule",
            f"{run.report.value('seedwell-status')}; its log {seedwell}")


def honest_clients(c, log):
    """The flood's two honest clients, of root and of user 1999: every
    exchange succeeded."""
    for user in (0, 1999):
        lines = [line for line in log if line.startswith(f"flood honest {user}: ")]
        words = lines[-1].split() if lines else []
        ok = words[3] if len(words) > 3 else "0"
        failed = words[6] if len(words) > 6 else "?"
        c.check(lines and int(ok) > 0 and failed == "0",
                f"the honest client of user {user} never failed an exchange", f"{lines[-1:] or 'none ran'}")


def link_bound(c, users):
    """The link's own count: the most bytes the host took before a first
    request of root's and of another user's, none past the bound of the
    counts at its time, and each within the bound of the most that may have
    had frames queued (root's two writers beside seedwell; the flood's users
    and the honest one)."""
    values = {name: c.run.report.value(f"link-{name}") for name in ("most-ahead-root", "most-ahead-user", "past-bound")}
    if not all(v is not None and v.isdigit() for v in values.values()):
        c.check(False, "the link said how many bytes went ahead of first requests", f"{values}")
        return
    root, other, past = (int(values[n]) for n in ("most-ahead-root", "most-ahead-user", "past-bound"))
    c.check(past == 0, "no first request waited behind more than its bound", f"{past} did")
    c.check(root <= root_bound(2), f"no request of root's waited behind more than {root_bound(2)} bytes",
            f"the link counted {root}")
    c.check(other <= user_bound(users + 1),
            f"no small request of a user waited behind more than {user_bound(users + 1)} bytes", f"the link counted {other}")
    c.note(f"the most bytes ahead of a first request: root's {root}, another user's {other}")


def flood_held(c):
    run = c.run
    if not booted(c):
        return
    pipe_device(c)
    log = run.report.sections.get("hostile-log", [])
    refused = 140 - AT_HOST_SHARE - WAITING_SHARE
    c.check(f"flood: nobody's 140 readers of root's channel: {refused} refused (ENOBUFS), 0 EAGAIN, the rest wait" in log,
            f"nobody's reads on root's channel counted against nobody: {AT_HOST_SHARE} at the host, "
            f"{WAITING_SHARE} wait in the guest, {refused} refused, none with EAGAIN",
            f"{[line for line in log if 'readers of root' in line] or log[-3:]}")
    c.check("flood: ready" in log, "the flood ran: root's channel held by nobody, and two honest clients")
    seedwell_credited(c, "root's channel held by nobody")
    honest_clients(c, log)
    waits = [line for line in log if line.startswith("flood: non-blocking readers:")]
    c.check(waits and " 0 reads still waiting" in waits[0] and " 0 other" in waits[0],
            "four O_NONBLOCK readers of one channel never waited, in twelve rounds", f"{waits or log[-3:]}")
    link_bound(c, 1)


def honest_writers(c, log):
    """Each honest blocking writer of hw-control commands sent every one
    whole, none refused with EAGAIN, and the host found no malformed frame."""
    for user in (0, 1998):
        lines = [line for line in log if line.startswith(f"flood honest writer {user}:")]
        words = lines[-1].split() if lines else []
        whole, again, failed = (words[4], words[6], words[8]) if len(words) > 8 else ("0", "?", "?")
        c.check(lines and int(whole) > 0 and again == "0" and failed == "0",
                f"the honest blocking writer of user {user} never got EAGAIN nor failed", f"{lines[-1:] or 'none ran'}")
    malformed = c.run.record.kind("malformed")
    c.check(not malformed, "the host found no malformed hw-control frame", f"{malformed[:2]}")
    runs = [line for line in log if line.startswith("flood power-service as 1000:")]
    words = runs[-1].split() if runs else []
    c.check(len(words) > 8 and int(words[4]) > 0 and words[8] == "0",
            "power-service as user 1000 ran and exited 0 every time", f"{runs[-1:] or 'none ran'}")
    errors = [line for line in c.run.report.log("emulator PowerHAL") if "Error" in line]
    c.check(not errors, "the power module never logged a send or connect error", f"{errors[:2]}")


def flood_writers(users, first_within=IDLE_FIRST_S):
    def checks(c):
        run = c.run
        if not booted(c):
            return
        pipe_device(c)
        log = run.report.sections.get("hostile-log", [])
        c.check("flood: ready" in log, "the flood of hw-control writers ran", f"{log[:2]}")
        said = [line[len("flood: "):] for line in log if "writers of hw-control" in line]
        seedwell_credited(c, said[0] if said else "the writers", first_within)
        honest_clients(c, log)
        honest_writers(c, log)
        link_bound(c, users)
    return checks


def flood_waiters(c):
    """Fourteen users' reads and three users' held polls fill all but root's
    part of the host's waiting bound: root's blocking read still waits (a
    signal ends it with EINTR, never EAGAIN) and its poll times out (never
    POLLERR)."""
    run = c.run
    if not booted(c):
        return
    pipe_device(c)
    log = run.report.sections.get("hostile-log", [])
    said = [line for line in log if line.startswith("flood: root's reads:")]
    c.check(said == ["flood: root's reads: 5 EINTR, 0 other; root's polls: 5 timed out, 0 other"],
            "root's blocking reads waited until a signal ended them, and its polls timed out, beside the crowd",
            f"{said or log[-3:]}")
    seedwell_credited(c, "a crowd of reads and polls at the host")
    honest_clients(c, log)
    honest_writers(c, log)


def flood_killers(c):
    """Writers killed as they write: the kernel's release of each one's
    channel, interrupted, still reaches the host, so the host's channels
    stay the guest's few and every open, seedwell's too, succeeds."""
    run = c.run
    if not booted(c):
        return
    pipe_device(c)
    log = run.report.sections.get("hostile-log", [])
    killed = [line for line in log if line.startswith("flood: ") and "writers killed" in line]
    c.check("flood: ready" in log and killed, "the writers were killed as they wrote", f"{killed[-1:] or log[:2]}")
    seedwell_credited(c, "writers killed as they write")
    honest_clients(c, log)
    honest_writers(c, log)
    opened = len(run.record.kind("open"))
    released = len(run.record.kind("close"))
    c.note(f"the host opened {opened} channels and released {released}")
    c.check(opened - released <= 2 * SHARE_CHANNELS,
            "the host's open channels stayed few: each killed writer's was released",
            f"{opened} opened, {released} released")


def link_ended(c):
    run = c.run
    if not booted(c):
        return
    ends = [e for e in run.record.kind("link-end") if e.get("link") == "pipe"]
    c.check(ends and ends[0].get("reason") == f"the host ends the link at the machine's open {SHARE_CHANNELS + 2}",
            "the host ended the pipe link at the power module's open", f"{ends}")
    states = (run.report.value("hostile-states") or "").split()
    ended = run.report.value("hostile-ended-after")
    slow = run.slowness()
    c.check(len(states) == 20 and ended is not None and float(ended) < slow,
            "SIGKILL ended all 20 threads of the hostile program, whose reads waited when the link ended, "
            f"within {slow:.0f} s",
            f"{ended} s; states before: {' '.join(states)}")
    took = run.report.value("mark-took")
    c.check(run.report.value("mark-status") not in (None, "0") and took is not None and float(took) < 0.5 * slow,
            "a later open of the device failed at once", f"status {run.report.value('mark-status')}, {took} s")
    c.check(run.record.kind("qemud-connect", service="hw-control"),
            "the power module, its open refused, connected through the qemud socket")
    c.check([e["text"] for e in run.record.kind("command")] == [WAKE, STANDBY],
            "the host parsed the wake and standby frames from the socket",
            f"{[e['text'] for e in run.record.kind('command')]}")
    c.check(run.report.value("power-status") == "0", "the power service exited 0")
    # Seedwell's first pass crossed; the two after the link's end credit
    # nothing and hand the kernel the filler, and it goes on.
    misc = run.record.kind("connect", service="QemuMiscPipe")
    replies = run.record.replies(misc[-1]["channel"]) if len(misc) == 2 else []
    c.check(len(replies) == 1, "the host served seedwell's first pass, before the link ended", f"{len(replies)} replies")
    if replies:
        check_records(c, [(CREDIT, replies[0][:RECORD]), (0, filler_after(b"")), (0, filler_after(b""))])
    c.check(run.report.log("seedwell") == [DONE] * 3 and run.report.value("seedwell-status") == "running",
            "seedwell logged a done line each pass and is still on its schedule",
            f"{run.report.value('seedwell-status')}; its log {run.report.log('seedwell')}")


SCENARIOS = [
    Scenario("healthy", "healthy boot", {"seedwell": 1, "boot_completed": 7, "run": 72, "passes": 4, "power": "wake,standby"},
             [], healthy),
    Scenario("without-seedwell", "the same guest without seedwell",
             {"seedwell": 0, "run": 20, "power": "wake,standby"}, ["--refuse=qemud:hw-control"], without_seedwell),
    Scenario("service-absent", "the misc service and hw-control absent on the host",
             {"run": 4, "passes": 1, "power": "wake,standby"},
             ["--refuse=QemuMiscPipe", "--refuse=qemud:hw-control", "--qemud=lower"], service_absent),
    Scenario("cut-and-interrupted", "EINTR bursts, then a reply cut after 100 bytes",
             {"run": 12, "passes": 3}, ["--fault=r@1:eintr*7", "--fault=w@3:eintr*200", "--misc-reply=2:cut=100"],
             cut_and_interrupted),
    Scenario("channel-closed", "the host closes the channel unanswered", {"run": 7, "passes": 2},
             ["--misc-reply=1:close"], channel_closed),
    Scenario("pipe-fallback", "the guest has only the older device, /dev/brindle_pipe",
             {"pipe": "brindle_pipe", "run": 7, "passes": 2, "power": "wake,standby"}, [], pipe_fallback),
    Scenario("hostile-local", "a hostile local program takes all it may of the links beside seedwell and power",
             {"hostile": 1, "run": 13, "passes": 3, "power": "wake,standby"}, [], hostile_local),
    Scenario("crowd", "four users' crowds of processes take all they may beside seedwell and a fifth user's honest client",
             {"hostile": "crowd", "run": 13, "passes": 3}, [], crowd),
    Scenario("flood-held", "a channel root opened, held by nobody whose 140 reads wait, before seedwell starts",
             {"hostile": "flood-held", "run": 13, "passes": 3}, [], flood_held),
    Scenario("flood-32", "32 processes write 64 KiB batches of hw-control commands beside seedwell",
             {"hostile": "flood-32-1", "run": 13, "passes": 3}, ["--record-limit=33554432"],
             flood_writers(1)),
    Scenario("flood-64", "64 processes write 64 KiB batches of hw-control commands beside seedwell",
             {"hostile": "flood-64-1", "run": 13, "passes": 3}, ["--record-limit=33554432"],
             flood_writers(1)),
    Scenario("flood-16x4", "16 processes of each of 4 users write 64 KiB batches of hw-control commands",
             {"hostile": "flood-64-4", "run": 13, "passes": 3}, ["--record-limit=33554432"],
             flood_writers(4)),
    Scenario("flood-64x1", "64 users each write 64 KiB batches of hw-control commands from one process",
             {"hostile": "flood-64-64", "run": 13, "passes": 3}, ["--record-limit=33554432"],
             flood_writers(64)),
    Scenario("flood-200x1", "200 users each write 64 KiB batches of hw-control commands from one process",
             {"hostile": "flood-200-200", "run": 13, "passes": 3}, ["--record-limit=33554432"],
             flood_writers(200, BUSY_FIRST_S)),
    Scenario("flood-waiters", "14 users' reads and 3 users' held polls wait at the host beside root's read and poll",
             {"hostile": "flood-waiters", "run": 22, "passes": 3}, [], flood_waiters),
    Scenario("flood-killers", "a user's writers killed as they write, one every 2 to 8 ms, beside seedwell",
             {"hostile": "flood-killers", "run": 13, "passes": 3}, ["--record-limit=33554432"], flood_killers),
    Scenario("link-ended", "the host ends the pipe link while the hostile program's reads wait",
             {"hostile": 1, "run": 13, "passes": 3, "power": "wake,standby"}, [f"--pipe-link-end={SHARE_CHANNELS + 2}"],
             link_ended),
]


STORY = [
    Scenario("demo", "seedwell in the guest", {"seedwell": 1, "boot_completed": 7, "run": 16, "passes": 2,
                                                     "power": "wake,standby"}, [], None),
    Scenario("demo-without-seedwell", "the same guest without seedwell", {"seedwell": 0, "run": 16}, [], None),
]


def story(runs):
    run, bare = runs
    for r in runs:
        if not r.report.ended:
            kvm = f"; KVM could not run the guest ({r.kvm_error})" if r.kvm_error else ""
            print(f"the machine of '{r.scenario.name}' did not finish (sandbox status {r.status}{kvm});"
                  " its console's last lines:\n" + "\n".join(r.console.splitlines()[-15:]))
            return 1
    print("== seedwell in the 32-bit guest; the host simulator answers from outside the machine")
    start = run.report.trace_mark("seedwell start")
    requests, replies, records = run.record.kind("request", channel=1), run.record.replies(), run.report.records()
    boot = run.report.trace_mark("boot completed")
    reads_it = next((i for i, rec in enumerate(records) if boot is not None and rec.t > boot), None)
    if start is not None and boot is not None and reads_it is not None:
        # seedwell looks at the property after each pass of its 5 s schedule.
        print(f"   sys.boot_completed is set {boot - start:.1f} s after seedwell starts: pass {reads_it + 1}, "
              f"{records[reads_it].t - boot:.1f} s later, is the last 5 s apart, and the next comes a minute after it.")
    connect = run.record.kind("connect", channel=1)
    if connect:
        print(f"  [host]    channel 1 connected to {connect[0].get('service', connect[0].get('text'))}")
    for i, rec in enumerate(records):
        print(f"  pass {i + 1}, {rec.t - start:6.3f} s after seedwell's start (the guest's clock):")
        if i < len(requests):
            print(f"  [host]    request {requests[i]['text']}")
        if i < len(replies):
            print(f"  [host]    served {len(replies[i])} bytes: {replies[i][:16].hex()}...")
        same = i < len(replies) and rec.data == replies[i][:RECORD]
        print(f"  [kernel]  RNDADDENTROPY entropy_count={rec.count} buf_size={rec.size} "
              f"data {rec.data[:16].hex()}... ({'the host' if same else 'not the host'}'s bytes, all 512)")
    for line in run.report.log("seedwell"):
        print(f"  [log]     {line}")
    if (delay := run.report.ready_after_start()) is not None:
        print(f"  [kernel]  random: crng init done, {delay:.3f} s after seedwell started")
    print(f"  [kernel]  entropy_avail {run.report.value('entropy_avail')}")
    print("== power.tarrow in the guest: the power service wakes the screen, then puts it on standby")
    for e in run.record.kind("connect", service="qemud:hw-control"):
        print(f"  [host]    channel {e['channel']} connected to qemud:hw-control through the pipe device")
    for e in run.record.kind("command"):
        print(f"  [host]    hw-control command {e['text']}")
    print(f"  [guest]   power-service exited {run.report.value('power-status')}; "
          f"the module logged {len(run.report.log('emulator PowerHAL'))} lines")
    print("== the same guest without seedwell, with nothing in it that reads /dev/random")
    if (delay := bare.report.ready_after_start()) is None:
        print(f"  [kernel]  no crng init done {bare.report.ran_after_start():.1f} s after the same point; "
              f"entropy_avail {bare.report.value('entropy_avail')}")
    else:
        print(f"  [kernel]  random: crng init done, {delay:.1f} s after the same point")
    print("  Without RDRAND or virtio-rng this kernel seeds itself from timing jitter only once something")
    print("  blocks on /dev/random: " + peers_readiness())
    return 0


# The flood beside each timed case: (processes, users); 0 processes is idle.
# Beside 16 users a request waits behind a frame of each: their machine runs
# longer.
WAIT_CASES = [(0, 1), (1, 1), (4, 1), (8, 1), (32, 1), (64, 1), (64, 4), (64, 16)]


def median(values):
    ordered = sorted(values)
    mid = len(ordered) // 2
    return ordered[mid] if len(ordered) % 2 else (ordered[mid - 1] + ordered[mid]) / 2


def tree_and_load():
    """The tree the figures are of (its commit, "-dirty" with changes), and
    the load average as they start."""
    with open("/proc/loadavg") as f:
        load = " ".join(f.read().split()[:3])
    tree = subprocess.run(["git", "-C", ROOT, "describe", "--always", "--dirty"], capture_output=True,
                          text=True).stdout.strip() or "unknown"
    return tree, load


def waits_table(boot, path):
    """Each case's waits, median and range, beside the idle case's; and one
    writer's bytes a second. Writes the table to `path`; 0 when every case
    gave its figures."""
    tree, load = tree_and_load()
    runs = [boot(Scenario(f"waits-{p}-{u}", f"{p} writers over {u} users",
                          {"seedwell": 0, "hostile": f"flood-waits-{p}-{u}", "run": 40 if u < 16 else 90}, ["--record-limit=33554432"]))
            for p, u in WAIT_CASES]
    rate_run = boot(Scenario("rate", "one writer alone", {"seedwell": 0, "hostile": "flood-rate", "run": 12},
                             ["--record-limit=33554432"]))
    failed = 0
    rows = []
    idle = None
    for (processes, users), run in zip(WAIT_CASES, runs):
        log = run.report.sections.get("hostile-log", [])
        said = [line.split()[2] for line in log if line.startswith("flood wait: ")]
        beside = "none (idle)" if processes == 0 else f"{processes} of {users} user{'s' if users > 1 else ''}"
        if not said or "failed" in said or "flood: waits done" not in log:
            failed += 1
            rows.append(f"| {beside} | failed: {len(said)} timed, {said.count('failed')} failed, "
                        f"{'done' if 'flood: waits done' in log else 'not done when the machine ended'} | | |")
            continue
        times = [float(w) for w in said]
        mid = median(times)
        idle = mid if processes == 0 else idle
        ratio = f"{mid / idle:.1f}" if idle and processes else ""
        rows.append(f"| {beside} | {len(times)} | {mid:.2f} ({min(times):.2f}–{max(times):.2f}) | {ratio} |")
    rate = [line for line in rate_run.report.sections.get("hostile-log", []) if line.startswith("flood rate:")]
    words = rate[0].split() if rate else []
    if len(words) >= 6:
        rate_text = f"{int(words[2]) / float(words[5]) / 1e6:.2f} MB/s ({words[2]} bytes in {words[5]} s)"
    else:
        failed += 1
        rate_text = "failed: no figure in the report"
    accel = runs[0].accel if runs else "?"
    text = "\n".join([
        f"Misc requests of a user with nothing queued (user 1999), each timed from its write to the host's answer, "
        f"beside processes writing 64 KiB batches of hw-control commands; one boot a case, 40 requests "
        f"(qemu-system-i386, {accel}), on tree {tree} with {len(os.sched_getaffinity(0))} processors, load "
        f"average {load} at the start.",
        "",
        "| writers | requests | wait, ms: median (range) | median against idle |",
        "|---|---|---|---|",
        *rows,
        "",
        f"One writer of 64 KiB batches alone, for 5 s: {rate_text}.",
        "",
    ])
    with open(path, "w") as f:
        f.write(text)
    print(text)
    for run in runs + [rate_run]:
        run.finish(None)
    return 0 if failed == 0 else 1


EXCHANGE_BOOTS = 3


def exchanges_table(boot, against_boot, against_name, path):
    """Each link's exchange on an open channel: the median wall time of one
    (and the boots' range), and the link's CPU time per exchange (median and
    range over the boots). Writes the table to `path`; 0 when every boot
    gave its figures."""
    tree, load = tree_and_load()
    scenario = Scenario("exchanges", "root's exchanges on one open channel, alone",
                        {"seedwell": 0, "hostile": "flood-exchanges", "run": 20}, [])
    rows = {"this tree": [], against_name: []}
    failed = 0
    for _ in range(EXCHANGE_BOOTS):
        for name, booting in (("this tree", boot), (against_name, against_boot)):
            run = booting(scenario)
            log = run.report.sections.get("hostile-log", [])
            walls = [float(line.split()[2]) for line in log if line.startswith("flood exchange: ")]
            cpu = [line.split() for line in log if line.startswith("flood: link cpu ")]
            run.finish(None)
            if len(walls) < 1000 or not cpu or int(cpu[0][3]) < 0:
                failed += 1
                continue
            rows[name].append((median(walls), int(cpu[0][3]) / int(cpu[0][6]) / 1000.0))
    lines = [f"Root's misc exchanges on one open channel (get_random=16), 1000 a boot, the guest otherwise idle; "
             f"{EXCHANGE_BOOTS} boots of each link, one after another, alternating (qemu-system-i386), "
             f"on tree {tree} with {len(os.sched_getaffinity(0))} processors, load average {load} at the start. "
             f"The link's CPU time is its scheduler's count (/proc/PID/schedstat).", "",
             "| link | boots | wall time of one exchange, ms: median of the boots' medians (range) | "
             "the link's CPU per exchange, µs: median (range) |", "|---|---|---|---|"]
    figures = {}
    for name, values in rows.items():
        if not values:
            lines.append(f"| {name} | 0 | failed | failed |")
            continue
        walls = [v[0] for v in values]
        cpus = [v[1] for v in values]
        figures[name] = (median(walls), median(cpus))
        lines.append(f"| {name} | {len(values)} | {median(walls):.3f} ({min(walls):.3f}–{max(walls):.3f}) | "
                     f"{median(cpus):.1f} ({min(cpus):.1f}–{max(cpus):.1f}) |")
    if len(figures) == 2:
        ours, theirs = figures["this tree"], figures[against_name]
        lines += ["", f"This tree against {against_name}: wall time {ours[0] / theirs[0]:.2f}, "
                      f"CPU {ours[1] / theirs[1]:.2f} (ratios of the medians)."]
    text = "\n".join(lines + [""])
    with open(path, "w") as f:
        f.write(text)
    print(text)
    return 0 if failed == 0 else 1


def peers_readiness():
    """How soon the jitter-based peers got the generator ready, as the latest
    peers run wrote it to bench/peers.md (scripts/vm.sh --peers)."""
    medians = {}
    try:
        with open(os.path.join(ROOT, "bench", "peers.md")) as f:
            for line in f:
                cells = [c.strip() for c in line.strip().strip("|").split("|")]
                if len(cells) >= 4 and cells[3].split(" ")[0].isdigit() and cells[3].split(" ")[1:2] == ["ms"]:
                    medians[cells[0]] = int(cells[3].split(" ")[0])
    except OSError:
        pass
    jitter = {name: ms for name, ms in medians.items()
              if name.startswith(("one blocking read", "haveged", "jitterentropy"))}
    if not jitter:
        return "scripts/vm.sh --peers measures how soon each peer gets there."
    told = ", ".join(f"{name} {ms} ms" for name, ms in jitter.items())
    return f"in the latest peers run (bench/peers.md), {told} (medians); scripts/vm.sh --peers measures them anew."


def main():
    parser = options_parser()
    parser.add_argument("--build", required=True)
    parser.add_argument("--image", required=True)
    parser.add_argument("--only", action="append")
    parser.add_argument("--keep")
    parser.add_argument("--jobs", type=positive, default=2)
    parser.add_argument("--accel", choices=["kvm", "tcg"])
    parser.add_argument("--story", action="store_true")
    parser.add_argument("--waits", metavar="FILE")
    parser.add_argument("--exchanges", metavar="FILE")
    parser.add_argument("--against", metavar="IMAGE")
    parser.add_argument("--against-name", metavar="NAME")
    parser.add_argument("--check-options", action="store_true",
                        help="only check the options, before the image is made, and exit")
    args = parser.parse_args()
    unknown = sorted(set(args.only or []) - {s.name for s in SCENARIOS})
    if unknown:
        parser.error(f"no scenario named {', '.join(unknown)}; the scenarios are "
                     f"{', '.join(s.name for s in SCENARIOS)}")
    if args.check_options:
        return 0
    missing = [f for f in ("vmlinuz", "initrd.gz") if not os.path.isfile(os.path.join(args.image, f))]
    if missing:
        parser.error(f"the image {args.image} has no {' or '.join(missing)}: vm/build_image.sh makes it anew")
    end_on_signals()
    booter = Booter(args.build, args.image, args.accel)
    size = sum(os.path.getsize(os.path.join(args.image, f)) for f in ("vmlinuz", "initrd.gz"))
    print(f"machine: qemu-system-i386, accelerator {booter.accel}, image {size / 1e6:.1f} MB "
          f"(kernel and initramfs) in {args.image}", flush=True)
    boot = booter.boot

    if args.waits:
        with every_30_s(lambda: "timing a user's requests beside floods of writers, one machine after another"):
            return waits_table(boot, args.waits)

    if args.exchanges:
        if not args.against or not args.against_name:
            parser.error("--exchanges needs --against IMAGE and --against-name NAME")
        against = Booter(args.build, args.against, args.accel)
        with every_30_s(lambda: f"timing exchanges on this tree's link and {args.against_name}'s, in turn"):
            return exchanges_table(boot, against.boot, args.against_name, args.exchanges)

    if args.story:
        with every_30_s(lambda: "the two machines are running"), ThreadPoolExecutor(max_workers=2) as pool:
            runs = list(pool.map(boot, STORY))
        try:
            return story(runs)
        finally:
            for run in runs:
                run.finish(args.keep)

    scenarios = [s for s in SCENARIOS if not args.only or s.name in args.only]
    lock = threading.Lock()
    passed = failed = reported = 0

    # What a failed scenario left stays here, whatever --keep says.
    failures = os.path.join(os.path.abspath(args.build), "vm-failures")

    def one(scenario):
        run = boot(scenario)
        kept = args.keep
        try:
            if ending.is_set():
                return
            if not report(run) and not kept:
                kept = failures
        finally:
            run.finish(kept)
            if kept == failures and not ending.is_set():
                print(f"     {scenario.name}: its console, report, record and sandbox messages are in "
                      f"{os.path.join(failures, scenario.name)}", flush=True)

    def report(run):
        """Prints the run's checks; whether all of them passed."""
        nonlocal passed, failed, reported
        scenario = run.scenario
        checks = Checks(run)
        scenario.checks(checks)
        with lock:
            reported += 1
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
                return False
        return True

    # The long healthy boot runs beside the others, two machines at a time.
    with every_30_s(lambda: f"{reported} of {len(scenarios)} scenarios reported, {args.jobs} machines at a time"), \
            ThreadPoolExecutor(max_workers=max(1, args.jobs)) as pool:
        list(pool.map(one, scenarios))
    print(f"{passed} passed, {failed} failed")
    return 0 if failed == 0 and passed > 0 else 1


if __name__ == "__main__":
    sys.exit(main())
