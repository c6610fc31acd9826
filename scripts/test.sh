#!/usr/bin/env bash
# Installs what is missing, builds everything (host tools, tests, both Windows builds)
# and runs the whole test suite. CI runs exactly this, with CI=true.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh

preset=default
if [ "${CI:-}" = "true" ]; then
  preset=ci
  # On CI every piece is installed by setup.sh: a Wine test that would skip is a failure.
  export PATCH_REQUIRE_WINE=1
fi

cmake --preset "$preset"
cmake --build --preset "$preset"
ctest --preset "$preset"

# The host code's unit tests and fuzz replays once more under the address and
# undefined-behaviour sanitizers.
cmake --preset asan
cmake --build --preset asan
ctest --preset asan
