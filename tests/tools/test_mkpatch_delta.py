#!/usr/bin/env python3
"""mkpatch and the members' codings: build stores a member that packing would not make
smaller, and with --base codes a member against its old file in the old game folder when
that is smaller still; the integrity block then goes version 2 and records each coding
and a delta's old file (size and CRC-32). list shows them, verify --base and extract
--base check the old files and decode the deltas against them, and without --base verify
says what it could not check (exit 3) and extract refuses before writing anything.

    test_mkpatch_delta.py --mkpatch PATH [unittest options]
"""

import json
import os
import random
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "pylib"))
import patchfiles  # noqa: E402
from patchfiles import WorkdirTestCase  # noqa: E402
from patchfiles import SETUP_ENTRY, parse_container, parse_integrity, pe_module  # noqa: E402
from patchfiles import CODING_PACKED, CODING_PACKED_RANGED, CODING_STORED, CODING_NAMES  # noqa: E402
from patchfiles import PACKED_ALONE  # noqa: E402
from patchfiles import crc32 as crc  # noqa: E402
from patchfiles import text_like  # noqa: E402
from patchfiles import mkpatch as run  # noqa: E402

NAMES = ("game.exe", "data/units.cfg", "readme.txt")
EXIT_INCOMPLETE = 3


def noise(size, seed):
    return random.Random(seed).randbytes(size)


def edited(old, seed, runs=4):
    """The old bytes with a few runs of new ones written over them and a run inserted."""
    rng = random.Random(seed)
    new = bytearray(old)
    for _ in range(runs):
        at = rng.randrange(len(new) - 64)
        new[at:at + 16] = rng.randbytes(16)
    at = rng.randrange(len(new))
    return bytes(new[:at] + rng.randbytes(300) + new[at:])


class Workdir(WorkdirTestCase):
    prefix = "mkpatch-delta-"

    def setUp(self):
        super().setUp()
        self.launcher = self.write("launcher.exe", pe_module(padding=text_like(500, 1)))
        self.setup_lib = self.write("setup.dll", pe_module(dll=True, export=SETUP_ENTRY,
                                                           padding=text_like(3000, 2)))
        # The old game and the new one: an executable edited here and there, a data file
        # rewritten, and a text the old game did not have.
        self.old = [text_like(120_000, 3), text_like(20_000, 4)]
        self.new = [edited(self.old[0], 5), text_like(20_000, 6), text_like(3000, 7)]
        for name, data in zip(NAMES, self.old):
            self.write(os.path.join("old", name), data)

    def build(self, contents=None, *extra, out="patch.exe", expect=0, names=NAMES, **limits):
        contents = self.new if contents is None else contents
        args = ["build", "-o", self.path(out), "--launcher", self.launcher, "--setup", self.setup_lib]
        for name, data in zip(names, contents):
            args += ["--member", "%s=%s" % (name, self.write(os.path.join("new", name), data))]
        r = run(*args, *extra, **limits)
        self.assertEqual(r.returncode, expect, r.stderr)
        return r

    def listing(self, path="patch.exe"):
        r = run("list", self.path(path), "--json")
        self.assertEqual(r.returncode, 0, r.stderr)
        return json.loads(r.stdout.decode("utf-8"))

    def block(self, path="patch.exe"):
        data = self.read(path)
        return parse_integrity(data, parse_container(data)["archive_at"])

    def extracted(self, folder, names=NAMES):
        return [self.read(os.path.join(folder, name)) for name in names]


