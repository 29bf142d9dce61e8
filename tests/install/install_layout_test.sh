#!/usr/bin/env bash
# Installs the build into a temporary prefix and checks that exactly the two
# deliverables land there, at the paths the platform expects, and that
# neither carries a run path (RPATH or RUNPATH): the platform's own
# libraries are found where the platform keeps them; installed with --strip,
# as they ship, they carry no debug information or symbol table. Then installs the
# stand-ins too, and checks that everything the guest image takes needs no
# library beyond the C library and the platform's two.
# Usage: tests/install/install_layout_test.sh BUILD_DIR [--sanitized]
# (--sanitized: a sanitizer build, whose files need the sanitizers' runtime
# by design, so the dependency check is not made.)
set -euo pipefail
build=$1
sanitized=${2:-}
prefix=$(mktemp -d /tmp/orvane-install.XXXXXX)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null
installed=$(cd "$prefix" && find . -mindepth 1 \( -type f -o -type l \) | sort | tr '\n' ' ')
expected="./system/bin/seedwell ./system/lib/hw/power.tarrow.so "
status=0
if [ "$installed" != "$expected" ]; then
  echo "FAIL: installed '$installed', expected '$expected'"
  status=1
fi
# The same check the hardening check and the image builder make.
"$(dirname "$0")/../../scripts/check_run_path.sh" "$prefix/system/bin/seedwell" "$prefix/system/lib/hw/power.tarrow.so" ||
  status=1
# What ships is installed with --strip: no debug information and no symbol
# table beyond the dynamic one the loader needs.
shipped=$(mktemp -d /tmp/orvane-install.XXXXXX)
trap 'rm -rf "$prefix" "$shipped"' EXIT
cmake --install "$build" --prefix "$shipped" --strip >/dev/null
for file in system/bin/seedwell system/lib/hw/power.tarrow.so; do
  sections=$(readelf -SW "$shipped/$file" | { grep -Eo '\.(debug_[a-z_]+|symtab|strtab)\b' || true; } | sort -u | tr '\n' ' ')
  if [ -n "$sections" ]; then
    echo "FAIL: $file installed with --strip still has $sections"
    status=1
  fi
  if ! readelf -dW "$shipped/$file" >/dev/null; then
    echo "FAIL: $file installed with --strip is no longer a readable ELF file"
    status=1
  fi
done
if [ "$sanitized" = --sanitized ]; then
  echo "skip the dependency check: a sanitizer build needs the sanitizers' runtime"
  exit $status
fi
stand_ins=$(mktemp -d /tmp/orvane-install.XXXXXX)
trap 'rm -rf "$prefix" "$shipped" "$stand_ins"' EXIT
cmake --install "$build" --prefix "$stand_ins" >/dev/null
cmake --install "$build" --prefix "$stand_ins" --component stand-ins >/dev/null
while IFS= read -r file; do
  [ "$(head -c 4 "$file" | od -An -c | tr -d ' ')" = "177ELF" ] || continue  # not an ELF file
  if ! dynamic=$(readelf -d "$file" 2>&1); then
    echo "FAIL: readelf cannot read ${file#"$stand_ins"/}: $dynamic"
    status=1
    continue
  fi
  extra=$(grep -o 'Shared library: \[[^]]*\]' <<<"$dynamic" | sed 's/.*\[\(.*\)\]/\1/' |
    grep -Ev '^(libc\.so\.6|liblog\.so|libcutils\.so)$' || true)
  if [ -n "$extra" ]; then
    echo "FAIL: ${file#"$stand_ins"/} needs $(tr '\n' ' ' <<<"$extra")beyond the C library and the platform's"
    status=1
  fi
done < <(find "$stand_ins" -type f)
[ $status -eq 0 ] && echo "ok   the deliverables and the stand-ins need the C library and the platform's libraries alone"
exit $status
