#!/usr/bin/env python3
"""Install benchmark: how long the patch takes to install its members, and how much
memory it needs for it, against a plain copy of the same bytes.

Builds a patch whose three members total --mib MiB (default 64) with the packing tool,
runs it under 64-bit Wine on a virtual display through the Wine test harness, and
measures, per round:

  extraction  from the click on the intro's Next button to the finish dialog: the
              worker's read of the archive region, the decoding, the checksums, the
              writes (each to a temporary file, flushed, then moved over its target) and
              the dialogs;
  unchecked   the same for the same patch with its integrity block cut out: the worker
              then sums nothing;
  copy        the same unpacked bytes copied the plain way (read whole, write whole) on
              the same disk in the same run by a tiny Windows program, without and with
              a flush of each file (the patch flushes);
  fixed       the same for a patch of three 16-byte members: what the dialogs and this
              benchmark's own round trips to them take whatever the members, which the
              copy does not pay; the extraction less this is the members' own time;
  memory      the growth of the patch process's peak resident set from the intro dialog
              to the finish dialog (the views of the archive count there as they are
              touched), and the peak growth of its private memory (anonymous resident
              pages, sampled every few milliseconds: what the worker allocates for
              itself, beyond the views it maps), against the bound of 64 MiB.

With --big-mib N the members are instead N MiB of random bytes and two of N/6 MiB, laid
out by the tests' own writer in literals (random bytes pack to 9/8 of their size whatever
the packer), with the integrity block: --big-mib 1024 gives a 1 GiB member in a 1.5 GiB
archive region.

With --delta-mib N the benchmark times a delta member instead: an old file of N MiB of
game-like data and its next release (a stretch inserted, every 61st byte moved, a few runs
of new bytes), coded by bench/delta's delta_tool (--delta-tool, at the best level) both
ways against the old file, each in the tagged and the ranged form, and packed alone; five
patches of that member and two of 16 bytes, each installed over a game folder holding the
old file: the delta program, the stream with the old file as its history (each in both
forms), and the member packed alone. It prints each
one's time and the ratio of each delta's to the packed member's, with and without the
fixed time of the dialogs.

--arch x86 runs the shipped x86 build under 32-bit Wine (under qemu-user where the kernel
runs no 32-bit programs; --qemu-fixes as for tests/wine/run.py); the copy program is then
built for i686 too.

Usage (after building the host tools and the Windows modules):
  bench/install/install_bench.py --bin BUILD/win-x64/bin --mkpatch BUILD/tools/mkpatch/mkpatch
  bench/install/install_bench.py --bin BUILD/win-x64/bin --delta-mib 64 --delta-tool BUILD/bench/delta/delta_tool
  bench/install/install_bench.py --arch x86 --bin BUILD/win-x86/bin --qemu-fixes BUILD/wine/qemu-fixes \
      --big-mib 1024 --rounds 1

It prints a table and exits 0; it is a measurement, not a test, and sets no limits.
"""

import argparse
import contextlib
import pathlib
import random
import shutil
import statistics
import struct
import subprocess
import sys
import time
import zlib

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests" / "wine"))

import winetest  # noqa: E402

# The extraction steps' fast literal writer.
from extraction_steps import pack_literals  # noqa: E402

TITLE = "Тарвелин 2"
MIB = 1024 * 1024


def member_bytes(seed, size):
    """Game-like data: stretches of noise between stretches of repeated records, so that
    the members pack to roughly half their size."""
    rng = random.Random(seed)
    out = bytearray()
    while len(out) < size:
        out += rng.randbytes(rng.randrange(256, 4096))
        record = rng.randbytes(rng.randrange(8, 64))
        out += record * rng.randrange(8, 128)
    return bytes(out[:size])


def linux_pids(marker):
    """Linux processes whose command line holds `marker` (Wine shows a Windows program's
    own command line there)."""
    found = []
    for proc in pathlib.Path("/proc").iterdir():
        if not proc.name.isdigit():
            continue
        try:
            cmdline = (proc / "cmdline").read_bytes()
        except OSError:
            continue
        if marker.encode() in cmdline:
            found.append(int(proc.name))
    return found


def start_time(pid):
    """When a Linux process started, in clock ticks after boot."""
    stat = pathlib.Path(f"/proc/{pid}/stat").read_text()
    return int(stat[stat.rindex(")") + 2:].split()[19])


def private_memory(pid):
    """VmRSS's anonymous part (RssAnon) of a Linux process, in bytes."""
    for line in pathlib.Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("RssAnon:"):
            return int(line.split()[1]) * 1024
    return 0