class BuildWithBase(Workdir):
    def test_each_member_coded_by_what_its_old_file_is(self):
        # Member 1's old file in the old game folder: the same bytes, edited bytes,
        # missing, or a folder of its name.
        cases = [
            ("identical", lambda: self.new[0], 0, "delta", True),
            ("edited", lambda: self.old[0], 0, "delta", True),
            ("missing", None, 0, "packed", False),
            ("a folder", "folder", 1, None, None),
        ]
        for label, old, code, coding, is_delta in cases:
            with self.subTest(label):
                target = self.path("old", NAMES[0])
                if os.path.isdir(target):
                    os.rmdir(target)
                elif os.path.exists(target):
                    os.remove(target)
                if old == "folder":
                    os.makedirs(target)
                elif old is not None:
                    self.write(target, old())
                if os.path.exists(self.path("patch.exe")):
                    os.remove(self.path("patch.exe"))
                r = self.build(None, "--base", self.path("old"), expect=code)
                out = r.stdout.decode("utf-8")
                err = r.stderr.decode("utf-8")
                if code != 0:
                    self.assertIn("member 1 'game.exe'", err)
                    self.assertIn("is a folder", err)
                    self.assertFalse(os.path.exists(self.path("patch.exe")))
                    continue
                # Sizes side by side, member by member.
                lines = [line for line in out.splitlines() if line.startswith("member ")]
                self.assertEqual(len(lines), 3, out)
                self.assertIn("packed alone", lines[0])
                self.assertIn("delta none (no old file in", lines[2])
                first = self.listing()["members"][0]
                self.assertTrue(first["coding"].startswith(coding), first)
                block = self.block()
                if is_delta:
                    self.assertEqual(first["oldFile"], {"size": len(old()), "crc32": crc(old())})
                    self.assertEqual(block["codings"][0][1:], (len(old()), crc(old())))
                    self.assertIn("kept delta", lines[0])
                    self.assertLess(first["packedSize"], len(self.new[0]) // 50)
                else:
                    self.assertIsNone(first["oldFile"])
                    self.assertIn("no old file", lines[0])
                # Member 2's old file is there and differs wholly: never a delta larger
                # than the member alone.
                second = self.listing()["members"][1]
                self.assertLessEqual(second["packedSize"],
                                     len(run("pack", self.path("new", NAMES[1]), "-",
                                             "--level", "best").stdout))
                r = run("verify", self.path("patch.exe"), "--base", self.path("old"))
                self.assertEqual(r.returncode, 0, r.stderr)
                r = run("extract", self.path("patch.exe"), "-C", self.path("out-" + label),
                        "--base", self.path("old"))
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(self.extracted("out-" + label), self.new)

    def test_an_old_file_too_big_for_memory_leaves_the_member_packed_alone(self):
        # A sparse old file of 2 GiB, where the tool may take less than that: the member is
        # packed alone, and the build says why there is no delta.
        with open(self.path("old", NAMES[0]), "r+b") as f:
            f.truncate(2 << 30)
        r = self.build(None, "--base", self.path("old"), address_space=1 << 30)
        self.assertIn(b"delta none (no memory for the old file and the member together)", r.stdout)
        self.assertIn(self.listing()["members"][0]["coding"], PACKED_ALONE)
        r = run("extract", self.path("patch.exe"), "-C", self.path("out"), "--base", self.path("old"))
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(self.extracted("out"), self.new)

    def test_a_base_that_is_no_folder_is_an_error(self):
        for label, base in (("missing", self.path("nowhere")), ("a file", self.launcher)):
            with self.subTest(label):
                r = self.build(None, "--base", base, expect=1)
                self.assertIn(b"--base", r.stderr)
                self.assertFalse(os.path.exists(self.path("patch.exe")))

    def test_all_packed_with_a_base_of_other_names_is_version_one(self):
        # No member has an old file: the patch is byte for byte the one without --base; the
        # fast level packs every member tagged, so the block is version 1.
        other = self.path("other")
        os.makedirs(os.path.join(other, "data"))  # member 2's folder, which the patch needs
        self.write(os.path.join("other", "unrelated.bin"), self.old[0])
        self.build(None, "--level", "fast", out="plain.exe")
        self.build(None, "--base", other, "--level", "fast", out="based.exe")
        self.assertEqual(self.read("plain.exe"), self.read("based.exe"))
        block = self.block("plain.exe")
        self.assertEqual((block["version"], block["size"]), (1, 36))
        self.assertEqual(self.listing("plain.exe")["integrity"]["version"], 1)


def tiny_text(version):
    """A 123-byte text of the kind a player edits: the game's description."""
    text = ("Описание: Стальная гавань, версия %s. Новые карты, юниты и башни.\r\n" % version).encode("utf-8")
    return text.ljust(123, b".")


def player_edited(data):
    """What a player makes of a file: a byte of it changed."""
    edited = bytearray(data)
    edited[len(edited) // 2] ^= 0x01
    return bytes(edited)


TEXT_NAMES = ("game.exe", "тексты/описание.txt", "config.ini")


class DeltaWherePays(Workdir):
    """A member is coded against its old file only where that saves enough: a tiny text's
    delta is not worth the refusal of every game whose text the player edited. --whole
    keeps a member whole whatever its old file; build --base says per member whether the
    patch needs the old file, and how many of them the player must have unchanged."""

    def setUp(self):
        super().setUp()
        self.old_game = [noise(200_000, 30), tiny_text("1.0"), text_like(20_000, 31)]
        self.new_game = [edited(self.old_game[0], 32), tiny_text("1.1"), edited(self.old_game[2], 33, runs=1)]
        for name, data in zip(TEXT_NAMES, self.old_game):
            self.write(os.path.join("oldgame", name), data)

    def member_lines(self, r):
        return [line for line in r.stdout.decode("utf-8").splitlines() if line.startswith("member ")]

    def test_deltas_where_they_pay_and_whole_where_the_author_says(self):
        rows = [
            # label, --whole options, codings kept (start of), what each member's line says,
            # the old files the player's game must hold unchanged
            ("deltas where they pay", [], ["delta", "packed", "packed"],
             ["needs its old file unchanged", "the delta saves", "the delta saves"],
             "1 of 3 (member 1 'game.exe')"),
            ("the executable kept whole", ["--whole", "game.exe"], ["stored", "packed", "packed"],
             ["delta none (kept whole: --whole)", "the delta saves", "the delta saves"], "none"),
            ("kept whole by its name as Windows reads it", ["--whole", "GAME.EXE", "--whole", "ТЕКСТЫ\\Описание.TXT"],
             ["stored", "packed", "packed"],
             ["delta none (kept whole: --whole)", "delta none (kept whole: --whole)", "the delta saves"], "none"),
        ]
        for label, whole, codings, said, needed in rows:
            with self.subTest(label):
                r = self.build(self.new_game, "--base", self.path("oldgame"), *whole, names=TEXT_NAMES)
                lines = self.member_lines(r)
                self.assertEqual(len(lines), 3, lines)
                for line, coding, fragment in zip(lines, codings, said):
                    self.assertIn(fragment, line)
                    self.assertIn("kept " + coding, line)
                    self.assertTrue(line.endswith("needs its old file unchanged" if coding == "delta"
                                                  else "needs no old file"), line)
                self.assertIn("old files the player's game must hold unchanged: " + needed,
                              r.stdout.decode("utf-8"))
                kept = [m["coding"] for m in self.listing()["members"]]
                # The coding's first word: "packed" for either form of a member packed alone.
                self.assertEqual([c.split(" ")[0].rstrip(",") for c in kept], codings)
                # The player's game, its text, its config and (where kept whole) its
                # executable edited: the patch installs over it.
                player = "player-" + label
                for name, data, coding in zip(TEXT_NAMES, self.old_game, codings):
                    self.write(os.path.join(player, name), data if coding == "delta" else player_edited(data))
                r = run("extract", self.path("patch.exe"), "-C", self.path("out-" + label),
                        "--base", self.path(player))
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(self.extracted("out-" + label, TEXT_NAMES), self.new_game)

    def test_a_delta_that_saves_too_small_a_share_is_not_kept(self):
        # Half a MB of noise twice over, the old file holding its first 20 KB: the delta
        # saves more than the amount but 4 % of the member packed alone. At the fast level,
        # where the delta and the member alone are made in one form.
        half = noise(500_000, 34)
        self.write(os.path.join("oldgame", "game.exe"), half[:20_000] + noise(30_000, 35))
        r = self.build([half + half] + self.new_game[1:], "--base", self.path("oldgame"), "--level", "fast",
                       names=TEXT_NAMES)
        first = self.member_lines(r)[0]
        self.assertRegex(first, r"kept packed \(the delta saves [1-4] % of [\d,]+ bytes, under 5 %\): "
                                r"needs no old file$")
        self.assertIn("must hold unchanged: none", r.stdout.decode("utf-8"))

    def test_help_states_the_thresholds(self):
        text = run("build", "--help").stdout.decode("utf-8")
        self.assertIn("saves at least 16,384 bytes and at least 5 %", text)
        self.assertIn("--whole NAME", text)

    def test_whole_names_that_are_no_member_are_wrong_usage(self):
        rows = [
            # label, the arguments, what the message says
            ("no such member", ["--whole", "readme.txt"], "--whole 'readme.txt' is not the NAME of a member"),
            ("a member's folder", ["--whole", "тексты"], "is not the NAME of a member"),
            ("an empty name", ["--whole", ""], "is not the NAME of a member"),
            ("a name no patch holds", ["--whole", "a" * 300], "is not the NAME of a member"),
            ("no name", ["--whole"], "--whole"),
        ]
        for label, extra, message in rows:
            with self.subTest(label):
                r = self.build(self.new_game, "--base", self.path("oldgame"), *extra, names=TEXT_NAMES, expect=2)
                self.assertIn(message, r.stderr.decode("utf-8"))
                self.assertFalse(os.path.exists(self.path("patch.exe")))


class MemberFolders(Workdir):
    """The patch creates no folders: build names those the player's game folder must
    already hold, once; with --base, a member whose folder the old game lacks is an error."""

    FOLDERS_LINE = "folders the player's game must already hold (the patch creates none): "

    def folder_lines(self, r):
        return [line for line in r.stdout.decode("utf-8").splitlines() if line.startswith("folders ")]

    def test_the_folders_are_named_once(self):
        rows = [
            # label, the members' names, the folders named (None: no line)
            ("all in the game folder", ("game.exe", "readme.txt", "config.ini"), None),
            ("a Cyrillic folder", TEXT_NAMES, "тексты/"),
            ("one folder as Windows compares names, the deeper standing for the other",
             ("data/units.cfg", "DATA\\maps\\one.map", "readme.txt"), "DATA/maps/"),
            ("folders side by side", ("data/units.cfg", "тексты/описание.txt", "sounds/a.wav"),
             "data/, тексты/ and sounds/"),
        ]
        for label, names, folders in rows:
            with self.subTest(label):
                r = self.build(None, names=names)
                self.assertEqual(r.stderr, b"")
                lines = self.folder_lines(r)
                self.assertEqual(lines, [] if folders is None else [self.FOLDERS_LINE + folders])
                self.assertEqual(self.folder_lines(self.build(None, "-q", names=names)), [])

    def test_a_folder_the_old_game_lacks_is_an_error(self):
        names = ("game.exe", "тексты/описание.txt", "data/maps/one.map")
        rows = [
            # label, the old game's paths (a name ending in / a folder), exit, what is said
            ("the folders there, not the files", ["тексты/", "data/maps/"], 0,
             ["(as %s does)"]),
            ("a folder missing", ["data/maps/"], 1,
             ["member 2 'тексты/описание.txt': the old game has no folder тексты/",
              "тексты does not exist", "the patch creates no folders, so it could not install over that game"]),
            ("a file where the folder is", ["тексты", "data/maps/"], 1,
             ["member 2 'тексты/описание.txt'", "тексты is not a folder"]),
            ("the folder a folder lies in, not it", ["тексты/", "data/"], 1,
             ["member 3 'data/maps/one.map': the old game has no folder data/maps/", "maps does not exist"]),
        ]
        for index, (label, paths, code, said) in enumerate(rows):
            with self.subTest(label):
                base = self.path("old%d" % index)
                os.makedirs(base)
                for p in paths:
                    if p.endswith("/"):
                        os.makedirs(os.path.join(base, p))
                    else:
                        self.write(os.path.join(base, p), b"not a folder")
                r = self.build(None, "--base", base, names=names, expect=code)
                text = (r.stdout + r.stderr).decode("utf-8")
                for fragment in said:
                    self.assertIn(fragment.replace("%s", base), text)
                self.assertEqual(os.path.exists(self.path("patch.exe")), code == 0)
                if code == 0:
                    self.assertEqual(self.folder_lines(r), [self.FOLDERS_LINE + "тексты/ and data/maps/ (as %s does)"
                                                            % base])
                    os.remove(self.path("patch.exe"))


class DeltaTemporaryFiles(Workdir):
    """The delta coder's program and streams wait in temporary files in $TMPDIR, not in
    memory: a member whose program and streams run to several pieces codes and decodes as
    any other, nothing is left in the folder, and a temporary file that cannot be written
    fails the build with nothing written."""

    def scratch(self):
        folder = self.path("scratch")
        os.makedirs(folder, exist_ok=True)
        return folder

    def test_a_member_of_many_pieces_round_trips(self):
        # 3 MB: the program (about the member's size) is handed on in several pieces.
        old = text_like(3_000_000, 20)
        new = bytearray(old)
        rng = random.Random(21)
        for _ in range(200):
            at = rng.randrange(len(new) - 64)
            new[at:at + 32] = rng.randbytes(32)
        contents = [bytes(new[:1_500_000]) + noise(100_000, 22) + bytes(new[1_500_000:])] + self.new[1:]
        self.write(os.path.join("old", NAMES[0]), old)
        for level in ("fast", "best"):
            with self.subTest(level):
                r = self.build(contents, "--base", self.path("old"), "--level", level,
                               env={"TMPDIR": self.scratch()})
                self.assertIn(b"kept delta", r.stdout.splitlines()[0])
                self.assertEqual(os.listdir(self.scratch()), [])
                out = self.path("out-" + level)
                r = run("extract", self.path("patch.exe"), "-C", out, "--base", self.path("old"))
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(self.extracted("out-" + level), contents)

    def test_a_temporary_file_that_cannot_be_written_fails_the_build(self):
        # Member 1 packs alone to well under the limit on a file's size; its program,
        # about its size as its old file is unrelated, does not fit.
        self.write(os.path.join("old", NAMES[0]), text_like(1_000_000, 23))
        contents = [text_like(1_000_000, 24)] + self.new[1:]
        r = self.build(contents, "--base", self.path("old"), expect=1, file_size=700_000,
                       env={"TMPDIR": self.scratch()})
        err = r.stderr.decode("utf-8")
        self.assertIn("member 1 'game.exe' against its old file: cannot write a temporary file", err)
        self.assertFalse(os.path.exists(self.path("patch.exe")))
        self.assertEqual(os.listdir(self.scratch()), [])
        self.assertNotIn(".mkpatch-", " ".join(os.listdir(self.dir)))


class Stored(Workdir):
    def test_random_member_is_stored_with_little_overhead(self):
        # 8 MiB of random bytes packs larger than itself: the member is stored, and the
        # patch is those bytes, the launcher with the integrity block, the packed
        # library and the other members, with the directory and the tail's fields.
        member = noise(8 << 20, 8)
        contents = [member, b"x", b"y"]
        names = ("a", "b", "c")
        self.build(contents, names=names)
        data = self.read("patch.exe")
        t = parse_container(data)
        listing = self.listing()
        self.assertEqual([m["coding"] for m in listing["members"]], ["stored", "stored", "stored"])
        self.assertEqual(t["members"][0]["packed"], len(member))
        block = self.block()
        self.assertEqual((block["version"], block["size"]), (2, 72))
        self.assertEqual(block["codings"], [(CODING_STORED, 0, 0)] * 3)
        self.assertEqual(data[t["members"][0]["offset"]:t["members"][0]["offset"] + len(member)], member)
        overhead = len(data) - len(member) - os.path.getsize(self.launcher) - t["packed"] - block["size"]
        # The two one-byte members (2), the directory (42 with these names) and
        # archiveLength and the trailer (16).
        self.assertEqual(overhead, 60)
        r = run("verify", self.path("patch.exe"))
        self.assertEqual(r.returncode, 0, r.stderr)
        r = run("extract", self.path("patch.exe"), "-C", self.path("out"))
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(self.extracted("out", names), contents)

    def test_stored_and_packed_side_by_side(self):
        contents = [noise(5000, 9), text_like(5000, 10), noise(1, 11)]
        r = self.build(contents)
        self.assertIn(b"member 1 'game.exe': stored as it is", r.stdout)
        listing = self.listing()
        # Text packs smaller in the ranged form by far more than the 1 % the build asks.
        self.assertEqual([m["coding"] for m in listing["members"]], ["stored", "packed, ranged", "stored"])
        self.assertEqual(listing["integrity"]["version"], 2)
        text = run("list", self.path("patch.exe")).stdout.decode("utf-8")
        self.assertRegex(text, r"5,000 +5,000 +100\.0% +stored +game\.exe")
        r = run("verify", self.path("patch.exe"))
        self.assertEqual(r.returncode, 0, r.stderr)

    def test_every_byte_flip_of_a_stored_member_is_caught(self):
        self.build([noise(300, 12), b"a", b"b"])
        good = self.read("patch.exe")
        at = parse_container(good)["members"][0]["offset"]
        for offset in range(at, at + 300, 7):
            damaged = bytearray(good)
            damaged[offset] ^= 0x40
            self.write("damaged.exe", bytes(damaged))
            r = run("verify", self.path("damaged.exe"))
            self.assertEqual(r.returncode, 1, (offset, r.stdout))


class VerifyAndExtractWithBase(Workdir):
    def setUp(self):
        super().setUp()
        self.build(None, "--base", self.path("old"))
        self.codings = [m["coding"] for m in self.listing()["members"]]

    def test_both_members_with_old_files_are_deltas(self):
        self.assertTrue(self.codings[0].startswith("delta"), self.codings)
        self.assertIn(self.codings[2], PACKED_ALONE)

    def test_verify_table(self):
        old_game = self.path("old", NAMES[0])
        cases = [
            # label, what is done to the old game folder, --base given, exit, fragments
            ("right old files", None, True, 0, ["ok", "decoded against the old files"]),
            ("no --base", None, False, EXIT_INCOMPLETE,
             ["sound as far as checked", "member 1 (game.exe)", "--base"]),
            ("old file edited", "edit", True, 1, ["member 1 (game.exe)", "CRC-32"]),
            ("old file shorter", "cut", True, 1, ["member 1 (game.exe)", "bytes, but the patch was made"]),
            ("old file missing", "remove", True, 1, ["member 1 (game.exe)", "missing"]),
            ("old file a folder", "folder", True, 1, ["member 1 (game.exe)", "is a folder"]),
        ]
        for label, change, with_base, code, fragments in cases:
            with self.subTest(label):
                if os.path.isdir(old_game):
                    os.rmdir(old_game)
                self.write(old_game, self.old[0])
                if change == "edit":
                    damaged = bytearray(self.old[0])
                    damaged[1000] ^= 1
                    self.write(old_game, bytes(damaged))
                elif change == "cut":
                    self.write(old_game, self.old[0][:-1])
                elif change == "remove":
                    os.remove(old_game)
                elif change == "folder":
                    os.remove(old_game)
                    os.makedirs(old_game)
                args = ["verify", self.path("patch.exe")] + (["--base", self.path("old")] if with_base else [])
                r = run(*args)
                said = (r.stdout + r.stderr).decode("utf-8")
                self.assertEqual(r.returncode, code, said)
                for fragment in fragments:
                    self.assertIn(fragment, said)
                # -q answers by the status alone.
                r = run(*args, "-q")
                self.assertEqual((r.returncode, r.stdout), (code, b""))

    def test_extract_needs_the_right_old_files(self):
        r = run("extract", self.path("patch.exe"), "-C", self.path("out"))
        self.assertEqual(r.returncode, 1)
        self.assertIn(b"--base", r.stderr)
        self.assertFalse(os.path.exists(self.path("out")))
        damaged = bytearray(self.old[0])
        damaged[-1] ^= 1
        self.write(os.path.join("edited", NAMES[0]), bytes(damaged))
        self.write(os.path.join("edited", NAMES[1]), self.old[1])
        r = run("extract", self.path("patch.exe"), "-C", self.path("out"), "--base", self.path("edited"))
        self.assertEqual(r.returncode, 1)
        self.assertIn(b"CRC-32", r.stderr)
        self.assertFalse(os.path.exists(self.path("out")))
        r = run("extract", self.path("patch.exe"), "-C", self.path("out"), "--base", self.path("old"))
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(self.extracted("out"), self.new)

    def test_extract_over_the_old_game_itself(self):
        # The folder that holds the old files is the one updated: each old file is read
        # before the new ones go in place.
        r = run("extract", self.path("patch.exe"), "-C", self.path("old"), "--base", self.path("old"),
                "--force")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(self.extracted("old"), self.new)
        self.assertEqual(sorted(os.listdir(self.path("old"))), ["data", "game.exe", "readme.txt"])

    def test_every_byte_flip_of_a_delta_is_caught(self):
        good = self.read("patch.exe")
        t = parse_container(good)
        first = t["members"][0]
        missed = []
        for at in range(first["offset"], first["offset"] + first["packed"]):
            damaged = bytearray(good)
            damaged[at] ^= 0x01
            self.write("damaged.exe", bytes(damaged))
            r = run("verify", self.path("damaged.exe"), "--base", self.path("old"))
            if r.returncode != 1:
                missed.append(at)
        self.assertEqual(missed, [])

    def test_damaged_coding_records_are_refused(self):
        good = self.read("patch.exe")
        block = self.block()
        at = block["offset"] + 20  # member 1's coding record
        cases = [
            ("unknown coding", at, 0x10, "integrity block"),
            ("old file's size", at + 4, 1, "member 1 (game.exe)"),
            ("old file's CRC-32", at + 8, 1, "member 1 (game.exe)"),
            ("a base on a packed member", at + 24 + 4, 1, "integrity block"),
        ]
        for label, offset, mask, fragment in cases:
            with self.subTest(label):
                damaged = bytearray(good)
                damaged[offset] ^= mask
                self.write("damaged.exe", bytes(damaged))
                for command in (["verify", self.path("damaged.exe")],
                                ["extract", self.path("damaged.exe"), "-C", self.path("out")]):
                    r = run(*command, "--base", self.path("old"))
                    self.assertEqual(r.returncode, 1, r.stdout)
                    self.assertIn(fragment, r.stderr.decode("utf-8"))
                    self.assertFalse(os.path.exists(self.path("out")))

    def test_list_names_codings_and_old_files(self):
        text = run("list", self.path("patch.exe")).stdout.decode("utf-8")
        old = self.old[0]
        self.assertIn("old file %s bytes, CRC-32 0x%08X" % ("{:,}".format(len(old)), crc(old)), text)
        listing = self.listing()
        self.assertEqual(listing["integrity"]["size"], 72)
        block = self.block()
        self.assertEqual([CODING_NAMES[c[0]] for c in block["codings"]], self.codings)
        self.assertIn(block["codings"][2], [(CODING_PACKED, 0, 0), (CODING_PACKED_RANGED, 0, 0)])


if __name__ == "__main__":
    patchfiles.run_tool_tests()
