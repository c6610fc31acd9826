#!/usr/bin/env python3
"""Runs Wine scenario files against one Windows build, or prepares its prefix.

  run.py --work DIR --bin DIR [--arch x64|x86] --prepare
      creates a fresh Wine prefix in DIR/prefix (CTest runs this once per test run);
  run.py --work DIR --bin DIR [--arch x64|x86] [--mkpatch FILE] [--screenshots DIR]
         [-k TEXT] FILE...
      runs the scenarios of the scenario files; -k keeps those whose name holds TEXT.

--arch x86 runs the x86 build under 32-bit Wine. Where the kernel cannot run 32-bit
programs, the whole run happens in a user and mount namespace of its own that hands them
to qemu-i386-static, with the library of tests/wine/qemu/ (--qemu-fixes DIR, its build
folder) preloaded into them.

Exit code 0 when every scenario that ran passed, 1 when one failed, 77 (skipped) when
Wine, Xvfb or the modules are missing or no scenario could run. With PATCH_REQUIRE_WINE=1
in the environment (CI sets it) a run that would be skipped fails instead: there, a
missing piece is a broken setup, not a machine without Wine.
"""

import argparse
import os
import pathlib
import sys
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))

import winetest  # noqa: E402


def skip_result():
    if os.environ.get("PATCH_REQUIRE_WINE") == "1":
        print("PATCH_REQUIRE_WINE=1: a skipped Wine run counts as a failure")
        return 1
    return winetest.SKIP


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--work", required=True, help="work folder: prefix, scenario folders")
    parser.add_argument("--bin", default="", help="output folder of the Windows modules")
    parser.add_argument("--arch", default="x64", choices=winetest.ARCHES, help="which build --bin holds")
    parser.add_argument("--qemu-fixes", default="", help="build folder of the qemu fixes library (x86)")
    parser.add_argument("--mkpatch", default="", help="the packing tool, when built")
    parser.add_argument("--screenshots", default="", help="folder for the screenshots")
    parser.add_argument("--prepare", action="store_true", help="only create a fresh prefix")
    parser.add_argument("-k", dest="selected", action="append", default=[], help="run scenarios whose name holds this")
    parser.add_argument("files", nargs="*", help="scenario files")
    args = parser.parse_args()

    started = time.monotonic()
    try:
        if args.arch == "x86":
            winetest.enter_qemu_namespace([sys.executable, *sys.argv])
            winetest.register_qemu(args.work)
        with winetest.Session(args.work, args.bin, args.mkpatch, args.screenshots, args.arch,
                              args.qemu_fixes) as session:
            if args.prepare:
                session.prepare_prefix()
                return 0
            if not session.module("launcher.exe"):
                raise winetest.Skip(f"the launcher is not built (no launcher.exe in {args.bin or '(none)'})")
            for path in args.files:
                winetest.load_scenario_file(path)
            session.start_driver()
            passed, failed, skipped = winetest.run_scenarios(session, args.selected)
    except winetest.Skip as skip:
        print(f"skipped: {skip}")
        return skip_result()
    print(f"{len(passed)} passed, {len(failed)} failed, {len(skipped)} skipped "
          f"in {time.monotonic() - started:.1f} s")
    if failed:
        print("failed: " + ", ".join(failed))
        return 1
    if skipped and os.environ.get("PATCH_REQUIRE_WINE") == "1":
        print("PATCH_REQUIRE_WINE=1: skipped scenarios count as failures: " + ", ".join(skipped))
        return 1
    return skip_result() if not passed else 0


if __name__ == "__main__":
    sys.exit(main())
