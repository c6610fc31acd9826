#!/usr/bin/env python3
"""mkpatch keeps the conventions users bring from gzip, zstd and xz, and says what went
wrong in plain words: each a table of command lines with the exit status and output they
must give.

    test_mkpatch_conventions.py --mkpatch PATH [unittest options]

Conventions: usage on a bare call (stderr, exit 2); a suggestion for a mistyped option
or command; -q silences everything but errors in every command; "-" is standard input or
output for pack and unpack, and standard output for build -o; -oFILE and --output=FILE;
a value joined to an option that takes none is wrong usage; pack and unpack flush their
output to disk only with --sync, as gzip does. Messages: a file that is not
a patch says so first (the name rules' messages are in test_mkpatch_cli.py).
The architecture of build comes from --launcher and --setup when they are given.
"""

import hashlib
import json
import os
import resource
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "pylib"))
import patchfiles  # noqa: E402
from patchfiles import WorkdirTestCase  # noqa: E402
from patchfiles import AMD64, I386, SETUP_ENTRY, pe_module  # noqa: E402


def run(*args, cwd=None, stdin=None):
    return patchfiles.mkpatch(*args, cwd=cwd, stdin=stdin, timeout=300)


def sample(size, seed):
    out = bytearray()
    state = seed * 2654435761 % 2**32 or 1
    words = [b"unit", b"armour", b"speed", b"hp=", b"\r\n", b"map", b"0", b"7"]
    while len(out) < size:
        state = state * 1103515245 + 12345 & 0x7FFFFFFF
        out += words[state >> 16 & 7] if state & 0x100 else bytes([state >> 8 & 0xFF])
    return bytes(out[:size])


class Workdir(WorkdirTestCase):
    prefix = "mkpatch-conventions-"

    def setUp(self):
        super().setUp()
        self.contents = [sample(30000, 1), sample(4000, 2), sample(9, 3)]
        for k, data in enumerate(self.contents):
            self.write("m%d.bin" % k, data)

    def members(self, names=("game.exe", "data/units.cfg", "readme.txt")):
        args = []
        for k, name in enumerate(names):
            args += ["--member", "%s=%s" % (name, self.path("m%d.bin" % k))]
        return args

    def mk(self, *args, stdin=None):
        return run(*args, cwd=self.dir, stdin=stdin)


