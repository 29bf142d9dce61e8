#!/usr/bin/env bash
# The installed deliverables are the same bytes whoever builds them where:
# the tracked tree is copied into two directories of different names and
# depths, the two deliverables are built in each with the given preset, and
# what `cmake --install` puts in place must compare equal, byte for byte.
# Usage: tests/install/reproducible_build_test.sh SOURCE_DIR [PRESET]
set -euo pipefail
source=$(cd "$1" && pwd)
preset=${2:-default}
scratch=$(mktemp -d /tmp/orvane-reproducible.XXXXXX)
trap 'rm -rf "$scratch"' EXIT
builds=("$scratch/a" "$scratch/second/copy-of-the-tree")
for tree in "${builds[@]}"; do
  mkdir -p "$tree"
  git -C "$source" ls-files -z | (cd "$source" && tar --null -T - -cf -) | tar -x -C "$tree"
  (
    cd "$tree"
    cmake --preset "$preset" -DBUILD_TESTING=OFF >/dev/null
    cmake --build --preset "$preset" --target seedwell power_tarrow >/dev/null
    cmake --install "build/$preset" --prefix "$tree/installed" >/dev/null
  )
done
status=0
for file in system/bin/seedwell system/lib/hw/power.tarrow.so; do
  if cmp -s "${builds[0]}/installed/$file" "${builds[1]}/installed/$file"; then
    echo "ok   $file: the same $(stat -c %s "${builds[0]}/installed/$file") bytes from both trees"
  else
    echo "FAIL $file differs between the builds in ${builds[0]} and ${builds[1]}:"
    cmp "${builds[0]}/installed/$file" "${builds[1]}/installed/$file" | head -3 || true
    status=1
  fi
done
exit $status
