#!/usr/bin/env python3
"""Both fault sweeps against the same mistake: each mistake below is put
into the tree (one text replaced by another, in one file), the tree is built,
and the sweep is run in the sandbox (fault_sweep_test) and in the 32-bit
machine (vm/sweep.py). Both must fail, and on the same cases: the two sweeps
share one definition, and a case that came out differently in the machine
would be a difference between the guest's kernel and the sandbox's.

Works on a copy of the working tree (build/mutation-tree, see
tree_copy.py), never the tree itself, built in build/mutation inside the
copy; the sandbox's sweep runs in as many shards as the processors this may
use, at most eight, as the README's test command runs it. Prints a table.
Needs root, as the sandbox and the machines do.

Usage: tests/mutation/sweep_agreement.py [--only SUBSTRING]
"""
import argparse
import json
import os
import subprocess
import sys
import tempfile
from concurrent.futures import ThreadPoolExecutor

import tree_copy

ROOT = tree_copy.COPY
BUILD = os.path.join(ROOT, "build", "mutation")
# The sandbox's sweep is one gtest binary; it runs in this many shards at once.
SANDBOX_SHARDS = tree_copy.test_jobs()

MISTAKES = [
    ("read_all does not repeat a read that EINTR interrupted", "pipe/pipe.cpp",
     "const ssize_t got = retry_on_eintr([&] { return sys_read(fd, position, remaining); });",
     "const ssize_t got = sys_read(fd, position, remaining);"),
    ("seedwell credits 4096 bits for a pass whose reply did not arrive whole", "seedwell/entropy_pass.cpp",
     "  if (outcome.arrived == 0) {\n    return 0;\n  }",
     "  if (outcome.arrived == 0) {\n    return 4096;\n  }"),
]


def quiet(command, **kwargs):
    return subprocess.run(command, cwd=ROOT, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, **kwargs)


def sandbox_failures(work):
    """The names of the sandbox sweep's failed cases."""
    binary = os.path.join(BUILD, "bin", "fault_sweep_test")

    def shard(i):
        out = os.path.join(work, f"sandbox-{i}.json")
        env = dict(os.environ, GTEST_TOTAL_SHARDS=str(SANDBOX_SHARDS), GTEST_SHARD_INDEX=str(i))
        quiet([binary, f"--gtest_output=json:{out}"], env=env)
        return out

    with ThreadPoolExecutor(max_workers=SANDBOX_SHARDS) as pool:
        reports = list(pool.map(shard, range(SANDBOX_SHARDS)))
    failed = set()
    for path in reports:
        with open(path) as f:
            report = json.load(f)
        failed |= {f"{s['name']}.{t['name']}" for s in report["testsuites"] for t in s["testsuite"] if t.get("failures")}
    return failed


def machine_failures(work):
    """The names of the machine sweep's failed cases."""
    image = subprocess.run(["vm/build_image.sh", BUILD], cwd=ROOT, capture_output=True, text=True,
                           check=True).stdout.strip().splitlines()[-1]
    timing = os.path.join(work, "machine.json")
    quiet([sys.executable, "vm/sweep.py", "--build", BUILD, "--image", image, "--timing", timing])
    with open(timing) as f:
        return set(json.load(f)["rounds"][0]["failed"])


def main():
    parser = argparse.ArgumentParser(prog="tests/mutation/sweep_agreement.py", description=__doc__.split("\n\n")[0])
    parser.add_argument("--only", default="", help="run the mistakes whose name contains this")
    args = parser.parse_args()
    tree_copy.sync()
    if not os.path.exists(os.path.join(BUILD, "build.ninja")):
        quiet(["cmake", "--preset", "default", "-B", BUILD], check=True)
    rows = []
    agreed = True
    try:
        for name, path, old, new in [m for m in MISTAKES if args.only in m[0]]:
            with tree_copy.Mistake(path, old, new) as mistake:
                if not mistake.applies:
                    sys.exit(f"the mistake '{name}' no longer applies: its text is not in {path} once")
                if quiet(["cmake", "--build", BUILD]).returncode != 0:
                    sys.exit(f"the tree with the mistake '{name}' does not build")
                with tempfile.TemporaryDirectory(prefix="orvane-agreement.") as work:
                    sandbox, machine = sandbox_failures(work), machine_failures(work)
            same = sandbox == machine and bool(sandbox)
            agreed = agreed and same
            only_sandbox, only_machine = sorted(sandbox - machine), sorted(machine - sandbox)
            rows.append((name, len(sandbox), len(machine), "yes" if same else
                         f"no: only in the sandbox {only_sandbox[:5]}, only in the machine {only_machine[:5]}"))
            print(f"{name}: {len(sandbox)} cases failed in the sandbox, {len(machine)} in the machine", flush=True)
            for case in sorted(sandbox | machine)[:8]:
                print(f"    {case}", flush=True)
    finally:
        quiet(["cmake", "--build", BUILD])
    print()
    print("| mistake | failed in the sandbox | failed in the machine | the same cases |")
    print("|---|---|---|---|")
    for row in rows:
        print("| " + " | ".join(str(x) for x in row) + " |")
    return 0 if agreed and rows else 1


if __name__ == "__main__":
    sys.exit(main())
