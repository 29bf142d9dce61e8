#!/usr/bin/env bash
# Builds the 32-bit guest image from Debian's packages and a build tree:
# Debian's stock 32-bit kernel (fetched and unpacked, never installed here)
# with the modules the machine needs, a static busybox, the 32-bit C
# library, the deliverables as `cmake --install` stages them, the stand-in
# platform, the guest's link to the host, and the guest's init. With
# --peers, the image also holds the daemons seedwell is measured against
# (haveged, jitterentropy-rngd, rngd) and the virtio-rng driver.
#
# Usage: vm/build_image.sh BUILD_DIR [--peers] [--guest-link BINARY]
#
# --guest-link puts BINARY in the image as its link instead of the build's
# (the benchmark's earlier tree's link, measured beside this one's).
#
# Downloads are cached in BUILD_DIR/guest-image/cache, each checked against
# the size and SHA-256 that apt's index gives before it is used, and fetched
# again when it does not match. The image (vmlinuz, initrd.gz) goes to
# BUILD_DIR/guest-image/images/SHA256 (of the pair), whose path it prints
# last: the same packages and build give the same bytes, and so the same
# directory. Builds on one tree take turns (a lock), each in a directory of
# its own that becomes the image only when it is complete, so a run never
# sees a half-built image, and the image a run uses stays while it runs.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
case "${1:-}" in
  -h | --help)
    sed -n '2,/^set -/p' "$0" | sed '$d; s/^# \{0,1\}//'
    exit 0
    ;;
esac
usage() {
  echo "vm/build_image.sh: $1" >&2
  echo "usage: vm/build_image.sh BUILD_DIR [--peers] [--guest-link BINARY]   (vm/build_image.sh --help says more)" >&2
  exit 2
}
[ -d "${1:-}" ] || usage "${1:+no build directory $1}${1:-a build directory first}"
build=$(cd "$1" && pwd)
shift
peers=0 link_binary=""
while [ $# -gt 0 ]; do
  case "$1" in
    --peers) peers=1 ;;
    --guest-link)
      [ -f "${2:-}" ] || usage "--guest-link needs a file, not '${2:-}'"
      link_binary=$(cd "$(dirname "$2")" && pwd)/$(basename "$2")
      shift
      ;;
    *) usage "no option $1" ;;
  esac
  shift
done
base=$build/guest-image
cache=$base/cache
mkdir -p "$cache" "$base/images"

fail() {
  echo "vm/build_image.sh: $*" >&2
  exit 1
}

exec 9>"$base/lock"
flock 9
work=$(mktemp -d "$base/build.XXXXXX")
trap 'rm -rf "$work"' EXIT
# A signal ends the build through the EXIT trap, so the scratch goes too.
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 1' USR1
# Scratch that a build killed outright (SIGKILL) left; the lock says none
# of it is a live build's.
find "$base" -maxdepth 1 -name 'build.*' ! -path "$work" -exec rm -rf {} +

# apt-cache ARGS...: its answer. apt-cache writes temporary files under
# TMPDIR; when it has no room there the build ends saying so, rather than
# taking the failure for a package apt does not know.
apt_query() {
  local status=0
  apt-cache "$@" 2>"$work/apt-cache.err" || status=$?
  if grep -q "No space left" "$work/apt-cache.err"; then
    local tmp=${TMPDIR:-/tmp}
    echo "vm/build_image.sh: no space: apt-cache cannot write its temporary files in $tmp" \
      "($(df -Pk "$tmp" | awk 'NR == 2 { print $4 }') kB free): $(grep -m1 '^E:' "$work/apt-cache.err")" >&2
    kill -USR1 $$  # from a command substitution: the build itself ends
  fi
  return $status
}

