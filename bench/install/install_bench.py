#!/usr/bin/env python3
"""Install benchmark: how long the patch takes to install its members, and how much
memory it needs for it, against a plain copy of the same bytes.

Builds a patch whose three members total --mib MiB (default 64) with the packing tool,
runs it under 64-bit Wine on a virtual display through the Wine test harness, and
measures, per round:

  extraction  from the click on the intro's Next button to the finish dialog: the
              worker's read of the archive region, the decoding, the writes (each to a
              temporary file, flushed, then moved over its target) and the dialog;
  unchecked   the same for the same patch with its integrity block cut out: the worker
              then decodes each member once, instead of decoding and checking all of
              them before it writes the first;
  copy        the same unpacked bytes copied the plain way (read whole, write whole) on
              the same disk in the same run by a tiny Windows program, without and with
              a flush of each file (the patch flushes);
  peak memory the growth of the patch process's peak resident set from the intro dialog
              to the finish dialog, against the worker's own bound: the archive region plus
              the largest member.

Usage (after building the host tools and the x64 Windows modules):
  bench/install/install_bench.py --bin BUILD/win-x64/bin --mkpatch BUILD/tools/mkpatch/mkpatch

It prints a table and exits 0; it is a measurement, not a test, and sets no limits.
"""

import argparse
import pathlib
import random
import shutil
import statistics
import struct
import subprocess
import sys
import time

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests" / "wine"))

import winetest  # noqa: E402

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


def install(session, name, exe, names, sources):
    """Runs the patch `exe` from the intro's Next button to the finish dialog in a fresh
    game folder and checks the installed bytes; (seconds, growth of the peak resident
    set in bytes)."""
    run = winetest.Run(session, name)
    (run.game / "data").mkdir()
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

    clicked = time.monotonic()
    run.driver.click(intro.hwnd, winetest.IDC_NEXT)
    finish = winetest.poll(lambda: finish_shown(run.driver, proc.pid), 600, interval=0.01)
    extraction = time.monotonic() - clicked
    if not finish:
        raise RuntimeError("no finish dialog")
    _, peak = memory(pid)
    run.driver.click(finish.hwnd, winetest.IDC_DONE)
    proc.wait(60)
    for member, source in zip(names, sources):
        if (run.game / member).read_bytes() != source.read_bytes():
            raise RuntimeError(f"{member} differs from its source")
    shutil.rmtree(run.game)
    return extraction, peak - rss_before


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--bin", required=True, help="output folder of the x64 Windows modules")
    parser.add_argument("--mkpatch", required=True, help="the packing tool")
    parser.add_argument("--work", default=str(ROOT / "build" / "bench-install"), help="work folder")
    parser.add_argument("--mib", type=int, default=64, help="total size of the three members")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--level", default="fast", choices=("fast", "best"))
    args = parser.parse_args()

    work = pathlib.Path(args.work).resolve()
    work.mkdir(parents=True, exist_ok=True)
    bin_dir = pathlib.Path(args.bin).resolve()

    # Three members: 5/8, 2/8 and 1/8 of the total, one in a subfolder.
    sizes = [args.mib * MIB * 5 // 8, args.mib * MIB * 2 // 8, args.mib * MIB // 8]
    names = ["data/world.pak", "data/sounds.pak", "game.exe"]
    sources = []
    for index, size in enumerate(sizes):
        path = work / "members" / f"member{index}.bin"
        path.parent.mkdir(exist_ok=True)
        if not path.exists() or path.stat().st_size != size:
            path.write_bytes(member_bytes(index, size))
        sources.append(path)

    patch = work / "patch.exe"
    started = time.monotonic()
    command = [args.mkpatch, "build", "-o", str(patch), "--arch", "x64", "--level", args.level,
               "--launcher", str(bin_dir / "launcher.exe"), "--setup", str(bin_dir / "patch_dll.dll")]
    for name, source in zip(names, sources):
        command += ["--member", f"{name}={source}"]
    subprocess.run(command, check=True)
    pack_seconds = time.monotonic() - started

    # The same container without its integrity block (36 bytes in front of the region),
    # as a writer without checksums lays it out.
    data = patch.read_bytes()
    region_at = len(data) - 16 - struct.unpack_from("<I", data, len(data) - 8)[0] - archive_length(patch)
    unchecked = work / "patch-unchecked.exe"
    unchecked.write_bytes(data[:region_at - 36] + data[region_at:])

    copy_timer = work / "copy_timer.exe"
    subprocess.run(["x86_64-w64-mingw32-g++", "-std=c++17", "-O2", "-static",
                    str(ROOT / "bench" / "install" / "copy_timer.cpp"), "-o", str(copy_timer)], check=True)

    region = archive_length(patch)
    bound = region + max(sizes)
    results = []
    with winetest.Session(work / "wine", bin_dir) as session:
        session.start_driver()
        for round_index in range(args.rounds):
            extraction, growth = install(session, f"round{round_index}", patch, names, sources)
            plain_extraction, _ = install(session, f"round{round_index}-unchecked", unchecked, names,
                                          sources)
            run = winetest.Run(session, f"round{round_index}-copy")

            copies = {}
            for mode in ([], ["--flush"]):
                target = run.dir / ("copy-flush" if mode else "copy")
                target.mkdir()
                result = session.run_wine(str(copy_timer), *mode, winetest.winpath(target),
                                          *(winetest.winpath(s) for s in sources), timeout=600)
                if result.returncode != 0:
                    raise RuntimeError(f"copy_timer: {result.stderr.decode(errors='replace')}")
                copies["flush" if mode else "plain"] = float(result.stdout.decode().strip()) / 1000
                shutil.rmtree(target)
            results.append((extraction, copies["plain"], copies["flush"], growth, plain_extraction))
            print(f"round {round_index + 1}: extraction {extraction:.3f} s, unchecked {plain_extraction:.3f} s, "
                  f"copy {copies['plain']:.3f} s, copy+flush {copies['flush']:.3f} s, "
                  f"peak growth {growth / MIB:.1f} MiB", flush=True)

    def median(column):
        return statistics.median(r[column] for r in results)

    total = sum(sizes)
    print()
    print(f"members: {total / MIB:.0f} MiB unpacked ({', '.join(f'{s / MIB:.0f}' for s in sizes)} MiB), "
          f"archive region {region / MIB:.1f} MiB packed (--level {args.level}, packed in {pack_seconds:.1f} s)")
    print(f"median of {len(results)} rounds:")
    print(f"  extraction (Next to finish dialog) {median(0):7.3f} s  {total / MIB / median(0):7.1f} MiB/s")
    print(f"  plain copy of the unpacked bytes   {median(1):7.3f} s  {total / MIB / median(1):7.1f} MiB/s")
    print(f"  copy with a flush of each file     {median(2):7.3f} s  {total / MIB / median(2):7.1f} MiB/s")
    print(f"  extraction without checksums       {median(4):7.3f} s  {total / MIB / median(4):7.1f} MiB/s")
    print(f"  extraction / without checksums     {median(0) / median(4):7.2f}x")
    print(f"  extraction / plain copy            {median(0) / median(1):7.2f}x")
    print(f"  extraction / copy with flush       {median(0) / median(2):7.2f}x")
    print(f"  peak memory growth                 {median(3) / MIB:7.1f} MiB "
          f"(bound: region {region / MIB:.1f} + largest member {max(sizes) / MIB:.1f} = {bound / MIB:.1f} MiB)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
