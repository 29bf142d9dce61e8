#!/usr/bin/env bash
# Builds the 32-bit guest image from Debian's packages and a build tree:
# Debian's stock 32-bit kernel (fetched and unpacked, never installed here)
# with the modules the machine needs, a static busybox, the 32-bit C
# library, the deliverables as `cmake --install` stages them, the stand-in
# platform, the guest's link to the host, and the guest's init.
#
#   vm/build_image.sh BUILD_DIR
#
# Downloads are cached in BUILD_DIR/guest-image/cache. The image (vmlinuz,
# initrd.gz) goes to BUILD_DIR/guest-image/image, whose path it prints last.
# The same packages and build give the same bytes.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "$1" && pwd)
cache=$build/guest-image/cache
image=$build/guest-image/image
mkdir -p "$cache" "$image"

# The kernel's version changes with Debian's updates: ask apt which one the
# stock 32-bit kernel is today.
fetch() {  # PACKAGE:ARCH -> the cached .deb's path
  local version file
  version=$(apt-cache policy "$1" | sed -n 's/^ *Candidate: //p')
  [ -n "$version" ] || return 1
  file=$cache/${1%%:*}_${version//:/%3a}_${1##*:}.deb
  if [ ! -s "$file" ]; then
    (cd "$cache" && apt-get download -q -o APT::Sandbox::User=root "$1=$version" >&2) || return 1
  fi
  echo "$file"
}
fetch_all() {
  kernel=$(apt-cache depends linux-image-686:i386 2>/dev/null | sed -n 's/^ *Depends: \(linux-image-[^:]*\).*/\1/p' | head -1)
  [ -n "$kernel" ] && kernel_deb=$(fetch "$kernel:i386") && busybox_deb=$(fetch busybox-static:i386) &&
    libc_deb=$(fetch libc6:i386)
}
# Lists older than the mirror name files it no longer has: update once.
if ! fetch_all; then
  apt-get update -qq >&2
  if ! fetch_all; then
    echo "vm/build_image.sh: cannot fetch linux-image-686, busybox-static and libc6 for i386" \
      "(is the i386 architecture added? scripts/setup.sh adds it)" >&2
    exit 1
  fi
fi

unpacked=$build/guest-image/unpacked
rm -rf "$unpacked" && mkdir -p "$unpacked"
for deb in "$kernel_deb" "$busybox_deb" "$libc_deb"; do
  dpkg-deb -x "$deb" "$unpacked"
done
release=${kernel#linux-image-}
modules=$unpacked/lib/modules/$release/kernel

root=$build/guest-image/root
rm -rf "$root" && mkdir -p "$root"/{bin,dev,proc,sys,run,tmp,lib/modules,lib/i386-linux-gnu}
cp "$unpacked/bin/busybox" "$root/bin/"
cp "$unpacked/lib/i386-linux-gnu/ld-linux.so.2" "$unpacked/lib/i386-linux-gnu/libc.so.6" "$root/lib/i386-linux-gnu/"
ln -s i386-linux-gnu/ld-linux.so.2 "$root/lib/ld-linux.so.2"
for m in drivers/virtio/virtio_ring drivers/virtio/virtio drivers/virtio/virtio_pci_legacy_dev \
  drivers/virtio/virtio_pci_modern_dev drivers/virtio/virtio_pci drivers/char/virtio_console fs/fuse/fuse; do
  cp "$modules/$m.ko" "$root/lib/modules/"
done
cmake --install "$build" --prefix "$root" >/dev/null
cmake --install "$build" --component stand-ins --prefix "$root" >/dev/null
cmake --install "$build" --component guest-link --prefix "$root" --strip >/dev/null
install -m 0755 "$here/init" "$root/init"
# A run path would point into this build tree, which the guest has not.
for elf in "$root"/system/bin/* "$root"/system/lib/*.so "$root"/system/lib/hw/*.so; do
  if readelf -d "$elf" | grep -Eq '\((RPATH|RUNPATH)\)'; then
    echo "vm/build_image.sh: $elf carries a run path" >&2
    exit 1
  fi
done

cp "$unpacked/boot/vmlinuz-$release" "$image/vmlinuz"
python3 "$here/make_initramfs.py" "$root" "$image/initrd.gz"
echo "$image"
