#!/usr/bin/env bash
# The bench command: an optimised 32-bit build, then the real binaries
# against the simulated host. Prints the table and writes it, with the
# machine's description, to RESULTS (default build/release/bench-results.md).
# Needs root for the sandbox, like the tests.
# Usage: bench/run.sh [RESULTS]
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake --preset release >/dev/null
cmake --build --preset release
python3 bench/bench.py build/release "${1:-build/release/bench-results.md}"