# The room a build needs: the files it unpacks and the image (about 30 MB),
# and the downloads the cache does not hold yet.
space_check() {
  local needed_kb=$((30 * 1024)) package record version size file free_kb
  for package in "$@"; do
    record=$(apt_query show --no-all-versions "$package") || continue
    version=$(sed -n 's/^Version: //p' <<<"$record" | head -1)
    size=$(sed -n 's/^Size: //p' <<<"$record" | head -1)
    file=$cache/${package%%:*}_${version//:/%3a}_${package##*:}.deb
    if [ -n "$size" ] && { [ ! -f "$file" ] || [ "$(stat -c %s "$file")" != "$size" ]; }; then
      needed_kb=$((needed_kb + size / 1024 + 1))
    fi
  done
  free_kb=$(df -Pk "$base" | awk 'NR == 2 { print $4 }')
  [ "$free_kb" -ge "$needed_kb" ] ||
    fail "no space: $base has $((free_kb / 1024)) MB free; this build needs $((needed_kb / 1024)) MB" \
      "(the downloads the cache lacks, and the image's files)"
}

# PACKAGE:ARCH -> the cached .deb's path, checked against apt's index.
fetch() {
  local record version size sha file got
  record=$(apt_query show --no-all-versions "$1") || true
  version=$(sed -n 's/^Version: //p' <<<"$record" | head -1)
  size=$(sed -n 's/^Size: //p' <<<"$record" | head -1)
  sha=$(sed -n 's/^SHA256: //p' <<<"$record" | head -1)
  if [ -z "$version" ] || [ -z "$size" ] || [ -z "$sha" ]; then
    echo "no-index"
    return 1
  fi
  file=$cache/${1%%:*}_${version//:/%3a}_${1##*:}.deb
  if [ -f "$file" ] && [ "$(stat -c %s "$file")" = "$size" ] && sha256sum -c --status <<<"$sha  $file"; then
    echo "$file"
    return 0
  fi
  rm -f "$file"
  # Downloaded beside the cache and moved in whole, so an interrupted or
  # failed download never stands under the cached name.
  got=$(mktemp -d "$work/fetch.XXXXXX")
  if ! (cd "$got" && apt-get download -q -o APT::Sandbox::User=root "$1=$version" >&2); then
    echo "download"
    return 1
  fi
  if [ "$(stat -c %s "$got"/*.deb)" != "$size" ] || ! sha256sum -c --status <<<"$sha  $(echo "$got"/*.deb)"; then
    echo "checksum"
    return 1
  fi
  mv "$got"/*.deb "$file"
  echo "$file"
}

packages=(busybox-static:i386 libc6:i386)
[ $peers -eq 1 ] && packages+=(haveged:i386 libhavege2:i386 jitterentropy-rngd:i386 rng-tools-debian:i386)
declare -A deb
fetch_all() {
  local package result
  kernel=$(apt_query depends linux-image-686:i386 |
    sed -n 's/^ *Depends: \(linux-image-[^:]*\).*/\1/p' | head -1)
  if [ -z "$kernel" ]; then
    why="no-index"
    return 1
  fi
  for package in "$kernel:i386" "${packages[@]}"; do
    if ! result=$(fetch "$package"); then
      why=$result what=$package
      return 1
    fi
    deb[$package]=$result
  done
}
# Lists older than the mirror name files it no longer has: update once.
why="" what="linux-image-686:i386"
space_check "$(apt_query depends linux-image-686:i386 |
  sed -n 's/^ *Depends: \(linux-image-[^:]*\).*/\1/p' | head -1):i386" "${packages[@]}"
if ! fetch_all; then
  apt-get update -qq >&2 || fail "apt-get update failed: is the network (Debian's mirror) reachable?"
  if ! fetch_all; then
    case $why in
      no-index) fail "apt knows no $what: the i386 architecture is not added, or its index is missing" \
        "(scripts/setup.sh adds it and updates)" ;;
      download) fail "cannot download $what (see apt-get's message above): is the mirror reachable," \
        "and is there room in $cache?" ;;
      checksum) fail "$what as downloaded does not match the size and SHA-256 of apt's index" ;;
    esac
  fi
fi

