#!/usr/bin/env bash
# Builds the codec benchmarks (Release, in build/bench) and prints how the packed-stream
# codec compares on a corpus with the usual tools, all measured in this same run:
#   - packed size and packing time of both levels against gzip -6/-9, xz -9e and zstd -19
#     (their command-line tools, one file at a time, as the packing tool packs) and zlib's
#     deflate in-process;
#   - decoding speed against zlib's inflate and memcpy on the same files, with the decoder
#     also compiled as the Windows modules compile it (size-optimised);
#   - inputs that a corpus of small files does not show, both levels side by side: the
#     corpus with 2.2 MB of random bytes (a 5.1 MB period) repeated to 64 MiB against one
#     period of it, 16 MiB of runs and of random bytes, 64 MiB of one byte;
#   - with --large, also a 300 MB input made of the corpus and random bytes: time and
#     peak memory (/usr/bin/time -v) of both levels, a few minutes.
#
#   scripts/bench.sh [--large] [CORPUS_DIR]
#
# CORPUS_DIR defaults to $PATCH_BENCH_CORPUS, else ../shared/corpus beside the source tree.
# Times are CPU seconds (user + system, all threads) unless marked wall; on a shared
# machine quote the ratios, which are taken within the same run. Whole patches against
# 7-Zip, NSIS, xz and hdiffz, in bytes and wall time: bench/size/peer_sizes.py.
set -euo pipefail
cd "$(dirname "$0")/.."

large=false
if [ "${1:-}" = "--large" ]; then
  large=true
  shift
fi
corpus=${1:-${PATCH_BENCH_CORPUS:-../shared/corpus}}
if [ ! -d "$corpus" ]; then
  echo "bench: no corpus directory $corpus (pass one, or set PATCH_BENCH_CORPUS)" >&2
  exit 2
fi
corpus=$(cd "$corpus" && pwd)
for tool in gzip xz zstd python3; do
  command -v "$tool" >/dev/null || { echo "bench: $tool is missing (scripts/setup.sh installs it)" >&2; exit 2; }
done

build=build/bench
mkdir -p "$build"
# The build's own output goes to a log beside it: the figures below are what matters.
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DPATCH_WINDOWS_MODULES=OFF \
  -DPATCH_BUILD_TESTS=OFF -DPATCH_BUILD_BENCHMARKS=ON >"$build/configure.log"
cmake --build "$build" --target patch_bench patch_pack_input -j2 >"$build/build.log"
[ -x "$build/bench/patch_bench" ] || { echo "bench: patch_bench was not built (Google Benchmark or zlib missing?)" >&2; exit 1; }

json=$(mktemp)
trap 'rm -f "$json"' EXIT
echo "bench: running patch_bench on $corpus (about a minute)..." >&2
"$build/bench/patch_bench" --corpus="$corpus" --benchmark_repetitions=5 \
  --benchmark_report_aggregates_only=true --benchmark_out="$json" --benchmark_out_format=json >/dev/null

python3 - "$json" "$corpus" "$build/bench/patch_pack_input" "$large" <<'EOF'
import json, os, re, resource, subprocess, sys, time

results, corpus, pack_input, large = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4] == "true"
files = sorted(os.path.join(corpus, f) for f in os.listdir(corpus)
               if os.path.isfile(os.path.join(corpus, f)))
total_in = sum(os.path.getsize(f) for f in files)

def seconds(b):
    return b["cpu_time"] * {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}[b["time_unit"]]

bench = {}
for b in json.load(open(results))["benchmarks"]:
    name = b["name"]
    if b.get("run_type") == "aggregate":
        if b.get("aggregate_name") != "median":
            continue
        name = name[: -len("_median")]
    bench[name.split("/iterations")[0].split("/process_time")[0]] = b

def cli(args, runs):
    """Packs every file on its own with a command-line tool; the best of `runs` passes."""
    best = None
    for _ in range(runs):
        size, t0 = 0, resource.getrusage(resource.RUSAGE_CHILDREN)
        w0 = time.perf_counter()
        for f in files:
            size += len(subprocess.run(args + [f], stdout=subprocess.PIPE, check=True).stdout)
        wall = time.perf_counter() - w0
        t1 = resource.getrusage(resource.RUSAGE_CHILDREN)
        cpu = (t1.ru_utime - t0.ru_utime) + (t1.ru_stime - t0.ru_stime)
        if best is None or cpu < best[1]:
            best = (size, cpu, wall)
    return best

print(f"bench: running the reference tools on {len(files)} files...", file=sys.stderr)
def wall(b):
    return b["real_time"] * {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}[b["time_unit"]]