def same_bytes(a, b):
    with open(a, "rb") as left, open(b, "rb") as right:
        while True:
            x, y = left.read(MIB), right.read(MIB)
            if x != y:
                return False
            if not x:
                return True


def memory(pid):
    """(VmRSS, VmHWM) of a Linux process, in bytes."""
    fields = {}
    for line in pathlib.Path(f"/proc/{pid}/status").read_text().splitlines():
        key, _, value = line.partition(":")
        if key in ("VmRSS", "VmHWM"):
            fields[key] = int(value.split()[0]) * 1024
    return fields["VmRSS"], fields["VmHWM"]


def archive_length(patch):
    data = patch.read_bytes()
    _, packed, _ = struct.unpack_from("<III", data, len(data) - 12)
    (length,) = struct.unpack_from("<I", data, len(data) - 16 - packed)
    return length


def finish_shown(driver, pid):
    for window in driver.windows(pid):
        if window.cls == "#32770" and window.text == TITLE:
            reply = driver.request("info", window.hwnd, allow_error=True)
            if reply["ok"] and any(c["id"] == winetest.IDC_DONE for c in reply["children"]):
                return window
        if window.cls == "#32770" and window.text == "Ошибка":
            raise RuntimeError("the patch reported a failed extraction")
    return None


def install(session, name, exe, names, sources, old_files=()):
    """Runs the patch `exe` from the intro's Next button to the finish dialog in a fresh
    game folder (holding `old_files`, (name, source) pairs, copied there first) and checks
    the installed bytes; (seconds, growth of the peak resident set in bytes)."""
    run = winetest.Run(session, name)
    (run.game / "data").mkdir()
    for member, source in old_files:
        shutil.copyfile(source, run.game / member)
    run.set_install_path(run.game)
    proc = run.start(exe)
    intro = run.find("#32770", TITLE, proc.pid, timeout=60)
    # The Linux process whose command line names this patch file (other Wine tests may run
    # patches of their own); the newest, as the previous round's may not have been reaped
    # yet.
    pids = linux_pids(winetest.winpath(exe))
    if not pids:
        raise RuntimeError("cannot find the patch's Linux process")
    pid = max(pids, key=start_time)
    rss_before, _ = memory(pid)
    private_before = private_memory(pid)
    private_peak = [private_before]

    def finished():
        with contextlib.suppress(OSError):
            private_peak[0] = max(private_peak[0], private_memory(pid))
        return finish_shown(run.driver, proc.pid)

    clicked = time.monotonic()
    run.driver.click(intro.hwnd, winetest.IDC_NEXT)
    finish = winetest.poll(finished, 3600, interval=0.01)
    extraction = time.monotonic() - clicked
    if not finish:
        raise RuntimeError("no finish dialog")
    _, peak = memory(pid)
    run.driver.click(finish.hwnd, winetest.IDC_DONE)
    proc.wait(60)
    for member, source in zip(names, sources):
        if not same_bytes(run.game / member, source):
            raise RuntimeError(f"{member} differs from its source")
    shutil.rmtree(run.game)
    return extraction, peak - rss_before, private_peak[0] - private_before


def random_file(path, size, seed):
    """`size` random bytes in `path`, written a piece at a time; kept between runs."""
    if path.exists() and path.stat().st_size == size:
        return
    rng = random.Random(seed)
    with open(path, "wb") as out:
        left = size
        while left:
            piece = min(left, 64 * MIB)
            out.write(rng.randbytes(piece))
            left -= piece


def literal_patch(path, bin_dir, names, sources):
    """The container of `sources` packed in literals by the tests' own writer, with the
    integrity block, written piece by piece; the archive region's length."""
    packed = []
    member_crcs = []
    for source in sources:
        data = source.read_bytes()
        packed.append(pack_literals(data))
        member_crcs.append(zlib.crc32(data) & 0xFFFFFFFF)
        del data
    pieces = packed + [winetest.archive_directory(
        [(name.replace("/", "\\"), len(stream), source.stat().st_size)
         for name, stream, source in zip(names, packed, sources)])]
    library = (bin_dir / "patch_dll.dll").read_bytes()
    payload = pack_literals(library)
    block = winetest.integrity_block(library, member_crcs, winetest.pieces_crc(pieces), payload)
    winetest.write_container(path, (bin_dir / "launcher.exe").read_bytes() + block, pieces, payload,
                             len(library))
    return sum(len(piece) for piece in pieces)