# Only the files the image takes are unpacked, so the build needs little
# more room than the image.
release=${kernel#linux-image-}
modules=(drivers/virtio/virtio_ring drivers/virtio/virtio drivers/virtio/virtio_pci_legacy_dev
  drivers/virtio/virtio_pci_modern_dev drivers/virtio/virtio_pci drivers/char/virtio_console fs/fuse/fuse fs/fuse/cuse)
[ $peers -eq 1 ] && modules+=(drivers/char/hw_random/virtio-rng)
unpacked=$work/unpacked
mkdir -p "$unpacked"
take() {  # DEB MEMBER...: the members of the package's file tree
  local deb=$1
  shift
  if ! dpkg-deb --fsys-tarfile "$deb" | tar -x -C "$unpacked" "${@/#/./}"; then
    local free_kb
    free_kb=$(df -Pk "$unpacked" | awk 'NR == 2 { print $4 }')
    [ "$free_kb" -ge 1024 ] || fail "no space left in $base ($free_kb kB free) to unpack $* from $deb"
    fail "cannot unpack $* from $deb"
  fi
}
members=()
for m in "${modules[@]}"; do members+=("lib/modules/$release/kernel/$m.ko"); done
take "${deb[$kernel:i386]}" "boot/vmlinuz-$release" "${members[@]}"
for m in "${modules[@]}"; do
  [ -f "$unpacked/lib/modules/$release/kernel/$m.ko" ] || fail "the kernel package has no $m.ko"
done
take "${deb[busybox-static:i386]}" bin/busybox
take "${deb[libc6:i386]}" lib/i386-linux-gnu/ld-linux.so.2 lib/i386-linux-gnu/libc.so.6 \
  lib/i386-linux-gnu/libpthread.so.0
if [ $peers -eq 1 ]; then
  take "${deb[haveged:i386]}" usr/sbin/haveged
  take "${deb[libhavege2:i386]}" usr/lib/i386-linux-gnu/libhavege.so.2 usr/lib/i386-linux-gnu/libhavege.so.2.0.0
  take "${deb[jitterentropy-rngd:i386]}" usr/sbin/jitterentropy-rngd
  take "${deb[rng-tools-debian:i386]}" usr/sbin/rngd
fi

root=$work/root
mkdir -p "$root"/{bin,sbin,dev,proc,sys,run,tmp,lib/modules,lib/i386-linux-gnu}
cp "$unpacked/bin/busybox" "$root/bin/"
cp "$unpacked"/lib/i386-linux-gnu/* "$root/lib/i386-linux-gnu/"
ln -s i386-linux-gnu/ld-linux.so.2 "$root/lib/ld-linux.so.2"
for m in "${modules[@]}"; do
  cp "$unpacked/lib/modules/$release/kernel/$m.ko" "$root/lib/modules/"
done
if [ $peers -eq 1 ]; then
  cp -P "$unpacked"/usr/lib/i386-linux-gnu/libhavege.so.2* "$root/lib/i386-linux-gnu/"
  cp "$unpacked"/usr/sbin/{haveged,jitterentropy-rngd,rngd} "$root/sbin/"
fi
cmake --install "$build" --prefix "$root" >/dev/null
cmake --install "$build" --component stand-ins --prefix "$root" >/dev/null
cmake --install "$build" --component guest-link --prefix "$root" --strip >/dev/null
if [ -n "$link_binary" ]; then
  install -s -m 0755 "$link_binary" "$root/bin/orvane-guest-link"
fi
install -m 0755 "$here/guest/init" "$root/init"
# The loader's cache, as a real image carries one: the loader then finds
# each library at its first try, without looking through the folders that
# an LD_LIBRARY_PATH search probes (tls/, i686/, sse2/ under each).
mkdir -p "$root/etc"
printf '%s\n' /system/lib /lib/i386-linux-gnu >"$root/etc/ld.so.conf"
ldconfig -X -r "$root" || fail "cannot make the loader's cache for the image"
# A run path would point into this build tree, which the guest has not.
"$here/../scripts/check_run_path.sh" "$root"/system/bin/* "$root"/system/lib/*.so "$root"/system/lib/hw/*.so >/dev/null ||
  fail "an installed file carries a run path, or cannot be read: $("$here/../scripts/check_run_path.sh" \
    "$root"/system/bin/* "$root"/system/lib/*.so "$root"/system/lib/hw/*.so | grep FAIL)"

new=$work/image
mkdir "$new"
cp "$unpacked/boot/vmlinuz-$release" "$new/vmlinuz"
python3 "$here/make_initramfs.py" "$root" "$new/initrd.gz"
id=$(cat "$new/vmlinuz" "$new/initrd.gz" | sha256sum | cut -c1-16)
image=$base/images/$id
# An image already there is kept only while its files are still the ones
# its name is the hash of: a damaged one is replaced by the new one.
if [ -d "$image" ] && [ "$(cat "$image/vmlinuz" "$image/initrd.gz" 2>/dev/null | sha256sum | cut -c1-16)" != "$id" ]; then
  echo "vm/build_image.sh: the image $image was damaged; it is replaced" >&2
  rm -rf "$image"
fi
if [ ! -d "$image" ]; then
  mv "$new" "$image"
fi
# Older images go, but for the newest few, which runs may still be using.
ls -1td "$base"/images/*/ | tail -n +5 | xargs -r rm -rf
echo "$image"