rows = [
    ("ours fast", bench["pack/fast"]["packed_bytes"], seconds(bench["pack/fast"]), wall(bench["pack/fast"])),
    ("ours best", bench["pack/best"]["packed_bytes"], seconds(bench["pack/best"]), wall(bench["pack/best"])),
    ("zlib deflate 6 (in-process)", bench["zlib_deflate/6"]["packed_bytes"], seconds(bench["zlib_deflate/6"]), None),
    ("zlib deflate 9 (in-process)", bench["zlib_deflate/9"]["packed_bytes"], seconds(bench["zlib_deflate/9"]), None),
]
refs = {}
for label, args, runs in [("gzip -6", ["gzip", "-6", "-c"], 3), ("gzip -9", ["gzip", "-9", "-c"], 3),
                          ("xz -9e", ["xz", "-9e", "-c"], 1), ("zstd -19", ["zstd", "-19", "-q", "-c"], 1)]:
    refs[label] = cli(args, runs)
    rows.append((label + " (tool)",) + refs[label])

gzip9 = refs["gzip -9"][0]
gzip6_cpu, gzip6_wall = refs["gzip -6"][1], refs["gzip -6"][2]
print(f"\nCorpus {corpus}: {len(files)} files, {total_in:,} bytes, packed one file at a time\n")
print(f"{'packer':30} {'packed bytes':>13} {'x gzip -9':>10} {'CPU s':>8} {'MB/s':>7} {'CPU x gzip -6':>14}")
for label, size, cpu, wall in rows:
    size = int(size)
    line = f"{label:30} {size:>13,} {size / gzip9:>10.4f} {cpu:>8.3f} {total_in / cpu / 1e6:>7.1f} {cpu / gzip6_cpu:>14.2f}"
    if wall is not None:
        line += f"   (wall {wall:.3f} s)"
    print(line)

print(f"\n{'decoder (same files)':30} {'MB/s':>9} {'x inflate':>10} {'x memcpy':>9}")
inflate = bench["zlib_inflate/level9_streams"]["bytes_per_second"]
memcpy = bench["memcpy"]["bytes_per_second"]
for label, key in [("ours, best-level streams", "unpack/best_streams"),
                   ("ours, fast-level streams", "unpack/fast_streams"),
                   ("ours, as the modules build it", "unpack_as_shipped/best_streams"),
                   ("ours, at -Os alone", "unpack_at_Os/best_streams"),
                   ("zlib inflate (level 9 data)", "zlib_inflate/level9_streams"),
                   ("memcpy", "memcpy")]:
    rate = bench[key]["bytes_per_second"]
    print(f"{label:30} {rate / 1e6:>9.1f} {rate / inflate:>10.2f} {rate / memcpy:>9.4f}")
print("\nMB/s counts unpacked bytes; decoder figures are medians of 5 repetitions.")

def run_pack_input(level, args, timed=False):
    """Packs one input with patch_pack_input; returns (packed bytes, seconds, peak RSS MB or None)."""
    cmd = [pack_input, "--level=" + level] + args
    if timed:
        cmd = ["/usr/bin/time", "-v"] + cmd
    out = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, check=True)
    m = re.search(r"packed (\d+) seconds ([\d.]+)", out.stdout)
    rss = re.search(r"Maximum resident set size \(kbytes\): (\d+)", out.stderr)
    return int(m.group(1)), float(m.group(2)), int(rss.group(1)) / 1024 if rss else None

print(f"bench: packing the large inputs...", file=sys.stderr)
period = files + ["--generate=random:2200000"]
inputs = [
    ("one period (corpus + 2.2 MB random)", period),
    ("that period repeated to 64 MiB", ["--repeat-to=67108864"] + period),
    ("16 MiB of runs", ["--generate=runs:16777216"]),
    ("16 MiB of random bytes", ["--generate=random:16777216"]),
    ("64 MiB of one byte", ["--generate=zeros:67108864"]),
]
print(f"\n{'input':38} {'fast bytes':>12} {'best bytes':>12} {'best/fast':>10} {'fast s':>8} {'best s':>8}")
sizes = {}
for label, args in inputs:
    fast, best = run_pack_input("fast", args), run_pack_input("best", args)
    sizes[label] = (fast[0], best[0])
    print(f"{label:38} {fast[0]:>12,} {best[0]:>12,} {best[0] / fast[0]:>10.4f} {fast[1]:>8.2f} {best[1]:>8.2f}")
one, rep = sizes[inputs[0][0]], sizes[inputs[1][0]]
print(f"64 MiB repeated against one period: fast {rep[0] / one[0]:.4f} x, best {rep[1] / one[1]:.4f} x")

if large:
    size = 300_000_000
    args = ["--no-verify", "--repeat-to=%d" % size] + files + ["--generate=random:%d" % (size // 2)]
    print(f"\n300 MB input (corpus, then 150 MB random bytes, then the corpus again as far as it reaches):")
    print(f"{'level':8} {'packed bytes':>14} {'seconds':>9} {'MB/s':>7} {'peak RSS MB':>12} {'RSS - input MB':>15}")
    for level in ("fast", "best"):
        packed, secs, rss = run_pack_input(level, args, timed=True)
        print(f"{level:8} {packed:>14,} {secs:>9.1f} {size / secs / 1e6:>7.2f} {rss:>12.0f} {rss - size / 2**20:>15.0f}")
EOF
