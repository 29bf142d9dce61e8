#!/usr/bin/env python3
"""How soon the guest's random generator is ready, with seedwell and with
what a user would pick instead, measured in the same 32-bit machine (same
kernel, same QEMU options: the default processor model, without RDRAND, and
no virtio-rng device but where a case needs one) booted once per case and
boot: nothing at all; one blocking read of /dev/random; haveged;
jitterentropy-rngd; rngd fed by a virtio-rng device's /dev/hwrng, as its
users run it; seedwell; and, as a reference outside the comparison, a
machine with a virtio-rng device and its driver, no daemon. Each case's
cost before its start (the init's modules, the guest link's warm-up) is
shown beside it; the rows whose time a timer sets are marked so, without a
ratio of work.

The time runs, in the guest's trace clock alone, from the init's fork of
the process that brings the entropy in (the daemon, insmod, dd; for
nothing, the same point of the boot) to the kernel's "crng init done" as
its message passes the console trace point, with the init idle meanwhile.
Prints a table with the medians and ranges, each case against the
virtio-rng reference round by round, and the machine it ran on, and writes
it with a chart of it (SVG) to the output directory.

  peers.py --build BUILD --image PEERS_IMAGE --out DIR [--boots N] [--jobs N]
"""
import os
import statistics
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass

from machine import Booter, Scenario, end_on_signals, every_30_s, host_facts, options_parser, positive


@dataclass
class Case:
    name: str
    daemon: str          # orvane.daemon of vm/guest/init, or "" for seedwell
    run: int             # seconds the guest runs after the start point
    reference: bool = False
    qemu: tuple = ()
    # Ready when a timer says, not when work is done: the kernel's own
    # jitter collection behind a blocking read, and the two daemons that
    # time the processor.
    timer_bound: bool = False


CASES = [
    Case("nothing", "none", 20),
    Case("one blocking read of /dev/random", "read", 8, timer_bound=True),
    Case("haveged", "haveged", 8, timer_bound=True),
    Case("jitterentropy-rngd", "jitterentropy", 8, timer_bound=True),
    Case("rngd (rng-tools-debian), fed by virtio-rng's /dev/hwrng", "rngd-hwrng", 8,
         qemu=("-device", "virtio-rng-pci")),
    Case("seedwell", "", 8),
    Case("virtio-rng-pci, no daemon (reference)", "virtio-rng", 8, True,
         ("-device", "virtio-rng-pci")),
]


def scenario(case, boot):
    guest = {"seedwell": 1 if case.daemon == "" else 0, "run": case.run}
    if case.daemon:
        guest["daemon"] = case.daemon
    return Scenario(f"peer-{case.daemon or 'seedwell'}-{boot}", case.name, guest, [], None, list(case.qemu))


def readiness(case, run):
    """Seconds from the case's start to the kernel's "crng init done", both
    in the trace's clock, or None. The start is the init's fork of the
    process that brings the entropy in (the daemon, insmod, dd); for
    nothing, the same point of the boot, the init's mark."""
    report = run.report
    mark = report.trace_mark("seedwell start")
    if mark is None:
        return None
    start = mark if case.daemon == "none" else report.first_fork(mark)
    ready = report.trace_ready()
    if start is None or ready is None:
        return None
    return ready - start


def stages(case, run):
    """Where a case's time goes, in the trace clock: fork to exec, exec to
    the first record the kernel took (for a daemon that hands it records),
    and from there to "crng init done"; seconds each, or None."""
    report = run.report
    mark = report.trace_mark("seedwell start")
    fork = report.first_fork(mark) if mark is not None else None
    ready = report.trace_ready()
    if fork is None or ready is None:
        return None
    exec_ = report.first_after("sched_process_exec", fork)
    record = report.first_after("rndaddentropy", fork) if case.daemon == "" else None
    if exec_ is None or exec_ > ready:
        # The shell ran it without an exec of its own (busybox's applets).
        return {"fork to ready": ready - fork}
    if record is None or record > ready:
        return {"fork to exec": exec_ - fork, "exec to ready": ready - exec_}
    return {"fork to exec": exec_ - fork, "exec to the first record": record - exec_,
            "record to ready": ready - record}


def machine(accel):
    facts = host_facts()
    version = subprocess.run(["qemu-system-i386", "--version"], capture_output=True, text=True).stdout.split("\n")[0]
    return [f"- processor: {facts['processor']}, {facts['cpus']}; load average at the start {facts['load']}",
            f"- machine: {version}, accelerator {accel}, 256 MB, default processor model (no RDRAND),"
            " no virtio-rng device but in rngd's case and the reference's",
            f"- host kernel: {facts['kernel']}",
            f"- tree: {tree()}"]


