#!/usr/bin/env python3
"""Delta sizes and speeds, side by side in one run.

For each pair of files (an old and a new release), the delta member that the codec
makes as the packing tool does (deltaPack: the approximate-match program or the stream
with the old file as history, whichever it finds smaller), beside xdelta3 -9, bsdiff,
zstd -19 --long --patch-from and the member packed alone; then how fast the delta is
built (MB/s of new bytes, wall and processor time, for each thread count asked) and
applied. Unless --no-both, each coding is also packed on its own at the level, to show
what deltaPack's choice gave up.

Pairs: every NAME.old / NAME.new in --pairs (fetched by fetch-pairs.sh; small Windows
modules by fetch-module-pairs.sh beside this script), and a synthetic game archive made
here with a fixed seed: 64 MiB of 256 KiB files joined; the new version
with 2 % of its files edited in place by a few runs of random bytes, 1 % new files of
random bytes inserted and 1 % removed. Its target: the delta at most 1.15 x the edited
and inserted bytes, plus 4 KiB.

    delta_bench.py --tool build/default/bench/delta/delta_tool [--pairs DIR] [--work DIR]
                   [--threads N[,N...]] [--skip-bsdiff-over MIB] [--timeout S]
                   [--no-synthetic] [--no-both]

Exit code 0, 1 when a coding did not decode back, 2 on a usage error.
"""
import argparse
import json
import os
import random
import shutil
import subprocess
import sys
import tempfile
import time

FILE_SIZE = 256 * 1024
ARCHIVE_SIZE = 64 * 1024 * 1024
SEED = 19

WORDS = ("the of and patch game file into directory is written a setup library packed "
         "stream with every member level sound texture model player enemy door key "
         "0 1 2 3 16 32 64 128 256 true false null").split()


