#!/usr/bin/env python3
"""The suite's own checkers against wrong inputs: scripts/check_docs.py on a
copy of the tree with one fault put in, tests/mutation/mutate.py --check
with broken entries, and scripts/test_summary.py on JUnit records of failed
and skipped tests as CTest writes them. Each wrong input must fail, and the
sound one pass, so that a checker that passes everything fails here.

Usage: tests/tools/checkers_test.py
"""
import contextlib
import io
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def tree_copy(into):
    """The tracked tree copied into `into`, its builds the real tree's."""
    listed = subprocess.run(["git", "ls-files", "-z"], cwd=ROOT, check=True, capture_output=True).stdout
    for path in listed.decode().split("\0"):
        if path and os.path.isfile(os.path.join(ROOT, path)):
            os.makedirs(os.path.dirname(os.path.join(into, path)), exist_ok=True)
            shutil.copy2(os.path.join(ROOT, path), os.path.join(into, path))
    os.symlink(os.path.join(ROOT, "build"), os.path.join(into, "build"))


def append(path, text):
    with open(path, "a") as f:
        f.write(text)


def replace_once(path, old, new):
    with open(path) as f:
        text = f.read()
    assert text.count(old) == 1, f"{path}: {old!r} is not there once"
    with open(path, "w") as f:
        f.write(text.replace(old, new))


class CheckDocs(unittest.TestCase):
    def check(self, fault):
        with tempfile.TemporaryDirectory(prefix="orvane-docs-") as tree:
            tree_copy(tree)
            if fault:
                fault(tree)
            done = subprocess.run([sys.executable, os.path.join(tree, "scripts", "check_docs.py")],
                                  capture_output=True, text=True, timeout=600)
            return done.returncode, done.stdout + done.stderr

    def test_the_sound_tree_passes(self):
        status, output = self.check(None)
        self.assertEqual((status, output), (0, ""))

    def test_each_fault_fails(self):
        def testing(tree):
            return os.path.join(tree, "docs", "testing.md")

        def stale_block(tree):
            # The block's source changes, the page does not.
            append(os.path.join(tree, "vm", "guest", "link", "limits.md"), "| one row more | 1 |\n")

        def missing_folder(tree):
            shutil.rmtree(os.path.join(tree, "preload"))

        cases = [
            ("a ctest command that selects no test",
             lambda t: append(testing(t), "\n| nothing | `ctest --preset default -R NoTestIsNamedSo` |\n"),
             "selects no test"),
            ("a ctest command of a label that no test has",
             lambda t: append(testing(t), "\nRun `ctest --preset default -L no-such-label` for it.\n"),
             "selects no test"),
            ("a ctest command in an indented example",
             lambda t: append(testing(t), "\n    tests/stress/stress.sh -- ctest --preset default -R NoTestIsNamedSo\n"),
             "selects no test"),
            ("a ctest command without a preset",
             lambda t: append(testing(t), "\nRun `ctest -R Unit` there.\n"),
             "names no test preset"),
            ("a generated block out of date", stale_block, "differs from it"),
            ("a link that leads nowhere", lambda t: append(testing(t), "\nSee [the page](no-such-page.md).\n"),
             "leads nowhere"),
            ("a folder of the README's table gone", missing_folder, "names preload/, which does not exist"),
        ]
        for name, fault, said in cases:
            with self.subTest(name):
                status, output = self.check(fault)
                self.assertEqual(status, 1, output)
                self.assertIn(said, output)


