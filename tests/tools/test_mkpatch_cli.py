#!/usr/bin/env python3
"""End-to-end tests of the mkpatch command line: build, list, verify, extract, pack and
unpack, each refusal with its exit status and message, determinism, and that a failure
leaves no file behind.

    test_mkpatch_cli.py --mkpatch PATH [unittest options]

The container is also read here independently, byte by byte, so that the tool is not
only checked against itself.
"""

import argparse
import json
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest

MKPATCH = None
MAGIC = b"\xAA\xFF\xAA\xFF"


def run(*args, cwd=None):
    return subprocess.run([MKPATCH, *args], cwd=cwd, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, timeout=120)


def parse_container(data):
    """The container's pieces, found from the end as the patch finds them."""
    unpacked, packed, magic = struct.unpack_from("<III", data, len(data) - 12)
    payload_at = len(data) - 12 - packed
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
            "count": count, "members": members, "entries_end": pos, "region": region}


def sample(size, seed):
    """Text-like bytes that pack well but not trivially."""
    words = [b"patch", b"steel", b"haven", b"\x00\x01\x02", b"level", b"map", b"\xC0\xFF"]
    out, x = bytearray(), seed
    while len(out) < size:
        x = (x * 1103515245 + 12345) & 0xFFFFFFFF
        out += words[(x >> 16) % len(words)]
        out.append((x >> 8) & 0xFF)
    return bytes(out[:size])


class Workdir(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="mkpatch-test-")
        self.launcher = self.write("launcher.exe", b"MZ" + sample(3000, 1))
        self.setup_lib = self.write("setup.dll", b"MZ" + sample(20000, 2))
        self.files = [self.write("m%d.bin" % k, sample(size, 10 + k))
                      for k, size in enumerate((5000, 12000, 1))]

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

    def read(self, p):
        with open(p, "rb") as f:
            return f.read()

    def build(self, out, names=("game.exe", "data/world.pak", "readme.txt"), files=None,
              extra=()):
        files = files or self.files
        args = ["build", "-o", out, "--launcher", self.launcher, "--setup", self.setup_lib]
        for name, f in zip(names, files):
            args += ["--member", "%s=%s" % (name, f)]
        return run(*args, *extra)

    def assertFails(self, result, status, *fragments):
        err = result.stderr.decode("utf-8", "replace")
        self.assertEqual(result.returncode, status, err)
        self.assertTrue(err.startswith("mkpatch: error: "), err)
        for fragment in fragments:
            self.assertIn(fragment, err)

    def assertOnlyFiles(self, folder, names):
        self.assertEqual(sorted(os.listdir(folder)), sorted(names))


