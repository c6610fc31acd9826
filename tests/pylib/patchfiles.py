"""What the Python tests know of the patch's files, written once for all of them:

  resource identifiers   read from patch_dll/resource.h, never copied by hand;
  pack_literals,         packed streams made without the packing tool: literals only, or
  pack_run               one byte repeated;
  archive_region,        a test-only writer of archive regions, integrity blocks and
  integrity_block,       containers, for containers the packing tool refuses to write
  container              (damaged ones, foreign libraries, odd names);
  write_container,       the same for archives of gigabytes, written piece by piece with
  zero_literals          their zeros left as holes;
  parse_container,       the pieces of a container, found from its end as the patch finds
  parse_integrity        them, and the integrity block in front of its region (either
                         version), so that the tool is not only checked against itself;
  pe_module              the smallest Windows module the packing tool's checks accept;
  run_tool_tests,        the main of a test script of the packing tool, which takes the
  MKPATCH, mkpatch       tool's path from --mkpatch; the tool's path, and running it.

Import it with the folder on the path:

    sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[N] / "pylib"))
    import patchfiles
"""

import argparse
import os
import pathlib
import random
import re
import resource
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import unittest
import zlib

SOURCE_ROOT = pathlib.Path(__file__).resolve().parents[2]

CONTAINER_MAGIC = 0xFFAAFFAA
MAGIC = struct.pack("<I", CONTAINER_MAGIC)  # the bytes AA FF AA FF
INTEGRITY_MAGIC = 0x4B434843                # "CHCK"
INTEGRITY_BLOCK_SIZE = 36
INTEGRITY_BLOCK_SIZE_CODINGS = 72  # version 2: each member's coding and old file
CODING_PACKED, CODING_STORED, CODING_DELTA_PROGRAM, CODING_DELTA_WITH_BASE = 0, 1, 2, 3
CODING_PACKED_RANGED, CODING_FILTERED_RANGED = 6, 7
CODING_NAMES = ("packed", "stored", "delta program", "delta with base", "delta program, ranged",
                "delta with base, ranged", "packed, ranged", "filtered, ranged")
# A member packed alone, in the tagged or the ranged form (the build keeps the smaller).
PACKED_ALONE = ("packed", "packed, ranged", "filtered, ranged")
SETUP_ENTRY = b"?a1@@YGHPAUHINSTANCE__@@0PADH@Z"
I386, AMD64 = 0x014C, 0x8664


def resource_ids(header=SOURCE_ROOT / "patch_dll" / "resource.h"):
    """Every `#define NAME number` of the setup library's resource header."""
    ids = {}
    for name, value in re.findall(r"^#define\s+(ID\w+)\s+(\d+)\s*$", header.read_text(), re.M):
        ids[name] = int(value)
    return ids


globals().update(resource_ids())


class _BitWriter:
    """Packed-stream writer: control bits gather in tag bytes that take their place in
    the stream when their first bit is written, data bytes go where they are written."""

    def __init__(self):
        self.out = bytearray()
        self.tag_at = 0
        self.bits_left = 0

    def bit(self, value):
        if self.bits_left == 0:
            self.tag_at = len(self.out)
            self.out.append(0)
            self.bits_left = 8
        self.bits_left -= 1
        if value:
            self.out[self.tag_at] |= 1 << self.bits_left

    def byte(self, value):
        self.out.append(value)


def pack_literals(data):
    """A packed stream of `data` that uses nothing but literals: the first byte, then a
    0 bit and the byte for each further byte, then the end marker (bits 1 1 0, byte 0)."""
    data = bytes(data)
    if not data:
        raise ValueError("a packed stream holds at least one byte")
    writer = _BitWriter()
    writer.byte(data[0])
    for value in data[1:]:
        writer.bit(0)
        writer.byte(value)
    for value in (1, 1, 0):
        writer.bit(value)
    writer.byte(0)
    return bytes(writer.out)


