#!/usr/bin/env bash
# Installs what is missing, builds everything (host tools, tests, both Windows builds)
# and runs the whole test suite. CI runs exactly this, with CI=true.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh

preset=default
[ "${CI:-}" = "true" ] && preset=ci

cmake --preset "$preset"
cmake --build --preset "$preset"
ctest --preset "$preset"
