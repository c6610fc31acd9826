#!/usr/bin/env python3
"""The Windows build of the packing tool (mkpatch.exe) under 64-bit Wine: `build --help`
names the modules of both architectures, a patch built with each alone is sound and of
that architecture, as the native tool reads it, and `pack --threads 4` packs on four
threads at once into the native tool's bytes.

    test_mkpatch_exe.py --exe MKPATCH_EXE --arch ARCH --mkpatch NATIVE_MKPATCH --work DIR

Exit 0 when everything holds, 1 with the reason, 77 (a skip) when Wine is missing; with
PATCH_REQUIRE_WINE=1 a skip is a failure.
"""

import argparse
import json
import os
import random
import shutil
import subprocess
import sys
import time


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

    def wine_threads(*command):
        """Runs mkpatch.exe; its exit status and the most threads its process had at once
        (each thread of a Windows program is a task of the Wine process)."""
        process = subprocess.Popen([loader, args.exe, *command], cwd=args.work, env=env,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        most = 0
        while process.poll() is None:
            try:
                most = max(most, len(os.listdir("/proc/%d/task" % process.pid)))
            except OSError:
                pass  # the process has just ended
            time.sleep(0.005)
        return process.returncode, most

    try:
        r = wine("build", "--help")
        text = r.stdout.decode(errors="replace")
        check(r.returncode == 0, "build --help exits %d" % r.returncode)
        check("Built into this mkpatch: x86, x64." in text,
              "build --help does not name the modules of both architectures:\n%s" % text[-200:])

        # Member 2 is noise, enough of it that its delta below pays.
        members = []
        contents = [bytes((i * 7) % 251 for i in range(3000)), random.Random(1).randbytes(60000),
                    bytes((i * 7 + 2) % 251 for i in range(7))]
        for k, data in enumerate(contents):
            name = "m%d.bin" % k
            with open(os.path.join(args.work, name), "wb") as f:
                f.write(data)
            members += ["--member", "f%d.bin=%s" % (k, name)]
        # The tool's own architecture and the other one: an x64 mkpatch.exe builds the
        # shipped x86 patch as well.
        for arch in (args.arch, "x86" if args.arch == "x64" else "x64"):
            out = "patch-%s.exe" % arch
            r = wine("build", "-o", out, "--arch", arch, *members)
            if not check(r.returncode == 0, "build with the built-in %s modules failed: %s"
                         % (arch, r.stderr.decode(errors="replace"))):
                continue
            patch = os.path.join(args.work, out)
            v = subprocess.run([args.mkpatch, "verify", patch], capture_output=True)
            check(v.returncode == 0, "verify: %s" % v.stderr.decode(errors="replace"))
            listing = json.loads(subprocess.run([args.mkpatch, "list", patch, "--json"],
                                                capture_output=True).stdout)
            check(listing["launcherArchitecture"] == arch and
                  listing["setupLibrary"]["architecture"] == arch,
                  "the %s patch's modules are %s and %s" % (arch, listing["launcherArchitecture"],
                                                            listing["setupLibrary"]["architecture"]))

        # build --base: the delta coder's program and streams go to temporary files, the
        # program mapped back to be packed. Member 2's old file differs in a few bytes.
        old = bytearray(contents[1])
        for at in (100, 9000, 15000):
            old[at] ^= 0x55
        os.makedirs(os.path.join(args.work, "old"))
        with open(os.path.join(args.work, "old", "f1.bin"), "wb") as f:
            f.write(old)
        # Its arguments from a response file, as Windows tools write them (CR LF), and the
        # answer as JSON: the Windows forms of reading the file and of the room checked.
        with open(os.path.join(args.work, "delta-args.txt"), "wb") as f:
            f.write("\r\n".join(["-o", "delta.exe", "--arch", args.arch, "--base", "old", *members]).encode())
        r = wine("build", "@delta-args.txt", "--json")
        if check(r.returncode == 0, "build --base failed: %s" % r.stderr.decode(errors="replace")):
            try:
                answer = json.loads(r.stdout)
                check(answer["members"][1]["coding"].startswith("delta") and
                      answer["oldFilesNeeded"][0]["name"] == "f1.bin",
                      "build --json of the delta patch: %s" % answer)
            except ValueError:
                check(False, "build --json is not JSON: %r" % r.stdout[:200])
            patch = os.path.join(args.work, "delta.exe")
            v = subprocess.run([args.mkpatch, "verify", patch, "--base", os.path.join(args.work, "old")],
                               capture_output=True)
            check(v.returncode == 0, "verify --base: %s" % v.stderr.decode(errors="replace"))
            listing = json.loads(subprocess.run([args.mkpatch, "list", patch, "--json"],
                                                capture_output=True).stdout)
            coding = listing["members"][1]["coding"]
            check(coding.startswith("delta"), "member 2 of the delta patch is %s" % coding)

        # extract on Windows: into a folder it creates, with the setup library inside it;
        # then again over those files with --force (each replaced file kept aside until all
        # are in place, then removed); and refused where a member's name is a folder, the
        # folder left as it was.
        patch = "patch-%s.exe" % args.arch
        out = os.path.join(args.work, "out")
        if not check(os.path.isfile(os.path.join(args.work, patch)), "no %s to extract" % patch):
            raise RuntimeError("nothing to extract")
        want = {"f%d.bin" % k: open(os.path.join(args.work, "m%d.bin" % k), "rb").read()
                for k in range(3)}
        for label, extra in (("into a new folder", ["--setup-library", "out\\setup.dll"]),
                             ("over its own files", ["--force"])):
            r = wine("extract", patch, "-C", "out", *extra)
            check(r.returncode == 0, "extract %s: %s" % (label, r.stderr.decode(errors="replace")))
            names = sorted(os.listdir(out)) if os.path.isdir(out) else []
            check(names == ["f0.bin", "f1.bin", "f2.bin", "setup.dll"],
                  "extract %s left %s" % (label, names))
            for name, data in want.items():
                path = os.path.join(out, name)
                check(os.path.isfile(path) and open(path, "rb").read() == data,
                      "extract %s: %s differs" % (label, name))
        os.unlink(os.path.join(out, "f2.bin"))
        os.makedirs(os.path.join(out, "f2.bin"))
        before = sorted(os.listdir(out))
        r = wine("extract", patch, "-C", "out", "--force")
        check(r.returncode == 1 and b"is a folder" in r.stderr,
              "extract over a folder: exit %d, %s" % (r.returncode, r.stderr.decode(errors="replace")))
        check(sorted(os.listdir(out)) == before and
              open(os.path.join(out, "f0.bin"), "rb").read() == want["f0.bin"],
              "extract over a folder changed the folder: %s" % sorted(os.listdir(out)))

        # Several threads: an input of three segments packed with --threads 4 runs on
        # three more threads than with --threads 1, and both give the native tool's bytes.
        rng = random.Random(7)
        words = [bytes(rng.choice(b"abcdefghijklmnopqrstuvwxyz") for _ in range(rng.randint(2, 9)))
                 for _ in range(4000)]
        with open(os.path.join(args.work, "threads.bin"), "wb") as f:
            f.write(b" ".join(rng.choices(words, k=3_600_000)))
        native = os.path.join(args.work, "threads-native.pk")
        n = subprocess.run([args.mkpatch, "pack", os.path.join(args.work, "threads.bin"), native,
                            "--level", "fast", "--threads", "1", "-q"], capture_output=True)
        check(n.returncode == 0, "native pack: %s" % n.stderr.decode(errors="replace"))
        most = {}
        for threads in ("1", "4"):
            out = "threads-%s.pk" % threads
            code, most[threads] = wine_threads("pack", "threads.bin", out, "--level", "fast",
                                               "--threads", threads, "-q")
            check(code == 0, "pack --threads %s exits %d" % (threads, code))
            with open(native, "rb") as a, open(os.path.join(args.work, out), "rb") as b:
                check(a.read() == b.read(),
                      "pack --threads %s under Wine differs from the native tool's stream" % threads)
        check(most["4"] >= most["1"] + 3, "pack --threads 4 ran on at most %d threads at once, "
              "--threads 1 on %d" % (most["4"], most["1"]))
    except RuntimeError:
        pass  # the failure is in the list
    finally:
        subprocess.run([server, "-k"], env=env, capture_output=True)

    for message in failures:
        print("FAIL: " + message)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