class Conventions(Workdir):
    def test_bare_call_prints_the_usage_to_stderr(self):
        r = self.mk()
        self.assertEqual(r.returncode, 2)
        self.assertEqual(r.stdout, b"")
        self.assertIn(b"Usage: mkpatch COMMAND", r.stderr)
        self.assertIn(b"unpack", r.stderr, "the usage lists the commands")

    def test_mistyped_names_get_a_suggestion(self):
        members = self.members()
        cases = [
            ("command", ["biuld"], b"unknown command 'biuld' (did you mean build?)"),
            ("command far from any", ["install"], b"unknown command 'install'\n"),
            ("build option", ["build", "-o", "p.exe", "--levle", "fast", *members],
             b"unknown option '--levle' (did you mean --level?)"),
            ("build option with a value", ["build", "-o", "p.exe", "--threds=2", *members],
             b"(did you mean --threads?)"),
            ("list option", ["list", "--jsn", "p.exe"], b"(did you mean --json?)"),
            ("extract option", ["extract", "p.exe", "-C", "d", "--froce"], b"(did you mean --force?)"),
            ("unpack option", ["unpack", "a", "b", "--szie", "3"], b"(did you mean --size?)"),
            ("pack option", ["pack", "a", "b", "--quite"], b"(did you mean --quiet?)"),
            ("joined value of a flag", ["list", "--json=yes", "p.exe"], b"option --json takes no value"),
            ("joined value of a short flag", ["verify", "-qq", "p.exe"], b"option -q takes no value"),
        ]
        for what, args, message in cases:
            with self.subTest(what):
                r = self.mk(*args)
                self.assertEqual(r.returncode, 2, r.stderr)
                self.assertIn(message, r.stderr)
                self.assertEqual(r.stdout, b"")

    def test_quiet_silences_all_but_errors_in_every_command(self):
        self.assertEqual(self.mk("build", "-o", "p.exe", *self.members()).returncode, 0)
        self.assertEqual(self.mk("pack", "m0.bin", "s.pk").returncode, 0)
        cases = [
            ("build", ["build", "-q", "-o", "q.exe", *self.members()]),
            ("list", ["list", "-q", "p.exe"]),
            ("list --json", ["list", "--json", "--quiet", "p.exe"]),
            ("verify", ["verify", "-q", "p.exe"]),
            ("extract", ["extract", "-q", "p.exe", "-C", "out"]),
            ("pack", ["pack", "--quiet", "m1.bin", "t.pk"]),
            ("unpack", ["unpack", "-q", "s.pk", "u.bin"]),
        ]
        for what, args in cases:
            with self.subTest(what):
                r = self.mk(*args)
                self.assertEqual((r.returncode, r.stdout, r.stderr), (0, b"", b""))
        self.assertEqual(self.read("u.bin"), self.contents[0])
        self.assertEqual(self.read("out/data/units.cfg"), self.contents[1])
        # Errors still speak.
        self.write("bad.exe", b"MZ" + bytes(100))
        r = self.mk("verify", "-q", "bad.exe")
        self.assertEqual(r.returncode, 1)
        self.assertIn(b"mkpatch: error: ", r.stderr)

    def test_dash_is_standard_input_and_output(self):
        self.assertEqual(self.mk("pack", "m0.bin", "s.pk").returncode, 0)
        stream = self.read("s.pk")
        r = self.mk("pack", "m0.bin", "-")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout, stream, "pack to stdout gives the stream, and only it")
        r = self.mk("pack", "-", "-", stdin=self.contents[0])
        self.assertEqual((r.returncode, r.stdout), (0, stream), r.stderr)
        r = self.mk("unpack", "-", "-", stdin=stream)
        self.assertEqual((r.returncode, r.stdout), (0, self.contents[0]), r.stderr)
        self.assertEqual(r.stderr, b"", "a success says nothing to a script")
        r = self.mk("unpack", "-v", "-", "-", stdin=stream)
        self.assertEqual((r.returncode, r.stdout), (0, self.contents[0]), r.stderr)
        self.assertIn(b"unpacked", r.stderr, "asked for, the summary goes to stderr beside the data")
        r = self.mk("unpack", "-", "back.bin", stdin=stream)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(self.read("back.bin"), self.contents[0])
        r = self.mk("unpack", "-", "-", "--size", str(len(self.contents[0])), stdin=stream[:-3])
        self.assertEqual((r.returncode, r.stdout[:0]), (1, b""), "a cut stream fails")

    def test_sync_flushes_and_changes_nothing_else(self):
        # As gzip, pack and unpack leave OUT to the system's cache unless asked to sync.
        self.assertEqual(self.mk("pack", "m0.bin", "plain.pk").returncode, 0)
        r = self.mk("pack", "--sync", "m0.bin", "synced.pk")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(self.read("synced.pk"), self.read("plain.pk"))
        r = self.mk("unpack", "synced.pk", "back.bin", "--sync")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(self.read("back.bin"), self.contents[0])
        r = self.mk("pack", "--sync=yes", "m0.bin", "x.pk")
        self.assertEqual(r.returncode, 2, "--sync takes no value")
        self.assertFalse(os.path.exists(self.path("x.pk")))

    def test_build_streams_the_patch_to_standard_output(self):
        self.assertEqual(self.mk("build", "-o", "file.exe", *self.members()).returncode, 0)
        r = self.mk("build", "-o", "-", *self.members())
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout, self.read("file.exe"))

    def test_output_option_forms(self):
        for form in (["-ojoined.exe"], ["--output=long.exe"], ["--output", "spaced.exe"]):
            with self.subTest(form[0]):
                r = self.mk("build", *form, *self.members())
                self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(self.read("joined.exe"), self.read("long.exe"))
        self.assertEqual(self.read("joined.exe"), self.read("spaced.exe"))
        r = self.mk("extract", "joined.exe", "-Cjoined")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(self.read("joined/game.exe"), self.contents[0])


