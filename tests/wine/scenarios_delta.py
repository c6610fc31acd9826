"""Update patches: members coded against the player's old files (an approximate-match
program, or a packed stream whose history is the old file) and members stored as they
are. The worker checks every old file a delta needs before any member is decoded (it is
there, a regular file, of the size and CRC-32 the patch records) and holds it meanwhile;
any other old file fails the run with the usual error message and changes nothing.

The patches are written here with their codings chosen by hand, so that each coding is
installed whatever the packing tool would choose; where the tool builds delta patches
(build --base), one of its own is installed too."""

import json
import os
import random
import shutil
import struct
import zlib

from extraction_steps import (check_memory_growth, finish_run, host, install_watching_memory, pack_literals, put_files,
                              snapshot, start_extraction, wait_for_end)
from patchfiles import _BitWriter, archive_directory, write_container
from winetest import check, check_equal, scenario

MIB = 1024 * 1024
# What the worker may hold of its own, beyond the views it maps, while it installs a delta
# of a GiB: its decoding buffer is 4 MiB.
PRIVATE_MEMORY_BOUND = 16 * MIB
PACKED, STORED, PROGRAM, WITH_BASE = 0, 1, 2, 3
INTEGRITY_MAGIC = 0x4B434843


def crc32(data):
    return zlib.crc32(bytes(data)) & 0xFFFFFFFF


def noise(seed, length):
    """Bytes of no pattern (nothing to pack), different for each seed."""
    return random.Random(seed).randbytes(length)