def synthetic_file(rng, index):
    """One game file: compressed media (random bytes), text, or fixed-layout tables."""
    kind = index % 4
    if kind in (0, 1):
        return rng.randbytes(FILE_SIZE)
    if kind == 2:
        text = " ".join(rng.choices(WORDS, k=FILE_SIZE // 4)).encode()
        return text[:FILE_SIZE].ljust(FILE_SIZE, b"\n")
    out = bytearray()
    while len(out) < FILE_SIZE:
        out += rng.randrange(1 << 16).to_bytes(2, "little") + bytes(6) + \
            rng.randrange(1 << 32).to_bytes(4, "little") + b"REC\0"
    return bytes(out[:FILE_SIZE])


def make_synthetic(folder):
    """Writes archive.old and archive.new; returns the count of edited and inserted bytes."""
    rng = random.Random(SEED)
    count = ARCHIVE_SIZE // FILE_SIZE
    old_files = [synthetic_file(rng, i) for i in range(count)]
    new_files = list(old_files)
    changed = 0
    edited = rng.sample(range(count), max(1, count * 2 // 100))
    for i in edited:
        data = bytearray(new_files[i])
        for _ in range(rng.randint(2, 5)):
            length = rng.randint(16, 2048)
            at = rng.randrange(FILE_SIZE - length)
            data[at:at + length] = rng.randbytes(length)
            changed += length
        new_files[i] = bytes(data)
    for _ in range(max(1, count // 100)):
        del new_files[rng.randrange(len(new_files))]
    for _ in range(max(1, count // 100)):
        new_files.insert(rng.randrange(len(new_files) + 1), rng.randbytes(FILE_SIZE))
        changed += FILE_SIZE
    with open(os.path.join(folder, "archive.old"), "wb") as f:
        f.write(b"".join(old_files))
    with open(os.path.join(folder, "archive.new"), "wb") as f:
        f.write(b"".join(new_files))
    return changed


def timed(command, timeout):
    """Seconds the command took, or None when it failed or ran out of time."""
    start = time.monotonic()
    try:
        subprocess.run(command, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                       timeout=timeout)
    except (subprocess.CalledProcessError, subprocess.TimeoutExpired):
        return None
    return time.monotonic() - start


def others(old, new, work, skip_bsdiff_over, timeout):
    """Sizes (and times) of the other tools' deltas; None where a tool is missing, skipped,
    failed or ran out of time."""
    result = {}
    out = os.path.join(work, "other.delta")
    runs = {
        "xdelta3": ["xdelta3", "-9", "-e", "-f", "-s", old, new, out],
        "bsdiff": ["bsdiff", old, new, out],
        "zstd": ["zstd", "-q", "-f", "-19", "--long=27", "--patch-from=" + old, new, "-o", out],
    }
    for name, command in runs.items():
        if shutil.which(command[0]) is None:
            result[name] = None
            continue
        if name == "bsdiff" and os.path.getsize(old) > skip_bsdiff_over * 1024 * 1024:
            result[name] = None
            continue
        seconds = timed(command, timeout)
        result[name] = os.path.getsize(out) if seconds is not None else None
        result[name + "_s"] = seconds
        if os.path.exists(out):
            os.remove(out)
    return result


def ratio(a, b):
    return "-" if not a or not b else "%.3f" % (a / b)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--tool", required=True, help="the delta_tool program")
    parser.add_argument("--pairs", default=None, help="folder of NAME.old / NAME.new pairs")
    parser.add_argument("--work", default=None, help="scratch folder (default: a temporary one)")
    parser.add_argument("--threads", default="1",
                        help="threads of the build, or several counts joined by commas")
    parser.add_argument("--skip-bsdiff-over", type=int, default=1024, metavar="MIB")
    parser.add_argument("--no-synthetic", action="store_true")
    parser.add_argument("--no-both", action="store_true",
                        help="do not pack each coding on its own (faster)")
    parser.add_argument("--timeout", type=int, default=1800, help="seconds for each other tool")
    args = parser.parse_args()

    work = args.work or tempfile.mkdtemp(prefix="delta_bench.")
    os.makedirs(work, exist_ok=True)
    pairs = []
    if args.pairs:
        names = sorted({f[:-4] for f in os.listdir(args.pairs) if f.endswith(".old")})
        for name in names:
            new = os.path.join(args.pairs, name + ".new")
            if os.path.exists(new):
                pairs.append((name, os.path.join(args.pairs, name + ".old"), new, None))
    if not args.no_synthetic:
        changed = make_synthetic(work)
        pairs.append(("synthetic archive", os.path.join(work, "archive.old"),
                      os.path.join(work, "archive.new"), changed))
    if not pairs:
        print("delta_bench: no pairs", file=sys.stderr)
        return 2

    try:
        thread_counts = [int(t) for t in args.threads.split(",")]
    except ValueError:
        print("delta_bench: --threads takes counts joined by commas", file=sys.stderr)
        return 2

    failed = False
    rows = []
    for name, old, new, changed in pairs:
        builds = []
        for i, threads in enumerate(thread_counts):
            command = [args.tool, old, new, "--threads", str(threads)]
            if i == 0 and not args.no_both:
                command.append("--both")
            run = subprocess.run(command, capture_output=True, text=True)
            if run.returncode not in (0, 1):
                print(run.stderr, file=sys.stderr)
                return 2
            ours = json.loads(run.stdout)
            failed |= not ours["ok"]
            builds.append(ours)
        ours = builds[0]
        if any(b["delta"] != ours["delta"] for b in builds):
            print("delta_bench: %s: the delta's size depends on the threads" % name, file=sys.stderr)
            failed = True
        rest = others(old, new, work, args.skip_bsdiff_over, args.timeout)
        print("%s: %s %s" % (name, json.dumps(builds), json.dumps(rest)), flush=True)
        rows.append((name, changed, builds, rest))

    both = not args.no_both
    print()
    print("sizes in bytes; ours = the delta as the packing tool builds it (its coding in brackets)"
          + ("; program, with base = each coding packed on its own" if both else ""))
    head = ["pair", "new", "ours"] + (["program", "with base"] if both else []) + [
        "alone", "xdelta3 -9", "bsdiff", "zstd patch-from", "ours/zstd", "ours/bsdiff"]
    print(" | ".join(head))
    for name, changed, builds, rest in rows:
        ours = builds[0]
        cells = [name, ours["new"], "%d (%s)" % (ours["delta"], ours["coding"])]
        if both:
            cells += [ours["program"], ours["with_base"]]
        cells += [ours["alone"], rest.get("xdelta3") or "-", rest.get("bsdiff") or "-",
                  rest.get("zstd") or "-", ratio(ours["delta"], rest.get("zstd")),
                  ratio(ours["delta"], rest.get("bsdiff"))]
        print(" | ".join(str(x) for x in cells))
    if both:
        print()
        print("the choice: ours beside the smaller coding packed on its own")
        for name, changed, builds, rest in rows:
            ours = builds[0]
            smaller = min(ours["program"], ours["with_base"])
            print("%s: %d against %d (%+d bytes)" % (name, ours["delta"], smaller, ours["delta"] - smaller))

    print()
    print("build = the delta as the packing tool builds it; MB/s of new bytes, by the wall "
          "clock and by processor time (all threads)")
    print("pair | threads | build s | build CPU s | build MB/s | build MB/s of CPU | alone s | "
          "apply s | unpack alone s | xdelta3 s | bsdiff s | zstd s | decodes back")
    for name, changed, builds, rest in rows:
        for ours in builds:
            def seconds(x):
                return "-" if x is None else "%.2f" % x
            print(" | ".join(str(x) for x in (
                name, ours["threads"], "%.2f" % ours["build_s"], "%.2f" % ours["build_cpu_s"],
                "%.2f" % (ours["new"] / 1e6 / max(ours["build_s"], 1e-9)),
                "%.2f" % (ours["new"] / 1e6 / max(ours["build_cpu_s"], 1e-9)),
                "%.2f" % ours["alone_s"], "%.3f" % ours["delta_apply_s"], "%.3f" % ours["alone_apply_s"],
                seconds(rest.get("xdelta3_s")), seconds(rest.get("bsdiff_s")), seconds(rest.get("zstd_s")),
                "yes" if ours["ok"] else "NO")))
    for name, changed, builds, rest in rows:
        if changed is not None:
            best = builds[0]["delta"]
            target = 1.15 * changed + 4096
            print()
            print("%s: %d edited and inserted bytes; target %d; delta %d (%s)" % (
                name, changed, target, best, "met" if best <= target else "MISSED"))
    if not args.work:
        shutil.rmtree(work)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
