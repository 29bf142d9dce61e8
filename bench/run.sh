#!/usr/bin/env bash
# The bench command: an optimised 32-bit build, the readiness of the guest's
# generator against seedwell's peers in the 32-bit machine, then the real
# binaries against the simulated host. Prints the table and writes it, with
# the machine's description and the build's, to RESULTS (default
# bench/RESULTS.md, the results kept with the code, and their headlines to
# summary.md beside it, which the README shows), the peers' chart to
# bench/peers.svg, and the fault sweep's wall time in the machine to
# bench/sweep.md.
# Needs root for the sandbox, like the tests.
# Usage: bench/run.sh [RESULTS]
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake --preset release >/dev/null
cmake --build --preset release
scripts/vm.sh --peers build/release -- --boots 5
cp build/release/peers/peers.md bench/peers.md
cp build/release/peers/peers.svg bench/peers.svg
# The whole fault sweep in the 32-bit machine, three times over, from the
# test suite's build, whose checker the sweep needs.
cmake --preset default >/dev/null
cmake --build --preset default
scripts/vm.sh --sweep build/default -- --shards 10 --rounds 3 --markdown build/default/sweep.md
cp build/default/sweep.md bench/sweep.md
python3 bench/bench.py build/release "${1:-bench/RESULTS.md}"
# The README and docs show the peers' table as generated excerpts.
scripts/check_docs.py --write
