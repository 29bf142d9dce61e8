#!/usr/bin/env python3
"""Sets the two sweeps' outcomes side by side, beyond what the checks ask:
for every case that both ran, the exit status, the distinct log records, the
credits both made, and the host's record of the pipe device and the qemud
relay event by event, as far as both runs went. A seedwell that the run
ended made as many passes as it had time for, so its runs are compared up to
the shorter one's end, less the pass the run cut short.

  ORVANE_SWEEP_OUTCOMES=SANDBOX build/default/bin/fault_sweep_test
  vm/sweep.py --build build/default --image IMAGE --keep-outcomes MACHINE
  tests/fault_sweep/compare_outcomes.py SANDBOX MACHINE

Prints each case whose outcomes differ and how, then the count; exits 1 when
any differ.
"""
import argparse
import json
import os
import sys

# The host's events of the links and services; the sandbox's own (its
# start and end, the guest's process) and its /dev/random stand-in's have
# no counterpart in the machine, whose /dev/random is its kernel's.
LINK_KINDS = {"open", "fault", "write", "read", "connect", "request", "reply", "command", "malformed", "end",
              "close", "qemud-connect", "qemud-bytes", "qemud-hang-up"}
# The events of the pass a run cut short, at the end of the shorter run.
CUT_PASS = 8


def load(path):
    with open(path) as f:
        return json.load(f)


def events(outcome):
    """The link events; a reply without its bytes, which are random. All
    the bytes a qemud client sent are one event, where its first bytes
    came: the connection is a stream, and how it was cut is the transport's
    (the sandbox's relay reads what the socket holds at once, the machine's
    link sends each write as a frame of its own, and the relay parses the
    commands as their bytes come)."""
    found, streams = [], {}
    for e in outcome["records"]:
        if e["kind"] not in LINK_KINDS:
            continue
        e = {k: v for k, v in e.items() if not (e["kind"] == "reply" and k == "hex")}
        if e["kind"] == "qemud-bytes" and e["channel"] in streams:
            streams[e["channel"]]["size"] += e["size"]
            streams[e["channel"]]["hex"] += e["hex"]
            continue
        if e["kind"] == "qemud-bytes":
            streams[e["channel"]] = e
        found.append(e)
    return found


def log(outcome):
    """The distinct log records."""
    return sorted(set(outcome["log"]))


def differences(sandbox, machine):
    found = []
    if sandbox["exit_status"] != machine["exit_status"]:
        found.append(f"exit status {sandbox['exit_status']} in the sandbox, {machine['exit_status']} in the machine")
    if log(sandbox) != log(machine):
        found.append(f"log records {log(sandbox)} against {log(machine)}")
    ended = sandbox["exit_status"] is not None and machine["exit_status"] is not None
    credits = min(len(sandbox["credits"]), len(machine["credits"]))
    if sandbox["credits"][:credits] != machine["credits"][:credits] or (
            ended and len(sandbox["credits"]) != len(machine["credits"])):
        found.append(f"credits {sandbox['credits'][:12]} against {machine['credits'][:12]}")
    ours, theirs = events(sandbox), events(machine)
    shorter = min(len(ours), len(theirs))
    compared = shorter if ended else max(0, shorter - CUT_PASS)
    for i in range(compared):
        if ours[i] != theirs[i]:
            found.append(f"event {i + 1}: {json.dumps(ours[i])} in the sandbox, {json.dumps(theirs[i])} in the machine")
            break
    if ended and len(ours) != len(theirs):
        found.append(f"{len(ours)} events in the sandbox, {len(theirs)} in the machine; the first of the longer's rest: "
                     f"{json.dumps((ours if len(ours) > len(theirs) else theirs)[shorter])}")
    return found


def main():
    parser = argparse.ArgumentParser(prog="tests/fault_sweep/compare_outcomes.py",
                                     description=__doc__.strip().split("\n\n")[0])
    parser.add_argument("sandbox_dir")
    parser.add_argument("machine_dir")
    args = parser.parse_args()
    sandbox_dir, machine_dir = args.sandbox_dir, args.machine_dir
    names = sorted(n for n in os.listdir(sandbox_dir) if n.endswith(".json") and n != "checks.json"
                   and os.path.exists(os.path.join(machine_dir, n)))
    differ = 0
    for name in names:
        found = differences(load(os.path.join(sandbox_dir, name)), load(os.path.join(machine_dir, name)))
        if found:
            differ += 1
            print(f"{name[:-5]}:")
            for line in found:
                print(f"    {line}")
    print(f"{differ} of {len(names)} cases differ")
    return 1 if differ else 0


if __name__ == "__main__":
    sys.exit(main())
