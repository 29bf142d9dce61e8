#!/usr/bin/env python3
"""Keeps the README and docs/ in step with what they show: every block
between "<!-- generated from PATH -->" and "<!-- end of PATH -->" must be
PATH's content, every folder in the README's folder table must exist, and
every relative link must lead to a file. With --write, the blocks are
rewritten from their files instead (bench/run.sh does so after a run).

Usage: scripts/check_docs.py [--write]
"""
import os
import re
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BLOCK = re.compile(r"(<!-- generated from (?P<path>[^ ]+) -->\n)(?P<body>.*?)(<!-- end of (?P=path) -->)", re.S)
LINK = re.compile(r"\]\((?P<target>[^)#:]+)\)")


def pages():
    docs = os.path.join(ROOT, "docs")
    names = sorted(n for n in os.listdir(docs) if n.endswith(".md")) if os.path.isdir(docs) else []
    return [os.path.join(ROOT, "README.md")] + [os.path.join(docs, n) for n in names]


def generated(path):
    with open(os.path.join(ROOT, path)) as f:
        return f.read().strip() + "\n"


def main():
    write = sys.argv[1:] == ["--write"]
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
    for problem in problems:
        print(problem)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
