#!/usr/bin/env python3
"""The fast level against gzip -6: processor time and total size, side by side in one run.

Every file is packed as a stream of its own (as the packing tool packs members), one
thread, by:
  - gzip -6 -c IN > OUT (the command-line tool; OUT a file, opened as a shell would);
  - the encoder alone: patch_pack_input --each --level=fast --threads=1, which counts
    the processor time spent in the encoder only;
  - mkpatch pack IN OUT --level fast --threads 1 --quiet, the whole tool, which writes
    OUT under a temporary name and gives it its name when complete;
  - mkpatch pack IN - > OUT, the same writing to standard output as gzip does.
Times are processor seconds (user + system) of the child processes, so that other work
on a shared machine changes them little; each figure is the least of --runs passes, and
the spread over the passes is printed beside it to show the noise. Each pass runs the
packers in turn, so that a machine whose speed drifts over the run weighs on all of
them alike. The mixed set is reported for each kind of file and as a whole.

File sets:
  - corpus: every file in --corpus (default $PATCH_BENCH_CORPUS, else ../shared/corpus beside the
    source tree);
  - mixed: about --mixed-mb MB (default 300) picked from this machine in a fixed walk
    order (folders and names sorted, symbolic links skipped, files of 16 KiB to 32 MiB):
    binaries (ELF files under /usr/bin, /usr/lib), text (files with no zero byte in their
    first 4 KiB under /usr/share, /usr/include) and already-compressed files (.gz, .xz,
    .bz2, .zst, .deb, .jar, .zip, .png, .jpg under /usr/share, /usr/lib,
    /var/cache/apt/archives), in shares 45/35/20. On one Debian machine the set is the
    same from run to run; its list can be written with --list-out.

    fast_vs_gzip.py [--build build/default] [--corpus DIR] [--mixed-mb N] [--runs N]
                    [--sets corpus,mixed] [--list-out FILE]

Exit code 0; 1 when a tool failed; 2 on a usage error.
"""
import argparse
import os
import resource
import subprocess
import sys
import tempfile

MIN_FILE = 16 * 1024
MAX_FILE = 32 * 1024 * 1024
COMPRESSED = (".gz", ".xz", ".bz2", ".zst", ".deb", ".jar", ".zip", ".png", ".jpg")
SHARES = (("binaries", 0.45), ("text", 0.35), ("compressed", 0.20))
ROOTS = {
    "binaries": ("/usr/bin", "/usr/lib"),
    "text": ("/usr/share", "/usr/include"),
    "compressed": ("/usr/share", "/usr/lib", "/var/cache/apt/archives"),
}


def walk_sorted(root):
    """Regular files under root in a fixed order, symbolic links skipped."""
    for folder, dirs, names in os.walk(root, followlinks=False):
        dirs.sort()
        for name in sorted(names):
            path = os.path.join(folder, name)
            if not os.path.islink(path) and os.path.isfile(path):
                yield path


def head(path, n):
    try:
        with open(path, "rb") as f:
            return f.read(n)
    except OSError:
        return None


def kind_of(path):
    if path.endswith(COMPRESSED):
        return "compressed"
    start = head(path, 4096)
    if start is None:
        return None
    if start.startswith(b"\x7fELF"):
        return "binaries"
    if start and b"\0" not in start:
        return "text"
    return None


def mixed_set(total_bytes):
    """The mixed set's files, each with its kind: (path, kind) in walk order."""
    picked, seen = [], set()
    for kind, share in SHARES:
        budget, taken = int(total_bytes * share), 0
        for root in ROOTS[kind]:
            for path in walk_sorted(root):
                if taken >= budget:
                    break
                if path in seen:
                    continue
                try:
                    size = os.path.getsize(path)
                except OSError:
                    continue
                if size < MIN_FILE or size > MAX_FILE or size > budget - taken + MIN_FILE:
                    continue
                if kind_of(path) != kind or not os.access(path, os.R_OK):
                    continue
                seen.add(path)
                picked.append((path, kind))
                taken += size
    return picked


def child_cpu():
    r = resource.getrusage(resource.RUSAGE_CHILDREN)
    return r.ru_utime + r.ru_stime


def run_to_file(command):
    """A packer that writes to standard output, given as a file of tmp (opened here, as a
    shell's redirection would): the bytes are counted from the file."""
    def run(files, tmp):
        out = os.path.join(tmp, "out.packed")
        size, t0 = 0, child_cpu()
        for f in files:
            with open(out, "wb") as sink:
                subprocess.run(command(f), stdout=sink, check=True)
            size += os.path.getsize(out)
            os.remove(out)
        return size, child_cpu() - t0
    return run


def run_encoder(tool):
    def run(files, _tmp):
        size, cpu = 0, 0.0
        # In batches, to stay well inside the limit of a command line.
        for i in range(0, len(files), 500):
            out = subprocess.run([tool, "--each", "--level=fast", "--threads=1", "--no-verify"] + files[i:i + 500],
                                 stdout=subprocess.PIPE, check=True, text=True).stdout.split()
            fields = dict(zip(out[0::2], out[1::2]))
            size += int(fields["packed"])
            cpu += float(fields["cpu"])
        return size, cpu
    return run


