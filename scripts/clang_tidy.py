#!/usr/bin/env python3
"""clang-tidy over the project's sources, in two scopes, skipping what passed.

The deep scope (every check of .clang-tidy, the path-sensitive clang-analyzer
among them) covers the code that ships or runs: the guest components, the
platform stand-ins, the host, the guest link, the fuzz targets and the
benchmark's programs. The tests' own sources get every check but
clang-analyzer (docs/testing.md says why).

A source built into several targets is checked once, with the compile
command of the first target that builds it (the one that ships, as the
project's folders come in that order): the others differ only in ABI or a
definition, and each run would cost as much as the first.

A file that passed is recorded under BUILD_DIR/clang-tidy-passed by a key over
everything its check reads: clang-tidy's version, .clang-tidy, its scope, its
compile command, and the source and every header it includes (the build's
own dependency record). A later run checks again only the files whose key
changed. Findings, and every file's own output on a failure, go to
BUILD_DIR/clang-tidy.log; the exit status is 1 on any finding.

Usage: scripts/clang_tidy.py BUILD_DIR
"""

import hashlib
import json
import os
import re
import shlex
import subprocess
import sys
import threading
import time
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

USAGE = "usage: scripts/clang_tidy.py BUILD_DIR"
LIGHT_PREFIXES = ("tests/",)
LIGHT_ARGS = ["--checks=-clang-analyzer-*"]
FINDING = re.compile(r"(error|warning): ")


def refuse(message):
    print(f"scripts/clang_tidy.py: {message}\n{USAGE}", file=sys.stderr)
    sys.exit(2)


def object_deps(build):
    """Each object's inputs, as ninja recorded them at its last compile."""
    text = subprocess.run(["ninja", "-C", str(build), "-t", "deps"], capture_output=True, text=True,
                          check=True).stdout
    deps, current = {}, None
    for line in text.splitlines():
        if line and not line.startswith(" "):
            current = deps.setdefault(line.split(":", 1)[0], [])
        elif line.strip() and current is not None:
            current.append(line.strip())
    return deps


def first_commands(build):
    """Each source's first compile command."""
    commands = {}
    for entry in json.loads((build / "compile_commands.json").read_text()):
        commands.setdefault(os.path.realpath(entry["file"]), entry)
    return commands


def keys(build, commands, sources, version, config):
    """The key of each source's check, or None where the build has no record of it."""
    deps = object_deps(build)
    contents = {}

    def content(path):
        if path not in contents:
            try:
                contents[path] = hashlib.sha256(Path(path).read_bytes()).hexdigest()
            except OSError:
                contents[path] = "missing"
        return contents[path]

    result = {}
    for source in sources:
        entry = commands.get(os.path.realpath(source))
        if entry is None:
            result[source] = None
            continue
        words = shlex.split(entry["command"])
        output = words[words.index("-o") + 1] if "-o" in words else ""
        inputs = deps.get(output)
        if not inputs:
            result[source] = None
            continue
        digest = hashlib.sha256()
        for part in [version, config, " ".join(scope_args(source)), entry["command"]]:
            digest.update(part.encode() + b"\0")
        for path in sorted(set(inputs) | {os.path.realpath(source)}):
            digest.update(f"{path}\0{content(path)}\0".encode())
        result[source] = digest.hexdigest()
    return result


def scope_args(source):
    return LIGHT_ARGS if source.startswith(LIGHT_PREFIXES) else []


def main():
    if len(sys.argv) == 2 and sys.argv[1] in ("-h", "--help"):
        print(__doc__.strip())
        return 0
    if len(sys.argv) != 2 or sys.argv[1].startswith("-"):
        refuse("one build directory" if len(sys.argv) != 2 else f"no option {sys.argv[1]}")
    build = Path(sys.argv[1])
    if not (build / "compile_commands.json").is_file():
        refuse(f"{build} has no compile_commands.json; configure it with cmake --preset default")
    root = Path(__file__).resolve().parent.parent
    os.chdir(root)
    sources = subprocess.run(["git", "ls-files", "*.cpp"], capture_output=True, text=True,
                             check=True).stdout.split()
    version = subprocess.run(["clang-tidy", "--version"], capture_output=True, text=True, check=True).stdout
    config = (root / ".clang-tidy").read_text()
    passed_dir = build / "clang-tidy-passed"
    passed_dir.mkdir(exist_ok=True)
    commands = first_commands(build)
    # clang-tidy runs once for each command a database has for a file: it is
    # given one database with one command a file.
    database = build / "clang-tidy-database"
    database.mkdir(exist_ok=True)
    (database / "compile_commands.json").write_text(json.dumps(list(commands.values()), indent=1))
    source_keys = keys(build, commands, sources, version, config)
    todo = [s for s in sources if source_keys[s] is None or not (passed_dir / source_keys[s]).exists()]
    deep = sum(1 for s in todo if not scope_args(s))
    print(f"  {len(sources) - len(todo)} of {len(sources)} files passed unchanged before; checking {len(todo)}"
          f" ({deep} deep, {len(todo) - deep} without clang-analyzer)", flush=True)

    done, lock = [], threading.Lock()

    def check(source):
        run = subprocess.run(["clang-tidy", "-quiet", "-p", str(database), *scope_args(source), source],
                             capture_output=True, text=True, check=False)
        output = run.stdout + run.stderr
        clean = run.returncode == 0 and not FINDING.search(output)
        if clean and source_keys[source] is not None:
            (passed_dir / source_keys[source]).touch()
        with lock:
            done.append(source)
        return source, clean, output

    jobs = len(os.sched_getaffinity(0))
    results = []
    with ThreadPoolExecutor(max_workers=jobs) as pool:
        futures = [pool.submit(check, s) for s in todo]
        last = time.monotonic()
        while not all(f.done() for f in futures):
            time.sleep(0.5)
            if time.monotonic() - last >= 30:
                last = time.monotonic()
                print(f"  {len(done)} of {len(todo)} files checked", flush=True)
        results = [f.result() for f in futures]
    failed = [(s, out) for s, clean, out in results if not clean]
    with open(build / "clang-tidy.log", "w", encoding="utf-8") as log:
        for source, output in failed:
            log.write(f"== {source}\n{output}\n")
    if failed:
        for source, output in failed:
            lines = output.splitlines()
            shown = [i for i, line in enumerate(lines) if FINDING.search(line)] or [max(0, len(lines) - 20)]
            print(f"  {source}:")
            for i in shown[:10]:
                print("\n".join("    " + line for line in lines[i:i + 4]))
        print(f"  findings in {len(failed)} of {len(todo)} files (all of them in {build}/clang-tidy.log)")
        return 1
    print(f"  no findings in {len(sources)} files")
    return 0


if __name__ == "__main__":
    sys.exit(main())
