#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, 32-bit, ASan and UBSan) and runs each
# for SECONDS (default 60), as many at once as there are processors, starting
# from the seed corpus in fuzz/corpus.
# New inputs go to a scratch corpus, not the repository. A crash or broken
# invariant stops with its input under build/fuzz/findings/TARGET/; copy it
# to fuzz/regressions/TARGET/ once fixed, and every test run replays it.
# Usage: fuzz/run.sh [SECONDS]
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=scripts/options.bash
. scripts/options.bash
takes_help fuzz/run.sh "$@"
[ $# -le 1 ] || refuse_option fuzz/run.sh "fuzz/run.sh [SECONDS]" "one argument at most, not $#"
seconds=${1:-60}
whole_number_option fuzz/run.sh "fuzz/run.sh [SECONDS]" SECONDS "$seconds"
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz
# The targets side by side, as many at a time as there are processors, each
# for its full time; each one's lines are printed once it is over.
jobs=$(nproc)
running=0
status_dir=$(mktemp -d /tmp/orvane-fuzz-status.XXXXXX)
trap 'rm -rf "$status_dir"' EXIT
fuzz_target() {
  local target=$1 scratch findings
  scratch=$(mktemp -d /tmp/orvane-fuzz.XXXXXX)
  findings=build/fuzz/findings/$target
  mkdir -p "$findings"
  {
    echo "== $target: $seconds s"
    if build/fuzz/bin/${target}_fuzzer -max_total_time="$seconds" -print_final_stats=1 \
      -artifact_prefix="$findings/" "$scratch" fuzz/corpus/$target fuzz/regressions/$target \
      >"$scratch.log" 2>&1; then
      grep -E '^stat::(number_of_executed_units|new_units_added)|^#[0-9]+.*DONE' "$scratch.log" | sed 's/^/  /'
    else
      touch "$status_dir/failed"
      grep -E -A20 'ERROR|invariant violated' "$scratch.log" | head -40
      echo "  input saved under $findings/"
    fi
  } >"$status_dir/$target.out"
  rm -rf "$scratch" "$scratch.log"
  cat "$status_dir/$target.out"
}
targets=(entropy_pass hw_control pipe_link qemud_link)
echo "${#targets[@]} targets, $jobs at a time, $seconds s each"
for target in "${targets[@]}"; do
  if [ "$running" -ge "$jobs" ]; then
    wait -n
    running=$((running - 1))
  fi
  fuzz_target "$target" &
  running=$((running + 1))
done
wait
[ ! -e "$status_dir/failed" ]