class MutateCheck(unittest.TestCase):
    def run_check(self, mutations, files):
        sys.path.insert(0, os.path.join(ROOT, "tests", "mutation"))
        import mutate  # noqa: E402 (the module sits beside the test's tree)
        import tree_copy as copy_module  # noqa: E402
        with tempfile.TemporaryDirectory(prefix="orvane-mutate-") as root:
            for path, text in files.items():
                os.makedirs(os.path.dirname(os.path.join(root, path)), exist_ok=True)
                with open(os.path.join(root, path), "w") as f:
                    f.write(text)
            saved = (mutate.MUTATIONS, copy_module.ROOT, sys.argv)
            mutate.MUTATIONS = [mutate.host(*m) for m in mutations]
            copy_module.ROOT = root
            sys.argv = ["tests/mutation/mutate.py", "--check"]
            out, err = io.StringIO(), io.StringIO()
            try:
                with contextlib.redirect_stdout(out), contextlib.redirect_stderr(err):
                    status = mutate.main()
            finally:
                mutate.MUTATIONS, copy_module.ROOT, sys.argv = saved
            return status, out.getvalue() + err.getvalue()

    def test_a_sound_list_passes_and_each_broken_entry_fails(self):
        files = {"a/code.cpp": "int x = 1;\nint y = 2;\nint y = 2;\n"}
        sound = ("x wrong", "a/code.cpp", "int x = 1;", "int x = 0;")
        status, output = self.run_check([sound], files)
        self.assertEqual(status, 0, output)
        self.assertIn("1 of 1 mutations apply", output)
        cases = [
            ("its text twice in the file", ("y wrong", "a/code.cpp", "int y = 2;", "int y = 0;"), "2 times"),
            ("its text nowhere", ("z wrong", "a/code.cpp", "int z = 3;", "int z = 0;"), "0 times"),
            ("its file gone", ("w wrong", "a/gone.cpp", "int x = 1;", "int x = 0;"), "0 times"),
            ("the same entry twice", sound, "twice"),
            ("a change that changes nothing", ("x same", "a/code.cpp", "int x = 1;", "int x = 1;"),
             "changes nothing"),
        ]
        for name, broken, said in cases:
            with self.subTest(name):
                status, output = self.run_check([sound, broken], files)
                self.assertEqual(status, 1, output)
                self.assertIn(said, output)
                self.assertIn("1 of 2 mutations apply", output)


JUNIT = """<?xml version="1.0" encoding="UTF-8"?>
<testsuite name="(empty)" tests="1">
{cases}
</testsuite>
"""


class TestSummary(unittest.TestCase):
    def summary(self, case):
        with tempfile.NamedTemporaryFile("w", suffix=".xml", delete=False) as f:
            f.write(JUNIT.format(cases=case))
        try:
            done = subprocess.run([sys.executable, os.path.join(ROOT, "scripts", "test_summary.py"), f.name],
                                  capture_output=True, text=True, timeout=60)
        finally:
            os.unlink(f.name)
        self.assertEqual(done.returncode, 0, done.stderr)
        return done.stdout

    def test_every_failed_case_is_listed_with_why_and_a_skip_with_its_reason(self):
        gtest = ("Note: Google Test filter = Link.Holds\\n/src/tests/unit/link_test.cpp:12: Failure\\n"
                 "Expected equality of these values:\\n[  FAILED  ] Link.Holds (3 ms)\\n").replace("\\n", "\n")
        cases = [
            ("a failure element", '<testcase name="Link.Holds" status="fail"><failure message=""/>'
             f"<system-out>{gtest}</system-out></testcase>",
             ["Link.Holds failed:", "link_test.cpp:12: Failure", "[  FAILED  ] Link.Holds (3 ms)"]),
            ("a failed status without a failure element", '<testcase name="timed_out" status="fail">'
             "<system-out>FAIL the relay answered late\nlast words</system-out></testcase>",
             ["timed_out failed:", "FAIL the relay answered late", "last words"]),
            ("a program that is not there", '<testcase name="gone" status="notrun">'
             '<skipped message="Unable to find executable"/><system-out/></testcase>',
             ["gone failed: Unable to find executable"]),
            ("a fixture that failed", '<testcase name="needs_setup" status="notrun">'
             '<skipped message="Fixture dependency failed"/><system-out/></testcase>',
             ["needs_setup failed: Fixture dependency failed"]),
            ("a skip of a script", '<testcase name="chroot" status="notrun">'
             '<skipped message="SKIP_RETURN_CODE=77"/><system-out>skip: building a chroot needs root\n'
             "</system-out></testcase>", ["skipped chroot: skip: building a chroot needs root"]),
            ("a skip of GoogleTest", '<testcase name="Kvm.Boots" status="notrun">'
             '<skipped message="SKIP_REGULAR_EXPRESSION_MATCHED"/><system-out>x.cpp:3: Skipped\n'
             "no kvm here\n</system-out></testcase>", ["skipped Kvm.Boots: no kvm here"]),
        ]
        for name, case, said in cases:
            with self.subTest(name):
                output = self.summary(case)
                for line in said:
                    self.assertIn(line, output)
        self.assertEqual(self.summary('<testcase name="fine" status="run"><system-out>ok</system-out></testcase>'),
                         "")


if __name__ == "__main__":
    unittest.main(verbosity=2)
