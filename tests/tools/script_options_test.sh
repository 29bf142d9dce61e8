#!/usr/bin/env bash
# Every script the README and docs give takes --help, writing nothing, and refuses a wrong
# argument in its own name with status 2 before it installs, builds, runs
# or writes anything (nothing in its TMPDIR, no build tool's output, and
# the files it would write unchanged).
# Usage: tests/tools/script_options_test.sh
set -uo pipefail
src=$(cd "$(dirname "$0")/../.." && pwd)
cd "$src" || exit 1
work=$(mktemp -d "${TMPDIR:-/tmp}/orvane-script-options.XXXXXX")
trap 'rm -rf "$work"' EXIT
status=0
# What a refusal must leave as it was: the whole work tree, the files the
# scripts write into it (bench/, docs/, README.md) and any new file among them.
tree_state() { { git status --porcelain --untracked-files=all && git diff --binary; } | cksum; }
# refused SCRIPT WANT_TEXT ARGS...
refused() {
  local script=$1 text=$2
  shift 2
  mkdir -p "$work/tmp"
  local got=0
  # A bound on the time, should a refusal ever be lost and the script run.
  local before
  before=$(tree_state)
  TMPDIR="$work/tmp" timeout 120 "$script" "$@" >"$work/out" 2>&1 </dev/null || got=$?
  local after
  after=$(tree_state)
  if [ "$got" -ne 2 ] || ! grep "^$script: " "$work/out" | grep -qF -- "$text" || [ -n "$(ls -A "$work/tmp")" ] ||
    grep -qE '^(ninja:|\[[0-9]+/[0-9]+\]|Installing: |-- |==== )' "$work/out" || [ "$before" != "$after" ]; then
    echo "FAIL $script $*: status $got (want 2), left: '$(ls -A "$work/tmp")'$([ "$before" = "$after" ] ||
      echo ", and the work tree changed: $(git status --porcelain --untracked-files=all | head -3 | tr '\n' ' ')")"
    sed 's/^/    /' "$work/out" | head -5
    status=1
  else
    echo "ok   $script $*: $(head -1 "$work/out")"
  fi
  rm -rf "$work/tmp"
}
helped() {
  local got=0 before
  before=$(tree_state)
  timeout 60 "$1" --help >"$work/out" 2>&1 </dev/null || got=$?
  if [ "$got" -ne 0 ] || ! grep -qi "usage" "$work/out" || [ "$(tree_state)" != "$before" ]; then
    echo "FAIL $1 --help: status $got$([ "$(tree_state)" = "$before" ] || echo ", and the work tree changed")"
    status=1
  else
    echo "ok   $1 --help: $(grep -i -m1 usage "$work/out")"
  fi
}
for script in scripts/test.sh scripts/demo.sh scripts/vm.sh scripts/setup.sh scripts/static_analysis.sh \
  scripts/clang_tidy.py scripts/check_hardening.sh scripts/check_run_path.sh scripts/check_docs.py bench/run.sh \
  bench/commands.sh bench/bench.py fuzz/run.sh fuzz/make_corpus.py tests/stress/stress.sh tests/stress/record.py \
  tests/soak/soak.sh tests/memcheck/memcheck.sh tests/chroot/chroot_test.sh tests/mutation/mutate.py \
  tests/mutation/sweep_agreement.py tests/fault_sweep/compare_outcomes.py vm/build_image.sh; do
  helped "$script"
done
refused scripts/test.sh "it takes no arguments" --bogus
refused scripts/demo.sh "no option --bogus" --bogus
refused bench/run.sh "no option --bogus" --bogus
refused bench/run.sh "does not end in .md" results.txt
refused bench/commands.sh "it takes no arguments" --bogus
refused fuzz/run.sh "SECONDS '0' is not a whole number" 0
refused tests/stress/stress.sh "no command after --" --hog
refused tests/soak/soak.sh "COUNT 'x' is not a whole number" build/default x
refused tests/soak/soak.sh "is no build directory" /
refused tests/memcheck/memcheck.sh "is no build directory" /
refused scripts/static_analysis.sh "is no build directory" /
refused scripts/setup.sh "it takes no arguments" --bogus
refused scripts/clang_tidy.py "no option --bogus" --bogus
refused scripts/check_run_path.sh "no file given"
refused scripts/check_docs.py "unrecognized arguments: --bogus" --bogus
refused bench/bench.py "no option --bogus" --bogus build/default out.md
refused fuzz/make_corpus.py "unrecognized arguments: --bogus" --bogus
refused tests/stress/record.py "an output file and at least one WHAT=LOG"
refused tests/stress/record.py "no option --help-me" out.md --help-me
refused tests/stress/record.py "is no WHAT=LOG" out.md run.log
refused tests/chroot/chroot_test.sh "one build directory, not 0 arguments"
refused tests/chroot/chroot_test.sh "is no build directory" /
refused tests/mutation/mutate.py "unrecognized arguments: --bogus" --bogus
refused tests/mutation/sweep_agreement.py "unrecognized arguments: --bogus" --bogus
refused tests/fault_sweep/compare_outcomes.py "the following arguments are required" only-one
refused vm/build_image.sh "no option --bogus" build/default --bogus
refused vm/build_image.sh "no build directory /nonexistent" /nonexistent
exit $status
