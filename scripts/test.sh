#!/usr/bin/env bash
# Builds everything and runs every test. The integration tests mount FUSE
# devices in private namespaces, so they need root (or unprivileged user
# namespaces and an accessible /dev/fuse).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake --preset default >/dev/null
cmake --build --preset default
ctest --preset default