def run_mkpatch(tool):
    def run(files, tmp):
        out = os.path.join(tmp, "out.packed")
        size, t0 = 0, child_cpu()
        for f in files:
            subprocess.run([tool, "pack", f, out, "--level", "fast", "--threads", "1", "--quiet"], check=True)
            size += os.path.getsize(out)
            os.remove(out)
        return size, child_cpu() - t0
    return run


def measure(groups, runs, packers, tmp):
    """Each pass runs every packer on every group in turn, so that a machine that speeds up
    or slows down over the run weighs on all packers alike. Returns, for each group and for
    all groups together, rows of (label, packed bytes, least CPU s, most CPU s)."""
    cpu = {}  # (packer, group) -> CPU s of each pass
    sizes = {}  # (packer, group) -> packed bytes seen
    for _ in range(runs):
        for label, fn in packers:
            for name, files in groups:
                size, spent = fn(files, tmp)
                cpu.setdefault((label, name), []).append(spent)
                sizes.setdefault((label, name), set()).add(size)

    def row(label, names):
        seen = [sizes[(label, n)] for n in names]
        size = sum(next(iter(s)) for s in seen) if all(len(s) == 1 for s in seen) else -1
        per_pass = [sum(cpu[(label, n)][k] for n in names) for k in range(runs)]
        return (label, size, min(per_pass), max(per_pass))

    names = [name for name, _ in groups]
    result = [(name, [row(label, [name]) for label, _ in packers]) for name in names] if len(groups) > 1 else []
    result.append(("all", [row(label, names) for label, _ in packers]))
    return result


def report(name, files, rows):
    total = sum(os.path.getsize(f) for f in files)
    print(f"\n{name}: {len(files)} files, {total:,} bytes, one stream per file, one thread")
    print(f"{'packer':44} {'packed bytes':>13} {'x gzip -6':>9} {'CPU s':>8} {'(max)':>8} {'MB/s':>6} {'CPU x gzip -6':>13}")
    gz_size, gz_cpu = rows[0][1], rows[0][2]
    for label, size, cpu, worst in rows:
        print(f"{label:44} {size:>13,} {size / gz_size:>9.4f} {cpu:>8.3f} {worst:>8.3f} "
              f"{total / cpu / 1e6:>6.1f} {cpu / gz_cpu:>13.2f}")


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    source = os.path.dirname(os.path.dirname(here))
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--build", default=os.path.join(source, "build", "default"))
    # As scripts/bench.sh: $PATCH_BENCH_CORPUS, else the corpus beside the source tree.
    corpus = os.environ.get("PATCH_BENCH_CORPUS") or os.path.join(source, "..", "shared", "corpus")
    ap.add_argument("--corpus", default=os.path.normpath(corpus))
    ap.add_argument("--mixed-mb", type=int, default=300)
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--sets", default="corpus,mixed")
    ap.add_argument("--list-out")
    args = ap.parse_args()

    encoder = os.path.join(args.build, "bench", "patch_pack_input")
    mkpatch = os.path.join(args.build, "tools", "mkpatch", "mkpatch")
    for tool in (encoder, mkpatch):
        if not os.access(tool, os.X_OK):
            print(f"fast_vs_gzip: {tool} is missing: build the targets patch_pack_input and mkpatch",
                  file=sys.stderr)
            return 2
    packers = [("gzip -6 -c IN > OUT", run_to_file(lambda f: ["gzip", "-6", "-c", f])),
               ("encoder alone (--level=fast --threads=1)", run_encoder(encoder)),
               ("mkpatch pack IN OUT --level fast --threads 1", run_mkpatch(mkpatch)),
               ("mkpatch pack IN - > OUT (the same, as gzip)",
                run_to_file(lambda f: [mkpatch, "pack", f, "-", "--level", "fast", "--threads", "1", "--quiet"]))]

    sets = []
    for name in args.sets.split(","):
        if name == "corpus":
            if not os.path.isdir(args.corpus):
                print(f"fast_vs_gzip: no corpus folder {args.corpus} (pass --corpus)", file=sys.stderr)
                return 2
            files = sorted(os.path.join(args.corpus, f) for f in os.listdir(args.corpus))
            sets.append((f"corpus {os.path.realpath(args.corpus)}",
                         [("corpus", [f for f in files if os.path.isfile(f) and os.path.getsize(f) > 0])]))
        elif name == "mixed":
            picked = mixed_set(args.mixed_mb * 1000 * 1000)
            if args.list_out:
                with open(args.list_out, "w") as f:
                    f.write("".join(p + "\n" for p, _ in picked))
            groups = [(kind, [p for p, k in picked if k == kind]) for kind, _ in SHARES]
            sets.append((f"mixed ({args.mixed_mb} MB: binaries, text, already compressed)", groups))
        else:
            print(f"fast_vs_gzip: unknown set {name}", file=sys.stderr)
            return 2

    with tempfile.TemporaryDirectory(prefix="fast_vs_gzip.") as tmp:
        try:
            for name, groups in sets:
                for part, rows in measure(groups, args.runs, packers, tmp):
                    files = [f for g, fs in groups for f in fs if part in (g, "all")]
                    report(name if part == "all" else f"{name}, {part} only", files, rows)
        except subprocess.CalledProcessError as e:
            print(f"fast_vs_gzip: {e}", file=sys.stderr)
            return 1
    print("\nCPU s: the least of the runs; (max): the most, to show the noise.")
    return 0


if __name__ == "__main__":
    sys.exit(main())