def pack_run(value, length):
    """A packed stream of `length` (5 to 2^32 - 1) bytes `value`, a dozen bytes long: the
    first byte, then one match of offset 1 over the rest (gamma 3 and the offset byte 1,
    then the length less 2 in gamma code), then the end marker."""
    if not 5 <= length < 1 << 32:
        raise ValueError("a run packs as one match from 5 bytes on")
    writer = _BitWriter()
    writer.byte(value)

    def gamma(number):
        bits = bin(number)[3:]
        for index, bit in enumerate(bits):
            writer.bit(int(bit))
            writer.bit(1 if index + 1 < len(bits) else 0)

    writer.bit(1)
    writer.bit(0)
    gamma(3)
    writer.byte(1)
    gamma(length - 1 - 2)
    for bit in (1, 1, 0):
        writer.bit(bit)
    writer.byte(0)
    return bytes(writer.out)


def _name_bytes(name):
    return name if isinstance(name, bytes) else name.encode("cp1251")


def archive_directory(entries, member_count=None, magic=CONTAINER_MAGIC):
    """The directory that ends an archive region, for `entries`, a list of (name,
    packedSize, unpackedSize); names are str (written in cp1251) or bytes. member_count
    and magic may be set to values that the reader must reject or ignore."""
    fields = bytearray()
    for name, packed_size, unpacked_size in entries:
        name = _name_bytes(name)
        fields += bytes([len(name)]) + name + struct.pack("<II", packed_size, unpacked_size)
    count = len(entries) if member_count is None else member_count
    return struct.pack("<II", magic, count) + bytes(fields) + struct.pack("<I", 8 + len(fields))


def archive_region(members, member_count=None, magic=CONTAINER_MAGIC):
    """The archive region for `members`, a list of (name, data) or (name, packed bytes,
    unpackedSize) tuples; names are str (written in cp1251) or bytes. member_count and
    magic as for archive_directory."""
    data_part = bytearray()
    entries = []
    for member in members:
        if len(member) == 2:
            name, data = member
            packed, unpacked = pack_literals(data), len(data)
        else:
            name, packed, unpacked = member
        data_part += packed
        entries.append((name, len(packed), unpacked))
    return bytes(data_part) + archive_directory(entries, member_count, magic)


def zero_literals(length):
    """pack_literals(bytes(length)) without holding it: (how many zero bytes it begins
    with, the bytes that end it). Such a stream is groups of a tag byte and eight literals,
    all zero, up to the tag byte of its end marker."""
    groups, rest = divmod(length - 1, 8)
    return 1 + 9 * groups, pack_literals(bytes(1 + rest))[1:]


_ZEROS = bytes(1 << 20)


def zeros_crc(length, crc=0):
    """The CRC-32 of `length` zero bytes, continued from `crc`."""
    while length > 0:
        crc = zlib.crc32(_ZEROS[:min(length, len(_ZEROS))], crc)
        length -= len(_ZEROS)
    return crc & 0xFFFFFFFF


def pieces_crc(pieces):
    """The CRC-32 of pieces as write_container takes them."""
    crc = 0
    for piece in pieces:
        crc = zeros_crc(piece, crc) if isinstance(piece, int) else zlib.crc32(piece, crc)
    return crc & 0xFFFFFFFF


def write_container(path, launcher, archive_pieces, payload, unpacked_size):
    """container(launcher, archive=..., payload=payload, unpacked_size=...) written to
    `path` piece by piece, for archives too big to hold in memory: each archive piece is
    bytes, or an int that stands for that many zero bytes, left as a hole in the file."""
    length = 0
    with open(path, "wb") as out:
        out.write(launcher)
        for piece in archive_pieces:
            if isinstance(piece, int):
                out.seek(piece, 1)
                length += piece
            else:
                out.write(piece)
                length += len(piece)
        out.write(struct.pack("<I", length))
        out.write(payload)
        out.write(struct.pack("<III", unpacked_size, len(payload), CONTAINER_MAGIC))
    return path


def crc32(data):
    return zlib.crc32(bytes(data)) & 0xFFFFFFFF


def integrity_block(library, member_data, archive, payload):
    """The 36-byte integrity block that goes between the launcher and the archive region:
    version 1, the CRC-32 of the setup library and of each member's unpacked bytes, of the
    archive region and of the payload as stored, the block's length and the magic "CHCK".
    A member's data or the archive may also be given as their CRC-32 (an int), for those
    too big to hold."""
    def crc_of(data):
        return data if isinstance(data, int) else crc32(data)

    return struct.pack("<9I", 1, crc32(library), *(crc_of(d) for d in member_data),
                       crc_of(archive), crc32(payload), INTEGRITY_BLOCK_SIZE, INTEGRITY_MAGIC)