class BuildAndRead(Workdir):
    def test_layout_round_trip(self):
        out = self.path("patch.exe")
        r = self.build(out, names=("game.exe", "data/Ёлка №1.pak", "readme.txt"))
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stderr, b"")  # no progress when stderr is not a terminal
        data = self.read(out)
        c = parse_container(data)
        launcher, setup = self.read(self.launcher), self.read(self.setup_lib)
        self.assertEqual(data[:len(launcher)], launcher)
        # The integrity block (36 bytes, ending in "CHCK") lies between the two.
        self.assertEqual(c["archive_at"], len(launcher) + 36)
        self.assertEqual(data[c["archive_at"] - 4:c["archive_at"]], b"CHCK")
        self.assertEqual(c["magic"], 0xFFAAFFAA)
        self.assertEqual(data[-4:], MAGIC)
        self.assertEqual(c["unpacked"], len(setup))
        self.assertEqual(c["count"], 3)
        self.assertEqual(c["directory_magic"], MAGIC)
        self.assertEqual(c["entries_end"], len(c["region"]) - 4)
        names = [m["name"] for m in c["members"]]
        self.assertEqual(names, [b"game.exe", "data\\Ёлка №1.pak".encode("cp1251"),
                                 b"readme.txt"])
        self.assertEqual(c["directory_size"], 8 + sum(9 + len(n) for n in names))
        self.assertEqual(sum(m["packed"] for m in c["members"]),
                         c["archive_length"] - c["directory_size"] - 4)
        self.assertEqual([m["unpacked"] for m in c["members"]],
                         [len(self.read(f)) for f in self.files])

        r = run("list", out, "--json")
        self.assertEqual(r.returncode, 0, r.stderr)
        listing = json.loads(r.stdout.decode("utf-8"))
        self.assertEqual([m["name"] for m in listing["members"]],
                         ["game.exe", "data\\Ёлка №1.pak", "readme.txt"])
        self.assertEqual(listing["launcherSize"], len(launcher))
        self.assertEqual(listing["trailer"]["packedSize"], c["packed"])
        self.assertEqual(listing["archive"]["archiveLength"], c["archive_length"])
        self.assertEqual([m["packedSize"] for m in listing["members"]],
                         [m["packed"] for m in c["members"]])
        r = run("list", out)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("data\\Ёлка №1.pak", r.stdout.decode("utf-8"))
        self.assertIn("magic 0xFFAAFFAA", r.stdout.decode("utf-8"))

        r = run("verify", out)
        self.assertEqual(r.returncode, 0, r.stderr)

        target = self.path("out")
        r = run("extract", out, "-C", target, "--setup-library", self.path("lib.dll"))
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(self.read(self.path("out", "game.exe")), self.read(self.files[0]))
        self.assertEqual(self.read(self.path("out", "data", "Ёлка №1.pak")),
                         self.read(self.files[1]))
        self.assertEqual(self.read(self.path("out", "readme.txt")), self.read(self.files[2]))
        self.assertEqual(self.read(self.path("lib.dll")), setup)
        self.assertOnlyFiles(target, ["game.exe", "data", "readme.txt"])

    def test_same_inputs_same_bytes(self):
        for level in ("best", "fast"):
            a, b = self.path("a-%s.exe" % level), self.path("b-%s.exe" % level)
            self.assertEqual(self.build(a, extra=("--level", level)).returncode, 0)
            self.assertEqual(self.build(b, extra=("--level", level)).returncode, 0)
            self.assertEqual(self.read(a), self.read(b), level)
            self.assertEqual(run("verify", a).returncode, 0)

    def test_every_1251_character_in_a_name(self):
        chars = "".join(bytes([b]).decode("cp1251") for b in range(0x80, 0x100) if b != 0x98)
        # Split into folders of 32, so that each component stays well within a file name's
        # 255 bytes once in UTF-8, and the whole path within what every file system takes.
        parts = [chars[i:i + 32] for i in range(0, len(chars), 32)]
        name = "dir\\" + "\\".join(parts) + ".txt"
        out = self.path("patch.exe")
        r = self.build(out, names=("a", name, "b"))
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(parse_container(self.read(out))["members"][1]["name"],
                         name.encode("cp1251"))
        listing = json.loads(run("list", out, "--json").stdout.decode("utf-8"))
        self.assertEqual(listing["members"][1]["name"], name)
        r = run("extract", out, "-C", self.path("x"))
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(self.read(self.path("x", "dir", *parts[:-1], parts[-1] + ".txt")),
                         self.read(self.files[1]))

    def test_longest_name(self):
        out = self.path("patch.exe")
        longest = "Ж" * 215 + ".dat"  # 219 bytes in 1251, 434 in UTF-8
        r = self.build(out, names=("a", longest, "b"))
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(len(parse_container(self.read(out))["members"][1]["name"]), 219)
        self.assertEqual(run("verify", out).returncode, 0)

    def test_built_in_modules(self):
        # With the Windows modules built into the tool, a patch needs only its members;
        # without them the tool says how to go on.
        for arch in ("x86", "x64"):
            out = self.path("patch-%s.exe" % arch)
            args = ["build", "-o", out, "--arch", arch]
            for name, f in zip(("a", "b", "c"), self.files):
                args += ["--member", "%s=%s" % (name, f)]
            r = run(*args)
            if r.returncode == 0:
                data = self.read(out)
                self.assertEqual(data[:2], b"MZ", arch)
                self.assertEqual(run("verify", out).returncode, 0, arch)
                lib = self.path("lib-%s.dll" % arch)
                self.assertEqual(run("extract", out, "-C", self.path("x" + arch),
                                     "--setup-library", lib).returncode, 0)
                self.assertEqual(self.read(lib)[:2], b"MZ")
            else:
                self.assertFails(r, 1, "no %s launcher" % arch, "--launcher")
                self.assertFalse(os.path.exists(out))

    def test_replaces_an_existing_output(self):
        out = self.write("patch.exe", b"old")
        self.assertEqual(self.build(out).returncode, 0)
        self.assertEqual(run("verify", out).returncode, 0)
        self.assertOnlyFiles(self.dir, ["launcher.exe", "setup.dll", "m0.bin", "m1.bin",
                                        "m2.bin", "patch.exe"])


