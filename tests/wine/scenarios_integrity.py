"""A patch players can trust: its checksums are checked before anything is written, a
patch signed with Authenticode installs, and no write goes through a link planted in the
game folder or at the launcher's temporary library.

Patches are built by the packing tool, which records the checksums; signing uses
osslsigncode with a certificate that openssl makes for the scenario."""

import os
import shutil
import struct
import subprocess

from extraction_steps import (check_bar_positions, content, finish_run, game_files, member, region, start_extraction,
                              wait_for_end)
from winetest import IDOK, check, check_equal, container, integrity_block, pack_literals, scenario

BLOCK_SIZE = 36
OLD_FILES = {"readme.txt": b"the old readme", "data\\maps.pak": b"the game's own maps" * 40,
             "table.dat": b"old table"}


def members(run):
    """Three members, one in the existing subfolder "data"; (name, bytes) pairs."""
    (run.game / "data").mkdir(exist_ok=True)
    return [("readme.txt", "Патч для игры\r\n".encode("cp1251") * 40),
            ("data\\maps.pak", bytes((i * 7 + (i >> 9)) & 0xFF for i in range(70000))),
            ("table.dat", b"[game]\r\nversion=2\r\n")]


def expected_files(pairs):
    return {name: data for name, data in pairs}


def put_old_files(run):
    (run.game / "data").mkdir(exist_ok=True)
    for name, data in OLD_FILES.items():
        (run.game / name.replace("\\", "/")).write_bytes(data)


def pieces(data, end=None):
    """Offsets of the container's pieces, found from `end` as the patch finds them."""
    end = len(data) if end is None else end
    unpacked, packed, _ = struct.unpack_from("<III", data, end - 12)
    payload_at = end - 12 - packed
    (archive_length,) = struct.unpack_from("<I", data, payload_at - 4)
    archive_at = payload_at - 4 - archive_length
    region = data[archive_at:archive_at + archive_length]
    (directory_size,) = struct.unpack_from("<I", region, len(region) - 4)
    count_at = len(region) - directory_size
    entries, pos, offset = [], count_at + 4, 0
    for _ in range(3):
        n = region[pos]
        p, _u = struct.unpack_from("<II", region, pos + 1 + n)
        entries.append({"at": archive_at + offset, "packed": p, "entry": archive_at + pos})
        offset += p
        pos += 9 + n
    return {"payload_at": payload_at, "packed": packed, "archive_at": archive_at, "members": entries}


def expect_launcher_error(run, exe, text, temp_left=()):
    proc = run.start(exe)
    box = run.message_box("Error", pid=proc.pid, timeout=30)
    check_equal(box.text, text, "the launcher's message")
    box.answer(IDOK)
    check_equal(proc.wait(), 0, "exit code")
    check_equal(run.temp_files(), list(temp_left), "temporary folder")


def signing_tools(run):
    missing = [tool for tool in ("openssl", "osslsigncode") if not shutil.which(tool)]
    check(not missing, f"not installed: {', '.join(missing)} (scripts/setup.sh installs them)")


def sign(run, exe, name):
    """`exe` signed with a self-signed certificate made for this scenario; the signed
    file's path and the certificate's."""
    key, cert = run.dir / "key.pem", run.dir / "cert.pem"
    if not cert.exists():
        result = subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes",
                                 "-keyout", str(key), "-out", str(cert), "-days", "2",
                                 "-subj", "/CN=Patch signing test"], capture_output=True, timeout=120)
        check(result.returncode == 0, f"openssl: {result.stderr.decode(errors='replace')}")
    out = run.dir / name
    result = subprocess.run(["osslsigncode", "sign", "-certs", str(cert), "-key", str(key),
                             "-n", "Patch", "-in", str(exe), "-out", str(out)],
                            capture_output=True, timeout=120)
    check(result.returncode == 0, f"osslsigncode sign: {(result.stdout + result.stderr).decode(errors='replace')}")
    return out, cert


def signature_ok(path, cert):
    return subprocess.run(["osslsigncode", "verify", "-CAfile", str(cert), str(path)],
                          capture_output=True, timeout=120).returncode == 0