def container(launcher, library=None, archive=b"", payload=None, unpacked_size=None,
              packed_size=None, magic=CONTAINER_MAGIC, archive_length=None):
    """Launcher bytes + archive region + archiveLength + payload + trailer.

    library: the setup library's bytes, packed as the payload; or payload: the payload
    block as it stands. unpacked_size, packed_size, magic and archive_length override the
    values that a correct container holds."""
    if payload is None:
        payload = pack_literals(library)
    if unpacked_size is None:
        unpacked_size = len(library) if library is not None else len(payload)
    if packed_size is None:
        packed_size = len(payload)
    if archive_length is None:
        archive_length = len(archive)
    return (bytes(launcher) + bytes(archive) + struct.pack("<I", archive_length) + bytes(payload)
            + struct.pack("<III", unpacked_size, packed_size, magic))


def parse_container(data, end=None):
    """The container's pieces, found from `end` (the file's end unless given: a signed
    patch ends before its certificate table) as the patch finds them."""
    end = len(data) if end is None else end
    unpacked, packed, magic = struct.unpack_from("<III", data, end - 12)
    payload_at = end - 12 - packed
    (archive_length,) = struct.unpack_from("<I", data, payload_at - 4)
    archive_at = payload_at - 4 - archive_length
    region = data[archive_at:payload_at - 4]
    (directory_size,) = struct.unpack_from("<I", region, len(region) - 4)
    count_at = len(region) - directory_size
    (count,) = struct.unpack_from("<I", region, count_at)
    members, pos, offset = [], count_at + 4, 0
    for _ in range(count):
        n = region[pos]
        name = region[pos + 1:pos + 1 + n]
        p, u = struct.unpack_from("<II", region, pos + 1 + n)
        members.append({"name": name, "packed": p, "unpacked": u, "offset": archive_at + offset})
        offset += p
        pos += 9 + n
    return {"unpacked": unpacked, "packed": packed, "magic": magic, "payload_at": payload_at,
            "archive_at": archive_at, "archive_length": archive_length,
            "directory_size": directory_size, "directory_magic": region[count_at - 4:count_at],
            "directory_at": archive_at + count_at - 4,
            "count": count, "members": members, "entries_end": pos, "region": region}


def parse_integrity(data, archive_at):
    """The integrity block that ends at archive_at, read backwards as the patch reads it:
    None without the magic; else its version, offset and size, the CRCs, and each
    member's (coding, baseSize, baseCrc), all packed for version 1."""
    if archive_at < 8 or struct.unpack_from("<I", data, archive_at - 4)[0] != INTEGRITY_MAGIC:
        return None
    (size,) = struct.unpack_from("<I", data, archive_at - 8)
    at = archive_at - size
    version, library, *members = struct.unpack_from("<5I", data, at)
    codings = [(CODING_PACKED, 0, 0)] * 3
    if version == 2:
        fields = struct.unpack_from("<9I", data, at + 20)
        codings = [tuple(fields[3 * k:3 * k + 3]) for k in range(3)]
    archive_crc, payload_crc = struct.unpack_from("<II", data, archive_at - 16)
    return {"version": version, "offset": at, "size": size, "library_crc": library,
            "member_crcs": members, "codings": codings, "archive_crc": archive_crc,
            "payload_crc": payload_crc}


