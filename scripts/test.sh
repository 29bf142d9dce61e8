#!/usr/bin/env bash
# Builds everything and runs every test and check:
#  1. the default build's tests: unit, the link sessions, the machine links
#     (the host's side against a test machine, with its bounds), the guest link,
#     sandbox integration, the fault sweep, the 32-bit QEMU guest's
#     scenarios and the fault sweep in it (label vm), the fuzz inputs,
#     valgrind memcheck, the soak, the slower load test, the hardening check
#     and the checks of the docs and the scripts;
#  2. static analysis (clang-format, clang-tidy, cppcheck);
#  3. the same tests again (the machine's aside), built with ASan and UBSan;
#  4. each fuzz target for FUZZ_SECONDS (default 60).
# Each step runs whatever the one before it gave; a summary of all of them
# ends the output (under each test step, its failed tests with the lines of
# their output that say why, and the tests it skipped, with their reasons),
# and the exit status is 0 only when every step passed.
# The sandbox mounts FUSE devices in private namespaces, so this needs root
# (or unprivileged user namespaces and an accessible /dev/fuse).
# Usage: scripts/test.sh    (FUZZ_SECONDS in the environment; no arguments)
set -uo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=scripts/options.bash
. scripts/options.bash
takes_help scripts/test.sh "$@"
[ $# -eq 0 ] || refuse_option scripts/test.sh "scripts/test.sh" "it takes no arguments, not '$*'"
[ -z "${FUZZ_SECONDS:-}" ] || whole_number_option scripts/test.sh "scripts/test.sh" FUZZ_SECONDS "$FUZZ_SECONDS"
load_at_start=$(cut -d' ' -f1-3 /proc/loadavg)
scripts/setup.sh || exit 1

summary=()
failed=0
# As many test jobs as the processors this run may use (nproc follows taskset),
# at most the presets' eight: a run pinned to two processors runs two at once.
jobs=$(nproc)
if [ "$jobs" -gt 8 ]; then
  jobs=8
fi
log=$(mktemp /tmp/orvane-test.XXXXXX)
# Each CTest step's record of its tests, for the summary.
junit=$(mktemp /tmp/orvane-test-junit.XXXXXX)
trap 'rm -f "$log" "$junit"' EXIT
# step NAME COMMAND...: runs COMMAND, showing its output, and notes the
# outcome, with ctest's count of tests where it gives one.
times=()
step() {
  local name=$1
  shift
  echo "==== $name"
  local outcome="ok   " began=$SECONDS
  if ! "$@" 2>&1 | tee "$log"; then
    outcome="FAIL "
    failed=1
  fi
  times+=("| $name | $((SECONDS - began)) s | ${outcome%% *} |")
  summary+=("$outcome $name ($((SECONDS - began)) s)$(grep -Eo '[0-9]+% tests passed, [0-9]+ tests failed out of [0-9]+' "$log" |
    tail -n 1 | sed 's/^/: /')")
  # Under a CTest step's line: each failed test with the lines of its own
  # output that say why, and each test it skipped, with its reason.
  if [ -s "$junit" ]; then
    while IFS= read -r line; do
      summary+=("$line")
    done < <(python3 scripts/test_summary.py "$junit")
  fi
  rm -f "$junit"
}

step "default build" sh -c 'cmake --preset default >/dev/null && cmake --build --preset default'
step "tests" ctest --preset default -j "$jobs" --output-junit "$junit"
step "static analysis" scripts/static_analysis.sh build/default
step "sanitizer build" sh -c 'cmake --preset sanitize >/dev/null && cmake --build --preset sanitize'
step "tests under ASan and UBSan" ctest --preset sanitize -j "$jobs" --output-junit "$junit"
step "fuzzing, ${FUZZ_SECONDS:-60} s a target" fuzz/run.sh "${FUZZ_SECONDS:-60}"

# How long each step took, and on what, for the README's figures.
mkdir -p build
{
  echo "Machine: $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ *//'), $(nproc) of" \
    "$(nproc --all) logical CPUs usable, $jobs test jobs; load average at the start $load_at_start, at the end" \
    "$(cut -d' ' -f1-3 /proc/loadavg); $(uname -sr)"
  echo
  echo "| step of scripts/test.sh | wall time | outcome |"
  echo "|---|---|---|"
  printf '%s\n' "${times[@]}"
  echo "| all of it, set-up included | $SECONDS s | $([ $failed -eq 0 ] && echo ok || echo FAIL) |"
} >build/test-times.md

echo
echo "==== summary"
printf '%s\n' "${summary[@]}"
echo "(the steps' times are in build/test-times.md)"
exit $failed
