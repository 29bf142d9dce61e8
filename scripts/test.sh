#!/usr/bin/env bash
# Builds everything and runs every test and check:
#  1. the default build's tests: unit, sandbox integration, the fault sweep,
#     the fuzz inputs, valgrind memcheck and the soak;
#  2. static analysis (clang-format, clang-tidy, cppcheck) and the hardening
#     check of the deliverables;
#  3. the same tests again, built with ASan and UBSan;
#  4. each fuzz target for FUZZ_SECONDS (default 60).
# The sandbox mounts FUSE devices in private namespaces, so this needs root
# (or unprivileged user namespaces and an accessible /dev/fuse).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh

echo "==== default build"
cmake --preset default >/dev/null
cmake --build --preset default
ctest --preset default

echo "==== static analysis and hardening"
scripts/static_analysis.sh build/default
scripts/check_hardening.sh build/default

echo "==== sanitizer build"
cmake --preset sanitize >/dev/null
cmake --build --preset sanitize
ctest --preset sanitize

echo "==== fuzzing"
fuzz/run.sh "${FUZZ_SECONDS:-60}"
