"""Members of a real patch's size: the worker maps a member's stream a window at a time
and decodes it through a small buffer into the member's file, so its own memory stays
small however big a member is, and the x86 build needs address space for one window and
the buffer only."""

import shutil

from extraction_steps import checked_container, check_memory_growth, finish_run, install_watching_memory
from winetest import (archive_directory, check, check_equal, integrity_block, pack_literals, pack_run, pieces_crc,
                      scenario, write_container, zero_literals, zeros_crc)

MIB = 1024 * 1024

# What the worker may hold of its own beyond the views it maps, while it installs.
PRIVATE_MEMORY_BOUND = 64 * MIB


def zeros_equal(path, length):
    """Whether the file holds exactly `length` zero bytes."""
    chunk = bytes(MIB)
    with open(path, "rb") as file:
        while True:
            piece = file.read(MIB)
            if not piece:
                return length == 0
            if piece != chunk[:len(piece)]:
                return False
            length -= len(piece)


# The small members beside a big one of zeros, data\world.pak, in the scenarios below.
README = "Патч для игры\r\n".encode("cp1251") * 40
INI = b"[game]\r\nversion=2\r\n"


def install_zeros_member(run, exe, size):
    """Runs `exe`, the patch of readme.txt (README), data\\world.pak (`size` zero bytes)
    and game.ini (INI), over an older world.pak to its finish dialog, and checks the game
    folder and that the worker's private memory stayed within the bound."""
    (run.game / "data").mkdir()
    (run.game / "data" / "world.pak").write_bytes(b"the old world" * 1000)
    proc, outcome, growth = install_watching_memory(run, exe, ends=("finish", "error", "er1"))
    check_equal(outcome, "finish", "end of the run")
    finish_run(run, proc, "finish")
    files = sorted(str(p.relative_to(run.game)) for p in run.game.rglob("*") if p.is_file())
    check_equal(files, ["data/world.pak", "game.ini", "readme.txt"], "files (no temporary file left)")
    check_equal((run.game / "data" / "world.pak").stat().st_size, size, "size of the big member")
    check(zeros_equal(run.game / "data" / "world.pak", size), "the big member's bytes")
    check_equal((run.game / "readme.txt").read_bytes(), README, "readme.txt")
    check_equal((run.game / "game.ini").read_bytes(), INI, "game.ini")
    check_memory_growth(run, growth, PRIVATE_MEMORY_BOUND, f"a {size // MIB} MiB member")


def on_x86(run, what_x64_has):
    """Whether the session runs the x86 build, where address space runs out; otherwise the
    log says that the other build has `what_x64_has`, and there is nothing to show."""
    arch = getattr(run.session, "arch", "x64")
    if arch != "x86":
        run.session.log(f"the {arch} build has {what_x64_has}: nothing to show")
    return arch == "x86"


# ---- scenarios ---------------------------------------------------------------------------


@scenario(needs=("launcher", "setup"))
def big_member_installs_in_little_private_memory(run):
    # 192 MiB of zeros packs into a dozen bytes: the worker's own memory cannot hold the
    # member, and need not: it decodes into a small buffer and writes that out as it fills.
    size = 192 * MIB
    stored = [(b"readme.txt", pack_literals(README), len(README)), (b"data\\world.pak", pack_run(0, size), size),
              (b"game.ini", pack_literals(INI), len(INI))]
    install_zeros_member(run, checked_container(run, stored, [README, zeros_crc(size), INI]), size)


@scenario(needs=("launcher", "setup"))
def member_of_almost_4_gib_installs_on_x86(run):
    # The largest member the format holds, 4 GiB less 64 KiB of zeros packed into a dozen
    # bytes: far more than a 32-bit process can map, and it needs none of that, as the
    # worker decodes through a small buffer into the member's file. Positions past 2 GiB
    # and up to the last of 32 bits are on the way.
    if not on_x86(run, "the address space for any member"):
        return
    size = 0xFFFF0000
    stored = [(b"readme.txt", pack_literals(README), len(README)), (b"data\\world.pak", pack_run(0, size), size),
              (b"game.ini", pack_literals(INI), len(INI))]
    exe = checked_container(run, stored, [README, zeros_crc(size), INI])
    install_zeros_member(run, exe, size)
    # Four GiB on the disk are not left behind for every test run.
    shutil.rmtree(run.game)


@scenario(needs=("launcher", "setup"))
def member_with_no_room_for_its_whole_stream_installs(run):
    # A member of 1 GiB stored in literals, 1.125 GiB packed: a 32-bit process has no room
    # for a view of the whole stream beside the member (a worker of old, which mapped both,
    # failed here), and needs none, as the worker views the stream 16 MiB at a time. The member is zeros, so that the patch file is mostly a hole and quickly
    # written; the worker reads every byte of it all the same, for the checksums and the
    # decoding.
    if not on_x86(run, "room for any member's stream and content"):
        return
    size = 1 << 30
    zeros, tail = zero_literals(size)
    first, last = pack_literals(README), pack_literals(INI)
    pieces = [first, zeros, tail, last,
              archive_directory([("readme.txt", len(first), len(README)),
                                 ("data\\world.pak", zeros + len(tail), size),
                                 ("game.ini", len(last), len(INI))])]
    library = run.module("patch_dll.dll").read_bytes()
    payload = pack_literals(library)
    block = integrity_block(library, [README, zeros_crc(size), INI], pieces_crc(pieces), payload)
    exe = write_container(run.dir / "patch.exe", run.module("launcher.exe").read_bytes() + block, pieces,
                          payload, len(library))
    install_zeros_member(run, exe, size)
    # A GiB on the disk is not left behind for every test run.
    shutil.rmtree(run.game)
    exe.unlink()