def tree():
    """The commit the figures were made on, and whether the tree had changes."""
    here = os.path.dirname(os.path.abspath(__file__))
    commit = subprocess.run(["git", "-C", here, "rev-parse", "--short", "HEAD"], capture_output=True,
                            text=True).stdout.strip()
    dirty = subprocess.run(["git", "-C", here, "status", "--porcelain", "--untracked-files=no"],
                           capture_output=True, text=True).stdout.strip()
    return f"commit {commit or 'unknown'}" + (" with changes not committed" if dirty else "")


def chart(rows, path):
    """A bar a case: the median, with the range as a whisker."""
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    shown = [r for r in rows if r["median"] is not None]
    fig, ax = plt.subplots(figsize=(8, 0.5 * len(shown) + 1.2))
    names = [r["name"] for r in shown]
    medians = [r["median"] * 1000 for r in shown]
    low = [(r["median"] - r["low"]) * 1000 for r in shown]
    high = [(r["high"] - r["median"]) * 1000 for r in shown]
    colours = ["#2a7" if r["name"] == "seedwell" else "#999" if r["reference"] else "#57a" for r in shown]
    ax.barh(names, medians, xerr=[low, high], color=colours, capsize=3)
    ax.set_xscale("log")
    ax.set_xlim(right=max(r["high"] for r in shown) * 1000 * 4)
    ax.invert_yaxis()
    ax.set_xlabel("from the fork that starts it to \"crng init done\", ms (median, range; log scale)")
    for i, (m, r) in enumerate(zip(medians, shown)):
        ax.text(r["high"] * 1000 * 1.15, i, f"{m:.0f} ms" if m >= 10 else f"{m:.1f} ms", va="center", fontsize=8)
    not_ready = [r["name"] for r in rows if r["median"] is None]
    if not_ready:
        ax.set_title("not ready within the boot: " + ", ".join(not_ready), fontsize=9)
    fig.tight_layout()
    fig.savefig(path, format="svg")