class BuildRefusals(Workdir):
    def test_names(self):
        cases = [
            ("not in 1251", ("a", "日本.txt", "b"), "member 2 '日本.txt'", "U+65E5"),
            ("Latin accent", ("café", "a", "b"), "member 1", "U+00E9"),
            ("empty", ("", "a", "b"), "member 1 ''", "empty"),
            ("220 bytes in 1251", ("a", "b", "Ж" * 216 + ".dat"), "member 3", "219 bytes"),
            ("absolute", ("/etc/passwd", "a", "b"), "member 1", "absolute"),
            ("backslash absolute", ("a", "\\windows\\x.ini", "b"), "member 2", "absolute"),
            ("drive", ("C:/game.exe", "a", "b"), "member 1", "colon"),
            ("stream", ("a", "b", "game.exe:x"), "member 3", "colon"),
            ("parent", ("../game.exe", "a", "b"), "member 1", "'..'"),
            ("inner parent", ("a", "data/../../x", "b"), "member 2", "'..'"),
            ("dot", ("./a", "b", "c"), "member 1", "'.'"),
            ("empty component", ("a//b", "c", "d"), "member 1", "empty"),
            ("trailing separator", ("a/", "c", "d"), "member 1", "empty"),
            ("trailing dot", ("a", "name.", "d"), "member 2", "dot"),
            ("device", ("a", "b", "data/nul.txt"), "member 3", "device"),
            ("forbidden character", ("a?b", "c", "d"), "member 1", "control character"),
            ("same file twice", ("Data/Game.exe", "x", "data\\game.EXE"), "member 3",
             "member 1"),
            ("same Cyrillic file twice", ("Ёлка", "x", "ёЛКА"), "member 3", "member 1"),
            ("file and folder of one name", ("Data", "x", "data/units.cfg"), "member 3",
             "folder of the same name with member 1"),
            ("folder before file", ("maps/a/b.map", "x", "MAPS/A"), "member 3", "member 1"),
        ]
        for label, names, who, why in cases:
            with self.subTest(label):
                out = self.path("patch.exe")
                r = self.build(out, names=names)
                self.assertFails(r, 1, who, why)
                self.assertFalse(os.path.exists(out))

    def test_usage(self):
        f = self.files[0]
        m = ["--member", "a=" + f, "--member", "b=" + f, "--member", "c=" + f]
        out = self.path("patch.exe")
        cases = [
            ("two members", ["build", "-o", out, "--member", "a=" + f, "--member", "b=" + f],
             "exactly three"),
            ("four members", ["build", "-o", out, *m, "--member", "d=" + f], "exactly three"),
            ("no output", ["build", *m], "-o"),
            ("unknown option", ["build", "-o", out, *m, "--fast"], "unknown option"),
            ("bad arch", ["build", "-o", out, *m, "--arch", "arm"], "--arch"),
            ("bad level", ["build", "-o", out, *m, "--level", "max"], "--level"),
            ("member without =", ["build", "-o", out, "--member", f, *m], "NAME=PATH"),
            ("option without value", ["build", "-o", out, *m, "--launcher"], "needs a value"),
            ("stray operand", ["build", "-o", out, *m, "extra"], "unexpected"),
            ("no command", [], "no command"),
            ("unknown command", ["frobnicate"], "unknown command"),
            ("list without file", ["list"], "no patch"),
            ("extract without folder", ["extract", out], "-C"),
            ("pack one file", ["pack", f], "IN and OUT"),
            ("unpack zero size", ["unpack", f, out, "--size", "0"], "--size"),
            ("unpack size not a number", ["unpack", f, out, "--size", "12k"], "--size"),
        ]
        for label, args, why in cases:
            with self.subTest(label):
                r = run(*args)
                self.assertFails(r, 2, why)
                self.assertIn("--help", r.stderr.decode())
                self.assertFalse(os.path.exists(out))

    def test_inputs(self):
        empty = self.write("empty.bin", b"")
        out = self.path("patch.exe")
        cases = [
            ("missing member file", ("a", "b", "c"), [self.files[0], self.path("nope"),
                                                     self.files[2]], (), "member 2", "nope"),
            ("empty member file", ("a", "b", "c"), [self.files[0], self.files[1], empty], (),
             "member 3", "empty"),
            ("missing launcher", ("a", "b", "c"), None, ("--launcher", self.path("nope.exe")),
             "nope.exe"),
            ("empty setup library", ("a", "b", "c"), None, ("--setup", empty),
             "setup library is empty"),
        ]
        for label, names, files, extra, *why in cases:
            with self.subTest(label):
                r = self.build(out, names=names, files=files, extra=extra)
                self.assertFails(r, 1, *why)
                self.assertFalse(os.path.exists(out))
        self.assertOnlyFiles(self.dir, ["launcher.exe", "setup.dll", "m0.bin", "m1.bin",
                                        "m2.bin", "empty.bin"])

    def test_failed_write_leaves_nothing(self):
        # The output is a folder: the temporary file is written, the rename fails, and the
        # temporary is removed again.
        os.mkdir(self.path("patch.exe"))
        r = self.build(self.path("patch.exe"))
        self.assertFails(r, 1, "patch.exe")
        self.assertOnlyFiles(self.dir, ["launcher.exe", "setup.dll", "m0.bin", "m1.bin",
                                        "m2.bin", "patch.exe"])
        self.assertEqual(os.listdir(self.path("patch.exe")), [])
        # A missing folder: nothing can be created at all.
        r = self.build(self.path("missing", "patch.exe"))
        self.assertFails(r, 1, "missing")

    def test_failed_build_keeps_the_old_output(self):
        out = self.write("patch.exe", b"old")
        r = self.build(out, names=("a", "..", "b"))
        self.assertFails(r, 1)
        self.assertEqual(self.read(out), b"old")


