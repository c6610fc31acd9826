#!/usr/bin/env python3
"""End-to-end tests of the mkpatch command line: build, list, verify, extract, pack and
unpack, each refusal with its exit status and message, determinism, and that a failure
leaves no file behind.

    test_mkpatch_cli.py --mkpatch PATH [unittest options]

The container is also read here independently, byte by byte, so that the tool is not
only checked against itself.
"""

import json
import os
import random
import select
import shutil
import signal
import stat
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "pylib"))
import patchfiles  # noqa: E402
from patchfiles import WorkdirTestCase  # noqa: E402
from patchfiles import AMD64, I386, MAGIC, parse_container, parse_integrity, pe_module  # noqa: E402
from patchfiles import SETUP_ENTRY as ENTRY  # noqa: E402
from patchfiles import mkpatch as run  # noqa: E402

def is_root():
    return hasattr(os, "geteuid") and os.geteuid() == 0


def make_device(path, major, minor):
    """A character device node in the test's own folder (root only): the tests never
    touch the machine's own /dev."""
    os.mknod(path, stat.S_IFCHR | 0o666, os.makedev(major, minor))


def sparse(path, size):
    """A file of `size` bytes that takes no room on disk."""
    with open(path, "wb") as f:
        f.truncate(size)
    return path


def sample(size, seed):
    """Text-like bytes that pack well but not trivially."""
    words = [b"patch", b"steel", b"haven", b"\x00\x01\x02", b"level", b"map", b"\xC0\xFF"]
    out, x = bytearray(), seed
    while len(out) < size:
        x = (x * 1103515245 + 12345) & 0xFFFFFFFF
        out += words[(x >> 16) % len(words)]
        out.append((x >> 8) & 0xFF)
    return bytes(out[:size])


class Workdir(WorkdirTestCase):
    def setUp(self):
        super().setUp()
        self.launcher = self.write("launcher.exe", pe_module(padding=sample(3000, 1)))
        self.setup_lib = self.write("setup.dll", pe_module(dll=True, export=ENTRY,
                                                           padding=sample(20000, 2)))
        self.files = [self.write("m%d.bin" % k, sample(size, 10 + k))
                      for k, size in enumerate((5000, 12000, 1))]

    def build_args(self, out, names=("game.exe", "data/world.pak", "readme.txt"), files=None,
                   extra=(), launcher=None, setup=None):
        files = files or self.files
        args = ["build", "-o", out, "--launcher", launcher or self.launcher, "--setup", setup or self.setup_lib]
        for name, f in zip(names, files):
            args += ["--member", "%s=%s" % (name, f)]
        return args + list(extra)

    def build(self, out, names=("game.exe", "data/world.pak", "readme.txt"), files=None,
              extra=(), **limits):
        return run(*self.build_args(out, names, files, extra), **limits)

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
        # The integrity block (ending in "CHCK") lies between the two: 36 bytes when every
        # member is packed, 72 when one is stored.
        block = parse_integrity(data, c["archive_at"])
        self.assertEqual(c["archive_at"], len(launcher) + block["size"])
        self.assertEqual(block["size"], 36 if all(k[0] == 0 for k in block["codings"]) else 72)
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
        self.assertEqual(listing["formatVersion"], 1)
        self.assertEqual(listing["launcherSize"], len(launcher))
        self.assertEqual(listing["launcherArchitecture"], "x86")
        self.assertEqual(listing["setupLibrary"]["architecture"], "x86")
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
        # Sound for the patch; on a system counting names in UTF-8 bytes, too long for
        # extract, which verify mentions.
        r = run("verify", out)
        self.assertEqual(r.returncode, 0, r.stderr)
        if os.name != "nt":
            self.assertIn(b"434 bytes in UTF-8", r.stderr)

    def test_built_in_modules(self):
        # With the Windows modules built into the tool, a patch needs only its members;
        # without them the tool says how to go on. `build --help` names exactly the
        # architectures that work.
        help_text = run("build", "--help").stdout.decode()
        built_in = help_text.split("Built into this mkpatch: ")[1].split(".")[0]
        built_in = [] if built_in == "none" else built_in.split(", ")
        for arch in ("x86", "x64"):
            out = self.path("patch-%s.exe" % arch)
            args = ["build", "-o", out, "--arch", arch]
            for name, f in zip(("a", "b", "c"), self.files):
                args += ["--member", "%s=%s" % (name, f)]
            r = run(*args)
            self.assertEqual(r.returncode == 0, arch in built_in, (arch, help_text))
            if r.returncode == 0:
                data = self.read(out)
                self.assertEqual(data[:2], b"MZ", arch)
                self.assertEqual(run("verify", out).returncode, 0, arch)
                lib = self.path("lib-%s.dll" % arch)
                self.assertEqual(run("extract", out, "-C", self.path("x" + arch),
                                     "--setup-library", lib).returncode, 0)
                self.assertEqual(self.read(lib)[:2], b"MZ")
                listing = json.loads(run("list", out, "--json").stdout)
                self.assertEqual(listing["launcherArchitecture"], arch)
                self.assertEqual(listing["setupLibrary"]["architecture"], arch)
            else:
                self.assertFails(r, 1, "no %s launcher" % arch, "--launcher")
                self.assertFalse(os.path.exists(out))

    def test_replaces_an_existing_output(self):
        out = self.write("patch.exe", b"old")
        self.assertEqual(self.build(out).returncode, 0)
        self.assertEqual(run("verify", out).returncode, 0)
        self.assertOnlyFiles(self.dir, ["launcher.exe", "setup.dll", "m0.bin", "m1.bin",
                                        "m2.bin", "patch.exe"])


