#!/usr/bin/env bash
# The bench command: an optimised 32-bit build, the readiness of the guest's
# generator against seedwell's peers in the 32-bit machine, then the real
# binaries against the simulated host. Prints the table and writes:
#   RESULTS (default bench/RESULTS.md), the results kept with the code, with
#     the machine's description and the build's, and bench/summary.md beside
#     it, their headlines;
#   bench/peers.md and bench/peers.svg, the peers' table and chart;
#   bench/link-waits.md, a user's request's wait beside floods of writers in
#     the guest, and one writer's bytes a second;
#   bench/link-exchanges.md, one exchange on an open channel and the link's
#     CPU per exchange, beside the link of 3b20271 built from that commit;
#   bench/sweep.md, the fault sweep's wall time in the machine;
#   the generated blocks of README.md and docs/ that show those files
#     (scripts/check_docs.py --write).
# Builds into build/release and build/default. Needs root for the sandbox,
# like the tests.
# Usage: bench/run.sh [RESULTS]    (RESULTS a path ending in .md)
set -euo pipefail
usage() {
  sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'
}
refuse() {
  echo "bench/run.sh: $1" >&2
  echo "usage: bench/run.sh [RESULTS]   (bench/run.sh --help says more)" >&2
  exit 2
}
case "${1:-}" in
  -h | --help)
    usage
    exit 0
    ;;
  -*) refuse "no option $1" ;;
esac
[ $# -le 1 ] || refuse "one results file at most, not $#"
results=${1:-bench/RESULTS.md}
case "$results" in
  *.md) ;;
  *) refuse "the results file $results does not end in .md" ;;
esac
[ -d "$(dirname "$results")" ] || refuse "no directory $(dirname "$results") for $results"
if [ "$(id -u)" -ne 0 ]; then
  refuse "the benchmark runs the real binaries in the sandbox, which needs root"
fi
results=$(cd "$(dirname "$results")" && pwd)/$(basename "$results")
cd "$(dirname "$0")/.."
# step WHAT: says which step begins; each says what it is doing every 30 s.
step() { echo "== bench/run.sh, $((SECONDS / 60)) min in: $1"; }
scripts/setup.sh
step "the optimised build"
cmake --preset release >/dev/null
cmake --build --preset release
step "the guest's generator with seedwell and its peers (5 boots of each case, about 2 min)"
scripts/vm.sh --peers build/release -- --boots 5
cp build/release/peers/peers.md bench/peers.md
cp build/release/peers/peers.svg bench/peers.svg
step "a user's requests beside floods of writers in the guest (about 5 min)"
scripts/vm.sh build/release -- --waits build/release/link-waits.md
cp build/release/link-waits.md bench/link-waits.md
# The whole fault sweep in the 32-bit machine, three times over, from the
# test suite's build, whose checker the sweep needs.
step "the fault sweep in the machine, three rounds (about 4 min)"
cmake --preset default >/dev/null
cmake --build --preset default
scripts/vm.sh --sweep build/default -- --shards 10 --rounds 3 --markdown build/default/sweep.md
cp build/default/sweep.md bench/sweep.md
# The link of 3b20271, before the device looked up each request's process,
# built from the commit beside this tree's and measured in the same run.
baseline=build/baseline-3b20271
if [ ! -x "$baseline/build/default/bin/orvane-guest-link" ]; then
  rm -rf "$baseline"
  mkdir -p "$baseline"
  git archive 3b20271 | tar -x -C "$baseline"
  (cd "$baseline" && cmake --preset default >/dev/null && cmake --build --preset default --target orvane-guest-link)
fi
step "one exchange on this tree's link and on 3b20271's (about 2 min)"
against=$(vm/build_image.sh build/default --guest-link "$baseline/build/default/bin/orvane-guest-link" | tail -n 1)
scripts/vm.sh build/default -- --exchanges build/default/link-exchanges.md --against "$against" --against-name 3b20271
cp build/default/link-exchanges.md bench/link-exchanges.md
step "the real binaries against the simulated host (about 6 min)"
python3 bench/bench.py build/release "$results"
# The README and docs show the peers' table as generated excerpts.
scripts/check_docs.py --write