class Damage(Workdir):
    def setUp(self):
        super().setUp()
        self.out = self.path("patch.exe")
        self.assertEqual(self.build(self.out).returncode, 0)
        self.good = self.read(self.out)
        self.c = parse_container(self.good)

    def damaged(self, change):
        data = bytearray(self.good)
        change(data)
        return self.write("damaged.exe", bytes(data))

    def put32(self, data, at, value):
        struct.pack_into("<I", data, at, value)

    def test_verify_catches(self):
        c = self.c
        m0, m1 = c["members"][0], c["members"][1]
        region_end = c["archive_at"] + c["archive_length"]
        entry2 = c["archive_at"] + c["entries_end"] - (9 + len(c["members"][2]["name"]))

        def flip(at, mask=0xFF):
            def change(d):
                d[at] ^= mask
            return change

        def set8(at, value):
            def change(d):
                d[at] = value
            return change

        def set32(at, value):
            return lambda d: self.put32(d, at, value)

        cases = [
            ("tag byte of member 1", flip(m0["offset"] + 1), "member 1"),
            ("end marker of member 2", set8(m1["offset"] + m1["packed"] - 1, 0x04),
             "member 2"),
            ("setup library stream", flip(c["payload_at"] + 1), "setup library"),
            ("truncated by a byte", lambda d: d.pop(), "magic"),
            ("trailer magic", flip(len(self.good) - 1, 0x01), "magic"),
            ("trailer packed size one more", set32(len(self.good) - 8, c["packed"] + 1),
             "archive length"),
            ("trailer packed size beyond the file", set32(len(self.good) - 8, 0x7FFFFFFF),
             "packed size"),
            ("trailer unpacked size one less", set32(len(self.good) - 12, c["unpacked"] - 1),
             "setup library"),
            ("trailer unpacked size one more", set32(len(self.good) - 12, c["unpacked"] + 1),
             "setup library"),
            ("archive length one less", set32(c["payload_at"] - 4, c["archive_length"] - 1),
             "packed sizes"),
            ("archive length beyond the file", set32(c["payload_at"] - 4, 0x01000000),
             "archive length"),
            ("member count 4", set32(region_end - c["directory_size"], 4), "member count"),
            ("directory size", set32(region_end - 4, 7), "directory size"),
            ("packed size of member 3", set32(entry2 + 1 + len(c["members"][2]["name"]), 99),
             "packed sizes"),
            ("unpacked size of member 3",
             set32(entry2 + 5 + len(c["members"][2]["name"]), 2), "member 3"),
            ("directory magic", set32(region_end - c["directory_size"] - 4, 0), "magic"),
        ]
        for label, change, why in cases:
            with self.subTest(label):
                p = self.damaged(change)
                self.assertFails(run("verify", p), 1, why)
                r = run("extract", p, "-C", self.path("x"))
                self.assertFails(r, 1)
                self.assertFalse(os.path.exists(self.path("x")))

    def test_damage_the_patch_reads_through(self):
        # A different directory magic is read by the patch as usual: list shows the members,
        # verify reports it.
        at = self.c["archive_at"] + self.c["archive_length"] - self.c["directory_size"] - 4
        p = self.damaged(lambda d: self.put32(d, at, 0x12345678))
        self.assertEqual(run("list", p).returncode, 0)
        self.assertFails(run("verify", p), 1, "magic")

    def test_not_a_container(self):
        for label, data in (("empty", b""), ("short", b"MZ"), ("launcher only", b"MZ" * 100)):
            with self.subTest(label):
                p = self.write("x.exe", data)
                self.assertFails(run("list", p), 1)
                self.assertFails(run("verify", p), 1)
        self.assertFails(run("verify", self.path("nope.exe")), 1, "nope.exe")