class PackingOptions(Workdir):
    """--threads, --progress and --quiet: the same patch whatever the number of threads,
    one overall progress line only when asked for or on a terminal."""

    def setUp(self):
        super().setUp()
        # Large enough for progress reports, different enough to keep each thread busy.
        self.files = [self.write("big%d.bin" % k, sample(700000 + 150000 * k, k + 7))
                      for k in range(3)]

    def test_same_patch_for_every_thread_count(self):
        outputs = {}
        for threads in ("1", "2", "3", "0"):
            out = self.path("t%s.exe" % threads)
            r = self.build(out, extra=("--threads", threads, "--level", "fast"))
            self.assertEqual(r.returncode, 0, r.stderr)
            outputs[threads] = self.read(out)
        self.assertEqual(len(set(outputs.values())), 1, "the patch depends on --threads")
        r = run("pack", self.files[0], self.path("one.pk"), "--threads", "2")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(run("pack", self.files[0], self.path("two.pk"), "--threads", "1").returncode, 0)
        self.assertEqual(self.read(self.path("one.pk")), self.read(self.path("two.pk")))

    def test_progress_line_when_asked_and_silence_when_quiet(self):
        cases = [
            # (options, progress lines expected)
            ((), False),
            (("--progress",), True),
            (("--progress", "--quiet"), False),
            (("--quiet",), False),
        ]
        for options in (cases):
            extra, expected = options
            with self.subTest(extra=extra):
                out = self.path("p.exe")
                r = self.build(out, extra=extra + ("--level", "fast"))
                self.assertEqual(r.returncode, 0, r.stderr)
                err = r.stderr.decode("utf-8")
                lines = err.splitlines()
                if expected:
                    self.assertTrue(lines, "no progress line")
                    for line in lines:
                        self.assertRegex(line, r"^mkpatch: packing +\d+%")
                    self.assertIn("100%", lines[-1])
                else:
                    self.assertEqual(err, "")

    def test_bad_option_values_are_usage_errors(self):
        for extra in (("--threads", "-1"), ("--threads", "many"), ("--threads", "257"),
                      ("--level", "fastest"), ("--threads",)):
            with self.subTest(extra=extra):
                self.assertFails(self.build(self.path("x.exe"), extra=extra), 2)
                self.assertFalse(os.path.exists(self.path("x.exe")))


class BuildRefusals(Workdir):
    def test_names(self):
        # Wrong usage (exit 2): each message names the rule broken and what to do about it.
        # (label, the three names, who is named, the rule, what to do)
        rename = "rename the file"
        inside = "name the file inside the game folder"
        own = "give each member its own name"
        cases = [
            ("not in 1251", ("a", "日本.txt", "b"), "member 2 '日本.txt'", "U+65E5",
             "use Latin or Cyrillic letters"),
            ("Latin accent", ("café", "a", "b"), "member 1", "U+00E9", "code page 1251"),
            ("empty", ("", "a", "b"), "member 1 ''", "empty", "the path the file has in the game folder"),
            ("220 bytes in 1251", ("a", "b", "Ж" * 216 + ".dat"), "member 3",
             "220 bytes in code page 1251", "at most 219 bytes: shorten it"),
            ("absolute", ("/etc/passwd", "a", "b"), "member 1", "begins with a separator",
             "drop the leading"),
            ("backslash absolute", ("a", "\\windows\\x.ini", "b"), "member 2",
             "relative to the game folder", "drop the leading"),
            ("drive", ("C:/game.exe", "a", "b"), "member 1", "colon", "relative to the game folder"),
            ("stream", ("a", "b", "game.exe:x"), "member 3", "colon", "relative to the game folder"),
            ("parent", ("../game.exe", "a", "b"), "member 1", "'..'", inside),
            ("inner parent", ("a", "data/../../x", "b"), "member 2", "'..'", inside),
            ("dot", ("./a", "b", "c"), "member 1", "'.'", inside),
            ("empty component", ("a//b", "c", "d"), "member 1", "empty part", inside),
            ("trailing separator", ("a/", "c", "d"), "member 1", "empty part", inside),
            ("trailing dot", ("a", "name.", "d"), "member 2", "ends in a dot or a blank ('name.')",
             "drop the trailing dot"),
            ("trailing blank", ("game.exe ", "c", "d"), "member 1", "Windows drops",
             "drop the trailing dot or blank"),
            ("device", ("a", "b", "data/nul.txt"), "member 3", "as a device ('nul.txt'", rename),
            ("COM0", ("COM0.txt", "b", "c"), "member 1", "as a device ('COM0.txt'", "COM0 to COM9"),
            ("console input", ("a", "CONIN$", "c"), "member 2", "as a device ('CONIN$'", "CONIN$, CONOUT$"),
            ("COM and 0xB9", ("a", "b", "data/COM№"), "member 3", "byte 0xB9 reads as a superscript",
             "superscript 1, 2 or 3"),
            ("forbidden character", ("a?b", "c", "d"), "member 1", "holds '?' (at byte 1)", rename),
            ("control character", ("a\tb", "c", "d"), "member 1", "control character 0x09", rename),
            ("same file twice", ("Data/Game.exe", "x", "data\\game.EXE"), "member 3",
             "the same file as member 1", own),
            ("same Cyrillic file twice", ("Ёлка", "x", "ёЛКА"), "member 3", "member 1", own),
            ("file and folder of one name", ("Data", "x", "data/units.cfg"), "member 3",
             "member 1 'Data' is a folder on the path of the other", own),
            ("folder before file", ("maps/a/b.map", "x", "MAPS/A"), "member 3", "member 1", own),
            ("short name of a long one", ("longfilename.txt", "LONGFI~1.TXT", "z"), "member 2",
             "short (8.3) name of member 1", own),
            ("short name of a folder", ("x", "SAVEGA~1/slot1.sav", "savegames/slot1.sav"),
             "member 3", "8.3", own),
        ]
        for label, names, who, rule, advice in cases:
            with self.subTest(label):
                out = self.path("patch.exe")
                r = self.build(out, names=names)
                self.assertFails(r, 2, who, rule, advice)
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
                                                     self.files[2]], {}, "member 2", "nope"),
            ("empty member file", ("a", "b", "c"), [self.files[0], self.files[1], empty], {},
             "member 3", "empty"),
            ("missing launcher", ("a", "b", "c"), None, {"launcher": self.path("nope.exe")},
             "nope.exe"),
            ("empty setup library", ("a", "b", "c"), None, {"setup": empty},
             "setup library is empty"),
        ]
        for label, names, files, modules, *why in cases:
            with self.subTest(label):
                r = run(*self.build_args(out, names=names, files=files, **modules))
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
        self.assertFails(r, 2)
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
    return patchfiles.container(launcher, archive=patchfiles.archive_region(members),
                                payload=setup_packed, unpacked_size=setup_size)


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
            ("empty input", [self.write("none.packed", b""), out], "at least one byte"),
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


class Fifo:
    """A FIFO in the test's folder, drained by a thread into `data`."""

    def __init__(self, path):
        self.path = path
        os.mkfifo(path)
        self.data = None
        self.thread = threading.Thread(target=self._drain, daemon=True)
        self.thread.start()

    def _drain(self):
        with open(self.path, "rb") as f:
            self.data = f.read()

    def close(self):
        # A command that failed before opening the FIFO leaves the reader waiting: give
        # it a writer that closes at once.
        self.thread.join(5)
        if self.thread.is_alive():
            try:
                os.close(os.open(self.path, os.O_WRONLY | os.O_NONBLOCK))
            except OSError:
                pass  # the reader has just closed it
            self.thread.join(10)


