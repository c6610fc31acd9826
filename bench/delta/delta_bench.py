#!/usr/bin/env python3
"""Delta sizes and speeds, side by side in one run.

For each pair of files (an old and a new release), the delta member that the codec
makes (the smaller of its two codings: the approximate-match program and the stream
with the old file as history), beside xdelta3 -9, bsdiff, zstd -19 --long --patch-from
and the member packed alone; then how fast the delta is made and applied.

Pairs: every NAME.old / NAME.new in --pairs (fetched by fetch-pairs.sh), and a synthetic
game archive made here with a fixed seed: 64 MiB of 256 KiB files joined; the new version
with 2 % of its files edited in place by a few runs of random bytes, 1 % new files of
random bytes inserted and 1 % removed. Its target: the delta at most 1.15 x the edited
and inserted bytes, plus 4 KiB.

    delta_bench.py --tool build/default/bench/delta/delta_tool [--pairs DIR] [--work DIR]
                   [--threads N] [--skip-bsdiff-over MIB] [--timeout S] [--no-synthetic]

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
    parser.add_argument("--threads", type=int, default=1)
    parser.add_argument("--skip-bsdiff-over", type=int, default=1024, metavar="MIB")
    parser.add_argument("--no-synthetic", action="store_true")
    parser.add_argument("--timeout", type=int, default=1800, help="seconds for each other tool")
    args = parser.parse_args()

    work = args.work or tempfile.mkdtemp(prefix="delta_bench.")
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

    failed = False
    rows = []
    for name, old, new, changed in pairs:
        run = subprocess.run([args.tool, old, new, "--threads", str(args.threads)],
                             capture_output=True, text=True)
        if run.returncode not in (0, 1):
            print(run.stderr, file=sys.stderr)
            return 2
        ours = json.loads(run.stdout)
        failed |= not ours["ok"]
        rest = others(old, new, work, args.skip_bsdiff_over, args.timeout)
        print("%s: %s %s" % (name, json.dumps(ours), json.dumps(rest)), flush=True)
        rows.append((name, changed, ours, rest))

    print()
    print("sizes in bytes; ours = the smaller of the program and the stream with a base")
    head = ("pair", "new", "ours", "program", "with base", "alone", "xdelta3 -9", "bsdiff",
            "zstd patch-from", "ours/zstd", "ours/bsdiff")
    print(" | ".join(head))
    for name, changed, ours, rest in rows:
        best = min(ours["program"], ours["with_base"])
        print(" | ".join(str(x) for x in (
            name, ours["new"], best, ours["program"], ours["with_base"], ours["alone"],
            rest.get("xdelta3") or "-", rest.get("bsdiff") or "-", rest.get("zstd") or "-",
            ratio(best, rest.get("zstd")), ratio(best, rest.get("bsdiff")))))
    print()
    print("speed (threads %d): build = both codings; MB/s of new bytes" % args.threads)
    print("pair | transform s | program s | with base s | build MB/s | apply program s | "
          "apply with base s | unpack alone s | decodes back")
    for name, changed, ours, rest in rows:
        build = ours["program_s"] + ours["with_base_s"]
        print(" | ".join(str(x) for x in (
            name, ours["transform_s"], ours["program_s"], ours["with_base_s"],
            "%.2f" % (ours["new"] / 1e6 / build), ours["program_apply_s"], ours["with_base_apply_s"],
            ours["alone_apply_s"], "yes" if ours["ok"] else "NO")))
    for name, changed, ours, rest in rows:
        if changed is not None:
            best = min(ours["program"], ours["with_base"])
            target = 1.15 * changed + 4096
            print()
            print("%s: %d edited and inserted bytes; target %d; delta %d (%s)" % (
                name, changed, target, best, "met" if best <= target else "MISSED"))
    if not args.work:
        shutil.rmtree(work)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