def pack(test, data):
    src = test.write("src.bin", data)
    dst = test.path("src.packed")
    r = run("pack", src, dst)
    test.assertEqual(r.returncode, 0, r.stderr)
    return test.read(dst)


def container(launcher, members, setup_packed, setup_size):
    """A container assembled here, for names that mkpatch build would refuse."""
    region = b"".join(m[1] for m in members) + MAGIC + struct.pack("<I", len(members))
    for name, stream, size in members:
        region += bytes([len(name)]) + name + struct.pack("<II", len(stream), size)
    region += struct.pack("<I", 8 + sum(9 + len(m[0]) for m in members))
    return (launcher + region + struct.pack("<I", len(region)) + setup_packed +
            struct.pack("<II", setup_size, len(setup_packed)) + MAGIC)


class Extract(Workdir):
    def test_never_writes_outside_the_folder(self):
        hello = pack(self, b"hello")
        for bad in (b"..\\evil.txt", b"a\\..\\..\\evil.txt", b"\\evil.txt", b"C:evil.txt",
                    b"evil.txt."):
            with self.subTest(bad):
                data = container(b"MZ", [(b"ok.txt", hello, 5), (bad, hello, 5),
                                         (b"z.txt", hello, 5)], hello, 5)
                p = self.write("crafted.exe", data)
                target = self.path("t", "inner")
                self.assertEqual(run("list", p).returncode, 0)
                self.assertFails(run("extract", p, "-C", target), 1, "member 2")
                self.assertFalse(os.path.exists(self.path("t")))
                self.assertFalse(os.path.exists(self.path("evil.txt")))

    def test_crafted_container_extracts(self):
        hello = pack(self, b"hello")
        data = container(b"MZ", [(b"a.txt", hello, 5), ("п\\б.txt".encode("cp1251"), hello, 5),
                                  (b"c.txt", hello, 5)], hello, 5)
        p = self.write("crafted.exe", data)
        self.assertEqual(run("verify", p).returncode, 0)
        self.assertEqual(run("extract", p, "-C", self.path("t")).returncode, 0)
        self.assertEqual(self.read(self.path("t", "п", "б.txt")), b"hello")

    @unittest.skipUnless(hasattr(os, "symlink") and os.name != "nt", "needs symbolic links")
    def test_refuses_to_follow_a_link(self):
        out = self.path("patch.exe")
        self.assertEqual(self.build(out).returncode, 0)
        os.makedirs(self.path("t"))
        os.makedirs(self.path("elsewhere"))
        os.symlink(self.path("elsewhere"), self.path("t", "data"))
        self.assertFails(run("extract", out, "-C", self.path("t")), 1, "link")
        self.assertEqual(os.listdir(self.path("elsewhere")), [])


