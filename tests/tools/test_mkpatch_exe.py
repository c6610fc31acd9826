#!/usr/bin/env python3
"""The Windows build of the packing tool (mkpatch.exe) under 64-bit Wine: `build --help`
names the modules it carries, and a patch built with them alone is sound and of that
architecture, as the native tool reads it.

    test_mkpatch_exe.py --exe MKPATCH_EXE --arch ARCH --mkpatch NATIVE_MKPATCH --work DIR

Exit 0 when everything holds, 1 with the reason, 77 (a skip) when Wine is missing; with
PATCH_REQUIRE_WINE=1 a skip is a failure.
"""

import argparse
import json
import os
import shutil
import subprocess
import sys


def find_wine():
    """The 64-bit loader and the wineserver; Debian keeps them out of PATH."""
    loader = shutil.which("wine64") or next(
        (p for p in ("/usr/lib/wine/wine64", "/usr/lib64/wine/wine64") if os.access(p, os.X_OK)),
        None)
    server = shutil.which("wineserver") or next(
        (p for p in ("/usr/lib/wine/wineserver64", "/usr/lib/wine/wineserver")
         if os.access(p, os.X_OK)), None)
    return loader, server


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--exe", required=True)
    parser.add_argument("--arch", required=True)
    parser.add_argument("--mkpatch", required=True)
    parser.add_argument("--work", required=True)
    args = parser.parse_args()

    loader, server = find_wine()
    if not loader or not server:
        print("64-bit Wine is not installed; scripts/setup.sh installs it")
        return 1 if os.environ.get("PATCH_REQUIRE_WINE") == "1" else 77

    shutil.rmtree(args.work, ignore_errors=True)
    os.makedirs(args.work)
    env = dict(os.environ, WINEPREFIX=os.path.join(args.work, "prefix"), WINEDEBUG="-all",
               WINEDLLOVERRIDES="mscoree,mshtml=", WINESERVER=server)
    failures = []

    def wine(*command):
        return subprocess.run([loader, args.exe, *command], cwd=args.work, env=env,
                              capture_output=True, timeout=240)

    def check(condition, message):
        if not condition:
            failures.append(message)
        return condition

    try:
        r = wine("build", "--help")
        text = r.stdout.decode(errors="replace")
        check(r.returncode == 0, "build --help exits %d" % r.returncode)
        check("Built into this mkpatch: %s." % args.arch in text,
              "build --help does not name %s alone:\n%s" % (args.arch, text[-200:]))

        members = []
        for k, size in enumerate((3000, 20000, 7)):
            name = "m%d.bin" % k
            with open(os.path.join(args.work, name), "wb") as f:
                f.write(bytes((i * 7 + k) % 251 for i in range(size)))
            members += ["--member", "f%d.bin=%s" % (k, name)]
        r = wine("build", "-o", "patch.exe", "--arch", args.arch, *members)
        if check(r.returncode == 0, "build with the built-in %s modules failed: %s"
                 % (args.arch, r.stderr.decode(errors="replace"))):
            patch = os.path.join(args.work, "patch.exe")
            v = subprocess.run([args.mkpatch, "verify", patch], capture_output=True)
            check(v.returncode == 0, "verify: %s" % v.stderr.decode(errors="replace"))
            listing = json.loads(subprocess.run([args.mkpatch, "list", patch, "--json"],
                                                capture_output=True).stdout)
            check(listing["launcherArchitecture"] == args.arch and
                  listing["setupLibrary"]["architecture"] == args.arch,
                  "the patch's modules are %s and %s" % (listing["launcherArchitecture"],
                                                         listing["setupLibrary"]["architecture"]))
        other = "x86" if args.arch == "x64" else "x64"
        r = wine("build", "-o", "other.exe", "--arch", other, *members)
        check(r.returncode == 1 and b"built in: " + args.arch.encode() in r.stderr,
              "build --arch %s: exit %d, %s" % (other, r.returncode, r.stderr))
    finally:
        subprocess.run([server, "-k"], env=env, capture_output=True)

    for message in failures:
        print("FAIL: " + message)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