def pe_module(machine=I386, dll=False, export=None, pe32_plus=None, padding=b""):
    """The smallest Windows module the packing tool's checks read: DOS and PE headers, the
    optional header with 16 data directories, and one section holding the export
    directory, its name table and one name. `padding` follows, to give it some bulk."""
    pe32_plus = machine == AMD64 if pe32_plus is None else pe32_plus
    d = bytearray(0x400)
    d[0:2] = b"MZ"
    struct.pack_into("<I", d, 0x3C, 0x40)
    d[0x40:0x44] = b"PE\0\0"
    directories = 112 if pe32_plus else 96
    optional_size = directories + 16 * 8
    struct.pack_into("<HHIIIHH", d, 0x44, machine, 1, 0, 0, 0, optional_size,
                     0x0002 | (0x2000 if dll else 0))
    optional = 0x58
    struct.pack_into("<H", d, optional, 0x20B if pe32_plus else 0x10B)
    struct.pack_into("<I", d, optional + directories - 4, 16)
    section = optional + optional_size
    d[section:section + 8] = b".edata\0\0"
    struct.pack_into("<IIII", d, section + 8, 0x200, 0x1000, 0x200, 0x200)
    if export:
        struct.pack_into("<II", d, optional + directories, 0x1000, 40)
        struct.pack_into("<I", d, 0x200 + 24, 1)
        struct.pack_into("<I", d, 0x200 + 32, 0x1028)
        struct.pack_into("<I", d, 0x228, 0x1030)
        d[0x230:0x230 + len(export) + 1] = export + b"\0"
    return bytes(d) + padding


class WorkdirTestCase(unittest.TestCase):
    """A test with a folder of its own, removed afterwards. Names given to path, write and
    read are taken inside it (an absolute path stays as it is); write makes the folders a
    name needs."""
    prefix = "mkpatch-test-"

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix=self.prefix)

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def path(self, *parts):
        return os.path.join(self.dir, *parts)

    def write(self, name, data):
        p = self.path(name)
        os.makedirs(os.path.dirname(p), exist_ok=True)
        with open(p, "wb") as f:
            f.write(data)
        return p

    def read(self, name):
        with open(self.path(name), "rb") as f:
            return f.read()


MKPATCH = None  # the tool under test, an absolute path: set by run_tool_tests


def text_like(size, seed):
    """Bytes that pack well but not to nothing: words drawn from a small list, each with a
    byte of noise after it; the same for the same seed."""
    rng = random.Random(seed)
    words = [b"steel", b"haven", b"map", b"unit", b"tower", b"gold", b"\r\n"]
    out = bytearray()
    while len(out) < size:
        out += rng.choice(words) + bytes([rng.randrange(256)])
    return bytes(out[:size])


def mkpatch(*args, cwd=None, stdin=None, stdout=subprocess.PIPE, address_space=None,
            file_size=None, env=None, timeout=120):
    """Runs the tool under test and returns its CompletedProcess. stdin: bytes to give it
    on standard input; address_space: a limit on its memory, in bytes; file_size: a limit
    on what it may write to a file (stdout included), with SIGXFSZ ignored so that the
    write fails rather than the process; env: variables to set for it."""
    def limits():
        if address_space is not None:
            resource.setrlimit(resource.RLIMIT_AS, (address_space, address_space))
        if file_size is not None:
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
            resource.setrlimit(resource.RLIMIT_FSIZE, (file_size, file_size))
    return subprocess.run([MKPATCH, *args], cwd=cwd, input=stdin, stdout=stdout,
                          stderr=subprocess.PIPE, timeout=timeout,
                          env={**os.environ, **env} if env else None,
                          preexec_fn=limits if (address_space, file_size) != (None, None) else None)


def run_tool_tests():
    """Runs the calling script's unittest tests: takes --mkpatch PATH from the command line
    into MKPATCH (made absolute). The tool keeps its temporary files in $TMPDIR: for the
    run that is a folder of the run's own, removed afterwards, so that neither the tool nor
    the tests leave anything elsewhere."""
    global MKPATCH
    parser = argparse.ArgumentParser(add_help=False)
    parser.add_argument("--mkpatch", required=True)
    args, rest = parser.parse_known_args()
    MKPATCH = os.path.abspath(args.mkpatch)
    scratch = tempfile.mkdtemp(prefix="mkpatch-tests-")
    os.environ["TMPDIR"] = scratch
    tempfile.tempdir = scratch
    try:
        program = unittest.main(argv=[sys.argv[0]] + rest, module="__main__", exit=False)
    finally:
        tempfile.tempdir = None
        shutil.rmtree(scratch, ignore_errors=True)
    sys.exit(0 if program.result.wasSuccessful() else 1)
