#!/usr/bin/env python3
"""Whether this machine runs the shipped x86 patch under Wine: yes or no, and why.

    python3 scripts/check_x86_wine.py [--build build/default] [--work DIR] [--timeout S]

It builds a tiny 32-bit Windows program (scripts/x86_probe.c: a window made, its messages
pumped, the window closed) with the i686 cross compiler, and runs it under 32-bit Wine
exactly as the Wine tests run the x86 patch: on its own virtual display, in a 32-bit
prefix of its own, and where the kernel runs no 32-bit code, through qemu-user in a
namespace of its own with the qemu fixes library of the build preloaded. That the loader
starts, or says "Exec format error", tells nothing; this program's ending does.

Exit 0: yes. 1: no, with the reason. The prefix stays in --work (default
BUILD/wine/x86-check), so a second check is quicker; delete the folder to start afresh.
"""

import argparse
import os
import pathlib
import shutil
import subprocess
import sys
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests" / "wine"))

import winetest  # noqa: E402

MARK = "x86 probe: a 32-bit window was made and closed"


def answer(yes, reason):
    print(("yes: " if yes else "no: ") + reason, flush=True)
    return 0 if yes else 1


def build_probe(work):
    compiler = shutil.which("i686-w64-mingw32-gcc")
    if not compiler:
        raise winetest.Skip("the i686 cross compiler (i686-w64-mingw32-gcc, package gcc-mingw-w64-i686) "
                            "is missing; scripts/setup.sh installs it")
    probe = work / "bin" / "x86_probe.exe"
    probe.parent.mkdir(parents=True, exist_ok=True)
    subprocess.run([compiler, "-O2", "-s", "-static", "-o", str(probe), str(ROOT / "scripts" / "x86_probe.c")],
                   check=True)
    return probe


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default=str(ROOT / "build" / "default"),
                        help="the build folder (its wine/qemu-fixes is preloaded under qemu)")
    parser.add_argument("--work", default="", help="folder for the prefix and the probe")
    parser.add_argument("--timeout", type=float, default=120,
                        help="seconds the probe may take (four times that under qemu)")
    args = parser.parse_args()
    build = pathlib.Path(args.build).resolve()
    work = pathlib.Path(args.work or build / "wine" / "x86-check").resolve()

    native = winetest.kernel_runs_i386()
    how = ("the kernel runs 32-bit programs itself" if native else
           "the kernel runs no 32-bit programs: through qemu-i386-static")
    try:
        # Re-runs this script in a namespace of its own where qemu is needed; returns there.
        winetest.enter_qemu_namespace([sys.executable, *sys.argv])
        winetest.register_qemu(work)
        probe = build_probe(work)
        with winetest.Session(work, probe.parent, arch="x86", preload=str(build / "wine" / "qemu-fixes")) as session:
            if not (session.prefix / "patch-tests.stamp").exists():
                print("making a 32-bit Wine prefix (under qemu this takes minutes)...", flush=True)
                session.prepare_prefix()
            started = time.monotonic()
            try:
                result = session.run_wine(str(probe), timeout=args.timeout)
            except subprocess.TimeoutExpired:
                return answer(False, f"{how}, and a 32-bit Windows program did not end within "
                                     f"{args.timeout * winetest.TIME_SCALE:g} s: the x86 patch would hang "
                                     "with no window; run the x64 build (--arch x64) under wine64 instead")
            finally:
                subprocess.run([session.wineserver, "-k"], env=session.env, stderr=subprocess.DEVNULL)
            seconds = time.monotonic() - started
            if result.returncode != 0 or MARK not in result.stdout.decode(errors="replace"):
                error = (result.stderr.decode(errors="replace").strip().splitlines() or ["no message"])[-1]
                return answer(False, f"{how}, and a 32-bit Windows program failed under 32-bit Wine "
                                     f"(exit code {result.returncode}: {error})")
            return answer(True, f"{how}; a 32-bit Windows program made its window and ended under "
                                f"32-bit Wine in {seconds:.1f} s")
    except winetest.Skip as reason:
        return answer(False, str(reason))
    except (subprocess.CalledProcessError, subprocess.TimeoutExpired, RuntimeError) as error:
        return answer(False, f"{how}, and setting up 32-bit Wine failed: {error}")


if __name__ == "__main__":
    sys.exit(main())
