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

# The release: the Debian package of the Linux tool and the zip of both mkpatch.exe, then
# the package installed as a user would install it and the installed tool run once. The
# package is removed again afterwards, unless a mkpatch package was installed before this
# run (it then stays, replaced by this build's).
as_root() { if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi; }
rm -rf "build/$preset/packages"
(cd "build/$preset" && cpack)
deb=$(ls "build/$preset"/packages/mkpatch_*.deb)
ls "build/$preset"/packages/mkpatch-*-windows.zip >/dev/null
had_mkpatch=0
dpkg-query -W -f='${Status}\n' mkpatch 2>/dev/null | grep -q '^install ok installed$' && had_mkpatch=1
as_root dpkg -i "$deb"
if [ "$had_mkpatch" = 0 ]; then trap 'as_root dpkg -r mkpatch >/dev/null' EXIT; fi
python3 tests/tools/test_release.py --installed /usr --deb "$deb"
if [ "$had_mkpatch" = 0 ]; then as_root dpkg -r mkpatch >/dev/null; trap - EXIT; fi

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