def next_release(old, seed):
    """The next release of `old`: a stretch inserted a third of the way in (what follows is
    shifted), every 61st byte moved by 4 (addresses), runs of new bytes, the end cut off."""
    rng = random.Random(seed)
    third = len(old) // 3
    new = bytearray(old[:third] + rng.randbytes(4096) + old[third:len(old) - len(old) // 20])
    for i in range(0, len(new), 61):
        new[i] = (new[i] + 4) & 0xFF
    for _ in range(16):
        at = rng.randrange(len(new) - 8192)
        new[at:at + 2048] = rng.randbytes(2048)
    return bytes(new)


def coded_patch(path, bin_dir, members):
    """The container of (name, stream, size, crc, coding, baseSize, baseCrc) members, with
    the integrity block of version 2 (the codings) where one is not packed alone."""
    pieces = [stream for _, stream, *_ in members]
    pieces.append(winetest.archive_directory([(name, len(stream), size) for name, stream, size, *_ in members]))
    library = (bin_dir / "patch_dll.dll").read_bytes()
    payload = pack_literals(library)
    records = [value for member in members for value in member[4:]]
    if any(member[4] != 0 for member in members):
        block = struct.pack("<18I", 2, zlib.crc32(library), *(member[3] for member in members), *records,
                            winetest.pieces_crc(pieces), zlib.crc32(payload), 72, 0x4B434843)
    else:
        block = winetest.integrity_block(library, [member[3] for member in members], winetest.pieces_crc(pieces),
                                         payload)
    winetest.write_container(path, (bin_dir / "launcher.exe").read_bytes() + block, pieces, payload, len(library))


def delta_main(args, work, bin_dir, session_args):
    """The --delta-mib benchmark."""
    size = args.delta_mib * MIB
    old_path, new_path = work / "members" / "delta-old.bin", work / "members" / "delta-new.bin"
    if not old_path.exists() or old_path.stat().st_size != size:
        old_path.write_bytes(member_bytes(7, size))
    old = old_path.read_bytes()
    new = next_release(old, 8)
    new_path.write_bytes(new)
    prefix = work / "members" / "delta"
    started = time.monotonic()
    subprocess.run([args.delta_tool, str(old_path), str(new_path), "-o", str(prefix), "--both"], check=True)
    coding_seconds = time.monotonic() - started
    # Each coding once more in the ranged form.
    subprocess.run([args.delta_tool, str(old_path), str(new_path), "-o", f"{prefix}-ranged", "--both", "--ranged"],
                   check=True)
    old_crc, new_crc = zlib.crc32(old), zlib.crc32(new)
    tiny = [bytes(range(index, index + 16)) for index in range(2)]
    tiny_members = [(f"tiny{index}.txt", pack_literals(data), 16, zlib.crc32(data), 0, 0, 0)
                    for index, data in enumerate(tiny)]
    tiny_sources = []
    for index, data in enumerate(tiny):
        tiny_sources.append(work / "members" / f"delta-tiny{index}.bin")
        tiny_sources[-1].write_bytes(data)
    patches = {}
    ranged = f"{prefix}-ranged"
    for label, stream_path, coding in (("packed alone", f"{prefix}.alone", 0),
                                       ("delta program", f"{prefix}.program", 2),
                                       ("delta with base", f"{prefix}.base", 3),
                                       ("program, ranged", f"{ranged}.program", 4),
                                       ("with base, ranged", f"{ranged}.base", 5)):
        stream = pathlib.Path(stream_path).read_bytes()
        base = (len(old), old_crc) if coding else (0, 0)
        patches[label] = (work / f"patch-{pathlib.Path(stream_path).name.replace('.', '-')}.exe", len(stream))
        coded_patch(patches[label][0], bin_dir,
                    [("data\\world.pak", stream, len(new), new_crc, coding, *base)] + tiny_members)
    fixed_patch = work / "patch-fixed.exe"
    coded_patch(fixed_patch, bin_dir, [("data\\world.pak", pack_literals(tiny[0]), 16, zlib.crc32(tiny[0]), 0, 0, 0)]
                + tiny_members)
    names = ["data/world.pak", "tiny0.txt", "tiny1.txt"]
    times = {label: [] for label in [*patches, "fixed"]}
    with winetest.Session(work / "wine", bin_dir, **session_args) as session:
        session.start_driver()
        for round_index in range(args.rounds):
            for label, (patch, _) in patches.items():
                seconds, _, private = install(session, f"delta{round_index}-{patch.stem}", patch, names,
                                              [new_path, *tiny_sources], [("data/world.pak", old_path)])
                times[label].append(seconds)
                print(f"round {round_index + 1}: {label}: {seconds:.3f} s, private {private / MIB:.1f} MiB",
                      flush=True)
            seconds, _, _ = install(session, f"delta{round_index}-fixed", fixed_patch, names,
                                    [work / "members" / "delta-tiny0.bin", *tiny_sources])
            times["fixed"].append(seconds)
    median = {label: statistics.median(values) for label, values in times.items()}
    print()
    print(f"{args.arch} build; member {len(new) / MIB:.1f} MiB against an old file of {len(old) / MIB:.1f} MiB "
          f"(coded in {coding_seconds:.1f} s); median of {args.rounds} rounds, the fixed time "
          f"(a patch of three 16-byte members) {median['fixed']:.3f} s:")
    alone = median["packed alone"]
    for label, (_, stream_size) in patches.items():
        print(f"  {label:18} {stream_size:12,} bytes  {median[label]:7.3f} s  "
              f"x{median[label] / alone:5.2f} of packed alone  "
              f"(less fixed: x{(median[label] - median['fixed']) / (alone - median['fixed']):5.2f})")
    return 0


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--bin", required=True, help="output folder of the Windows modules")
    parser.add_argument("--mkpatch", help="the packing tool (not needed with --big-mib)")
    parser.add_argument("--arch", default="x64", choices=("x64", "x86"), help="which build --bin holds")
    parser.add_argument("--qemu-fixes", default="", help="build folder of the qemu fixes library (x86)")
    parser.add_argument("--work", default=str(ROOT / "build" / "bench-install"), help="work folder")
    parser.add_argument("--mib", type=int, default=64, help="total size of the three members")
    parser.add_argument("--big-mib", type=int, default=0, help="random members of N, N/6 and N/6 MiB")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--level", default="fast", choices=("fast", "best"))
    parser.add_argument("--delta-mib", type=int, default=0, help="time a delta member of N MiB instead")
    parser.add_argument("--delta-tool", help="bench/delta's delta_tool (with --delta-mib)")
    args = parser.parse_args()
    if args.delta_mib and not args.delta_tool:
        parser.error("--delta-tool is needed with --delta-mib")
    if not args.big_mib and not args.delta_mib and not args.mkpatch:
        parser.error("--mkpatch is needed unless --big-mib is given")

    work = pathlib.Path(args.work).resolve()
    work.mkdir(parents=True, exist_ok=True)
    bin_dir = pathlib.Path(args.bin).resolve()
    if args.arch == "x86":
        if not hasattr(winetest, "enter_qemu_namespace"):
            raise SystemExit("this Wine harness has no x86 sessions")
        winetest.enter_qemu_namespace([sys.executable, *sys.argv])
        winetest.register_qemu(str(work / "wine"))

    (work / "members").mkdir(exist_ok=True)
    if args.delta_mib:
        return delta_main(args, work, bin_dir,
                          {"arch": args.arch, "preload": args.qemu_fixes} if args.arch == "x86" else {})
    patch = work / "patch.exe"
    started = time.monotonic()
    if args.big_mib:
        sizes = [args.big_mib * MIB, args.big_mib * MIB // 6, args.big_mib * MIB // 6]
        names = ["data/world.pak", "data/sounds.pak", "game.exe"]
        sources = [work / "members" / f"random{index}.bin" for index in range(3)]
        for index, (size, source) in enumerate(zip(sizes, sources)):
            random_file(source, size, index)
        region = literal_patch(patch, bin_dir, names, sources)
        packing = "literals, test writer"
    else:
        # Three members: 5/8, 2/8 and 1/8 of the total, one in a subfolder.
        sizes = [args.mib * MIB * 5 // 8, args.mib * MIB * 2 // 8, args.mib * MIB // 8]
        names = ["data/world.pak", "data/sounds.pak", "game.exe"]
        sources = []
        for index, size in enumerate(sizes):
            path = work / "members" / f"member{index}.bin"
            if not path.exists() or path.stat().st_size != size:
                path.write_bytes(member_bytes(index, size))
            sources.append(path)
        command = [args.mkpatch, "build", "-o", str(patch), "--arch", args.arch, "--level", args.level,
                   "--launcher", str(bin_dir / "launcher.exe"), "--setup", str(bin_dir / "patch_dll.dll")]
        for name, source in zip(names, sources):
            command += ["--member", f"{name}={source}"]
        subprocess.run(command, check=True)
        region = archive_length(patch)
        packing = f"--level {args.level}"
    pack_seconds = time.monotonic() - started

    # The same container without its integrity block (36 bytes in front of the region),
    # as a writer without checksums lays it out.
    unchecked = work / "patch-unchecked.exe"
    size = patch.stat().st_size
    with open(patch, "rb") as data:
        data.seek(size - 8)
        payload_size = struct.unpack("<I", data.read(4))[0]
        region_at = size - 16 - payload_size - region
        with open(unchecked, "wb") as out:
            data.seek(0)
            out.write(data.read(region_at - 36))
            data.seek(region_at)
            shutil.copyfileobj(data, out, 64 * MIB)

    # Three members of 16 bytes: the time of a run that has next to nothing to install.
    tiny = work / "patch-tiny.exe"
    tiny_sources = []
    for index in range(3):
        path = work / "members" / f"tiny{index}.bin"
        path.write_bytes(bytes(range(index, index + 16)))
        tiny_sources.append(path)
    literal_patch(tiny, bin_dir, names, tiny_sources)

    copy_timer = work / f"copy_timer-{args.arch}.exe"
    compiler = "x86_64-w64-mingw32-g++" if args.arch == "x64" else "i686-w64-mingw32-g++"
    subprocess.run([compiler, "-std=c++17", "-O2", "-static",
                    str(ROOT / "bench" / "install" / "copy_timer.cpp"), "-o", str(copy_timer)], check=True)

    session_args = {"arch": args.arch, "preload": args.qemu_fixes} if args.arch == "x86" else {}
    results = []
    with winetest.Session(work / "wine", bin_dir, **session_args) as session:
        session.start_driver()
        for round_index in range(args.rounds):
            extraction, growth, private = install(session, f"round{round_index}", patch, names, sources)
            plain_extraction, _, _ = install(session, f"round{round_index}-unchecked", unchecked, names,
                                             sources)
            fixed, _, _ = install(session, f"round{round_index}-tiny", tiny, names, tiny_sources)
            run = winetest.Run(session, f"round{round_index}-copy")

            copies = {}
            for mode in ([], ["--flush"]):
                target = run.dir / ("copy-flush" if mode else "copy")
                target.mkdir()
                result = session.run_wine(str(copy_timer), *mode, winetest.winpath(target),
                                          *(winetest.winpath(s) for s in sources), timeout=3600)
                if result.returncode != 0:
                    raise RuntimeError(f"copy_timer: {result.stderr.decode(errors='replace')}")
                copies["flush" if mode else "plain"] = float(result.stdout.decode().strip()) / 1000
                shutil.rmtree(target)
            results.append((extraction, copies["plain"], copies["flush"], growth, plain_extraction, private,
                            fixed))
            print(f"round {round_index + 1}: extraction {extraction:.3f} s, unchecked {plain_extraction:.3f} s, "
                  f"fixed {fixed:.3f} s, "
                  f"copy {copies['plain']:.3f} s, copy+flush {copies['flush']:.3f} s, "
                  f"peak growth {growth / MIB:.1f} MiB, private {private / MIB:.1f} MiB", flush=True)

    def median(column):
        return statistics.median(r[column] for r in results)

    total = sum(sizes)
    print()
    print(f"{args.arch} build; members: {total / MIB:.0f} MiB unpacked "
          f"({', '.join(f'{s / MIB:.0f}' for s in sizes)} MiB), "
          f"archive region {region / MIB:.1f} MiB packed ({packing}, in {pack_seconds:.1f} s)")
    print(f"median of {len(results)} rounds:")
    print(f"  extraction (Next to finish dialog) {median(0):7.3f} s  {total / MIB / median(0):7.1f} MiB/s")
    print(f"  plain copy of the unpacked bytes   {median(1):7.3f} s  {total / MIB / median(1):7.1f} MiB/s")
    print(f"  copy with a flush of each file     {median(2):7.3f} s  {total / MIB / median(2):7.1f} MiB/s")
    print(f"  extraction without checksums       {median(4):7.3f} s  {total / MIB / median(4):7.1f} MiB/s")
    print(f"  extraction / without checksums     {median(0) / median(4):7.2f}x")
    print(f"  extraction / plain copy            {median(0) / median(1):7.2f}x")
    print(f"  extraction / copy with flush       {median(0) / median(2):7.2f}x")
    print(f"  fixed: three 16-byte members       {median(6):7.3f} s")
    net = statistics.median(r[0] - r[6] for r in results)
    print(f"  extraction less fixed              {net:7.3f} s  {total / MIB / net:7.1f} MiB/s")
    print(f"  (extraction less fixed) / copy with flush {net / median(2):.2f}x")
    print(f"  peak resident growth               {median(3) / MIB:7.1f} MiB (views included)")
    print(f"  peak private memory growth         {median(5) / MIB:7.1f} MiB (bound: 64 MiB beyond the views)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
