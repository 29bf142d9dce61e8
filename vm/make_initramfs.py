#!/usr/bin/env python3
"""Packs a directory into a gzip-compressed newc cpio archive, the form the
kernel unpacks as its initial root file system.

The archive is reproducible: entries are sorted, owned by root, stamped with
time 0 and numbered in order, so the same tree gives the same bytes.
"""
import gzip
import os
import stat
import sys


def entry(name, mode, data, ino, nlink=1):
    fields = [ino, mode, 0, 0, nlink, 0, len(data), 0, 0, 0, 0, len(name) + 1, 0]
    header = b"070701" + b"".join(b"%08X" % f for f in fields)
    out = header + name.encode() + b"\0"
    out += b"\0" * (-len(out) % 4)
    out += data + b"\0" * (-len(data) % 4)
    return out


def pack(root):
    parts = []
    ino = 1
    paths = []
    for base, dirs, files in os.walk(root):
        dirs.sort()
        for name in sorted(dirs + files):
            paths.append(os.path.join(base, name))
    for path in sorted(paths, key=lambda p: os.path.relpath(p, root)):
        rel = os.path.relpath(path, root)
        st = os.lstat(path)
        if stat.S_ISLNK(st.st_mode):
            data = os.readlink(path).encode()
            mode = stat.S_IFLNK | 0o777
        elif stat.S_ISDIR(st.st_mode):
            data = b""
            mode = stat.S_IFDIR | (st.st_mode & 0o7777)
        elif stat.S_ISREG(st.st_mode):
            with open(path, "rb") as f:
                data = f.read()
            mode = stat.S_IFREG | (st.st_mode & 0o7777)
        else:
            sys.exit(f"make_initramfs: {path}: only files, directories and links are packed")
        parts.append(entry(rel, mode, data, ino, 2 if stat.S_ISDIR(mode) else 1))
        ino += 1
    parts.append(entry("TRAILER!!!", 0, b"", 0))
    return b"".join(parts)


def main():
    if len(sys.argv) != 3:
        sys.exit("usage: make_initramfs.py DIRECTORY OUTPUT")
    archive = gzip.compress(pack(sys.argv[1]), compresslevel=6, mtime=0)
    with open(sys.argv[2] + ".tmp", "wb") as f:
        f.write(archive)
    os.replace(sys.argv[2] + ".tmp", sys.argv[2])


if __name__ == "__main__":
    main()