def crafted(test, names, sizes=(5, 5, 5), stream=b"hello"):
    """A container with the given stored names, each member the packed `stream`."""
    packed = pack(test, stream)
    members = [(name, packed, len(stream)) for name in names]
    return test.write("crafted.exe", container(pe_module(), members, packed, len(stream)))


class Outputs(Workdir):
    """What an output path names is never damaged: a device or FIFO is written through and
    stays what it is, anything else that is not a file is refused, and no input is ever
    the output."""

    def setUp(self):
        super().setUp()
        self.patch = self.path("patch.exe")
        self.assertEqual(self.build(self.patch).returncode, 0)
        self.packed = self.write("m0.packed", pack(self, self.read(self.files[0])))

    def writers(self, out):
        """Every command that writes a file named on its command line, writing `out`."""
        return [
            ("build -o", self.build_args(out)),
            ("pack OUT", ["pack", self.files[0], out]),
            ("unpack OUT", ["unpack", self.packed, out]),
            ("extract --setup-library", ["extract", self.patch, "-C", self.path("x"), "--force",
                                         "--setup-library", out]),
        ]

    def test_device_and_fifo_written_through(self):
        kinds = [("FIFO", stat.S_ISFIFO)]
        if is_root():
            kinds.append(("character device", stat.S_ISCHR))
        for kind, is_kind in kinds:
            for label, args in self.writers(self.path("out")):
                with self.subTest(kind=kind, command=label):
                    out = self.path("out")
                    fifo = None
                    if kind == "FIFO":
                        fifo = Fifo(out)
                    else:
                        make_device(out, 1, 3)  # a null device, in this folder
                    try:
                        r = run(*args)
                        if fifo:
                            fifo.close()
                        self.assertEqual(r.returncode, 0, r.stderr)
                        self.assertTrue(is_kind(os.lstat(out).st_mode), kind)
                        if fifo:
                            self.assertTrue(fifo.data, "nothing written to the FIFO")
                    finally:
                        os.unlink(out)
                    self.assertNotIn(".mkpatch-", " ".join(os.listdir(self.dir)))

    def test_other_non_files_refused(self):
        import socket
        def folder(p):
            os.mkdir(p)
        def dangling(p):
            os.symlink(self.path("nowhere"), p)
        def unix_socket(p):
            s = socket.socket(socket.AF_UNIX)
            s.bind(p)
            self.addCleanup(s.close)
        cases = [("folder", folder, "is a folder", stat.S_ISDIR),
                 ("link to nothing", dangling, "link to nothing", stat.S_ISLNK),
                 ("socket", unix_socket, "neither a file", stat.S_ISSOCK)]
        for kind, make, why, is_kind in cases:
            for label, args in self.writers(self.path("o")):
                with self.subTest(kind=kind, command=label):
                    out = self.path("o")
                    make(out)
                    try:
                        self.assertFails(run(*args), 1, out, why)
                        self.assertTrue(is_kind(os.lstat(out).st_mode))
                        if kind == "folder":
                            self.assertEqual(os.listdir(out), [])
                        self.assertFalse(os.path.exists(self.path("nowhere")))
                    finally:
                        if kind == "folder":
                            shutil.rmtree(out)
                        else:
                            os.unlink(out)

    def test_link_output_is_followed(self):
        # Like cp and gzip: the file the link points to is written, the link stays.
        target = self.write("real.exe", b"old")
        link = self.path("link.exe")
        os.symlink(target, link)
        self.assertEqual(self.build(link).returncode, 0)
        self.assertTrue(os.path.islink(link))
        self.assertEqual(run("verify", target).returncode, 0)

    def test_output_that_is_an_input_is_refused(self):
        hard = self.path("hard.bin")
        os.link(self.files[2], hard)
        soft = self.path("soft.dll")
        os.symlink(self.setup_lib, soft)
        cases = [
            ("member 1", self.build_args(self.files[0]), self.files[0]),
            ("member 3 by a hard link", self.build_args(hard), self.files[2]),
            ("launcher", self.build_args(self.launcher), self.launcher),
            ("setup library by a symbolic link", self.build_args(soft), self.setup_lib),
            ("pack IN IN", ["pack", self.files[1], self.files[1]], self.files[1]),
            ("unpack IN IN", ["unpack", self.packed, self.packed], self.packed),
            ("extract's setup library over the patch",
             ["extract", self.patch, "-C", self.path("x"), "--setup-library", self.patch],
             self.patch),
        ]
        for label, args, victim in cases:
            with self.subTest(label):
                before = self.read(victim)
                self.assertFails(run(*args), 1, "same file")
                self.assertEqual(self.read(victim), before)
                self.assertFalse(os.path.exists(self.path("x")))


class TemporaryFiles(Workdir):
    """Streams wait in temporary files in $TMPDIR; where none can be made, the command fails
    and writes nothing."""

    def test_no_folder_for_temporary_files(self):
        out = self.path("out.bin")
        nowhere = {"TMPDIR": self.path("missing")}
        # pack holds the stream of an input up to 64 MiB in memory, and needs the folder
        # only beyond.
        big = sparse(self.path("big.bin"), (64 << 20) + 1)
        for label, args in (("build", self.build_args(out)), ("pack", ["pack", big, out, "--level", "fast"])):
            with self.subTest(command=label):
                self.assertFails(run(*args, env=nowhere), 1, "cannot create a temporary file")
                self.assertFalse(os.path.exists(out))
                self.assertNotIn(".mkpatch-", " ".join(os.listdir(self.dir)))
        r = run("pack", self.files[1], out, env=nowhere)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertTrue(os.path.exists(out))

    def test_nothing_left_in_the_folder(self):
        scratch = self.path("scratch")
        os.mkdir(scratch)
        out = self.path("patch.exe")
        self.assertEqual(run(*self.build_args(out), env={"TMPDIR": scratch}).returncode, 0)
        self.assertEqual(run("pack", self.files[1], self.path("m1.packed"), env={"TMPDIR": scratch}).returncode, 0)
        self.assertEqual(os.listdir(scratch), [])
        self.assertEqual(run("verify", out).returncode, 0)


