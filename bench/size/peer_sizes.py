#!/usr/bin/env python3
"""Patch sizes and speeds against the installers and archivers a patch author would use
instead, side by side in one run.

Sets and what each row holds (every reference is measured in this same run):
  - corpus: every file of --corpus as a member (patches of three members, the last filled
    with the first files again, each file counted once): the members' packed bytes
    summed, against xz -9e and zstd -19 of each file on its own, summed.
    Target: members <= xz -9e.
  - npm: esbuild.exe (@esbuild/win32-x64 0.28.2), typescript.js (typescript 5.8.3,
    lib/typescript.js) and alice29.txt of the corpus (152,089 bytes of text);
    wine64, wine32: three large PE DLLs of Wine (x86-64 and i386), when installed.
    For each: the patch (mkpatch build, default level and threads) against 7z a -mx=9,
    the NSIS installer, xz -9e and zstd -19 --long of the files joined (the last three
    from ../shared/peers/installer-sizes.sh); wall time of the build against 7z a -mx=9,
    and of mkpatch extract against 7z x. Targets: patch <= 7z, patch <= 0.95 x NSIS,
    build <= 7z a, extract <= 7z x.
  - delta: every NAME.old / NAME.new in --pairs (bench/size/fetch-sets.sh fetches the
    pairs of ../shared/delta/fetch-pairs.sh and bench/delta/fetch-module-pairs.sh): the
    member that mkpatch build --base makes of NAME.new (with two small members beside
    it) against hdiffz -f -m-6 -SD -c-lzma2-9-16m; how fast the build ran, in MB/s of
    new bytes, by the whole build and net of a build of three small members.
    Targets: member <= hdiffz, build >= 1 MB/s.
  - big: three members of --big-mb MB each, made here into --cache (Wine's x86-64
    DLLs joined, its i386 DLLs joined, random bytes of a fixed seed; where Wine is
    missing, the corpus joined over and over): wall time of mkpatch build against
    xz -6 -T0 of each file. Target: build <= xz.
Times are wall seconds, the least of --runs passes (the big set: --big-runs, default 1,
a pass taking about two minutes); each pass runs the tools compared in
turn, so that a machine whose speed drifts weighs on them alike. On a shared machine the
ratios, taken within the run, are what to quote.

    peer_sizes.py --mkpatch PATH [--cache DIR] [--corpus DIR] [--pairs DIR]
                  [--hdiffz PATH] [--sets corpus,npm,wine64,wine32,delta,big]
                  [--runs N] [--big-mb N] [--big-runs N] [--quick] [--work DIR]

--cache defaults to ~/.cache/patch-sizes: bench/size/fetch-sets.sh CACHE fills it.
--quick: the sets corpus, npm, delta (the module pairs only) and big at 64 MB, one pass.
Needs 7z (Debian package p7zip-full), makensis (nsis), xz (xz-utils), zstd, and for the
delta set hdiffz (../shared/peers/build-hdiffz.sh build/peers builds it where it is looked
for). A whole run takes about 6 minutes on 15 cores, --quick about 1.5.
Exit code 0 (targets missed are shown, not failed), 1 when a tool failed or a file did not
come back the same, 2 on a usage error or a missing tool.
"""
import argparse
import hashlib
import json
import os
import random
import shutil
import subprocess
import sys
import tempfile
import time

WINE64 = "/usr/lib/x86_64-linux-gnu/wine/x86_64-windows"
WINE32 = "/usr/lib/i386-linux-gnu/wine/i386-windows"
WINE_SET = ("shell32.dll", "msxml3.dll", "windowscodecs.dll")
TEXT_FILE = "alice29.txt"
QUICK_PAIRS = ("msgpackr-x64", "parcel-watcher-x86", "rollup-x86", "xxhash-x86")
ALL_SETS = ("corpus", "npm", "wine64", "wine32", "delta", "big")
PACKAGES = {"7z": "p7zip-full", "makensis": "nsis", "xz": "xz-utils", "zstd": "zstd"}
SEED = 23
CHUNK = 1 << 20
SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def shared_folder():
    """$PATCH_SHARED, else ../shared beside the source tree, else ../../shared (beside a
    folder of worktrees)."""
    if os.environ.get("PATCH_SHARED"):
        return os.environ["PATCH_SHARED"]
    near = os.path.normpath(os.path.join(SOURCE, "..", "shared"))
    return near if os.path.isdir(near) else os.path.normpath(os.path.join(SOURCE, "..", "..", "shared"))


