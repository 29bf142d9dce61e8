#!/usr/bin/env python3
"""The stress runs' figures as a markdown table, from their logs: for each
LABEL=LOG, the ctest summary (or, for a run of scripts/test.sh, its
steps' summary) and stress.sh's last line (status, wall time, load
average, hogs, processors).

Usage:
  tests/stress/record.py OUT.md 'WHAT=LOG' ...
  tests/stress/record.py --times OUT.md 'WHAT=TIMES' ...

With --times, the step times of runs of scripts/test.sh side by side, from
the build/test-times.md each run wrote.
"""
import re
import sys


def test_command_row(label, text, stress):
    """A run of scripts/test.sh: its steps from the summary it ends with."""
    steps = re.findall(r"^(ok|FAIL)\s+(.+?) \((\d+) s\)(?:: \d+% tests passed, (\d+) tests failed out of (\d+))?$",
                       text, re.M)
    suites = [f"{total} tests, {failed} failed ({name})" for _, name, _, failed, total in steps if total]
    failed_steps = [name for outcome, name, _, _, _ in steps if outcome == "FAIL"]
    what = "; ".join(suites) + ("; every step ok" if not failed_steps else f"; failed: {', '.join(failed_steps)}")
    status, seconds, load, hogs, cpus = stress.groups()
    return (f"| {label} | {what} | status {status} | {int(seconds) / 60:.0f} min | {load.strip()} | "
            f"{hogs} busy loops; processors {cpus} |")


def row(label, path):
    with open(path, errors="replace") as f:
        text = f.read()
    stress = re.search(r"stress: status (\d+) after (\d+) s; load average ([\d. ]+); hogs (\d+), processors (\S+)",
                       text)
    if "==== summary" in text and stress:
        return test_command_row(label, text, stress)
    summary = re.findall(r"(\d+)% tests passed, (\d+) tests failed out of (\d+)", text)
    stress = re.search(r"stress: status (\d+) after (\d+) s; load average ([\d. ]+); hogs (\d+), processors (\S+)",
                       text)
    # ctest's line for each run of a test ends with its outcome and time.
    outcomes = re.findall(r"Test\s+#\d+: .*\s(Passed|\*\*\*\w+|Failed|Not Run)\s+[\d.]+ sec", text)
    runs = len(outcomes)
    failures = sum(1 for outcome in outcomes if outcome != "Passed")
    if not summary or not stress:
        return (f"| {label} | {runs} runs when it was stopped, unfinished, {failures} failed | | | | "
                f"|")
    _, failed, total = summary[-1]
    status, seconds, load, hogs, cpus = stress.groups()
    return (f"| {label} | {total} tests, {runs} runs, {failed} failed | status {status} | {int(seconds) / 60:.0f} min | "
            f"{load.strip()} | {hogs} busy loops; processors {cpus} |")


def step_times(path):
    """[(step, wall time, outcome)] from a run's build/test-times.md."""
    with open(path) as f:
        rows = [line.strip().strip("|").split("|") for line in f if line.startswith("| ") and " s |" in line]
    # Runs before the CPU column have three cells, later ones four.
    return [(cells[0].strip(), cells[1].strip(), cells[-1].strip()) for cells in rows]


def times(out, pairs):
    runs = [(label, step_times(path)) for label, path in (pair.split("=", 1) for pair in pairs)]
    steps = [step for step, _, _ in runs[0][1]]
    lines = ["| step of scripts/test.sh | " + " | ".join(label for label, _ in runs) + " |",
             "|---|" + "---|" * len(runs)]
    for i, step in enumerate(steps):
        cells = [f"{rows[i][1]}, {rows[i][2]}" if i < len(rows) and rows[i][0] == step else "?" for _, rows in runs]
        lines.append(f"| {step} | " + " | ".join(cells) + " |")
    with open(out, "w") as f:
        f.write("\n".join(lines) + "\n")


def main():
    usage = ("usage: tests/stress/record.py [--times] OUT.md 'WHAT=LOG' ...   (tests/stress/record.py --help says"
             " more)")
    if sys.argv[1:2] in (["-h"], ["--help"]):
        print(__doc__.strip())
        return
    args = sys.argv[2:] if sys.argv[1:2] == ["--times"] else sys.argv[1:]
    why = None
    if len(args) < 2:
        why = "an output file and at least one WHAT=LOG"
    elif any(a.startswith("-") for a in args):
        why = f"no option {next(a for a in args if a.startswith('-'))}"
    elif not args[0].endswith(".md"):
        why = f"the output {args[0]} does not end in .md"
    elif any("=" not in a for a in args[1:]):
        why = f"{next(a for a in args[1:] if '=' not in a)} is no WHAT=LOG"
    if why:
        print(f"tests/stress/record.py: {why}\n{usage}", file=sys.stderr)
        sys.exit(2)
    if sys.argv[1] == "--times":
        times(sys.argv[2], sys.argv[3:])
        return
    out, pairs = sys.argv[1], sys.argv[2:]
    lines = ["| run | tests | outcome | wall time | load average at its end (1, 5, 15 min) | beside it |",
             "|---|---|---|---|---|---|"]
    lines += [row(*pair.split("=", 1)) for pair in pairs]
    with open(out, "w") as f:
        f.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