class FailsFirst(Workdir):
    """Every failure that can be seen without packing comes before the packing. Member 1
    is 4 GiB - 1 bytes (sparse) and the tool may use only 512 MiB: had it read or packed
    member 1 first, it would fail with "out of memory" instead of the reason asked for."""

    def test_cheap_failures_first(self):
        big = sparse(self.path("big.bin"), 0xFFFFFFFF)
        over = sparse(self.path("over.bin"), 0x100000000)
        os.mkdir(self.path("folder"))
        x64_launcher = self.write("x64.exe", pe_module(AMD64))
        text = self.write("notes.txt", b"not a module\n" * 100)
        out = self.path("patch.exe")
        files = [big, self.files[1], self.files[2]]
        cases = [
            ("member 3 missing", self.build_args(out, files=files[:2] + [self.path("nope")]),
             ["member 3", "nope"]),
            ("member 3 over 4 GiB", self.build_args(out, files=files[:2] + [over]),
             ["member 3", "too large", "4294967296"]),
            ("member 2 a folder", self.build_args(out, files=[big, self.path("folder"), self.files[2]]),
             ["member 2", "is a folder"]),
            ("output folder missing", self.build_args(self.path("missing", "p.exe"), files=files),
             ["missing"]),
            ("output a folder", self.build_args(self.path("folder"), files=files),
             ["is a folder"]),
            # Modules that disagree are wrong usage (exit 2), seen before the packing too.
            ("launcher of another arch",
             self.build_args(out, files=files, launcher=x64_launcher),
             ["the launcher is x64 but the setup library is x86"]),
            ("setup library not a module",
             self.build_args(out, files=files, setup=text),
             ["setup library", "not a Windows module"]),
            ("pack a folder", ["pack", self.path("folder"), out], ["is a folder"]),
            ("pack into a missing folder", ["pack", big, self.path("missing", "x")], ["missing"]),
            ("list a folder", ["list", self.path("folder")], ["is a folder"]),
            ("verify a folder", ["verify", self.path("folder")], ["is a folder"]),
        ]
        if not is_root():
            ro = self.path("readonly")
            os.mkdir(ro, 0o500)
            cases.append(("output folder not writable",
                          self.build_args(os.path.join(ro, "p.exe"), files=files),
                          ["readonly", "Permission denied"]))
        for label, args, why in cases:
            with self.subTest(label):
                r = run(*args, address_space=512 << 20)
                self.assertFails(r, 2 if label == "launcher of another arch" else 1, *why)
                self.assertNotIn("memory", r.stderr.decode())
                self.assertFalse(os.path.exists(out))

    def test_modules_of_the_wrong_kind_or_arch(self):
        m = {
            "text": b"MZ but not a module" * 10,
            "x86 exe": pe_module(I386),
            "x64 exe": pe_module(AMD64),
            "x86 dll": pe_module(I386, dll=True, export=ENTRY),
            "x64 dll": pe_module(AMD64, dll=True, export=ENTRY),
            "x86 dll without entry": pe_module(I386, dll=True, export=b"a1"),
        }
        paths = {k: self.write(k.replace(" ", "_"), v) for k, v in m.items()}
        # Modules of an architecture other than --arch asks for are wrong usage (exit 2);
        # modules of the wrong kind a failure (exit 1).
        cases = [
            ("text launcher", "text", "x86 dll", "x86", ["launcher", "not a Windows module"]),
            ("x86 launcher, x64 setup", "x86 exe", "x64 dll", "x86",
             ["--arch x86 but the setup library", "is x64"]),
            ("x64 pair built as x86", "x64 exe", "x64 dll", "x86", ["--arch x86 but the launcher"]),
            ("x86 pair built as x64", "x86 exe", "x86 dll", "x64", ["--arch x64 but the launcher"]),
            ("DLL as launcher", "x86 dll", "x86 dll", "x86", ["launcher", "not an executable"]),
            ("executable as setup", "x86 exe", "x86 exe", "x86", ["setup library", "not a DLL"]),
            ("setup without the entry", "x86 exe", "x86 dll without entry", "x86",
             ["does not export", ENTRY.decode()]),
            ("x64 pair", "x64 exe", "x64 dll", "x64", None),
        ]
        out = self.path("patch.exe")
        for label, launcher, setup, arch, why in cases:
            with self.subTest(label):
                args = ["build", "-o", out, "--arch", arch, "--launcher", paths[launcher],
                        "--setup", paths[setup]]
                for name, f in zip("abc", self.files):
                    args += ["--member", "%s=%s" % (name, f)]
                r = run(*args)
                if why is None:
                    self.assertEqual(r.returncode, 0, r.stderr)
                    listing = json.loads(run("list", out, "--json").stdout)
                    self.assertEqual(listing["launcherArchitecture"], arch)
                    self.assertEqual(listing["setupLibrary"]["architecture"], arch)
                    os.unlink(out)
                else:
                    self.assertFails(r, 2 if "--arch" in why[0] else 1, *why)
                    self.assertFalse(os.path.exists(out))


