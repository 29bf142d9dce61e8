#!/usr/bin/env bash
# clang-format, clang-tidy (both with their checked-in configurations; tidy
# in the scopes scripts/clang_tidy.py gives, again only where a file or what it
# includes changed) and cppcheck over the project's own sources; any finding
# fails. Needs a built tree for its compile commands and its record of headers.
# Usage: scripts/static_analysis.sh [BUILD_DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=scripts/options.bash
. scripts/options.bash
takes_help "$0" "$@"
[ $# -le 1 ] || refuse_option scripts/static_analysis.sh "scripts/static_analysis.sh [BUILD_DIR]" "one build directory at most"
build=${1:-build/default}
build_dir_option scripts/static_analysis.sh "scripts/static_analysis.sh [BUILD_DIR]" "$build"
status=0

echo "== clang-format"
if clang-format --dry-run --Werror $(git ls-files '*.cpp' '*.h') 2>"$build/clang-format.log"; then
  echo "  formatted"
else
  head -20 "$build/clang-format.log"
  status=1
fi

echo "== clang-tidy"
if ! scripts/clang_tidy.py "$build"; then
  status=1
fi

echo "== cppcheck"
# The platform headers and the code share one include root; system headers
# are left to the compiler. gtest's macros are not worth cppcheck's time. The
# module loader's header struct spells out a layout it reads only in part.
if ! cppcheck --quiet --error-exitcode=1 --enable=warning,style,performance,portability \
  --std=c++20 --language=c++ --inline-suppr -I . -I "$build/generated" \
  --suppress=missingIncludeSystem --suppress=unusedFunction --suppress=unmatchedSuppression \
  --suppress='*:tests/*' --suppress=unusedStructMember:platform/power_service/module_loader.cpp \
  $(git ls-files 'pipe/*.cpp' 'seedwell/*.cpp' 'power/*.cpp' 'platform/*.cpp' 'host/*.cpp' 'fuzz/*.cpp' \
    'preload/*.cpp' 'vm/*.cpp') 2>"$build/cppcheck.log"; then
  cat "$build/cppcheck.log"
  status=1
else
  echo "  no findings"
fi
exit $status