def next_release(old, seed):
    """A new release of `old`: a stretch inserted, every 61st byte moved by 4, a run of
    new bytes, the end cut off."""
    third = len(old) // 3
    new = bytearray(old[:third] + noise(seed, 77) + old[third:len(old) - len(old) // 10])
    for i in range(0, len(new), 61):
        new[i] = (new[i] + 4) & 0xFF
    middle = len(new) // 2
    new[middle:middle + 300] = noise(seed + 1, 300)
    return bytes(new)


# ---- codings, written as the setup library reads them ------------------------------------


def _leb128(value):
    out = bytearray()
    while True:
        byte = value & 0x7F
        value >>= 7
        out.append(byte | (0x80 if value else 0))
        if not value:
            return bytes(out)


def delta_program(old, new):
    """The approximate-match program of `new` against `old`, packed: one record that
    copies the old bytes under the new ones (their differences), the rest extra bytes."""
    copy = min(len(old), len(new))
    differences = bytes((new[i] - old[i]) & 0xFF for i in range(copy))
    program = _leb128(copy) + _leb128(len(new) - copy) + _leb128(0) + differences + new[copy:]
    return pack_literals(program)


def _gamma(writer, number):
    bits = bin(number)[3:]
    for index, bit in enumerate(bits):
        writer.bit(int(bit))
        writer.bit(1 if index + 1 < len(bits) else 0)


def _length_bias(offset):
    return 2 if offset < 128 else 0 if offset < 1280 else 1 if offset < 32000 else 2


def with_base_stream(base_size, codes):
    """A packed stream whose history begins with an old file of base_size bytes: `codes`
    are ("literal", bytes) and ("match", offset, length), each match after a literal. No
    byte stands before the first code."""
    writer = _BitWriter()
    for code in codes:
        if code[0] == "literal":
            for value in code[1]:
                writer.bit(0)
                writer.byte(value)
        else:
            _, offset, length = code
            writer.bit(1)
            writer.bit(0)
            _gamma(writer, (offset >> 8) + 3)
            writer.byte(offset & 0xFF)
            _gamma(writer, length - _length_bias(offset))
    for bit in (1, 1, 0):
        writer.bit(bit)
    writer.byte(0)
    return bytes(writer.out)


def with_base(old, new):
    """new[0] as a literal, then its bytes 1 to 4/5 copied from the old file where they
    equal it (a match reaching back into the old file), the rest literals."""
    same = 1
    while same < min(len(old), len(new)) and new[same] == old[same]:
        same += 1
    codes = [("literal", new[:1])]
    if same - 1 >= 5:
        codes += [("match", len(old), same - 1), ("literal", new[same:])]
    else:
        codes += [("literal", new[1:])]
    return with_base_stream(len(old), codes)


def integrity_block_v2(library, member_crcs, records, archive_crc, payload):
    """The 72-byte integrity block of a patch with codings: records are (coding, baseSize,
    baseCrc) per member."""
    fields = [2, crc32(library), *member_crcs]
    for record in records:
        fields += list(record)
    fields += [archive_crc, crc32(payload), 72, INTEGRITY_MAGIC]
    return struct.pack("<18I", *fields)


def coded_member(name, coding, new, old=None):
    """(name, stored stream, new bytes, (coding, baseSize, baseCrc))."""
    if coding == STORED:
        stream = new
    elif coding == PROGRAM:
        stream = delta_program(old, new)
    elif coding == WITH_BASE:
        stream = with_base(old, new)
    else:
        stream = pack_literals(new)
    record = (coding, len(old), crc32(old)) if coding in (PROGRAM, WITH_BASE) else (coding, 0, 0)
    return name, stream, new, record


def coded_patch(run, members, name="patch.exe"):
    """The patch of three coded_member()s, with its integrity block of version 2."""
    streams = [stream for _, stream, _, _ in members]
    pieces = streams + [archive_directory([(n, len(s), len(d)) for n, s, d, _ in members])]
    crc = 0
    for piece in pieces:
        crc = zlib.crc32(piece, crc)
    library = run.module("patch_dll.dll").read_bytes()
    payload = pack_literals(library)
    block = integrity_block_v2(library, [crc32(d) for _, _, d, _ in members], [r for _, _, _, r in members],
                               crc & 0xFFFFFFFF, payload)
    return write_container(run.dir / name, run.module("launcher.exe").read_bytes() + block, pieces, payload,
                           len(library))


# ---- the game folder ---------------------------------------------------------------------


def install(run, exe, timeout=120):
    proc = start_extraction(run, exe)
    outcome = wait_for_end(run, proc, timeout=timeout)
    finish_run(run, proc, outcome)
    return outcome


def expect_all_new(run, exe, files):
    check_equal(install(run, exe), "finish", "end of the run")
    found = {str(p.relative_to(run.game)).replace("/", "\\"): p.read_bytes()
             for p in run.game.rglob("*") if p.is_file()}
    check_equal(sorted(found), sorted(files), "files (no backup or temporary file left)")
    for name, data in files.items():
        check(found[name] == data, f"{name}: not byte-exact ({len(found[name])} bytes, {len(data)} expected)")


OLD_EXE = noise(1, 300_000)
OLD_CFG = b"".join(b"unit%d=%d\r\n" % (i * 7 % 113, i * i % 977) for i in range(3000))
NEW_EXE = next_release(OLD_EXE, 2)
NEW_CFG = next_release(OLD_CFG, 4)
OLD_FILES = {"game.exe": OLD_EXE, "data\\units.cfg": OLD_CFG, "readme.txt": b"the old readme\r\n" * 30}


def delta_members():
    """game.exe as a program, data\\units.cfg as a stream with the old file as its
    history, readme.txt stored."""
    return [coded_member("game.exe", PROGRAM, NEW_EXE, OLD_EXE),
            coded_member("data\\units.cfg", WITH_BASE, NEW_CFG, OLD_CFG),
            coded_member("readme.txt", STORED, noise(5, 20_000))]


# ---- scenarios ---------------------------------------------------------------------------


@scenario(needs=("launcher", "setup"))
def delta_patch_over_the_right_old_files_installs_byte_exact(run):
    put_files(run, OLD_FILES)
    members = delta_members()
    expect_all_new(run, coded_patch(run, members), {n: d for n, _, d, _ in members})


@scenario(needs=("launcher", "setup"))
def packed_stored_and_delta_members_install_together(run):
    # The old readme is read-only, as files copied from a CD are: it is replaced all the same.
    put_files(run, OLD_FILES)
    host(run, "data\\units.cfg").chmod(0o444)
    members = [coded_member("data\\units.cfg", PROGRAM, NEW_CFG, OLD_CFG),
               coded_member("movie.bik", STORED, noise(6, 100_000)),
               coded_member("game.exe", PACKED, NEW_EXE)]
    expect_all_new(run, coded_patch(run, members),
                   {**{n: d for n, _, d, _ in members}, "readme.txt": OLD_FILES["readme.txt"]})


def _edit(run):
    path = host(run, "data\\units.cfg")
    data = bytearray(path.read_bytes())
    data[len(data) // 2] ^= 0x20
    path.write_bytes(data)


def _remove(run):
    host(run, "game.exe").unlink()


def _folder(run):
    host(run, "game.exe").unlink()
    host(run, "game.exe").mkdir()
    (host(run, "game.exe") / "inside.txt").write_bytes(b"a file in a folder")


def _longer(run):
    with open(host(run, "data\\units.cfg"), "ab") as file:
        file.write(b"\r\n")


def _link(run):
    # A link at the name to a file of the right bytes: no link is followed.
    elsewhere = run.dir / "elsewhere.exe"
    elsewhere.write_bytes(OLD_EXE)
    host(run, "game.exe").unlink()
    os.symlink(elsewhere, host(run, "game.exe"))


def _link_in_path(run):
    # data is a link to a folder that holds the right file.
    elsewhere = run.dir / "elsewhere"
    shutil.move(str(run.game / "data"), str(elsewhere))
    os.symlink(elsewhere, run.game / "data")


WRONG_OLD_FILES = [("one byte edited", _edit, True), ("missing", _remove, False), ("a folder", _folder, True),
                   ("two bytes longer", _longer, False), ("a link to the right file", _link, False),
                   ("a link on its path", _link_in_path, False)]


@scenario(needs=("launcher", "setup"))
def an_old_file_that_is_not_the_right_one_changes_nothing(run):
    # Each row: the game folder as it was, the error message shown. The x86 run, under
    # qemu, takes the rows marked for it only.
    x86 = getattr(run.session, "arch", "x64") == "x86"
    exe = coded_patch(run, delta_members())
    for label, spoil, on_x86_too in WRONG_OLD_FILES:
        if x86 and not on_x86_too:
            continue
        shutil.rmtree(run.game)
        run.game.mkdir()
        put_files(run, OLD_FILES)
        spoil(run)
        before = snapshot(run.game)
        check_equal(install(run, exe), "error", f"{label}: end of the run")
        check_equal(snapshot(run.game), before, f"{label}: game folder")


@scenario(needs=("launcher", "setup"))
def a_damaged_delta_changes_nothing(run):
    # A byte of the stream with a base changed, the region's checksum made to match: the
    # decoder and the member's checksum see it, and nothing changes.
    # The same on both builds: the x86 run, under qemu, leaves it to the x64 one.
    if getattr(run.session, "arch", "x64") == "x86":
        run.session.log("the x64 run shows it: nothing more to show")
        return
    put_files(run, OLD_FILES)
    members = delta_members()
    name, stream, data, record = members[1]
    damaged = bytearray(stream)
    damaged[len(damaged) // 2] ^= 0x10
    members[1] = (name, bytes(damaged), data, record)
    before = snapshot(run.game)
    check_equal(install(run, coded_patch(run, members)), "error", "end of the run")
    check_equal(snapshot(run.game), before, "game folder")


def _tool_builds_with(run, option):
    """Whether the packing tool at hand has `build` `option` (its help names it)."""
    if not run.session.mkpatch:
        return False
    result = run.session.run_tool("build", "--help")
    return option.encode() in result.stdout + result.stderr


def _old_game(folder, files):
    """Writes `files` ({stored name: bytes}) into `folder`, an old game for build --base."""
    for name, data in files.items():
        path = folder / name.replace("\\", "/")
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(data)
    return folder


def _codings(run, exe):
    listing = run.session.run_tool("list", exe, "--json")
    check(listing.returncode == 0, f"mkpatch list failed: {listing.stderr.decode(errors='replace')}")
    return [m["coding"] for m in json.loads(listing.stdout.decode("utf-8"))["members"]]


@scenario(needs=("launcher", "setup", "mkpatch"))
def tool_built_delta_patch_installs(run):
    if not _tool_builds_with(run, "--base"):
        run.session.log("the packing tool builds no delta patches (no build --base): nothing to show")
        return
    base = _old_game(run.dir / "base", OLD_FILES)
    new = {"game.exe": NEW_EXE, "data\\units.cfg": NEW_CFG, "readme.txt": noise(7, 50_000)}
    sizes = {}
    for out, extra in ((run.dir / "whole.exe", []), (run.dir / "patch.exe", ["--base", base])):
        args = ["build", "-o", out, "--arch", run.session.arch, "--launcher", run.module("launcher.exe"),
                "--setup", run.module("patch_dll.dll"), *extra]
        for index, (name, data) in enumerate(new.items()):
            args += ["--member", f"{name}={run.write(f'members/{index}', data)}"]
        result = run.session.run_tool(*args)
        check(result.returncode == 0, f"mkpatch {' '.join(map(str, args))} failed: "
              f"{result.stderr.decode(errors='replace')}")
        sizes[out.name] = out.stat().st_size
    # game.exe is noise: packed alone it is as big as it is; against its old file, small.
    check(sizes["patch.exe"] < sizes["whole.exe"] - len(NEW_EXE) // 2, f"the patch carries no delta: {sizes}")
    # The best level keeps the smaller of the two stream forms: here the ranged one. The
    # config's delta saves a few KB, too little to tie the patch to the player's config:
    # it goes whole.
    codings = _codings(run, run.dir / "patch.exe")
    check(codings[0].startswith("delta") and codings[0].endswith(", ranged"),
          f"game.exe is not a delta in the ranged form: {codings}")
    check(not codings[1].startswith("delta"), f"the config's small delta was kept: {codings}")
    put_files(run, OLD_FILES)
    expect_all_new(run, run.dir / "patch.exe", new)


@scenario(needs=("launcher", "setup"))
def delta_of_1_gib_against_1_gib_installs_on_x86_in_little_memory(run):
    # A member of 1 GiB coded against an old file of 1 GiB as a stream with the old file
    # as its history: one literal, then one match over the whole old file but its first
    # byte. Positions in the decoder's output run to 2 GiB; the worker reads the old file
    # through views a window at a time and its own memory stays small. Zeros, so that the
    # old file and the patch are holes and quick to write; the worker reads every byte.
    if getattr(run.session, "arch", "x64") != "x86":
        run.session.log("the x64 build has the address space for any old file: nothing to show")
        return
    size = 1 << 30
    (run.game / "data").mkdir()
    old = run.game / "data" / "world.pak"
    with open(old, "wb") as file:
        file.truncate(size)
    zeros = bytes(MIB)
    old_crc = 0
    for _ in range(size // MIB):
        old_crc = zlib.crc32(zeros, old_crc)
    # The new file: "N" and 2^30 - 1 zeros.
    new_crc = zlib.crc32(b"N")
    for _ in range(size // MIB - 1):
        new_crc = zlib.crc32(zeros, new_crc)
    new_crc = zlib.crc32(zeros[:MIB - 1], new_crc)
    readme = b"the new readme\r\n" * 40
    ini = b"[game]\r\nversion=2\r\n"
    members = [("readme.txt", pack_literals(readme), readme, (PACKED, 0, 0)),
               ("data\\world.pak", with_base_stream(size, [("literal", b"N"), ("match", size, size - 1)]), None,
                (WITH_BASE, size, old_crc & 0xFFFFFFFF)),
               ("game.ini", ini, ini, (STORED, 0, 0))]
    streams = [stream for _, stream, _, _ in members]
    pieces = streams + [archive_directory([("readme.txt", len(streams[0]), len(readme)),
                                           ("data\\world.pak", len(streams[1]), size),
                                           ("game.ini", len(ini), len(ini))])]
    archive_crc = 0
    for piece in pieces:
        archive_crc = zlib.crc32(piece, archive_crc)
    library = run.module("patch_dll.dll").read_bytes()
    payload = pack_literals(library)
    block = integrity_block_v2(library, [crc32(readme), new_crc & 0xFFFFFFFF, crc32(ini)],
                               [r for _, _, _, r in members], archive_crc & 0xFFFFFFFF, payload)
    exe = write_container(run.dir / "patch.exe", run.module("launcher.exe").read_bytes() + block, pieces, payload,
                          len(library))
    proc, outcome, growth = install_watching_memory(run, exe, timeout=900)
    check_equal(outcome, "finish", "end of the run")
    finish_run(run, proc, "finish")
    files = sorted(str(p.relative_to(run.game)) for p in run.game.rglob("*") if p.is_file())
    check_equal(files, ["data/world.pak", "game.ini", "readme.txt"], "files (no backup or temporary file left)")
    world = run.game / "data" / "world.pak"
    check_equal(world.stat().st_size, size, "size of the big member")
    with open(world, "rb") as file:
        check_equal(file.read(1), b"N", "the big member's first byte")
        crc = zlib.crc32(b"N")
        while True:
            piece = file.read(MIB)
            if not piece:
                break
            crc = zlib.crc32(piece, crc)
    check_equal(crc & 0xFFFFFFFF, new_crc & 0xFFFFFFFF, "the big member's CRC-32")
    check_equal((run.game / "readme.txt").read_bytes(), readme, "readme.txt")
    check_equal((run.game / "game.ini").read_bytes(), ini, "game.ini")
    check_memory_growth(run, growth, PRIVATE_MEMORY_BOUND, "a 1 GiB delta")
    # Two GiB on the disk are not left behind for every test run.
    shutil.rmtree(run.game)
    exe.unlink()


# The game as it shipped and the patch's files: the executable, a 123-byte description
# and a config, the two a player edits.
TEXT_OLD = "Стальная гавань II, версия 1.0. Описание кампании: три главы, двенадцать карт.\r\n".encode("cp1251")
TEXT_NEW = TEXT_OLD.replace(b"1.0", b"1.1")
CONFIG_OLD = b"".join(b"key%05d=%08x\r\n" % (i, random.Random(i).getrandbits(32)) for i in range(4000))
CONFIG_NEW = CONFIG_OLD.replace(b"key00100=", b"key00100=1")
SHIPPED = {"game.exe": OLD_EXE, "тексты\\описание.txt": TEXT_OLD.ljust(123, b" "), "config.ini": CONFIG_OLD}
UPDATE = {"game.exe": NEW_EXE, "тексты\\описание.txt": TEXT_NEW.ljust(123, b" "), "config.ini": CONFIG_NEW}


@scenario(needs=("launcher", "setup", "mkpatch"))
def tool_built_patch_installs_over_a_game_whose_text_and_config_the_player_edited(run):
    # The tool, given the game as it shipped, keeps the executable's delta, sends the tiny
    # text whole (its delta saves too little) and the config whole as asked (--whole),
    # though its delta would pay; the player has edited both, and the patch installs.
    if not _tool_builds_with(run, "--whole"):
        run.session.log("the packing tool keeps no member whole (no build --whole): nothing to show")
        return
    base = _old_game(run.dir / "shipped", SHIPPED)
    args = ["build", "--arch", run.session.arch, "--launcher", run.module("launcher.exe"),
            "--setup", run.module("patch_dll.dll"), "--base", base]
    for index, (name, data) in enumerate(UPDATE.items()):
        args += ["--member", f"{name}={run.write(f'update/{index}', data)}"]
    said = {}
    for label, extra in (("unmarked", []), ("marked", ["--whole", "config.ini"])):
        exe = run.dir / f"{label}.exe"
        result = run.session.run_tool(*args, "-o", exe, *extra)
        check(result.returncode == 0, f"mkpatch {label}: {result.stderr.decode(errors='replace')}")
        said[label] = result.stdout.decode("utf-8")
    check(_codings(run, run.dir / "unmarked.exe")[2].startswith("delta"),
          "the config's delta does not pay: --whole has nothing to show")
    codings = _codings(run, run.dir / "marked.exe")
    check(codings[0].startswith("delta") and not any(c.startswith("delta") for c in codings[1:]),
          f"the codings kept: {codings}")
    check("must hold unchanged: 1 of 3 (member 1 'game.exe')" in said["marked"],
          f"the build does not say which old files the patch needs:\n{said['marked']}")
    check("must already hold (the patch creates none): тексты/" in said["marked"],
          f"the build does not name the folder the patch needs:\n{said['marked']}")
    put_files(run, SHIPPED)
    for name in ("тексты\\описание.txt", "config.ini"):
        path = host(run, name)
        path.write_bytes(path.read_bytes().replace(b"1", b"2", 1))
    # Unmarked, the config's delta ties the patch to the config as it shipped: refused.
    before = snapshot(run.game)
    check_equal(install(run, run.dir / "unmarked.exe"), "error", "the unmarked patch: end of the run")
    check_equal(snapshot(run.game), before, "the unmarked patch: game folder")
    expect_all_new(run, run.dir / "marked.exe", UPDATE)


@scenario(needs=("launcher", "setup", "mkpatch"))
def ranged_filtered_stored_and_delta_members_install_byte_exact(run):
    # Built by the tool, which picks each coding: a module's bytes filtered in the ranged
    # form, text in the ranged form, noise stored, and, against the old files, a delta.
    # A damaged copy changes nothing.
    if not _tool_builds_with(run, "--base"):
        run.session.log("the packing tool builds no delta patches (no build --base): nothing to show")
        return
    base = _old_game(run.dir / "base", OLD_FILES)
    module = run.module("patch_dll.dll").read_bytes()
    text = b"".join(b"unit%d=%d\r\n" % (i * 7 % 113, i * i % 977) for i in range(3000))
    patches = {
        "update.exe": ({"game.exe": NEW_EXE, "data\\units.cfg": module, "readme.txt": noise(8, 20_000)},
                       ["--base", base], ["delta", "filtered, ranged", "stored"]),
        "whole.exe": ({"game.exe": text, "data\\units.cfg": module, "readme.txt": noise(9, 20_000)},
                      [], ["packed, ranged", "filtered, ranged", "stored"]),
    }
    for out, (files, extra, expected) in patches.items():
        args = ["build", "-o", run.dir / out, "--arch", run.session.arch, "--launcher", run.module("launcher.exe"),
                "--setup", run.module("patch_dll.dll"), *extra]
        for index, (name, data) in enumerate(files.items()):
            args += ["--member", f"{name}={run.write(f'{out}-members/{index}', data)}"]
        result = run.session.run_tool(*args)
        check(result.returncode == 0, f"mkpatch build {out} failed: {result.stderr.decode(errors='replace')}")
        listing = run.session.run_tool("list", run.dir / out, "--json")
        codings = [m["coding"] for m in json.loads(listing.stdout.decode("utf-8"))["members"]]
        check(all(c.startswith(e) for c, e in zip(codings, expected)), f"{out}: codings {codings}, not {expected}")
    put_files(run, OLD_FILES)
    expect_all_new(run, run.dir / "update.exe", patches["update.exe"][0])
    # The filtered member's stream damaged in its middle: refused before anything changes.
    data = bytearray((run.dir / "whole.exe").read_bytes())
    listing = json.loads(run.session.run_tool("list", run.dir / "whole.exe", "--json").stdout.decode("utf-8"))
    member = listing["members"][1]
    data[member["offset"] + member["packedSize"] // 2] ^= 0x08
    (run.dir / "damaged.exe").write_bytes(bytes(data))
    before = snapshot(run.game)
    check_equal(install(run, run.dir / "damaged.exe"), "error", "damaged patch: end of the run")
    check_equal(snapshot(run.game), before, "damaged patch: game folder")
    expect_all_new(run, run.dir / "whole.exe", patches["whole.exe"][0])