class Streaming(Workdir):
    """unpack holds a few MiB whatever the stream's size, writing to a file or to standard
    output; a match from farther back than its buffer comes back from its own copy."""

    LIMIT = 128 << 20  # address space: the tool's code and a few MiB of buffers fit

    def unpack_to_pipe(self, *args, stdin=None):
        """Runs unpack with its output read from a pipe a MiB at a time; returns the exit
        status, the length and SHA-256 of what came out, and stderr."""
        def limit():
            resource.setrlimit(resource.RLIMIT_AS, (self.LIMIT, self.LIMIT))
        with open(stdin, "rb") if stdin else open(os.devnull, "rb") as source:
            with subprocess.Popen([patchfiles.MKPATCH, "unpack", *args], cwd=self.dir,
                                  stdin=source, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                  preexec_fn=limit) as proc:
                digest, length = hashlib.sha256(), 0
                for piece in iter(lambda: proc.stdout.read(1 << 20), b""):
                    digest.update(piece)
                    length += len(piece)
                err = proc.stderr.read()
                return proc.wait(), length, digest.hexdigest(), err

    def test_memory_is_bounded_whatever_the_size(self):
        size = 384 << 20
        self.write("run.pk", patchfiles.pack_run(0x5A, size))
        run_digest = hashlib.sha256(b"\x5A" * size).hexdigest()
        first = sample(3 << 20, 7)
        far = first + os.urandom(5 << 20) + first  # the repeat reaches 8 MiB back
        self.write("far.bin", far)
        r = self.mk("pack", "--level", "fast", "far.bin", "far.pk")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertLess(os.path.getsize(self.path("far.pk")), 9 << 20, "the repeat is not one match")
        far_digest = hashlib.sha256(far).hexdigest()
        cases = [
            ("run to stdout", ["run.pk", "-", "--size", str(size)], None, size, run_digest),
            ("run from stdin", ["-", "-"], "run.pk", size, run_digest),
            ("far match to stdout", ["far.pk", "-"], None, len(far), far_digest),
            ("far match from stdin", ["-", "-", "--size", str(len(far))], "far.pk", len(far), far_digest),
        ]
        for what, args, stdin, length, digest in cases:
            with self.subTest(what):
                status, got, got_digest, err = self.unpack_to_pipe(
                    *args, stdin=self.path(stdin) if stdin else None)
                self.assertEqual(status, 0, err)
                self.assertEqual((got, got_digest), (length, digest))
        # To a file, as well.
        r = patchfiles.mkpatch("unpack", self.path("far.pk"), self.path("far.out"),
                               address_space=self.LIMIT)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(self.read("far.out"), far)
        r = patchfiles.mkpatch("unpack", self.path("run.pk"), self.path("run.out"),
                               address_space=self.LIMIT)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(os.path.getsize(self.path("run.out")), size)


