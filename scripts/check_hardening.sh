#!/usr/bin/env bash
# Installs the deliverables from a build into a temporary prefix, as the
# platform takes them, reads their ELF headers and fails when one of them
# has lost a hardening property: position-independent code, full RELRO with
# immediate binding, a non-executable stack, the stack protector, fortified
# C library calls, no run path (RPATH or RUNPATH); and, for both, the 32-bit
# x86 target.
# Usage: scripts/check_hardening.sh [BUILD_DIR]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=scripts/options.bash
. "$here/options.bash"
takes_help "$0" "$@"
[ $# -le 1 ] || refuse_option scripts/check_hardening.sh "scripts/check_hardening.sh [BUILD_DIR]" "one build directory at most"
build=${1:-build/default}
build_dir_option scripts/check_hardening.sh "scripts/check_hardening.sh [BUILD_DIR]" "$build"
status=0
installed=$(mktemp -d /tmp/orvane-hardening.XXXXXX)
trap 'rm -rf "$installed"' EXIT
cmake --install "$build" --prefix "$installed" >/dev/null

check() {
  local file=$1 kind=$2 failed=()
  local header dynamic segments symbols
  header=$(readelf -hW "$file")
  dynamic=$(readelf -dW "$file")
  segments=$(readelf -lW "$file")
  symbols=$(readelf --dyn-syms -W "$file")
  grep -q 'Class:.*ELF32' <<<"$header" && grep -q 'Machine:.*80386' <<<"$header" || failed+=("32-bit x86")
  grep -q 'Type:.*DYN' <<<"$header" || failed+=("position-independent")
  if [ "$kind" = program ]; then
    grep -Eq 'FLAGS_1.*PIE' <<<"$dynamic" || failed+=("PIE flag")
  fi
  grep -q 'GNU_RELRO' <<<"$segments" || failed+=("RELRO segment")
  grep -Eq '\(FLAGS\).*BIND_NOW|FLAGS_1.*NOW' <<<"$dynamic" || failed+=("immediate binding (full RELRO)")
  grep -Eq 'GNU_STACK.* RW  ' <<<"$segments" || failed+=("non-executable stack")
  grep -q '__stack_chk_fail' <<<"$symbols" || failed+=("stack protector")
  grep -Eq '__[a-z_]+_chk@' <<<"$symbols" || failed+=("fortified calls")
  "$here/check_run_path.sh" "$file" >/dev/null || failed+=("no run path")
  if [ ${#failed[@]} -eq 0 ]; then
    echo "ok   ${file#"$installed"/}: 32-bit x86, PIE, full RELRO, BIND_NOW, NX stack, stack protector, no run path," \
      "fortified: $(grep -Eo '__[a-z_]+_chk' <<<"$symbols" | grep -v stack_chk | sort -u | tr '\n' ' ')"
  else
    echo "FAIL ${file#"$installed"/} lacks: ${failed[*]}"
    status=1
  fi
}

check "$installed/system/bin/seedwell" program
check "$installed/system/lib/hw/power.tarrow.so" library
exit $status
