"""A copy of the working tree for the mutation scripts to put mistakes into:
the working tree itself is never written, so a script that is killed, hung
up on or crashes leaves no mistake in the source.

The copy lives in build/mutation-tree (its build directories inside it), and
is brought in step with the working tree at each start: files that differ
are copied, files no longer in the tree removed, and the rest left as they
are, so that the builds in it stay incremental. A mistake left in the copy
by a run that was killed is undone by the next start.
"""
import filecmp
import os
import shutil
import subprocess

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
COPY = os.path.join(ROOT, "build", "mutation-tree")


def tree_files(root):
    """The tree's files as git sees them: tracked, and new ones not ignored."""
    listed = subprocess.run(["git", "ls-files", "-z", "--cached", "--others", "--exclude-standard"], cwd=root,
                            check=True, capture_output=True).stdout
    return [path for path in listed.decode().split("\0") if path and os.path.isfile(os.path.join(root, path))]


def sync():
    """Brings the copy in step with the working tree; returns its root."""
    wanted = set(tree_files(ROOT))
    for path in wanted:
        source, target = os.path.join(ROOT, path), os.path.join(COPY, path)
        if os.path.isfile(target) and filecmp.cmp(source, target, shallow=False):
            continue
        os.makedirs(os.path.dirname(target), exist_ok=True)
        shutil.copy2(source, target)
    for folder, dirs, files in os.walk(COPY):
        relative = os.path.relpath(folder, COPY)
        if relative == "build" or relative.startswith("build" + os.sep):
            dirs[:] = []
            continue
        for name in files:
            path = os.path.normpath(os.path.join(relative, name))
            if path not in wanted:
                os.remove(os.path.join(COPY, path))
    return COPY


class Mistake:
    """One text replaced by another in one file of the copy, undone on exit."""

    def __init__(self, path, old, new):
        self.path = os.path.join(COPY, path)
        with open(self.path) as f:
            self.original = f.read()
        self.applies = self.original.count(old) == 1
        self.old, self.new = old, new

    def __enter__(self):
        if self.applies:
            with open(self.path, "w") as f:
                f.write(self.original.replace(self.old, self.new))
        return self

    def __exit__(self, *_):
        if self.applies:
            with open(self.path, "w") as f:
                f.write(self.original)


def test_jobs():
    """The jobs the README's test command gives ctest: the processors this
    process may use, at most the test preset's eight."""
    return max(1, min(8, len(os.sched_getaffinity(0))))