class ProgressOnATerminal(Workdir):
    def test_the_line_fits_a_narrow_terminal(self):
        import fcntl
        import pty
        import re
        import struct
        import termios
        # Random bytes pack at an even pace at the fast level, for longer than the time
        # left takes to be shown (two seconds) even on a quick machine.
        self.write("big.bin", os.urandom(96 << 20))
        for columns in (36, 20):
            with self.subTest(columns=columns):
                master, slave = pty.openpty()
                fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 24, columns, 0, 0))
                proc = subprocess.Popen([patchfiles.MKPATCH, "pack", "--level", "fast", "--threads", "1",
                                         "big.bin", "big.pk"], cwd=self.dir, stdin=subprocess.DEVNULL,
                                        stdout=subprocess.DEVNULL, stderr=slave)
                os.close(slave)
                shown = b""
                while True:
                    try:
                        piece = os.read(master, 4096)
                    except OSError:  # the other end closed
                        break
                    if not piece:
                        break
                    shown += piece
                os.close(master)
                self.assertEqual(proc.wait(), 0)
                # The last line is the summary, said once the line is cleared.
                updates = [u for u in re.split(rb"[\r\n]", shown) if u.strip()]
                self.assertIn(b"packed to", updates.pop(), "on a terminal pack says what it did")
                self.assertGreater(len(updates), 1, shown)
                for update in updates:
                    self.assertLess(len(update.rstrip(b" ")), columns, update)
                    self.assertLessEqual(len(update), columns - 1, "padding reaches the last column")
                percents = [int(p) for p in re.findall(rb"(\d+)%", shown)]
                self.assertEqual(percents, sorted(percents), "the percentage goes back")
                if columns >= 36:
                    self.assertIn(b"left", shown, "the time left fits 36 columns")


class Messages(Workdir):
    def test_a_file_that_is_no_patch_says_so_first(self):
        self.assertEqual(self.mk("build", "-o", "p.exe", *self.members()).returncode, 0)
        patch = self.read("p.exe")
        cases = [
            ("text", b"hello, world\n" * 10),
            ("empty", b""),
            ("cut", patch[:-5]),
            ("a program", pe_module()),
        ]
        for what, data in cases:
            self.write("x.exe", data)
            for command in (["list"], ["verify"], ["extract", "-C", "out"]):
                with self.subTest(what=what, command=command[0]):
                    r = self.mk(command[0], "x.exe", *command[1:])
                    self.assertEqual(r.returncode, 1, r.stderr)
                    first = r.stderr.decode().splitlines()[0]
                    self.assertTrue(first.startswith("mkpatch: error: x.exe: not a patch, or truncated ("),
                                    first)


class Architecture(Workdir):
    def modules(self, machine, tag):
        launcher = self.write("launcher-%s.exe" % tag, pe_module(machine))
        setup = self.write("setup-%s.dll" % tag, pe_module(machine, dll=True, export=SETUP_ENTRY))
        return launcher, setup

    def test_arch_comes_from_the_modules_given(self):
        l86, s86 = self.modules(I386, "x86")
        l64, s64 = self.modules(AMD64, "x64")
        # (options, exit status, architecture of the patch or a fragment of the message)
        cases = [
            (["--launcher", l64, "--setup", s64], 0, "x64"),
            (["--launcher", l86, "--setup", s86], 0, "x86"),
            (["--launcher", l64], 0, "x64"),                       # built-in x64 setup library
            (["--setup", s64], 0, "x64"),                          # built-in x64 launcher
            (["--arch", "x64", "--launcher", l64, "--setup", s64], 0, "x64"),
            (["--launcher", l64, "--setup", s86], 2, "the launcher is x64 but the setup library is x86"),
            (["--arch", "x86", "--launcher", l64, "--setup", s64], 2, "--arch x86 but the launcher"),
            (["--arch", "x64", "--setup", s86], 2, "--arch x64 but the setup library"),
        ]
        for options, status, expected in cases:
            with self.subTest(options=" ".join(os.path.basename(o) for o in options)):
                r = self.mk("build", "-o", "p.exe", *options, *self.members())
                self.assertEqual(r.returncode, status, r.stderr)
                if status == 0:
                    listing = json.loads(self.mk("list", "--json", "p.exe").stdout)
                    self.assertEqual(listing["launcherArchitecture"], expected)
                    self.assertEqual(listing["setupLibrary"]["architecture"], expected)
                else:
                    self.assertIn(expected, r.stderr.decode())


if __name__ == "__main__":
    patchfiles.run_tool_tests()