class Streams(Workdir):
    def test_pack_unpack_round_trip(self):
        data = self.read(self.setup_lib)
        for level in ("fast", "best"):
            with self.subTest(level):
                packed_path = self.path("s.%s" % level)
                r = run("pack", self.setup_lib, packed_path, "--level", level)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertLess(len(self.read(packed_path)), len(data))
                back = self.path("back.%s" % level)
                r = run("unpack", packed_path, back, "--size", str(len(data)))
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(self.read(back), data)
                r = run("unpack", packed_path, back + "2")
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(self.read(back + "2"), data)

    def test_one_byte(self):
        packed = pack(self, b"A")
        self.assertEqual(packed, b"\x41\xC0\x00")

    def test_unpack_refusals(self):
        packed_path = self.write("s.packed", pack(self, sample(1000, 3)))
        out = self.path("out.bin")
        cases = [
            ("size one short", [packed_path, out, "--size", "999"], "more than 999"),
            ("size one over", [packed_path, out, "--size", "1001"], "1000 bytes, not 1001"),
            ("damaged", [self.write("bad.packed", b"A\xFF\xFF\xFF"), out], "damaged"),
            ("empty input", [self.write("none.packed", b""), out], "damaged"),
            ("missing input", [self.path("nope"), out], "nope"),
        ]
        for label, args, why in cases:
            with self.subTest(label):
                self.assertFails(run("unpack", *args), 1, why)
                self.assertFalse(os.path.exists(out))
        self.assertFails(run("pack", self.write("e.bin", b""), out), 1, "empty")
        self.assertFalse(os.path.exists(out))

    def test_bytes_after_the_end_marker(self):
        p = self.write("s.packed", pack(self, b"hello world") + b"junk")
        r = run("unpack", p, self.path("out.bin"))
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn(b"warning", r.stderr)
        self.assertEqual(self.read(self.path("out.bin")), b"hello world")


class Help(unittest.TestCase):
    def test_help_and_version(self):
        r = run("--help")
        self.assertEqual(r.returncode, 0)
        for command in ("build", "list", "verify", "extract", "pack", "unpack"):
            self.assertIn(command.encode(), r.stdout)
            h = run(command, "--help")
            self.assertEqual(h.returncode, 0, command)
            self.assertTrue(h.stdout.startswith(b"Usage: mkpatch " + command.encode()), command)
        v = run("--version")
        self.assertEqual(v.returncode, 0)
        self.assertRegex(v.stdout.decode(), r"^mkpatch \d+\.\d+")


if __name__ == "__main__":
    parser = argparse.ArgumentParser(add_help=False)
    parser.add_argument("--mkpatch", required=True)
    args, rest = parser.parse_known_args()
    MKPATCH = os.path.abspath(args.mkpatch)
    unittest.main(argv=[sys.argv[0]] + rest)