def main():
    parser = options_parser()
    parser.add_argument("--build", required=True)
    parser.add_argument("--image", required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("--boots", type=positive, default=3)
    parser.add_argument("--jobs", type=positive, default=3)
    parser.add_argument("--accel", choices=["kvm", "tcg"])
    parser.add_argument("--only", action="append",
                        help="a case's daemon name (seedwell for seedwell); the reference is always booted")
    parser.add_argument("--check-options", action="store_true",
                        help="only check the options, before the image is made, and exit")
    args = parser.parse_args()
    daemons = {c.daemon or "seedwell" for c in CASES}
    if set(args.only or []) - daemons:
        parser.error(f"no case {', '.join(sorted(set(args.only) - daemons))}; the cases are {', '.join(sorted(daemons))}")
    if args.check_options:
        return 0
    cases = [c for c in CASES if not args.only or c.reference or (c.daemon or "seedwell") in args.only]
    end_on_signals()
    booter = Booter(args.build, args.image, args.accel)
    described = machine(booter.accel)
    # Boot after boot, round by round, so that a change in the machine's
    # load falls on every case alike.
    plan = [(case, boot) for boot in range(args.boots) for case in cases]

    def boot(item):
        case, n = item
        run = booter.boot(scenario(case, n))
        try:
            status = run.report.value("seedwell-status" if case.daemon == "" else "daemon-status")
            warm_up = run.report.value("link-warm-up-ms")
            modules = run.report.value("modules-ms")
            link_start = run.report.value("link-start-ms")
            return case, run.report.ended, readiness(case, run), status, \
                run.report.sections.get("daemon-log", []), stages(case, run), \
                float(warm_up) / 1000 if warm_up else None, \
                float(modules) / 1000 if modules and modules.isdigit() else None, \
                float(link_start) / 1000 if link_start and link_start.isdigit() else None, \
                run.report.value("hwrng-quality") or ""
        finally:
            run.finish(None)

    with every_30_s(lambda: f"{len(plan)} boots, {args.jobs} machines at a time"), \
            ThreadPoolExecutor(max_workers=max(1, args.jobs)) as pool:
        results = list(pool.map(boot, plan))

    # Each case's time against the reference's in the same round (the same
    # boot index, so the same stretch of the machine's load).
    reference = next(c for c in cases if c.reference)
    by_round = {(case.name, n): r[2] for (case, n), r in zip(plan, results) if r[1] and r[2] is not None}
    rows = []
    failed = 0
    for case in cases:
        ratios = [by_round[(case.name, n)] / by_round[(reference.name, n)] for n in range(args.boots)
                  if (case.name, n) in by_round and (reference.name, n) in by_round and not case.reference
                  and not case.timer_bound]
        mine = [r for r in results if r[0] is case]
        booted = [r for r in mine if r[1]]
        failed += len(mine) - len(booted)
        times = [r[2] for r in booted if r[2] is not None]
        statuses = sorted({r[3] for r in booted if r[3]})
        row = {"name": case.name, "reference": case.reference, "boots": len(booted),
               "ready": len(times), "median": statistics.median(times) if times else None,
               "low": min(times) if times else None, "high": max(times) if times else None,
               "run": case.run, "status": ", ".join(statuses),
               "log": next((r[4][-1] for r in booted if r[4]), ""),
               "ratio": (statistics.median(ratios), min(ratios), max(ratios)) if ratios else None,
               "warm_up": [r[6] for r in booted if r[6] is not None],
               "modules": [r[7] for r in booted if r[7] is not None],
               "link_start": [r[8] for r in booted if r[8] is not None],
               "quality": sorted({r[9] for r in booted if r[9]}), "timer_bound": case.timer_bound}
        rows.append(row)

    lines = ["| case | boots | ready in | from the fork that starts it to \"crng init done\": median (lowest to "
             f"highest) | against {reference.name}, round by round | before the start, not in the figure: the "
             "init's modules | the guest link's start | of which its warm-up | the daemon at the end |",
             "|---|---|---|---|---|---|---|---|---|"]
    for r in rows:
        if r["median"] is None:
            figure = f"not ready within {r['run']} s in any boot"
        else:
            figure = f"{r['median'] * 1000:.0f} ms ({r['low'] * 1000:.0f} to {r['high'] * 1000:.0f})"
        status = r["status"] or ""
        if r["log"] and "exited" in status:
            status += f": \"{r['log'][:80]}\""
        ratio = "{:.2f} ({:.2f} to {:.2f})".format(*r["ratio"]) if r["ratio"] else ""
        if r["timer_bound"]:
            ratio = "timer-bound: no ratio of work"

        def spread(values, digits):
            return (f"{statistics.median(values) * 1000:.{digits}f} ms ({min(values) * 1000:.{digits}f} to "
                    f"{max(values) * 1000:.{digits}f})" if values else "")
        lines.append(f"| {r['name']} | {r['boots']} | {r['ready']} of {r['boots']} | {figure} | {ratio} "
                     f"| {spread(r['modules'], 0)} | {spread(r['link_start'], 0)} | {spread(r['warm_up'], 1)} "
                     f"| {status} |")
    # Where the time goes, for seedwell and the reference: the median of
    # each stage over the boots.
    breakdown = []
    for case in (c for c in CASES if c.daemon in ("", "virtio-rng")):
        parts = [r[5] for r in results if r[0] is case and r[1] and r[5]]
        if parts:
            told = ", ".join(f"{name} {statistics.median(p[name] for p in parts if name in p) * 1000:.1f} ms"
                             for name in parts[0])
            breakdown.append(f"- {case.name}: {told} (medians of {len(parts)} boots)")
    how = ("Measured in the guest's trace clock alone: from the init's fork of the process that brings the "
           "entropy in (the daemon, insmod for the driver, dd for the read; for nothing, the init's mark at the "
           "same point) to the kernel's \"crng init done\" as its message passes the console trace point, with "
           "the init idle (no process of its own) for the first two seconds. The ratio pairs each boot with the "
           "reference's boot of the same round. Every case boots the same guest link, which runs the pipe device "
           "once before the init goes on (its open, write, poll, read and release, answered by the link itself): "
           "that run, timed by the link from its open to its close, is the warm-up column, part of the link's start "
           "(from the init's start of the link to its word that it is ready, in the guest's uptime, to 10 ms), "
           "which the guest pays before any case's start and which no figure beside it includes; so is the modules "
           "column, the init's "
           "loading of the virtio and CUSE modules (in the guest's uptime, to 10 ms), which takes longer with a "
           "virtio-rng device to probe. The blocking read, haveged and jitterentropy-rngd are ready when a timer "
           "says (the kernel's jitter collection, the daemons' timing of the processor), not when work is done: "
           "their rows give no ratio. In rngd's case the kernel's own feed from the device credits nothing: "
           "the init sets the hwrng core's default quality to 0 before the driver loads and the device's quality "
           "to 0 after, so that only what rngd hands the kernel with RNDADDENTROPY readies it"
           + (f" (the guest read back: {'; '.join(q for r in rows for q in r['quality'])})"
              if any(r["quality"] for r in rows) else "") + ".")
    text = "\n".join(["Machine:"] + described + [""] + lines + ["", how]
                     + (["", "Where the time goes (trace clock):"] + breakdown if breakdown else [])) + "\n"
    os.makedirs(args.out, exist_ok=True)
    with open(os.path.join(args.out, "peers.md"), "w") as f:
        f.write(text)
    chart(rows, os.path.join(args.out, "peers.svg"))
    print(text)
    print(f"table and chart in {args.out}/peers.md and {args.out}/peers.svg")
    if failed:
        print(f"{failed} boots did not finish their scenario")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
