#!/usr/bin/env bash
# The sandbox inside a bare build chroot, whose / is no mount point: it runs
# seedwell there, refuses, naming the cause, a work directory that lies on
# no mount of its own, and passes the suite's whole sandbox tier there (the
# real binaries in the sandbox: seedwell, the power service, the sandbox as
# a tool, the machine links, the floors). The chroot is assembled from bind
# mounts in a mount namespace of this test's own, which ends with it.
# Usage: tests/chroot/chroot_test.sh BUILD_DIR   (root; exits 77, a skip, otherwise)
set -euo pipefail
# shellcheck source=scripts/options.bash
. "$(dirname "$0")/../../scripts/options.bash"
takes_help tests/chroot/chroot_test.sh "$@"
usage="tests/chroot/chroot_test.sh BUILD_DIR"
[ $# -eq 1 ] || refuse_option tests/chroot/chroot_test.sh "$usage" "one build directory, not $# arguments"
build_dir_option tests/chroot/chroot_test.sh "$usage" "$1"
if [ "$(id -u)" -ne 0 ]; then
  echo "skip: building a chroot needs root"
  exit 77
fi
build=$(cd "$1" && pwd)
root=$(mktemp -d /tmp/orvane-chroot.XXXXXX)
trap 'rm -rf "$root"' EXIT

unshare -m --propagation private /bin/bash -s "$root" "$build" <<'INSIDE'
set -euo pipefail
root=$1 build=$2
mkdir -p "$root"/{usr,etc,dev,proc,tmp,scratch}
mount --bind /usr "$root/usr"
mount --bind /etc "$root/etc"
mount --rbind /dev "$root/dev"
mount -t proc proc "$root/proc"
mount -t tmpfs tmpfs "$root/tmp"
# Made after the mounts above, since the build may lie under one of them (/tmp).
mkdir -p "$root$build"
mount --bind "$build" "$root$build"
for d in bin sbin lib lib32 lib64 libx32; do
  if [ -L "/$d" ]; then ln -s "$(readlink "/$d")" "$root/$d"; fi
done
exec chroot "$root" /bin/bash -s "$build" <<'CHROOT'
set -uo pipefail
build=$1 status=0
sandbox=$build/bin/orvane-sandbox
if mountpoint -q /; then echo "FAIL: / is a mount point in the chroot"; exit 1; fi

"$sandbox" --platform=/tmp/p --timeout=2 -- /usr/bin/env LD_PRELOAD="$build/lib/libquick_sleep.so" \
  "$build/bin/seedwell" 2>/tmp/err
rc=$?
credited=$(jq -c 'select(.kind == "rndaddentropy" and .entropy_count == 4096)' /tmp/p/events | wc -l)
if [ "$rc" -eq 124 ] && [ "$credited" -ge 3 ]; then
  echo "ok   seedwell in the sandbox in a chroot: $credited credited passes"
else
  echo "FAIL seedwell in the sandbox in a chroot: status $rc, $credited credited passes"; cat /tmp/err; status=1
fi

TMPDIR=/scratch "$sandbox" -- /bin/true 2>/tmp/err
rc=$?
if [ "$rc" -eq 125 ] && grep -q "/scratch is on no mount of its own" /tmp/err && [ -z "$(ls -A /scratch)" ]; then
  echo "ok   a work directory on the chroot's own root is refused: $(cat /tmp/err)"
else
  echo "FAIL a work directory on the chroot's own root: status $rc"; cat /tmp/err; status=1
fi

# The sandbox tier of the suite, as the build registered it (by label), four
# tests at a time: they wait on their sandboxes far more than they compute.
tier='^(sandbox|machine-link|floors)$'
if ctest --test-dir "$build" -L "$tier" --no-tests=error -j4 --output-on-failure >/tmp/tier 2>&1; then
  echo "ok   the sandbox tier in the chroot: $(grep -Eo '[0-9]+ tests failed out of [0-9]+' /tmp/tier)"
else
  echo "FAIL the sandbox tier in the chroot:"; grep -E 'Failed|\*\*\*|tests failed' /tmp/tier | head -40; status=1
fi
exit $status
CHROOT
INSIDE
