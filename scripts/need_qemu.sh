#!/usr/bin/env bash
# Exits 0 when qemu-system-i386 can be run; otherwise says why in one line,
# as the caller NAME (its first argument), and exits 1: the package is not
# installed, or it is and the program is not on PATH.
set -euo pipefail
caller=${1:-$0}
if command -v qemu-system-i386 >/dev/null; then
  exit 0
fi
# Where Debian's package puts it; looked at without PATH's help.
if [ -x /usr/bin/qemu-system-i386 ]; then
  echo "$caller: qemu-system-i386 is installed (/usr/bin/qemu-system-i386) but not on PATH ($PATH)" >&2
else
  echo "$caller: qemu-system-i386 is not installed (Debian's package qemu-system-x86; scripts/setup.sh installs it)" >&2
fi
exit 1
