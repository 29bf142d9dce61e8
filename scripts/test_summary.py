#!/usr/bin/env python3
"""The lines that scripts/test.sh's summary gives under a CTest step, from
the step's JUnit record (ctest --output-junit): each failed test with the
lines of its own output that say why (the checks it marks FAIL, GoogleTest's
failures, its last lines), and each test the step skipped, with its reason.

Usage: scripts/test_summary.py JUNIT_FILE
"""
import sys
import xml.etree.ElementTree as ElementTree

SHOWN_MARKED = 10  # lines a failed test marks as failed (FAIL ..., [  FAILED  ] ...)
SHOWN_LAST = 8  # and its last lines, which say how it ended
INDENT = "        "


def why_skipped(output):
    lines = output.splitlines()
    for i, line in enumerate(lines):
        # GoogleTest: "file:line: Skipped", then the test's own words.
        if line.endswith(": Skipped") and i + 1 < len(lines):
            return lines[i + 1].strip()
    return "its command said it skipped"


def why_failed(output):
    lines = [line.rstrip() for line in output.splitlines() if line.strip()]
    marked = [line for line in lines if line.startswith(("FAIL ", "[  FAILED  ] "))][:SHOWN_MARKED]
    last = [line for line in lines[-SHOWN_LAST:] if line not in marked]
    return marked + last


def main():
    if len(sys.argv) != 2 or sys.argv[1] in ("-h", "--help"):
        print(__doc__.strip())
        return 0 if len(sys.argv) == 2 else 2
    try:
        cases = ElementTree.parse(sys.argv[1]).getroot().iter("testcase")
    except (OSError, ElementTree.ParseError) as e:
        print(f"{INDENT}(no record of the step's tests: {e})")
        return 0
    for case in cases:
        name = case.get("name", "?")
        output = case.findtext("system-out") or ""
        if case.find("failure") is not None or case.get("status") == "fail":
            print(f"{INDENT}{name} failed:")
            for line in why_failed(output):
                print(f"{INDENT}    {line[:200]}")
        elif case.find("skipped") is not None and case.get("status") in ("notrun", "disabled"):
            print(f"{INDENT}skipped {name}: {why_skipped(output)}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
