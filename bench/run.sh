#!/usr/bin/env bash
# The bench command: an optimised 32-bit build, the readiness of the guest's
# generator against seedwell's peers in the 32-bit machine, then the real
# binaries against the simulated host. Prints the table and writes it, with
# the machine's description and the build's, to RESULTS (default
# bench/RESULTS.md, the results kept with the code), and the peers' chart to
# bench/peers.svg.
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
python3 bench/bench.py build/release "${1:-bench/RESULTS.md}"
# The README and docs show the peers' table as generated excerpts.
scripts/check_docs.py --write
