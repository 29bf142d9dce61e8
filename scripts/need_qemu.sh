#!/usr/bin/env bash
# Exits 0 when qemu-system-i386 can be run; otherwise says why in one line,
# as the caller NAME (its first argument), and exits 1: the package is not
# installed, it is and the program is not on PATH, or the program found
# cannot be run.
set -euo pipefail
caller=${1:-$0}
if command -v qemu-system-i386 >/dev/null; then
  # Found is not enough: it must run (a file without the execute bit, for
  # another machine or with a missing library is found too).
  if version=$(qemu-system-i386 --version 2>&1); then
    exit 0
  fi
  echo "$caller: qemu-system-i386 ($(command -v qemu-system-i386)) cannot be run: ${version%%$'\n'*}" >&2
  exit 1
fi
# Where Debian's package puts it; looked at without PATH's help.
if [ -x /usr/bin/qemu-system-i386 ]; then
  echo "$caller: qemu-system-i386 is installed (/usr/bin/qemu-system-i386) but not on PATH ($PATH)" >&2
else
  echo "$caller: qemu-system-i386 is not installed (Debian's package qemu-system-x86; scripts/setup.sh installs it)" >&2
fi
exit 1