class ExtractAllOrNothing(Workdir):
    def test_containers_that_cannot_be_extracted(self):
        # verify fails on what would break the install anywhere; on what only this system
        # cannot write it warns, and says why. extract writes nothing either way.
        long_name = "Ж".encode("cp1251") * 200  # 400 bytes in UTF-8, over 255
        cases = [
            ("name too long for this system", [b"ok.txt", long_name, b"z.txt"], True,
             ["member 2", "400 bytes"]),
            ("byte without a character", [b"ok.txt", b"z.txt", b"a\x98b.txt"], True,
             ["member 3", "0x98"]),
            ("the same name twice", [b"ok.txt", b"a.txt", b"a.txt"], False,
             ["member 3", "same file"]),
            ("names differing in case", [b"ok.txt", "Дом.txt".encode("cp1251"),
                                         "дОМ.TXT".encode("cp1251")], False,
             ["member 3", "same file"]),
            ("a file and a folder", [b"ok.txt", b"data", b"data\\a.txt"], False,
             ["member 3", "a file and a folder"]),
            ("a short name beside its long one", [b"longfilename.txt", b"LONG~LMQ.TXT", b"z"],
             False, ["member 2", "short 8.3 name", "member 1"]),
        ]
        for label, names, sound, why in cases:
            with self.subTest(label):
                p = crafted(self, names)
                r = run("verify", p)
                if sound:
                    self.assertEqual(r.returncode, 0, r.stderr)
                    err = r.stderr.decode()
                    self.assertTrue(err.startswith("mkpatch: warning: "), err)
                    for fragment in ["cannot be extracted on this system", *why]:
                        self.assertIn(fragment, err)
                    self.assertIn(b"cannot be extracted on this system", r.stdout)
                else:
                    self.assertFails(r, 1, "cannot be extracted", *why)
                target = self.path("t")
                self.assertFails(run("extract", p, "-C", target), 1, *why)
                self.assertFalse(os.path.exists(target))

    def test_something_in_the_way_stops_before_writing(self):
        out = self.path("patch.exe")
        self.assertEqual(self.build(out).returncode, 0)
        cases = [
            ("a file where member 2's folder goes", lambda t: self.write("t/data", b"x"),
             ["member 2", "data"]),
            ("a folder where member 3 goes", lambda t: os.makedirs(self.path("t", "readme.txt")),
             ["member 3", "is a folder"]),
        ]
        for label, make, why in cases:
            with self.subTest(label):
                shutil.rmtree(self.path("t"), ignore_errors=True)
                os.makedirs(self.path("t"))
                make(self.path("t"))
                before = sorted(os.listdir(self.path("t")))
                self.assertFails(run("extract", out, "-C", self.path("t"), "--force"), 1, *why)
                self.assertEqual(sorted(os.listdir(self.path("t"))), before)

    def test_existing_files_need_force(self):
        out = self.path("patch.exe")
        self.assertEqual(self.build(out).returncode, 0)
        t = self.path("t")
        self.assertEqual(run("extract", out, "-C", t).returncode, 0)
        os.unlink(self.path("t", "data", "world.pak"))
        self.write("t/game.exe", b"mine")
        self.write("t/readme.txt", b"mine too")
        r = run("extract", out, "-C", t)
        self.assertFails(r, 1, "--force", "game.exe", "readme.txt")
        self.assertNotIn("world.pak", r.stderr.decode())
        self.assertEqual(self.read(self.path("t", "game.exe")), b"mine")
        r = run("extract", out, "-C", t, "--force")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(self.read(self.path("t", "game.exe")), self.read(self.files[0]))
        self.assertOnlyFiles(t, ["game.exe", "data", "readme.txt"])

    def test_target_that_is_a_file(self):
        out = self.path("patch.exe")
        self.assertEqual(self.build(out).returncode, 0)
        afile = self.write("afile", b"keep")
        self.assertFails(run("extract", out, "-C", afile), 1, "afile is a file, not a folder")
        self.assertEqual(self.read(afile), b"keep")

    def test_folder_swapped_for_a_link_while_writing(self):
        # The setup library goes to a FIFO that the test reads only after swapping: the
        # tool is then held in its last write, after the members' files are written under
        # temporary names and before they are renamed into place. The swapped folder's
        # files must land in the folder that was opened, never through the link.
        setup_big = self.write("setup.dll", pe_module(dll=True, export=ENTRY,
                                                     padding=sample(400000, 5)))
        self.setup_lib = setup_big
        out = self.path("patch.exe")
        self.assertEqual(self.build(out).returncode, 0)
        t, elsewhere = self.path("t"), self.path("elsewhere")
        os.makedirs(elsewhere)
        fifo_path = self.path("lib.fifo")
        os.mkfifo(fifo_path)
        # Opened without waiting, so that a tool that never opens the FIFO cannot hang
        # the test.
        fifo = os.open(fifo_path, os.O_RDONLY | os.O_NONBLOCK)
        proc = subprocess.Popen([patchfiles.MKPATCH, "extract", out, "-C", t, "--setup-library", fifo_path],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        received, swapped = b"", False
        try:
            while True:
                ready, _, _ = select.select([fifo], [], [], 60)
                self.assertTrue(ready, "the tool neither wrote nor ended")
                chunk = os.read(fifo, 65536)
                if chunk and not swapped:
                    # The tool has staged every member by now and waits in its last write.
                    self.assertTrue(os.path.isdir(self.path("t", "data")))
                    os.rename(self.path("t", "data"), self.path("t", "moved"))
                    os.symlink(elsewhere, self.path("t", "data"))
                    swapped = True
                received += chunk
                if not chunk:
                    if proc.poll() is not None:
                        break
                    time.sleep(0.01)  # no writer yet, or between writes
            stdout, stderr = proc.communicate(timeout=60)
        finally:
            os.close(fifo)
            if proc.poll() is None:
                proc.kill()
                proc.wait()
        self.assertEqual(proc.returncode, 0, stderr)
        self.assertTrue(swapped)
        self.assertEqual(received, self.read(setup_big))
        self.assertEqual(os.listdir(elsewhere), [])
        self.assertEqual(self.read(self.path("t", "moved", "world.pak")), self.read(self.files[1]))


def snapshot(folder):
    """Every name under `folder` with its content (None for a folder), or None when
    `folder` is not there: equal snapshots are byte-identical trees."""
    if not os.path.isdir(folder):
        return None
    found = {}
    for path, folders, files in os.walk(folder):
        for name in folders:
            found[os.path.relpath(os.path.join(path, name), folder)] = None
        for name in files:
            with open(os.path.join(path, name), "rb") as f:
                found[os.path.relpath(os.path.join(path, name), folder)] = f.read()
    return found


def nameless_temporaries_here(folder):
    """Whether the file system of `folder` makes files without a name (O_TMPFILE)."""
    try:
        os.close(os.open(folder, os.O_TMPFILE | os.O_RDWR, 0o600))
        return True
    except (AttributeError, OSError):
        return False


# The test hook of extract: after each file put in place it says so on stderr and waits
# this long, so that a test interrupts it between two renames, at a moment it knows.
PAUSE = {"MKPATCH_TEST_PAUSE_AFTER_PLACING": "1000"}


class ExtractOutputs(Workdir):
    """extract is all or nothing, as the patch's install is: its outputs (the members and
    --setup-library) are checked against each other and against the input before any
    decoding, and whatever fails or interrupts it while the files go in place (SIGINT,
    SIGTERM, SIGHUP) puts back what was there and removes the folders it made."""

    MEMBERS = ("game.exe", "data/world.pak", "readme.txt")

    def setUp(self):
        super().setUp()
        self.patch = self.path("patch.exe")
        self.assertEqual(self.build(self.patch).returncode, 0)

    def old_install(self):
        """DIR t holding an older install of every member."""
        for name in self.MEMBERS:
            self.write(os.path.join("t", name), b"old " + name.encode())

    def test_outputs_that_meet(self):
        t = self.path("t")

        def hard_link(name):
            os.link(self.path("t", "game.exe"), self.path(name))
            return self.path(name)

        cases = [
            # (label, prepare -> the extract arguments after the patch, old install, why)
            ("setup library on a member's file", lambda: ["-C", t, "--setup-library",
                                                          self.path("t", "readme.txt")],
             False, ["setup library", "member 3"]),
            ("the same through '.' and '..'", lambda: ["-C", t, "--setup-library",
                                                       self.path("t", "data", "..", "game.exe")],
             True, ["setup library", "member 1"]),
            ("setup library where a member's folder goes", lambda: [
                "-C", t, "--setup-library", self.path("t", "data")],
             False, ["setup library", "in the way of member 2"]),
            ("setup library through a link to DIR", lambda: (
                os.symlink(t, self.path("lnk")),
                ["-C", t, "--force", "--setup-library", self.path("lnk", "readme.txt")])[1],
             True, ["setup library", "member 3"]),
            ("setup library a hard link to a member's file", lambda: [
                "-C", t, "--force", "--setup-library", hard_link("h")],
             True, ["setup library", "member 1"]),
        ]
        for label, prepare, old, why in cases:
            with self.subTest(label):
                shutil.rmtree(t, ignore_errors=True)
                for extra in ("lnk", "h"):
                    if os.path.lexists(self.path(extra)):
                        os.unlink(self.path(extra))
                if old:
                    self.old_install()
                args = prepare()
                before = snapshot(self.dir)
                self.assertFails(run("extract", self.patch, *args), 1, *why)
                self.assertEqual(snapshot(self.dir), before)

    def test_the_patch_itself_is_never_an_output(self):
        self.old_install()
        inside = self.path("t", "readme.txt")
        shutil.copy(self.patch, inside)
        before = snapshot(self.dir)
        r = run("extract", inside, "-C", self.path("t"), "--force")
        self.assertFails(r, 1, "member 3", "the patch being extracted")
        self.assertEqual(snapshot(self.dir), before)
        r = run("extract", inside, "-C", self.path("t"), "--force", "--setup-library", inside)
        self.assertFails(r, 1, "the same file as the input")
        self.assertEqual(snapshot(self.dir), before)

    def test_setup_library_inside_a_folder_it_creates(self):
        chk = self.path("chk", "new")
        r = run("extract", self.patch, "-C", chk, "--setup-library", os.path.join(chk, "setup.dll"))
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(self.read(os.path.join(chk, "setup.dll")), self.read(self.setup_lib))
        self.assertOnlyFiles(chk, ["game.exe", "data", "readme.txt", "setup.dll"])
        # A setup library it cannot write leaves no folder behind either.
        r = run("extract", self.patch, "-C", self.path("other"), "--setup-library",
                self.path("other", "missing", "setup.dll"))
        self.assertFails(r, 1, "setup.dll")
        self.assertFalse(os.path.exists(self.path("other")))

    def test_a_rename_that_fails_undoes_the_others(self):
        # The third file's name turns into a folder once the first is in place: the two
        # placed are undone, the old files are back, and no backup or staged file stays.
        for old in (False, True):
            with self.subTest(old_install=old):
                t = self.path("t")
                shutil.rmtree(t, ignore_errors=True)
                if old:
                    self.old_install()
                else:
                    os.makedirs(t)
                before = snapshot(t)
                proc = subprocess.Popen([patchfiles.MKPATCH, "extract", self.patch, "-C", t,
                                         "--force"], stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, env={**os.environ, **PAUSE})
                try:
                    first = proc.stderr.readline().decode()
                    self.assertIn("mkpatch: test: placed", first)
                    if old:
                        os.unlink(self.path("t", "readme.txt"))
                    os.makedirs(self.path("t", "readme.txt", "mine"))
                    _, err = proc.communicate(timeout=60)
                finally:
                    if proc.poll() is None:
                        proc.kill()
                        proc.wait()
                self.assertEqual(proc.returncode, 1, err)
                self.assertIn(b"readme.txt in place: it is a folder", err)
                expected = dict(before)
                expected.pop("readme.txt", None)
                expected["readme.txt"] = None
                expected[os.path.join("readme.txt", "mine")] = None
                self.assertEqual(snapshot(t), expected)

    def interrupt_while_placing(self, t, sig, force):
        """Runs extract into `t`, sends `sig` once the first file is in place and returns
        the exit status and stderr."""
        args = [patchfiles.MKPATCH, "extract", self.patch, "-C", t] + (["--force"] if force else [])
        proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                env={**os.environ, **PAUSE})
        try:
            first = proc.stderr.readline().decode()
            self.assertIn("mkpatch: test: placed", first)
            proc.send_signal(sig)
            _, err = proc.communicate(timeout=60)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
        return proc.returncode, err

    def test_interrupted_while_placing(self):
        signals = [signal.SIGINT, signal.SIGTERM, signal.SIGHUP]
        for sig in signals:
            for old in (False, True):
                with self.subTest(signal=sig.name, old_install=old):
                    t = self.path("t")
                    shutil.rmtree(t, ignore_errors=True)
                    if old:
                        self.old_install()
                    before = snapshot(t)
                    status, err = self.interrupt_while_placing(
                        os.path.join(t, "new") if not old else t, sig, old)
                    self.assertEqual(status, -sig, err)
                    # Nothing of the run stays: neither the files put in place, nor the
                    # backups, nor DIR and the folders made in it.
                    self.assertEqual(snapshot(t), before)

    def test_interrupted_while_decoding(self):
        # The setup library goes to a FIFO that the test never reads: the tool is held in
        # its write, every member staged, when the signal comes.
        self.setup_lib = self.write("setup.dll", pe_module(dll=True, export=ENTRY,
                                                           padding=sample(400000, 5)))
        self.assertEqual(self.build(self.patch).returncode, 0)
        fifo_path = self.path("lib.fifo")
        os.mkfifo(fifo_path)
        nameless = nameless_temporaries_here(self.dir)
        for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP, signal.SIGKILL):
            with self.subTest(signal=sig.name):
                t = self.path("t", "deep")
                shutil.rmtree(self.path("t"), ignore_errors=True)
                fifo = os.open(fifo_path, os.O_RDONLY | os.O_NONBLOCK)
                proc = subprocess.Popen([patchfiles.MKPATCH, "extract", self.patch, "-C", t,
                                         "--setup-library", fifo_path],
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                try:
                    # The FIFO fills (64 KiB) and the tool waits.
                    deadline = time.monotonic() + 60
                    while not select.select([fifo], [], [], 0.05)[0] or \
                            not os.path.isdir(self.path("t", "deep", "data")):
                        self.assertLess(time.monotonic(), deadline, "the tool never wrote")
                    time.sleep(0.2)
                    proc.send_signal(sig)
                    proc.communicate(timeout=60)
                finally:
                    os.close(fifo)
                    if proc.poll() is None:
                        proc.kill()
                        proc.wait()
                self.assertEqual(proc.returncode, -sig)
                if sig != signal.SIGKILL:
                    self.assertFalse(os.path.exists(self.path("t")))
                elif nameless:
                    # A SIGKILL cannot be answered: the folders made stay, but the staged
                    # files had no name to leave behind.
                    self.assertEqual([f for _, _, files in os.walk(self.path("t")) for f in files], [])


class Reporting(Workdir):
    def test_out_of_memory_is_an_error(self):
        big = sparse(self.path("big.bin"), 1 << 30)
        out = self.path("out.bin")
        cases = [
            ("pack", ["pack", big, out]),
            ("build", self.build_args(out, files=[big] + self.files[1:])),
        ]
        for label, args in cases:
            with self.subTest(label):
                r = run(*args, address_space=256 << 20)
                self.assertFails(r, 1)
                self.assertRegex(r.stderr.decode(), "memory|allocate")
                self.assertFalse(os.path.exists(out))

    def test_forged_sizes_cost_no_memory(self):
        # A member or the setup library claiming 4 GiB - 1 bytes is decoded a few MiB at a
        # time like any other stream: the claim is found false, never allocated.
        forged = crafted(self, [b"a", b"b", b"c"])
        c = parse_container(self.read(forged))
        entry = c["archive_at"] + len(c["region"]) - c["directory_size"] + 4
        cases = [
            ("member 1", entry + 1 + 1 + 4, "member 1 (a): decodes to 5 bytes, but 4294967295"),
            ("setup library", c["payload_at"] + c["packed"], "setup library: decodes to 5 bytes"),
        ]
        for label, at, why in cases:
            data = bytearray(self.read(forged))
            struct.pack_into("<I", data, at, 0xFFFFFFFF)
            p = self.write("forged.exe", bytes(data))
            for args in (["verify", p], ["extract", p, "-C", self.path("t"),
                                         "--setup-library", self.path("lib.dll")]):
                with self.subTest(label, command=args[0]):
                    self.assertFails(run(*args, address_space=256 << 20), 1, why)
                    self.assertFalse(os.path.exists(self.path("t")))
                    self.assertFalse(os.path.exists(self.path("lib.dll")))

    def test_failed_stdout_write(self):
        out = self.path("patch.exe")
        self.assertEqual(self.build(out).returncode, 0)
        sinks = [("file size limit", self.path("stdout.txt"), {"file_size": 0})]
        if is_root():
            full = self.path("full")
            make_device(full, 1, 7)  # a full device, in this folder
            sinks.append(("full device", full, {}))
        for label, sink, limits in sinks:
            for args in (["list", out, "--json"], ["list", out], ["verify", out],
                         ["build", "--help"]):
                with self.subTest(sink=label, command=" ".join(a for a in args if a != out)):
                    with open(sink, "wb") as f:
                        r = run(*args, stdout=f, **limits)
                    self.assertFails(r, 1, "standard output")

    def test_names_escaped_in_text(self):
        names = [b"ok\x1b[32m\rok", b"b\x07.txt", b"c\x98.txt"]
        p = crafted(self, names)
        r = run("list", p)
        self.assertEqual(r.returncode, 0, r.stderr)
        text = r.stdout.decode()
        self.assertIn("ok\\x1B[32m\\x0Dok", text)
        self.assertIn("b\\x07.txt", text)
        self.assertIn("c\\x98.txt", text)
        self.assertFalse([ch for ch in text if ch < " " and ch != "\n"], text)
        listing = json.loads(run("list", p, "--json").stdout)
        self.assertEqual(listing["members"][0]["name"], "ok\x1b[32m\rok")
        for command in ("verify", "extract"):
            r = run(command, p, "-C", self.path("t")) if command == "extract" else run(command, p)
            self.assertFails(r, 1, "ok\\x1B[32m\\x0Dok")
            self.assertFalse([ch for ch in r.stderr.decode() if ch < " " and ch != "\n"])


def same_content(a, b):
    """Whether two files hold the same bytes, compared a MiB at a time: neither is read
    whole into memory."""
    with open(a, "rb") as fa, open(b, "rb") as fb:
        while True:
            x, y = fa.read(1 << 20), fb.read(1 << 20)
            if x != y:
                return False
            if not x:
                return True


def tree(folder):
    """Every folder and file under `folder`, in an order of their names."""
    return sorted((path, sorted(folders), sorted(files)) for path, folders, files in os.walk(folder))


def random_bytes(size, seed):
    return random.Random(seed).randbytes(size)


class LargestInput(Workdir):
    """The largest input a stream is made of, 4 GiB - 1 bytes, packs and unpacks back; one
    byte more is refused before anything is read. The round trip holds the input in memory:
    it takes about 4.3 GB and half a minute of CPU, so it runs only as a test of its own
    (mkpatch_cli_largest, with MKPATCH_LARGEST_INPUT=1), one test at a time, and is skipped
    on a machine with less than 6 GiB available."""

    LARGEST = 0xFFFFFFFF

    def test_one_byte_more_is_refused_before_reading(self):
        over = sparse(self.path("over.bin"), self.LARGEST + 1)
        out = self.path("over.packed")
        for command in (["pack", over, out, "--level", "fast"],
                        self.build_args(out, files=[over, self.files[1], self.files[2]])):
            with self.subTest(command[0]):
                r = run(*command, address_space=LITTLE_MEMORY)
                self.assertFails(r, 1, "too large", "at most 4294967295")
                self.assertFalse(os.path.exists(out))
        self.assertFails(run("unpack", self.write("s.packed", pack(self, b"x")), out, "--size",
                             str(self.LARGEST + 1)), 2, "--size")

    def test_largest_input_round_trips(self):
        if os.environ.get("MKPATCH_LARGEST_INPUT") != "1":
            self.skipTest("run on its own, one test at a time (mkpatch_cli_largest)")
        available = os.sysconf("SC_AVPHYS_PAGES") * os.sysconf("SC_PAGE_SIZE")
        if available < 6 << 30:
            self.skipTest("needs 6 GiB of memory available, has %d MiB" % (available >> 20))
        big = sparse(self.path("big.bin"), self.LARGEST)
        packed = self.path("big.packed")
        r = run("pack", big, packed, "--level", "fast", "--threads", "2", timeout=600)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertLess(os.path.getsize(packed), 1 << 20)
        # Unpacked into a FIFO whose reader counts the bytes and checks they are zeros, so
        # that nothing of 4 GiB lands on the disk.
        fifo = self.path("out.fifo")
        os.mkfifo(fifo)
        seen = {"size": 0, "zeros": True}

        def drain():
            with open(fifo, "rb") as f:
                while True:
                    piece = f.read(1 << 20)
                    if not piece:
                        return
                    seen["size"] += len(piece)
                    seen["zeros"] = seen["zeros"] and not piece.strip(b"\0")

        reader = threading.Thread(target=drain, daemon=True)
        reader.start()
        r = run("unpack", packed, fifo, "--size", str(self.LARGEST), timeout=600)
        reader.join(60)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(seen, {"size": self.LARGEST, "zeros": True})


# Far below the big member's size: a command that held the member, or the archive
# region, could not run in it.
LITTLE_MEMORY = 256 << 20


class BigMembers(unittest.TestCase):
    """list, verify and extract of a patch with a member of 600 MiB in a quarter of that
    address space: the streams are read and decoded a few MiB at a time. One patch, built
    once for the class: member 1 is twice 2 MiB of random bytes and 300 MiB of zeros
    (sparse on disk), so that the region is not tiny while packing stays quick."""

    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="mkpatch-big-")
        cls.big = os.path.join(cls.dir, "big.bin")
        with open(cls.big, "wb") as f:
            f.write(random_bytes(2 << 20, 21))
            f.seek(302 << 20)
            f.write(random_bytes(2 << 20, 25))
            f.truncate(604 << 20)
        cls.small = os.path.join(cls.dir, "small.bin")
        with open(cls.small, "wb") as f:
            f.write(sample(5000, 22))
        cls.launcher = os.path.join(cls.dir, "launcher.exe")
        with open(cls.launcher, "wb") as f:
            f.write(pe_module(padding=sample(3000, 1)))
        cls.setup_lib = os.path.join(cls.dir, "setup.dll")
        with open(cls.setup_lib, "wb") as f:
            f.write(pe_module(dll=True, export=ENTRY, padding=sample(20000, 2)))
        cls.patch = os.path.join(cls.dir, "patch.exe")
        r = run("build", "-o", cls.patch, "--level", "fast", "--launcher", cls.launcher,
                "--setup", cls.setup_lib, "--member", "big.bin=" + cls.big,
                "--member", "data/small.bin=" + cls.small, "--member", "c.txt=" + cls.small)
        if r.returncode != 0:
            shutil.rmtree(cls.dir, ignore_errors=True)
            raise AssertionError(r.stderr.decode())

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir, ignore_errors=True)

    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="work-", dir=self.dir)
        # The temporary files of verify, where the test can see that none is left.
        self.scratch = os.path.join(self.work, "scratch")
        os.mkdir(self.scratch)

    def tearDown(self):
        shutil.rmtree(self.work, ignore_errors=True)

    def run_little(self, *args):
        return run(*args, address_space=LITTLE_MEMORY, env={"TMPDIR": self.scratch})

    def test_read_back_in_little_memory(self):
        listing = self.run_little("list", self.patch, "--json")
        self.assertEqual(listing.returncode, 0, listing.stderr)
        self.assertEqual(json.loads(listing.stdout)["members"][0]["unpackedSize"], 604 << 20)
        r = self.run_little("verify", self.patch)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn(b"every CRC-32 matches", r.stdout)
        target = os.path.join(self.work, "t")
        r = self.run_little("extract", self.patch, "-C", target, "--setup-library",
                            os.path.join(self.work, "setup.dll"))
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertTrue(same_content(os.path.join(target, "big.bin"), self.big))
        self.assertTrue(same_content(os.path.join(target, "data", "small.bin"), self.small))
        self.assertTrue(same_content(os.path.join(self.work, "setup.dll"), self.setup_lib))
        self.assertEqual(os.listdir(self.scratch), [])

    def test_damage_in_the_middle_of_a_big_member(self):
        # A byte in member 1's second random block, 300 MiB into its output: extract has
        # written those to a staged file by the time the fault shows. Whether DIR was
        # missing or held files, it is left as it was.
        with open(self.patch, "rb") as f:
            data = bytearray(f.read())
        m = parse_container(bytes(data))["members"][0]
        data[m["offset"] + m["packed"] * 3 // 4] ^= 0x40
        damaged = os.path.join(self.work, "damaged.exe")
        with open(damaged, "wb") as f:
            f.write(data)
        verify = self.run_little("verify", damaged)
        err = verify.stderr.decode()
        self.assertEqual(verify.returncode, 1, err)
        self.assertTrue(err.startswith("mkpatch: error: %s: member 1 (big.bin): " % damaged), err)
        self.assertRegex(err, "CRC-32 0x|damaged stream|decodes to")

        missing = os.path.join(self.work, "missing", "t")
        existing = os.path.join(self.work, "existing")
        os.makedirs(os.path.join(existing, "data"))
        with open(os.path.join(existing, "big.bin"), "wb") as f:
            f.write(b"the old big.bin")
        for target, extra in ((missing, []), (existing, ["--force"])):
            with self.subTest(target=os.path.basename(target)):
                before = tree(self.work)
                r = self.run_little("extract", damaged, "-C", target, *extra)
                self.assertEqual(r.returncode, 1)
                self.assertEqual(r.stderr.decode(), err, "extract reports what verify does")
                self.assertEqual(tree(self.work), before)
        with open(os.path.join(existing, "big.bin"), "rb") as f:
            self.assertEqual(f.read(), b"the old big.bin")
        self.assertFalse(os.path.exists(os.path.join(self.work, "missing")))

    def test_match_from_farther_back_than_the_buffer(self):
        # 3 MiB of random bytes, 4 MiB of others, the first 3 MiB again: the repeat is one
        # match from 7 MiB back, farther than the few MiB the decoder keeps, so its bytes
        # come back from what was written: the temporary file for verify, the staged
        # member for extract.
        first = random_bytes(3 << 20, 23)
        far = os.path.join(self.work, "far.bin")
        with open(far, "wb") as f:
            f.write(first + random_bytes(4 << 20, 24) + first)
        patch = os.path.join(self.work, "far.exe")
        r = run("build", "-o", patch, "--level", "fast", "--launcher", self.launcher,
                "--setup", self.setup_lib, "--member", "far.bin=" + far,
                "--member", "b=" + self.small, "--member", "c=" + self.small)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertLess(os.path.getsize(patch), 8 << 20, "the repeat is not one match")
        r = self.run_little("verify", patch)
        self.assertEqual(r.returncode, 0, r.stderr)
        target = os.path.join(self.work, "t")
        r = self.run_little("extract", patch, "-C", target)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertTrue(same_content(os.path.join(target, "far.bin"), far))
        self.assertEqual(os.listdir(self.scratch), [])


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
    patchfiles.run_tool_tests()
