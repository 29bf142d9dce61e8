#!/usr/bin/env python3
"""Keeps the README and docs/ in step with what they show: every block
between "<!-- generated from PATH -->" and "<!-- end of PATH -->" must be
PATH's content, every folder in the README's folder table must exist,
every relative link must lead to a file, and every ctest command the pages
give (in backticks, or after "-- " in an indented example) must select at
least one test as it is written, or fail when its build is not there: a
command copied from a page never passes having run nothing. With --write, the blocks are
rewritten from their files instead (bench/run.sh does so after a run).

Usage: scripts/check_docs.py [--write]
"""
import argparse
import json
import os
import re
import shlex
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BLOCK = re.compile(r"(<!-- generated from (?P<path>[^ ]+) -->\n)(?P<body>.*?)(<!-- end of (?P=path) -->)", re.S)
LINK = re.compile(r"\]\((?P<target>[^)#:]+)\)")


def pages():
    docs = os.path.join(ROOT, "docs")
    names = sorted(n for n in os.listdir(docs) if n.endswith(".md")) if os.path.isdir(docs) else []
    return [os.path.join(ROOT, "README.md")] + [os.path.join(docs, n) for n in names]


CODE = re.compile(r"`([^`]+)`")
TOTAL = re.compile(r"^Total Tests: (\d+)$", re.M)


def ctest_commands(text):
    """The ctest commands a page gives, each with its spaces as typed."""
    for span in CODE.findall(text):
        # The ctest part of a chain such as "cmake ... && ctest ...".
        command = " ".join(span.split()).split("&&")[-1].strip()
        if command.startswith("ctest "):
            yield command
    for line in text.splitlines():
        if line.startswith("    ") and " -- ctest " in line:
            yield "ctest " + line.split(" -- ctest ", 1)[1].strip()


def preset_build(name):
    with open(os.path.join(ROOT, "CMakePresets.json")) as f:
        presets = {p["name"]: p for p in json.load(f)["configurePresets"]}
    binary = presets.get("base", {}).get("binaryDir", "${sourceDir}/build/${presetName}")
    binary = presets.get(name, {}).get("binaryDir", binary)
    return binary.replace("${sourceDir}", ROOT).replace("${presetName}", name)


def check_command(command):
    """Why the command would pass having run nothing, or None."""
    try:
        args = shlex.split(command)
    except ValueError as e:
        return f"cannot be read as a command ({e})"
    preset = next((a.split("=", 1)[1] for a in args if a.startswith("--preset=")), None)
    if "--preset" in args and args.index("--preset") + 1 < len(args):
        preset = args[args.index("--preset") + 1]
    if preset is None:
        return "names no test preset, whose noTestsAction makes a command that selects nothing fail"
    build = preset_build(preset)
    if not os.path.isfile(os.path.join(build, "CTestTestfile.cmake")):
        # Without its build the command must fail, not pass on no tests.
        done = subprocess.run(args, cwd=ROOT, capture_output=True, text=True, timeout=120)
        return None if done.returncode != 0 else f"passes without its build {os.path.relpath(build, ROOT)}"
    done = subprocess.run(args + ["-N"], cwd=ROOT, capture_output=True, text=True, timeout=120)
    total = TOTAL.search(done.stdout)
    if done.returncode != 0 or total is None:
        return f"fails to list its tests (status {done.returncode}): {(done.stderr or done.stdout).strip()[-200:]}"
    if int(total.group(1)) == 0:
        return "selects no test"
    return None


def generated(path):
    with open(os.path.join(ROOT, path)) as f:
        return f.read().strip() + "\n"


def main():
    parser = argparse.ArgumentParser(prog="scripts/check_docs.py", description=__doc__.strip().split("\n\n")[0])
    parser.add_argument("--write", action="store_true", help="fill each generated block from its file")
    write = parser.parse_args().write
    problems = []
    for page in pages():
        shown = os.path.relpath(page, ROOT)
        with open(page) as f:
            text = f.read()
        def fill(match):
            return match.group(1) + generated(match.group("path")) + match.group(4)
        for match in BLOCK.finditer(text):
            source = match.group("path")
            if not os.path.isfile(os.path.join(ROOT, source)):
                problems.append(f"{shown}: its block names {source}, which does not exist")
            elif not write and match.group("body") != generated(source):
                problems.append(f"{shown}: the block from {source} differs from it (scripts/check_docs.py --write)")
        if write:
            text = BLOCK.sub(fill, text)
            with open(page, "w") as f:
                f.write(text)
        for match in LINK.finditer(text):
            target = os.path.normpath(os.path.join(os.path.dirname(page), match.group("target")))
            if not os.path.exists(target):
                problems.append(f"{shown}: the link to {match.group('target')} leads nowhere")
        if page.endswith("README.md"):
            table = text.split("| Folder | What it holds |", 1)
            rows = table[1].split("\n\n", 1)[0] if len(table) == 2 else ""
            if not rows:
                problems.append("README.md: no folder table")
            for folder in re.findall(r"^\| `([^`]+)` \|", rows, re.M):
                if not os.path.exists(os.path.join(ROOT, folder)):
                    problems.append(f"README.md: the folder table names {folder}, which does not exist")
        for command in dict.fromkeys(ctest_commands(text)):
            why = check_command(command)
            if why:
                problems.append(f"{shown}: `{command}` {why}")
    for problem in problems:
        print(problem)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
