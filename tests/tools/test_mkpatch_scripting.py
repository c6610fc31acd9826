#!/usr/bin/env python3
"""mkpatch as a script meets it: inputs that are FIFOs refused at once instead of waiting
for a writer, --json answers of build, list and verify (errors included), response files
(@FILE), several patches for list and verify, the global options before the command, an
option of one value given twice, pack and unpack silent on success, and the room a build
needs checked before it packs.

    test_mkpatch_scripting.py --mkpatch PATH [unittest options]
"""

import json
import os
import pty
import shutil
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "pylib"))
import patchfiles  # noqa: E402
from patchfiles import WorkdirTestCase  # noqa: E402
from patchfiles import SETUP_ENTRY, parse_container, pe_module  # noqa: E402
from patchfiles import crc32 as crc  # noqa: E402
from patchfiles import text_like  # noqa: E402
from patchfiles import mkpatch as run  # noqa: E402

NAMES = ("game.exe", "data/units.cfg", "readme.txt")
EXIT_INCOMPLETE = 3


class Workdir(WorkdirTestCase):
    prefix = "mkpatch-scripting-"

    def setUp(self):
        super().setUp()
        self.launcher = self.write("launcher.exe", pe_module(padding=text_like(500, 1)))
        self.setup_lib = self.write("setup.dll", pe_module(dll=True, export=SETUP_ENTRY,
                                                           padding=text_like(3000, 2)))
        # The old game (game.exe only) and the new one, whose game.exe is an edit of it.
        self.old = text_like(60_000, 3)
        new_game = bytearray(self.old)
        new_game[5000:5016] = bytes(16)
        self.contents = [bytes(new_game), text_like(20_000, 4), text_like(3000, 5)]
        self.write(os.path.join("old", NAMES[0]), self.old)
        os.makedirs(self.path("old", "data"))  # the folder of member 2, which the patch needs
        self.members = [self.write(os.path.join("new", n), c) for n, c in zip(NAMES, self.contents)]

    def build_args(self, out="patch.exe", members=None, *extra):
        args = ["build", "-o", out if out == "-" else self.path(out), "--launcher", self.launcher, "--setup", self.setup_lib]
        for name, path in zip(NAMES, members or self.members):
            args += ["--member", "%s=%s" % (name, path)]
        return args + list(extra)

    def build(self, out="patch.exe", *extra):
        r = run(*self.build_args(out, None, *extra))
        self.assertEqual(r.returncode, 0, r.stderr)
        return self.path(out)

    def json_of(self, result):
        try:
            return json.loads(result.stdout.decode("utf-8"))
        except ValueError as e:
            self.fail("not JSON (%s): %r, stderr %r" % (e, result.stdout, result.stderr))

    def damaged_copy(self, patch, name="damaged.exe", member=1):
        with open(patch, "rb") as f:
            data = bytearray(f.read())
        m = parse_container(bytes(data))["members"][member]
        data[m["offset"] + m["packed"] // 2] ^= 0x55
        return self.write(name, bytes(data))


class Fifos(Workdir):
    """Every command that reads a file refuses a FIFO in its place at once: opening one
    for reading would wait for a writer that never comes."""

    def test_a_fifo_is_refused_within_a_second_by_every_command(self):
        patch = self.build("delta.exe", "--base", self.path("old"))
        fifo = self.path("fifo")
        os.mkfifo(fifo)
        # The old game with a FIFO where game.exe was.
        fifo_base = self.path("fifo-game")
        os.makedirs(fifo_base)
        os.mkfifo(os.path.join(fifo_base, NAMES[0]))
        out = self.path("out")
        members_with_fifo = [self.members[0], fifo, self.members[2]]
        build = ["build", "-o", self.path("p.exe")]
        cases = [
            # label, command line, exit status
            ("list", ["list", fifo], 1),
            ("list --json", ["list", "--json", fifo], 1),
            ("verify", ["verify", fifo], 1),
            ("verify --base", ["verify", patch, "--base", fifo_base], 1),
            ("extract --base", ["extract", patch, "-C", out, "--base", fifo_base], 1),
            ("build --base", self.build_args("p.exe", None, "--base", fifo_base), 1),
            ("build member", self.build_args("p.exe", members_with_fifo), 1),
            ("build --launcher", build + ["--launcher", fifo, "--setup", self.setup_lib] +
             sum((["--member", "%s=%s" % nm] for nm in zip(NAMES, self.members)), []), 1),
            ("build --setup", build + ["--launcher", self.launcher, "--setup", fifo] +
             sum((["--member", "%s=%s" % nm] for nm in zip(NAMES, self.members)), []), 1),
            ("pack", ["pack", fifo, self.path("x.pk")], 1),
            ("unpack", ["unpack", fifo, self.path("x.bin")], 1),
            ("response file", ["list", "@" + fifo], 2),
        ]
        for label, args, status in cases:
            with self.subTest(label):
                start = time.monotonic()
                r = run(*args, timeout=20)
                elapsed = time.monotonic() - start
                self.assertEqual(r.returncode, status, r.stderr)
                self.assertIn("is not a regular file", r.stderr.decode())
                self.assertLess(elapsed, 1.0)
                self.assertFalse(os.path.exists(self.path("p.exe")))
                self.assertFalse(os.path.exists(out) and os.listdir(out))


class JsonAnswers(Workdir):
    def test_build_answers_members_codings_sizes_and_old_files(self):
        r = run(*self.build_args("patch.exe", None, "--base", self.path("old"), "--json"))
        self.assertEqual(r.returncode, 0, r.stderr)
        answer = self.json_of(r)
        self.assertEqual(answer["output"], self.path("patch.exe"))
        self.assertEqual(answer["size"], os.path.getsize(self.path("patch.exe")))
        members = answer["members"]
        self.assertEqual([m["name"] for m in members], list(NAMES))
        self.assertEqual([m["unpackedSize"] for m in members], [len(c) for c in self.contents])
        self.assertTrue(members[0]["coding"].startswith("delta"), members[0])
        self.assertEqual(members[0]["oldFile"]["size"], len(self.old))
        self.assertEqual(members[0]["oldFile"]["crc32"], crc(self.old))
        self.assertIsNone(members[1]["oldFile"])
        self.assertEqual(answer["oldFilesNeeded"],
                         [{"name": NAMES[0], "path": os.path.join(self.path("old"), NAMES[0]),
                           "size": len(self.old), "crc32": crc(self.old)}])
        # The packed sizes are the directory's.
        listed = parse_container(self.read("patch.exe"))["members"]
        self.assertEqual([m["packedSize"] for m in members], [m["packed"] for m in listed])
        # What is said besides the answer goes to stderr, never into it.
        self.assertIn(b"kept", r.stderr)
        self.assertEqual(answer["foldersNeeded"], ["data/"])
        self.assertEqual([m["keptWhole"] for m in members], [False, False, False])

    def test_build_answers_why_a_member_kept_whole_needs_no_old_file(self):
        # game.exe's delta would pay, but the author keeps it whole.
        r = run(*self.build_args("patch.exe", None, "--base", self.path("old"), "--whole", NAMES[0], "--json"))
        self.assertEqual(r.returncode, 0, r.stderr)
        answer = self.json_of(r)
        first = answer["members"][0]
        self.assertFalse(first["coding"].startswith("delta"), first)
        self.assertTrue(first["keptWhole"], first)
        self.assertEqual(answer["oldFilesNeeded"], [])

    def test_verify_answers_each_member(self):
        patch = self.build("delta.exe", "--base", self.path("old"))
        damaged = self.damaged_copy(patch, member=1)
        edited = self.write("edited/" + NAMES[0], self.old[:-1] + b"!")
        cases = [
            # label, patch, --base, exit, top status, member statuses
            ("sound", patch, self.path("old"), 0, "sound", ["sound", "sound", "sound"]),
            ("no --base", patch, None, EXIT_INCOMPLETE, "incomplete", ["not-checked", "sound", "sound"]),
            ("member 2 damaged", damaged, self.path("old"), 1, "damaged", ["sound", "damaged", "sound"]),
            ("old file different", patch, os.path.dirname(edited), 1, "old-file",
             ["old-file-different", "sound", "sound"]),
            ("old file missing", patch, self.path("new", "data"), 1, "old-file",
             ["old-file-missing", "sound", "sound"]),
        ]
        for label, path, base, code, status, members in cases:
            with self.subTest(label):
                r = run("verify", "--json", path, *(["--base", base] if base else []))
                self.assertEqual(r.returncode, code, r.stderr)
                answer = self.json_of(r)
                self.assertEqual((answer["status"], answer["exitStatus"]), (status, code))
                self.assertEqual([m["status"] for m in answer["members"]], members)
                for m in answer["members"]:
                    self.assertEqual(m["reason"] is None, m["status"] == "sound", m)
                self.assertEqual(answer["setupLibrary"]["status"], "sound")

    def test_errors_are_json_with_a_stable_kind_and_the_exit_status_unchanged(self):
        patch = self.build()
        not_a_patch = self.members[1]
        tiny = self.path("tiny")
        cases = [
            # label, command line, exit, error kind
            ("build unknown option", self.build_args("p.exe", None, "--jsno", "--json"), 2, "usage"),
            ("build member missing",
             self.build_args("p.exe", [self.members[0], self.path("nope"), self.members[2]], "--json"),
             1, "input"),
            ("build output folder missing", self.build_args("missing/p.exe", None, "--json"), 1, "output"),
            ("build -o twice", self.build_args("p.exe", None, "-o", tiny, "--json"), 2, "usage"),
            ("build -o - beside the answer", self.build_args("-", None, "--json"), 2, "usage"),
            ("list not a patch", ["list", "--json", not_a_patch], 1, "not-a-patch"),
            ("list missing", ["list", "--json", self.path("nope")], 1, "input"),
            ("verify not a patch", ["verify", "--json", not_a_patch], 1, "not-a-patch"),
            ("verify no file", ["verify", "--json"], 2, "usage"),
            ("missing response file", ["list", "--json", "@" + self.path("nope")], 2, "usage"),
            ("verify --base not a folder", ["verify", "--json", patch, "--base", not_a_patch], 1, "old-file"),
        ]
        for label, args, code, kind in cases:
            with self.subTest(label):
                r = run(*args)
                self.assertEqual(r.returncode, code, r.stderr)
                answer = self.json_of(r)
                self.assertEqual(answer["error"]["kind"], kind, answer)
                self.assertTrue(answer["error"]["message"])
                self.assertIn(answer["error"]["message"], r.stderr.decode())
                self.assertFalse(os.path.exists(self.path("p.exe")))


    def test_quiet_leaves_stdout_empty_json_or_not(self):
        patch = self.build()
        cases = [
            ("build", self.build_args("q.exe", None, "--json", "-q"), 0),
            ("list", ["-q", "list", "--json", patch, patch], 0),
            ("verify", ["verify", "--json", "-q", patch], 0),
            ("verify not a patch", ["-q", "verify", "--json", self.members[0]], 1),
            ("list not a patch", ["list", "-q", "--json", self.members[0]], 1),
        ]
        for label, args, code in cases:
            with self.subTest(label):
                r = run(*args)
                self.assertEqual((r.returncode, r.stdout), (code, b""), r.stderr)
                self.assertEqual(r.stderr != b"", code != 0)


class ResponseFiles(Workdir):
    def test_response_file_table(self):
        patch = self.build()
        at_patch = self.path("@at.exe")
        shutil.copy(patch, at_patch)
        build_lines = self.build_args("fromfile.exe")[1:]
        cases = [
            # label, response file contents (None: no file), command line, exit, check
            ("build from a file, LF", "\n".join(build_lines) + "\n", ["build", "@R"], 0, "fromfile.exe"),
            ("CR LF and blank lines", "\r\n".join(build_lines[:4] + [""] + build_lines[4:]) + "\r\n",
             ["build", "@R"], 0, "fromfile.exe"),
            ("the command too", "verify\n" + patch + "\n", ["@R"], 0, b"ok"),
            ("beside other arguments", patch + "\n", ["list", "-q", "@R"], 0, b""),
            ("@@ on the command line", None, ["list", "@@at.exe"], 0, b"@at.exe"),
            ("@@ in a file", "list\n@@at.exe\n", ["@R"], 0, b"@at.exe"),
            ("missing file", None, ["list", "@nope.txt"], 2, "cannot read the response file @nope.txt"),
            ("nested", "list\n@other.txt\n", ["@R"], 2, "do not nest"),
        ]
        for label, contents, args, code, check in cases:
            with self.subTest(label):
                if contents is not None:
                    self.write("R", contents.encode("utf-8"))
                r = run(*args, cwd=self.dir)
                self.assertEqual(r.returncode, code, r.stderr)
                if check == "fromfile.exe":
                    self.assertTrue(os.path.exists(self.path(check)))
                    os.remove(self.path(check))
                elif isinstance(check, bytes):
                    self.assertIn(check, r.stdout)
                else:
                    self.assertIn(check, r.stderr.decode())


class SeveralPatches(Workdir):
    def test_list_and_verify_take_several_and_answer_the_worst(self):
        sound = self.build("sound.exe")
        delta = self.build("delta.exe", "--base", self.path("old"))
        damaged = self.damaged_copy(sound)
        not_a_patch = self.members[2]
        cases = [
            # label, command line, exit
            ("list two", ["list", sound, delta], 0),
            ("list a patch and a text", ["list", sound, not_a_patch, delta], 1),
            ("verify two sound", ["verify", sound, sound], 0),
            ("verify sound and unchecked", ["verify", sound, delta], EXIT_INCOMPLETE),
            ("verify damaged beats unchecked", ["verify", delta, damaged, sound], 1),
            ("verify unchecked then damaged", ["verify", damaged, delta], 1),
        ]
        for label, args, code in cases:
            with self.subTest(label):
                r = run(*args)
                self.assertEqual(r.returncode, code, r.stderr)
                said = (r.stdout + r.stderr).decode()
                for path in args[1:]:
                    self.assertIn(path, said, "every patch is answered")
                r = run(*args[:1], "--json", *args[1:])
                self.assertEqual(r.returncode, code, r.stderr)
                answers = self.json_of(r)
                self.assertEqual([a["file"] for a in answers], args[1:])
                if args[0] == "verify":
                    self.assertEqual(max(a["exitStatus"] for a in answers) > 0, code > 0)


class CommandLine(Workdir):
    def test_global_options_before_the_command(self):
        patch = self.build()
        r = run("-q", "list", patch)
        self.assertEqual((r.returncode, r.stdout, r.stderr), (0, b"", b""))
        r = run("-q", "verify", self.members[0])
        self.assertEqual((r.returncode, r.stdout), (1, b""))
        self.assertIn(b"error", r.stderr)
        r = run("--quiet", "build", *self.build_args("q.exe")[1:])
        self.assertEqual((r.returncode, r.stdout, r.stderr), (0, b"", b""))
        self.assertEqual(run("-q", "--version").returncode, 0)
        self.assertIn(b"Usage", run("-q", "--help").stdout)
        r = run("-q")
        self.assertEqual(r.returncode, 2)
        self.assertIn(b"no command", r.stderr)

    def test_an_option_of_one_value_given_twice_is_wrong_usage(self):
        patch = self.build()
        stream = self.path("s.pk")
        self.assertEqual(run("pack", self.members[1], stream).returncode, 0)
        cases = [
            ("build -o and --output", self.build_args("a.exe", None, "--output", self.path("b.exe")), "--output"),
            ("build --arch", self.build_args("a.exe", None, "--arch", "x86", "--arch", "x86"), "--arch"),
            ("build --level", self.build_args("a.exe", None, "--level", "fast", "--level=best"), "--level"),
            ("build --base", self.build_args("a.exe", None, "--base", "x", "--base", "y"), "--base"),
            ("pack --threads", ["pack", self.members[1], self.path("a.pk"), "--threads", "1",
                                "--threads", "2"], "--threads"),
            ("unpack --size", ["unpack", stream, self.path("a.bin"), "--size", "5", "--size", "5"], "--size"),
            ("extract -C", ["extract", patch, "-C", self.path("a"), "--directory", self.path("b")],
             "--directory"),
            ("verify --base", ["verify", patch, "--base", "x", "--base", "x"], "--base"),
        ]
        for label, args, option in cases:
            with self.subTest(label):
                r = run(*args)
                self.assertEqual(r.returncode, 2, r.stderr)
                self.assertIn("option %s given twice" % option, r.stderr.decode())
                for made in ("a.exe", "b.exe", "a.pk", "a.bin", "a", "b"):
                    self.assertFalse(os.path.exists(self.path(made)), made)
        # --member is given three times, as it must be.
        self.assertEqual(run(*self.build_args("c.exe")).returncode, 0)

    def test_pack_and_unpack_say_nothing_to_a_script(self):
        stream, back = self.path("s.pk"), self.path("back.bin")
        for args in (["pack", self.members[1], stream], ["unpack", stream, back]):
            with self.subTest(args[0]):
                r = run(*args)
                self.assertEqual((r.returncode, r.stdout, r.stderr), (0, b"", b""))
                r = run(*args, "-v")
                self.assertEqual((r.returncode, r.stdout), (0, b""))
                self.assertIn(b"bytes", r.stderr)
        self.assertEqual(self.read("back.bin"), self.contents[1])
        # A person at a terminal is told.
        master, slave = pty.openpty()
        proc = subprocess.Popen([patchfiles.MKPATCH, "pack", self.members[1], self.path("t.pk")],
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=slave)
        os.close(slave)
        shown = b""
        while True:
            try:
                piece = os.read(master, 4096)
            except OSError:
                break
            if not piece:
                break
            shown += piece
        os.close(master)
        self.assertEqual(proc.wait(), 0)
        self.assertEqual(proc.stdout.read(), b"")
        proc.stdout.close()
        self.assertIn(b"packed to", shown)


class Room(Workdir):
    """A build stops before packing when the room its temporary files or its output need
    is not there, naming the folder and what to do."""

    def small_disk(self, name, size="1m"):
        folder = self.path(name)
        os.makedirs(folder)
        if not (hasattr(os, "geteuid") and os.geteuid() == 0):
            self.skipTest("mounting a small tmpfs needs root")
        r = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=" + size, "tmpfs", folder],
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        if r.returncode != 0:
            self.skipTest("cannot mount a tmpfs here: " + r.stdout.decode(errors="replace").strip())
        self.addCleanup(subprocess.run, ["umount", folder], check=False)
        return folder

    def big_members(self):
        return [self.write(os.path.join("big", n), text_like(800_000, 10 + k)) for k, n in enumerate(NAMES)]

    def test_a_small_temporary_folder_is_refused_before_packing(self):
        tmp = self.small_disk("tmp")
        start = time.monotonic()
        r = run(*self.build_args("p.exe", self.big_members(), "--json"), env={"TMPDIR": tmp})
        elapsed = time.monotonic() - start
        self.assertEqual(r.returncode, 1, r.stderr)
        err = r.stderr.decode()
        for fragment in ("not enough room in " + tmp, "TMPDIR", "needed", "free"):
            self.assertIn(fragment, err)
        self.assertEqual(self.json_of(r)["error"]["kind"], "no-room")
        self.assertLess(elapsed, 1.0, "refused before packing")
        self.assertEqual(os.listdir(tmp), [])
        self.assertFalse(os.path.exists(self.path("p.exe")))
        # The same members fit a folder with room.
        self.assertEqual(run(*self.build_args("p.exe", self.big_members())).returncode, 0)

    def test_a_small_output_disk_is_refused_before_packing(self):
        disk = self.small_disk("disk")
        out = os.path.join(disk, "p.exe")
        r = run(*self.build_args(out, self.big_members()))
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assertIn("not enough room in %s for %s" % (disk, out), r.stderr.decode())
        self.assertEqual(os.listdir(disk), [])


if __name__ == "__main__":
    patchfiles.run_tool_tests()