class ToolFailed(Exception):
    pass


def run(command, cwd=None):
    """Runs a command, its output discarded; raises ToolFailed with its messages on failure."""
    done = subprocess.run(command, cwd=cwd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    if done.returncode != 0:
        raise ToolFailed("%s: exit %d: %s" % (" ".join(command), done.returncode,
                                               done.stderr.decode(errors="replace").strip()))


def timed(command, cwd=None, stdout=None):
    """Wall seconds of one run of the command."""
    start = time.monotonic()
    if stdout is None:
        run(command, cwd)
    else:
        with open(stdout, "wb") as sink:
            done = subprocess.run(command, cwd=cwd, stdout=sink, stderr=subprocess.PIPE)
        if done.returncode != 0:
            raise ToolFailed("%s: exit %d: %s" % (" ".join(command), done.returncode,
                                                   done.stderr.decode(errors="replace").strip()))
    return time.monotonic() - start


def passes(runs, steps):
    """Runs every step of `steps` (label -> function returning seconds) in turn, `runs`
    times; returns the least seconds of each."""
    best = {}
    for _ in range(runs):
        for label, step in steps:
            seconds = step()
            best[label] = min(best.get(label, seconds), seconds)
    return best


def sha256(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(CHUNK), b""):
            h.update(block)
    return h.hexdigest()


def listing(mkpatch, patch):
    out = subprocess.run([mkpatch, "list", patch, "--json"], stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, text=True)
    if out.returncode != 0:
        raise ToolFailed("mkpatch list %s: %s" % (patch, out.stderr.strip()))
    return json.loads(out.stdout)


def build_command(mkpatch, patch, members, base=None):
    """members: (NAME, PATH) in order."""
    command = [mkpatch, "build", "-o", patch, "--quiet"]
    for name, path in members:
        command += ["--member", "%s=%s" % (name, path)]
    if base:
        command += ["--base", base]
    return command


def fresh(folder):
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)


def ratio(a, b):
    return "-" if not a or not b else "%.3f" % (a / b)


def verdict(met):
    return "met" if met else "MISSED"


def table(head, rows):
    print(" | ".join(head))
    for row in rows:
        print(" | ".join(str(x) for x in row))


def groups_of_three(names):
    """The names in groups of three, as a patch takes its members: the last group filled
    with the first names again (a single name three times over)."""
    ring = list(names) * 3
    return [ring[i:i + 3] for i in range(0, len(names), 3)]


def corpus_set(args, work):
    files = sorted(f for f in os.listdir(args.corpus)
                   if os.path.isfile(os.path.join(args.corpus, f)) and os.path.getsize(os.path.join(args.corpus, f)) > 0)
    if not files:
        raise ToolFailed("no files in %s" % args.corpus)
    packed = {}
    for group in groups_of_three(files):
        patch = os.path.join(work, "corpus.exe")
        # Member names told apart by their place: a short corpus repeats a file in a group.
        run(build_command(args.mkpatch, patch, [("%d_%s" % (j, n), os.path.join(args.corpus, n))
                                                for j, n in enumerate(group)]))
        for n, member in zip(group, listing(args.mkpatch, patch)["members"]):
            packed.setdefault(n, member["packedSize"])
        os.remove(patch)
    refs = {"xz -9e": ["xz", "-9e", "-c"], "zstd -19": ["zstd", "-19", "-q", "-c"]}
    sizes = {label: 0 for label in refs}
    for n in files:
        for label, command in refs.items():
            out = subprocess.run(command + [os.path.join(args.corpus, n)], stdout=subprocess.PIPE, check=True)
            sizes[label] += len(out.stdout)
    total_in = sum(os.path.getsize(os.path.join(args.corpus, n)) for n in files)
    ours = sum(packed.values())
    print("\ncorpus %s: %d files, %s bytes, each file a member (each on its own for xz and zstd)"
          % (os.path.realpath(args.corpus), len(files), format(total_in, ",")))
    table(["packer", "bytes", "x xz -9e", "x zstd -19"],
          [("mkpatch members", ours, ratio(ours, sizes["xz -9e"]), ratio(ours, sizes["zstd -19"]))] +
          [(label, size, ratio(size, sizes["xz -9e"]), ratio(size, sizes["zstd -19"])) for label, size in sizes.items()])
    print("target: members <= xz -9e: %s" % verdict(ours <= sizes["xz -9e"]))
    return ours <= sizes["xz -9e"]


