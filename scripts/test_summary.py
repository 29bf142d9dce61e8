#!/usr/bin/env python3
"""The lines that scripts/test.sh's summary gives under a CTest step, from
the step's JUnit record (ctest --output-junit): each failed test with the
lines of its own output that say why (the checks it marks FAIL, GoogleTest's
failures, its last lines), and each test the step skipped, with its reason.

Usage: scripts/test_summary.py JUNIT_FILE
"""
import sys
import xml.etree.ElementTree as ElementTree

SHOWN_MARKED = 10  # lines a failed test marks as failed (FAIL ..., [  FAILED  ] ..., FILE:LINE: Failure)
SHOWN_LAST = 8  # and its last lines, which say how it ended
INDENT = "        "
# The messages of the tests CTest counts as skipped, not failed.
SKIP_MESSAGES = ("SKIP_RETURN_CODE", "SKIP_REGULAR_EXPRESSION_MATCHED", "Disabled")


def why_skipped(output):
    lines = output.splitlines()
    for i, line in enumerate(lines):
        # GoogleTest: "file:line: Skipped", then the test's own words.
        if line.endswith(": Skipped") and i + 1 < len(lines):
            return lines[i + 1].strip()
    # A script's own reason: the last thing it said.
    said = [line.strip() for line in lines if line.strip()]
    return said[-1] if said else "its command said it skipped"


def why_failed(output):
    lines = [line.rstrip() for line in output.splitlines() if line.strip()]
    marked = [line for line in lines
              if line.startswith(("FAIL ", "[  FAILED  ] ")) or line.endswith(": Failure")][:SHOWN_MARKED]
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
        skipped = case.find("skipped")
        # CTest also records as not run, with no failure element, a test it
        # counts as failed: one whose program is missing or whose fixture failed.
        not_run = skipped is not None and case.get("status") in ("notrun", "disabled")
        skip = not_run and skipped.get("message", "").startswith(SKIP_MESSAGES)
        if case.find("failure") is not None or case.get("status") == "fail" or (not_run and not skip):
            print(f"{INDENT}{name} failed{': ' + skipped.get('message', '') if not_run else ''}:")
            for line in why_failed(output):
                print(f"{INDENT}    {line[:200]}")
        elif skip:
            print(f"{INDENT}skipped {name}: {why_skipped(output)}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
