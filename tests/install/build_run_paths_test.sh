#!/usr/bin/env bash
# Every run path in the build tree is a list of absolute or $ORIGIN-relative
# folders: an empty entry or a relative one would search the working
# directory of whoever starts the program, so a library planted there would
# be loaded.
# Usage: tests/install/build_run_paths_test.sh BUILD_DIR
set -euo pipefail
build=$1
status=0
checked=0
while IFS= read -r -d '' file; do
  head -c 4 "$file" | grep -q $'\x7fELF' || continue
  paths=$(readelf -dW "$file" | sed -n 's/.*(R\(UN\)\{0,1\}PATH).*\[\(.*\)\]/\2/p')
  checked=$((checked + 1))
  [ -n "$paths" ] || continue
  IFS=: read -r -a entries <<<"$paths:"
  # The list itself ends in the ':' added above; count the entries it had.
  if [[ "$paths" == *: ]] || [[ "$paths" == :* ]] || [[ "$paths" == *::* ]]; then
    echo "FAIL ${file#"$build"/}: an empty entry in its run path [$paths]"
    status=1
    continue
  fi
  for entry in "${entries[@]}"; do
    case $entry in
      /* | '$ORIGIN' | '$ORIGIN/'*) ;;
      *)
        echo "FAIL ${file#"$build"/}: the relative entry '$entry' in its run path [$paths]"
        status=1
        ;;
    esac
  done
done < <(find "$build/bin" "$build/lib" -type f -print0)
[ $status -eq 0 ] && echo "ok   $checked ELF files in bin/ and lib/: no empty or relative run path entry"
exit $status