# ---- scenarios ---------------------------------------------------------------------------


@scenario(needs=("launcher", "setup", "mkpatch"))
def signed_patch_installs(run):
    signing_tools(run)
    pairs = members(run)
    exe = run.build_patch(pairs)
    signed, cert = sign(run, exe, "signed.exe")
    check(signature_ok(signed, cert), "osslsigncode verify refuses the signed patch")
    check(signed.stat().st_size > exe.stat().st_size, "the signature added nothing")
    put_old_files(run)
    proc = start_extraction(run, signed)
    finish_run(run, proc, "finish")
    check_equal(game_files(run), expected_files(pairs), "game folder")
    check_equal(run.temp_files(), [], "temporary folder")


@scenario(needs=("launcher", "setup", "mkpatch"))
def single_byte_flips_change_no_game_file(run):
    # One flip per run, in each member's stream, in the directory and in the setup
    # library's stream; some of them decode to the right length, or even to the same
    # bytes, and only the checksums see them. The native and mkpatch tests flip every
    # byte; this table shows the real patch refusing them.
    signing_tools(run)
    pairs = members(run)
    exe = run.build_patch(pairs)
    good = exe.read_bytes()
    p = pieces(good)
    m = p["members"]
    member_flips = [
        ("member 1, a literal byte", m[0]["at"] + 40, 0x01),
        ("member 2, its first byte", m[1]["at"], 0x80),
        ("member 2, the middle of its stream", m[1]["at"] + m[1]["packed"] // 2, 0xFF),
        ("member 3, its end marker's last bit (decodes to the same bytes)",
         m[2]["at"] + m[2]["packed"] - 1, 0x01),
        ("member 3's name in the directory", m[2]["entry"] + 1, 0x01),
        ("member 2's stream in a signed patch", None, 0x04),
    ]
    payload_flips = [
        ("setup library, a byte in its stream", p["payload_at"] + p["packed"] // 3, 0x10),
        ("setup library, its end marker's last bit", p["payload_at"] + p["packed"] - 1, 0x01),
    ]
    signed, cert = sign(run, exe, "signed.exe")
    for label, at, mask in member_flips:
        try:
            if at is None:
                data = bytearray(signed.read_bytes())
                data[m[1]["at"] + m[1]["packed"] // 3] ^= mask
                damaged = run.write("damaged-signed.exe", bytes(data))
                check(not signature_ok(damaged, cert), "the signature still verifies")
            else:
                data = bytearray(good)
                data[at] ^= mask
                damaged = run.write("damaged.exe", bytes(data))
            put_old_files(run)
            proc = start_extraction(run, damaged)
            finish_run(run, proc, "error")
            check_equal(game_files(run), OLD_FILES, "game folder")
        except AssertionError as failure:
            raise type(failure)(f"{label}: {failure}") from None
    for label, at, mask in payload_flips:
        try:
            data = bytearray(good)
            data[at] ^= mask
            expect_launcher_error(run, run.write("damaged.exe", bytes(data)), "Error #i1")
            check_equal(game_files(run), OLD_FILES, "game folder")
        except AssertionError as failure:
            raise type(failure)(f"{label}: {failure}") from None


@scenario(needs=("launcher", "setup", "mkpatch"))
def container_without_checksums_installs(run):
    # The packing tool's patch with the block cut out, as another writer lays it out.
    # Such a writer knows no other coding than packed (tagged): the members are ones that
    # pack smaller, packed at the fast level, so that the tool writes them tagged and the
    # block is the first version's.
    (run.game / "data").mkdir(exist_ok=True)
    pairs = [(name, data * 8) for name, data in members(run)]
    data = run.build_patch(pairs, extra=("--level", "fast")).read_bytes()
    at = pieces(data)["archive_at"]
    check_equal(data[at - 4:at], b"CHCK", "the block's magic in front of the archive")
    check_equal(struct.unpack_from("<I", data, at - 8)[0], BLOCK_SIZE, "the block's length")
    exe = run.write("plain.exe", data[:at - BLOCK_SIZE] + data[at:])
    proc = start_extraction(run, exe)
    finish_run(run, proc, "finish")
    check_equal(game_files(run), expected_files(pairs), "game folder")


@scenario(needs=("launcher", "setup", "mkpatch"))
def link_at_a_members_folder_is_not_followed(run):
    # Wine maps a Unix symbolic link to a folder as a reparse point: a link planted at a
    # member's subfolder, pointing outside the game folder, fails that member, and with
    # it the run: no game file changes.
    pairs = members(run)
    exe = run.build_patch(pairs)
    outside = run.dir / "outside"
    outside.mkdir()
    shutil.rmtree(run.game / "data")
    os.symlink(outside, run.game / "data")
    proc = start_extraction(run, exe)
    finish_run(run, proc, "error")
    check_equal(sorted(p.name for p in outside.iterdir()), [], "folder outside the game folder")
    check((run.game / "data").is_symlink(), "the link was replaced")
    check_equal(game_files(run), {}, "game folder")


@scenario(needs=("launcher", "setup", "mkpatch"))
def link_at_a_members_name_is_not_written_through(run):
    # A link at the member's own name, pointing at a file outside. Windows reports it as
    # a reparse point and the member fails; Wine 8 shows a Unix link to a file as the file
    # itself, and there the move replaces the link, not the file it points to. Either way
    # the file outside stays as it was.
    pairs = members(run)
    exe = run.build_patch(pairs)
    victim = run.dir / "victim.txt"
    victim.write_bytes(b"not the patch's to change")
    os.symlink(victim, run.game / "readme.txt")
    proc = start_extraction(run, exe)
    outcome = wait_for_end(run, proc)
    refused = (run.game / "readme.txt").is_symlink()
    check_equal(outcome, "error" if refused else "finish", "end of the run")
    finish_run(run, proc, outcome)
    check_equal(victim.read_bytes(), b"not the patch's to change", "the file outside")
    if not refused:
        check_equal(game_files(run), expected_files(pairs), "game folder")


@scenario(needs=("launcher", "setup", "mkpatch"))
def link_at_the_temporary_library_makes_the_create_fail(run):
    # A link at testr43.dll that the launcher cannot remove, pointing where no file is yet:
    # the create must fail on the link ("Error #i1") rather than make the file it points
    # at. (A link to an existing file cannot be shown here: Wine 8 shows a Unix link to a
    # file as the file itself, and deleting the link deletes the file it points to.)
    exe = run.build_patch(members(run))
    target = run.dir / "elsewhere" / "planted.dll"
    target.parent.mkdir()
    os.symlink(target, run.temp / "testr43.dll")
    expect_launcher_error(run, exe, "Error #i1", temp_left=["testr43.dll"])
    check(not target.exists(), "the launcher wrote through the link")
    check_equal(os.listdir(target.parent), [], "the folder the link points into")
    check_equal(game_files(run), {}, "game folder")


@scenario(needs=("launcher", "setup"))
def bar_keeps_its_positions_with_checksums(run):
    # Packed sizes 100, 200 and 50 in a container that carries checksums: every member is
    # decoded and checked before the first is written, and the bar still goes 0, 280, 850,
    # 1000 and nothing else (fixtures/bar_watch.cpp records what the bar receives).
    data = [content(1, 60), content(2, 150), content(3, 30)]
    stored = [member("one.bin", data[0], packed_size=100), member("two.bin", data[1], packed_size=200),
              member("three.bin", data[2], packed_size=50)]
    archive = region(stored)
    library = run.module("patch_dll.dll").read_bytes()
    payload = pack_literals(library)
    launcher = run.module("launcher.exe").read_bytes() + integrity_block(library, data, archive, payload)
    exe = run.write("patch.exe", container(launcher, payload=payload, unpacked_size=len(library),
                                           archive=archive))
    check_bar_positions(run, exe)
    check_equal(game_files(run), {"one.bin": data[0], "two.bin": data[1], "three.bin": data[2]},
                "game folder")
