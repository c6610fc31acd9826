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

# Nothing the tests started may outlive them: a process of one of this tree's Wine
# prefixes (a Windows program, its wineserver, the qemu that runs a 32-bit one) that is
# still there now is a failure of the test command.
left=""
for environ in /proc/[0-9]*/environ; do
  if { tr '\0' '\n' < "$environ"; } 2>/dev/null | grep -q "^WINEPREFIX=$PWD/build/"; then
    pid=${environ#/proc/}
    pid=${pid%/environ}
    left="$left  $pid $({ tr '\0' ' ' < "/proc/$pid/cmdline"; } 2>/dev/null | cut -c1-120 || true)"$'\n'
  fi
done
if [ -n "$left" ]; then
  printf 'The tests left processes of their Wine prefixes running:\n%s' "$left"
  exit 1
fi