def installer_sizes(files):
    """NSIS, 7-Zip, xz and zstd bytes of the three files, by the shared peers script."""
    script = os.path.join(shared_folder(), "peers", "installer-sizes.sh")
    out = subprocess.run([script] + files, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    if out.returncode != 0:
        raise ToolFailed("installer-sizes.sh: " + out.stderr.strip())
    return {k: int(v) for k, v in (line.split() for line in out.stdout.splitlines() if line.strip())}


def members_set(args, work, label, members):
    """members: (NAME, PATH) of three files. Returns the rows of the size and time tables."""
    stage = os.path.join(work, "stage")
    fresh(stage)
    for name, path in members:
        shutil.copyfile(path, os.path.join(stage, name))
    names = [name for name, _ in members]
    staged = [(name, os.path.join(stage, name)) for name in names]
    patch, archive = os.path.join(work, "set.exe"), os.path.join(work, "set.7z")
    out_ours, out_7z = os.path.join(work, "x.ours"), os.path.join(work, "x.7z")

    def build():
        if os.path.exists(patch):
            os.remove(patch)
        return timed(build_command(args.mkpatch, patch, staged))

    def seven():
        if os.path.exists(archive):
            os.remove(archive)
        return timed(["7z", "a", "-mx=9", "-bd", archive] + names, cwd=stage)

    def extract():
        shutil.rmtree(out_ours, ignore_errors=True)
        return timed([args.mkpatch, "extract", patch, "-C", out_ours, "--quiet"])

    def unseven():
        fresh(out_7z)
        return timed(["7z", "x", "-bd", "-y", "-o" + out_7z, archive])

    print("%s: building (%d passes)..." % (label, args.runs), file=sys.stderr, flush=True)
    times = passes(args.runs, [("build", build), ("7z a", seven)])
    times.update(passes(args.runs, [("extract", extract), ("7z x", unseven)]))
    for name, path in staged:
        for folder in (out_ours, out_7z):
            if sha256(os.path.join(folder, name)) != sha256(path):
                raise ToolFailed("%s: %s does not come back the same from %s" % (label, name, folder))
    print("%s: the installer and the other packers..." % label, file=sys.stderr, flush=True)
    peers = installer_sizes([path for _, path in staged])
    layout = listing(args.mkpatch, patch)
    total_in = sum(os.path.getsize(p) for _, p in staged)
    return {
        "label": label, "names": names, "in": total_in, "patch": os.path.getsize(patch),
        "archive": layout["archive"]["archiveLength"], "members": sum(m["packedSize"] for m in layout["members"]),
        "7z": os.path.getsize(archive), "nsis": peers.get("nsis-lzma-solid"), "xz": peers.get("xz-9e"),
        "zstd": peers.get("zstd-19-long"), "times": times,
    }


def report_members(rows):
    if not rows:
        return True
    print("\nsets of three members: bytes; patch = the whole patch executable (launcher and setup"
          " library included), members = their streams alone; NSIS includes its installer stub,"
          " 7z is the archive alone; xz -9e and zstd -19 --long of the files joined")
    table(["set", "files", "bytes in", "patch", "members", "7z -mx=9", "NSIS", "xz -9e", "zstd -19",
           "patch/7z", "patch/NSIS", "members/7z", "patch/xz"],
          [(r["label"], " ".join(r["names"]), r["in"], r["patch"], r["members"], r["7z"], r["nsis"] or "-",
            r["xz"] or "-", r["zstd"] or "-", ratio(r["patch"], r["7z"]), ratio(r["patch"], r["nsis"]),
            ratio(r["members"], r["7z"]), ratio(r["patch"], r["xz"])) for r in rows])
    print("\nwall seconds, the least of the passes; MB/s of bytes in")
    table(["set", "build s", "7z a -mx=9 s", "build/7z", "build MB/s", "extract s", "7z x s", "extract/7z x"],
          [(r["label"], "%.2f" % r["times"]["build"], "%.2f" % r["times"]["7z a"],
            ratio(r["times"]["build"], r["times"]["7z a"]), "%.1f" % (r["in"] / 1e6 / r["times"]["build"]),
            "%.3f" % r["times"]["extract"], "%.3f" % r["times"]["7z x"],
            ratio(r["times"]["extract"], r["times"]["7z x"])) for r in rows])
    print("\ntargets: patch <= 7z -mx=9; patch <= 0.95 x NSIS; build <= 7z a; extract <= 7z x")
    good = True
    for r in rows:
        t = r["times"]
        checks = [r["patch"] <= r["7z"], r["nsis"] is not None and r["patch"] <= 0.95 * r["nsis"],
                  t["build"] <= t["7z a"], t["extract"] <= t["7z x"]]
        good &= all(checks)
        print("%s: %s" % (r["label"], "; ".join(verdict(c) for c in checks)))
    return good


def delta_set(args, work):
    pairs = sorted({f[:-4] for f in os.listdir(args.pairs) if f.endswith(".old")
                    and os.path.exists(os.path.join(args.pairs, f[:-4] + ".new"))})
    if args.quick:
        pairs = [p for p in pairs if p in QUICK_PAIRS]
    if not pairs:
        raise ToolFailed("no NAME.old / NAME.new pairs in %s (bench/size/fetch-sets.sh fetches them)" % args.pairs)
    small = []
    for i in (1, 2):
        path = os.path.join(work, "small%d.txt" % i)
        with open(path, "w") as f:
            f.write("member %d of the delta builds\n" % i)
        small.append(("small%d.txt" % i, path))
    patch = os.path.join(work, "delta.exe")
    fixed = passes(args.runs, [("fixed", lambda: timed(build_command(args.mkpatch, patch, small + [
        ("small3.txt", small[0][1])])))])["fixed"]
    rows = []
    for name in pairs:
        old, new = os.path.join(args.pairs, name + ".old"), os.path.join(args.pairs, name + ".new")
        base = os.path.join(work, "base")
        fresh(base)
        shutil.copyfile(old, os.path.join(base, name))
        print("delta %s..." % name, file=sys.stderr, flush=True)
        members = [(name, new)] + small
        hdiff_out = os.path.join(work, "hdiff.out")

        def ours():
            return timed(build_command(args.mkpatch, patch, members, base))

        def hdiff():
            return timed([args.hdiffz, "-f", "-m-6", "-SD", "-c-lzma2-9-16m", old, new, hdiff_out])

        times = passes(args.runs, [("ours", ours), ("hdiffz", hdiff)])
        member = listing(args.mkpatch, patch)["members"][0]
        size = os.path.getsize(new)
        net = max(times["ours"] - fixed, 1e-9)
        rows.append((name, os.path.getsize(old), size, member["packedSize"], member["coding"],
                     os.path.getsize(hdiff_out), times["ours"], net, times["hdiffz"]))
    print("\ndeltas: our member = what mkpatch build --base keeps for NAME.new (its coding beside it);"
          " hdiffz -f -m-6 -SD -c-lzma2-9-16m; wall seconds, the least of the passes;"
          " net = less a build of three small members (%.3f s)" % fixed)
    table(["pair", "old", "new", "our member", "coding", "hdiffz", "ours/hdiffz", "build s", "build MB/s",
           "net MB/s", "hdiffz s", "target"],
          [(n, o, s, m, c, h, ratio(m, h), "%.3f" % t, "%.2f" % (s / 1e6 / t), "%.2f" % (s / 1e6 / net),
            "%.3f" % ht, "; ".join(verdict(x) for x in (m <= h, s / 1e6 / t >= 1.0)))
           for n, o, s, m, c, h, t, net, ht in rows])
    print("targets: member <= hdiffz; build (whole) >= 1 MB/s")
    return all(m <= h and s / 1e6 / t >= 1.0 for _, _, s, m, _, h, t, _, _ in rows)


def joined_files(folder):
    """The regular files of folder, in name order, largest first where names tie (none do)."""
    if not os.path.isdir(folder):
        return []
    return [os.path.join(folder, n) for n in sorted(os.listdir(folder))
            if os.path.isfile(os.path.join(folder, n)) and not os.path.islink(os.path.join(folder, n))]


def write_joined(path, sources, size):
    """Writes size bytes of the sources joined, over and over where they are too few."""
    written = 0
    with open(path + ".part", "wb") as out:
        while written < size:
            for source in sources:
                with open(source, "rb") as f:
                    for block in iter(lambda: f.read(CHUNK), b""):
                        block = block[:size - written]
                        out.write(block)
                        written += len(block)
                        if written >= size:
                            break
                if written >= size:
                    break
    os.replace(path + ".part", path)


def write_random(path, size):
    rng = random.Random(SEED)
    with open(path + ".part", "wb") as out:
        for at in range(0, size, CHUNK):
            out.write(rng.randbytes(min(CHUNK, size - at)))
    os.replace(path + ".part", path)


def big_members(args):
    """Three files of --big-mb MB in the cache, made once for each size."""
    size = args.big_mb * 1000 * 1000
    folder = os.path.join(args.cache, "big-%d" % args.big_mb)
    os.makedirs(folder, exist_ok=True)
    corpus = joined_files(args.corpus)
    kinds = [("modules64.dat", joined_files(WINE64) or corpus), ("modules32.dat", joined_files(WINE32) or corpus),
             ("media.dat", None)]
    members = []
    for name, sources in kinds:
        path = os.path.join(folder, name)
        if not os.path.exists(path) or os.path.getsize(path) != size:
            print("big: writing %s..." % path, file=sys.stderr, flush=True)
            if sources is None:
                write_random(path, size)
            else:
                write_joined(path, sources, size)
        members.append((name, path))
    return members


def big_set(args, work):
    members = big_members(args)
    patch = os.path.join(work, "big.exe")
    xz_out = os.path.join(work, "big.xz")

    def ours():
        if os.path.exists(patch):
            os.remove(patch)
        return timed(build_command(args.mkpatch, patch, members))

    def xz():
        return sum(timed(["xz", "-6", "-T0", "-c", path], stdout=xz_out) for _, path in members)

    print("big: building (%d passes)..." % args.big_runs, file=sys.stderr, flush=True)
    times = passes(args.big_runs, [("ours", ours), ("xz", xz)])
    total_in = sum(os.path.getsize(p) for _, p in members)
    print("\nthree members of %d MB each (%s): wall seconds, the least of %d passes; xz -6 -T0 of each file,"
          " the three times summed" % (args.big_mb, ", ".join(n for n, _ in members), args.big_runs))
    table(["bytes in", "patch", "build s", "build MB/s", "xz -6 -T0 s", "build/xz", "target"],
          [(total_in, os.path.getsize(patch), "%.2f" % times["ours"], "%.1f" % (total_in / 1e6 / times["ours"]),
            "%.2f" % times["xz"], ratio(times["ours"], times["xz"]), verdict(times["ours"] <= times["xz"]))])
    print("target: build <= xz -6 -T0")
    return times["ours"] <= times["xz"]


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--mkpatch", required=True, help="the mkpatch program to measure")
    ap.add_argument("--cache", default=os.path.join(os.path.expanduser("~"), ".cache", "patch-sizes"),
                    help="folder of fetch-sets.sh's files, and of the big members made here")
    corpus = os.environ.get("PATCH_BENCH_CORPUS") or os.path.join(shared_folder(), "corpus")
    ap.add_argument("--corpus", default=os.path.normpath(corpus))
    ap.add_argument("--pairs", default=None, help="folder of NAME.old / NAME.new (default: CACHE/pairs)")
    ap.add_argument("--hdiffz", default=shutil.which("hdiffz") or os.path.join(SOURCE, "build", "peers", "hdiffz"),
                    help="default: hdiffz on the PATH, else build/peers/hdiffz of the source tree")
    ap.add_argument("--sets", default=",".join(ALL_SETS))
    ap.add_argument("--runs", type=int, default=3, help="passes where time is measured")
    ap.add_argument("--big-mb", type=int, default=300, help="MB of each big member")
    ap.add_argument("--big-runs", type=int, default=1, help="passes of the big set")
    ap.add_argument("--quick", action="store_true", help="a subset: a few minutes")
    ap.add_argument("--work", default=None, help="scratch folder (default: a temporary one)")
    args = ap.parse_args()

    if args.quick:
        args.sets = "corpus,npm,delta,big"
        args.runs, args.big_runs, args.big_mb = 1, 1, 64
    sets = args.sets.split(",")
    unknown = [s for s in sets if s not in ALL_SETS]
    if unknown or args.runs < 1 or args.big_runs < 1 or args.big_mb < 1:
        print("peer_sizes: unknown set %s (sets: %s)" % (",".join(unknown), ",".join(ALL_SETS)) if unknown else
              "peer_sizes: --runs, --big-runs and --big-mb take a count of at least 1", file=sys.stderr)
        return 2
    args.mkpatch = os.path.abspath(args.mkpatch)
    args.pairs = args.pairs or os.path.join(args.cache, "pairs")
    if not os.access(args.mkpatch, os.X_OK):
        print("peer_sizes: %s is not a program" % args.mkpatch, file=sys.stderr)
        return 2
    missing = [tool for tool in PACKAGES if shutil.which(tool) is None]
    if missing:
        print("peer_sizes: missing %s: install the Debian package%s %s" % (
            ", ".join(missing), "s" if len(missing) > 1 else "", " ".join(PACKAGES[t] for t in missing)),
            file=sys.stderr)
        return 2
    if "delta" in sets and (not args.hdiffz or not os.access(args.hdiffz, os.X_OK)):
        print("peer_sizes: no hdiffz for the delta set (%s): ../shared/peers/build-hdiffz.sh DIR builds it;"
              " pass --hdiffz DIR/hdiffz (or leave delta out of --sets)" % args.hdiffz, file=sys.stderr)
        return 2
    if "corpus" in sets or "npm" in sets:
        if not os.path.isfile(os.path.join(args.corpus, TEXT_FILE)):
            print("peer_sizes: no %s in the corpus %s (pass --corpus)" % (TEXT_FILE, args.corpus), file=sys.stderr)
            return 2
    set_members = {}
    if "npm" in sets:
        npm = [("esbuild.exe", os.path.join(args.cache, "esbuild.exe")),
               ("typescript.js", os.path.join(args.cache, "typescript.js")),
               (TEXT_FILE, os.path.join(args.corpus, TEXT_FILE))]
        absent = [p for _, p in npm if not os.path.isfile(p)]
        if absent:
            print("peer_sizes: %s missing: bench/size/fetch-sets.sh %s fetches them" % (
                ", ".join(absent), args.cache), file=sys.stderr)
            return 2
        set_members["npm"] = npm
    for name, folder in (("wine64", WINE64), ("wine32", WINE32)):
        if name in sets:
            files = [(n, os.path.join(folder, n)) for n in WINE_SET]
            if all(os.path.isfile(p) for _, p in files):
                set_members[name] = files
            else:
                print("peer_sizes: %s: no Wine DLLs in %s (Debian package wine64 / wine32): left out" % (
                    name, folder), file=sys.stderr)

    work = args.work or tempfile.mkdtemp(prefix="peer_sizes.")
    os.makedirs(work, exist_ok=True)
    good = True
    try:
        print("peer_sizes: %s, %s" % (args.mkpatch, time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime())))
        if "corpus" in sets:
            good &= corpus_set(args, work)
        rows = [members_set(args, work, name, set_members[name]) for name in ("npm", "wine64", "wine32")
                if name in set_members]
        good &= report_members(rows)
        if "delta" in sets:
            good &= delta_set(args, work)
        if "big" in sets:
            good &= big_set(args, work)
    except (ToolFailed, subprocess.CalledProcessError) as e:
        print("peer_sizes: %s" % e, file=sys.stderr)
        return 1
    finally:
        if not args.work:
            shutil.rmtree(work, ignore_errors=True)
    print("\nall targets %s" % ("met" if good else "not met (see MISSED above)"))
    return 0


if __name__ == "__main__":
    sys.exit(main())
