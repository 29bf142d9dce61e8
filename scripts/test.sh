#!/usr/bin/env bash
# Builds everything and runs every test and check:
#  1. the default build's tests: unit, the link sessions, the machine links
#     (the host's side against a test machine, with its bounds), the guest link,
#     sandbox integration, the fault sweep, the 32-bit QEMU guest's
#     scenarios and the fault sweep in it (label vm), the fuzz inputs,
#     valgrind memcheck, the soak, the slower load test, the hardening check
#     and the checks of the docs and the scripts;
#  2. static analysis (clang-format, clang-tidy, cppcheck), then the
#     sanitizer build, beside step 1 at the lowest priority;
#  3. the same tests again (the machine's aside), built with ASan and UBSan,
#     with the fuzz targets' build beside them;
#  4. each fuzz target for FUZZ_SECONDS (default 60), as many at once as
#     there are processors.
# The steps beside another take only the processors it leaves idle; their
# output comes once they are over. Each step runs whatever the ones before
# it gave; a summary of all of them ends the output (under each test step,
# its failed tests with the lines of their output that say why, and the
# tests it skipped, with their reasons), and the exit status is 0 only when
# every step passed. build/test-times.md gets each step's wall time, and the
# CPU time of all of it over the processors: the floor no schedule beats.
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
# Test jobs: four a processor this run may use (nproc follows taskset), at
# most eight. Most tests wait on their sandboxes and timers, and the ones that
# keep processors busy say how many they take (PROCESSORS).
jobs=$(($(nproc) * 4))
if [ "$jobs" -gt 8 ]; then
  jobs=8
fi
work=$(mktemp -d /tmp/orvane-test.XXXXXX)
trap 'rm -rf "$work"' EXIT
times=()
# children_cpu FILE: the CPU seconds of this shell's waited children, from
# the `times` written to FILE (taken in the shell itself, not a subshell).
children_cpu() {
  tail -n 1 "$1" | awk '{ n = 0; for (i = 1; i <= 2; i++) { split($i, t, "m"); n += t[1] * 60 + t[2] } printf "%d", n }'
}
# run_step NAME LOG JUNIT COMMAND...: runs COMMAND with its output in LOG and
# writes its outcome, wall time, CPU time and summary lines to LOG.result.
run_step() {
  local name=$1 log=$2 junit=$3 began=$SECONDS outcome="ok   "
  shift 3
  times >"$log.cpu-before"
  if ! "$@" >"$log" 2>&1; then
    outcome="FAIL "
  fi
  times >"$log.cpu-after"
  {
    echo "| $name | $((SECONDS - began)) s | $(($(children_cpu "$log.cpu-after") - $(children_cpu "$log.cpu-before"))) s |" \
      "${outcome%% *} |"
    echo "$outcome $name ($((SECONDS - began)) s)$(grep -Eo '[0-9]+% tests passed, [0-9]+ tests failed out of [0-9]+' "$log" |
      tail -n 1 | sed 's/^/: /')"
    # Under a CTest step's line: each failed test with the lines of its own
    # output that say why, and each test it skipped, with its reason.
    if [ -s "$junit" ]; then
      python3 scripts/test_summary.py "$junit"
    fi
  } >"$log.result"
}
# note_step LOG: adds a finished step's outcome to the summary.
note_step() {
  local line
  times+=("$(head -n 1 "$1.result")")
  while IFS= read -r line; do
    summary+=("$line")
  done < <(tail -n +2 "$1.result")
  if grep -q '^FAIL ' "$1.result"; then
    failed=1
  fi
}
# step NAME COMMAND...: runs COMMAND in the foreground, its output shown as it
# comes; a ctest command also records its tests for the summary.
step() {
  local name=$1 log="$work/$1" junit=/dev/null
  shift
  echo "==== $name"
  if [ "$1" = ctest ]; then
    junit="$log.junit"
    set -- "$@" --output-junit "$junit"
  fi
  run_step "$name" "$log" "$junit" "$@" &
  local pid=$!
  tail -n +1 -f --pid="$pid" "$log" 2>/dev/null
  wait "$pid"
  note_step "$log"
}
# show_beside PID NAME...: once the steps NAME that ran beside the foreground
# are over, prints their output and adds them to the summary.
show_beside() {
  wait "$1"
  shift
  for name in "$@"; do
    echo "==== $name (it ran beside the step before)"
    cat "$work/$name"
    note_step "$work/$name"
  done
}

step "default build" sh -c 'cmake --preset default >/dev/null && cmake --build --preset default'
# Static analysis and then the sanitizer build run beside the tests at the
# lowest priority: they take the processors the tests leave idle, no more.
echo "==== static analysis, then the sanitizer build: beside the tests (their output once they are over)"
(
  renice -n 19 -p "$BASHPID" >/dev/null
  run_step "static analysis" "$work/static analysis" /dev/null scripts/static_analysis.sh build/default
  run_step "sanitizer build" "$work/sanitizer build" /dev/null \
    sh -c 'cmake --preset sanitize >/dev/null && cmake --build --preset sanitize'
) &
beside=$!
step "tests" ctest --preset default -j "$jobs"
show_beside "$beside" "static analysis" "sanitizer build"
# The fuzz build beside the sanitizer tests; the fuzzing itself after them,
# on every processor: beside busy tests at the lowest priority the targets
# would run their time and execute next to nothing.
echo "==== fuzz build: beside the tests under ASan and UBSan (its output once it is over)"
(
  renice -n 19 -p "$BASHPID" >/dev/null
  run_step "fuzz build" "$work/fuzz build" /dev/null sh -c 'cmake --preset fuzz >/dev/null && cmake --build --preset fuzz'
) &
beside=$!
step "tests under ASan and UBSan" ctest --preset sanitize -j "$jobs"
show_beside "$beside" "fuzz build"
step "fuzzing, ${FUZZ_SECONDS:-60} s a target" fuzz/run.sh "${FUZZ_SECONDS:-60}"

# How long each step took, and on what, for the README's figures. The CPU
# time is of the processes this shell waited for, all of the command's.
mkdir -p build
times >"$work/times"
cpu=$(children_cpu "$work/times")
floor=$((cpu / $(nproc)))
{
  echo "Machine: $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ *//'), $(nproc) of" \
    "$(nproc --all) logical CPUs usable, $jobs test jobs; load average at the start $load_at_start, at the end" \
    "$(cut -d' ' -f1-3 /proc/loadavg); $(uname -sr)"
  echo
  echo "| step of scripts/test.sh | wall time | CPU time | outcome |"
  echo "|---|---|---|---|"
  printf '%s\n' "${times[@]}"
  echo "| all of it, set-up included | $SECONDS s | $cpu s | $([ $failed -eq 0 ] && echo ok || echo FAIL) |"
  echo
  # The processors' floor: the CPU time that the command's processes spent,
  # over the processors it had; no schedule of this work could end sooner.
  echo "CPU time of all of it: $cpu s on $(nproc) processors, a floor of $floor s;" \
    "the wall time is $(awk -v w="$SECONDS" -v f="$floor" 'BEGIN { printf "%.2f", (f > 0 ? w / f : 0) }') times it."
} >build/test-times.md

echo
echo "==== summary"
printf '%s\n' "${summary[@]}"
echo "(the steps' times are in build/test-times.md)"
exit $failed
