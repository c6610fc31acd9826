#!/usr/bin/env python3
"""mkpatch and the integrity block: build records the CRC-32 of every member and of the
setup library in front of the archive region, list --json shows them, verify checks them
(every single-byte flip in the stored streams and the directory is caught), a container
without the block reads as before, and an Authenticode-signed patch (osslsigncode with a
certificate made here by openssl) is read up to its certificate table.

    test_mkpatch_integrity.py --mkpatch PATH [unittest options]
"""

import json
import os
import shutil
import struct
import subprocess
import sys
import unittest
import zlib

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "pylib"))
import patchfiles  # noqa: E402
from patchfiles import WorkdirTestCase  # noqa: E402
from patchfiles import SETUP_ENTRY, parse_container as tail_of, parse_integrity, pe_module  # noqa: E402
from patchfiles import crc32 as crc  # noqa: E402
from patchfiles import mkpatch as run  # noqa: E402



def sample(size, seed):
    out, x = bytearray(), seed
    while len(out) < size:
        x = (x * 1103515245 + 12345) & 0xFFFFFFFF
        out += (b"steel", b"haven", b"map", bytes([(x >> 8) & 0xFF]))[(x >> 16) % 4]
    return bytes(out[:size])


class Workdir(WorkdirTestCase):
    prefix = "mkpatch-integrity-"

    def build(self, out, contents, *extra):
        args = ["build", "-o", self.path(out)]
        for k, data in enumerate(contents):
            args += ["--member", "m%d.bin=%s" % (k, self.write("in%d" % k, data))]
        r = run(*args, *extra)
        self.assertEqual(r.returncode, 0, r.stderr)
        return self.path(out)

    def listing(self, path):
        r = run("list", path, "--json")
        self.assertEqual(r.returncode, 0, r.stderr)
        return json.loads(r.stdout.decode("utf-8"))

    def assertVerifyFails(self, path, *fragments):
        r = run("verify", path)
        err = r.stderr.decode("utf-8", "replace")
        self.assertEqual(r.returncode, 1, err)
        for fragment in fragments:
            self.assertIn(fragment, err)


class Checksums(Workdir):
    def setUp(self):
        super().setUp()
        self.setup_lib = self.write("setup.dll", pe_module(dll=True, export=SETUP_ENTRY,
                                                           padding=sample(3000, 2)))
        self.launcher = self.write("launcher.exe", pe_module(padding=sample(500, 1)))
        # Every member packs smaller than itself: the block is version 1, and the container
        # reads without it as one of any other writer.
        self.contents = [sample(400, 3), sample(250, 4), b"x" * 40]

    def build_small(self, out="patch.exe", *extra):
        return self.build(out, self.contents, "--launcher", self.launcher, "--setup", self.setup_lib, *extra)

    def test_list_shows_what_build_recorded(self):
        p = self.build_small()
        data = self.read("patch.exe")
        t = tail_of(data)
        listing = self.listing(p)
        integrity = listing["integrity"]
        block = parse_integrity(data, t["archive_at"])
        self.assertEqual(integrity["offset"], block["offset"])
        self.assertEqual(integrity["size"], block["size"])
        self.assertEqual(integrity["memberCrc32"], [crc(c) for c in self.contents])
        self.assertEqual(integrity["setupLibraryCrc32"], crc(self.read("setup.dll")))
        self.assertEqual(integrity["archiveCrc32"],
                         crc(data[t["archive_at"]:t["archive_at"] + t["archive_length"]]))
        self.assertEqual(integrity["payloadCrc32"], crc(data[t["payload_at"]:t["payload_at"] + t["packed"]]))
        self.assertEqual(listing["launcherSize"], len(self.read("launcher.exe")))
        self.assertEqual(listing["containerEnd"], len(data))
        r = run("verify", p)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn(b"every CRC-32 matches", r.stdout)

    def test_every_single_byte_flip_is_caught(self):
        # Every byte of the member data and of the directory, and a stride through the
        # setup library's stream, each flipped on its own: verify refuses every one.
        p = self.build_small()
        good = self.read("patch.exe")
        t = tail_of(good)
        region_end = t["archive_at"] + t["archive_length"]
        offsets = list(range(t["archive_at"], region_end))
        offsets += list(range(t["payload_at"], t["payload_at"] + t["packed"], 23))
        offsets.append(t["payload_at"] + t["packed"] - 1)  # the end marker's byte
        missed = []
        for at in offsets:
            for mask in (0x01, 0xFF):
                damaged = bytearray(good)
                damaged[at] ^= mask
                p = self.write("damaged.exe", bytes(damaged))
                r = run("verify", p)
                if r.returncode != 1:
                    missed.append((at, mask, r.stdout, r.stderr))
        self.assertEqual(missed, [], "flips that verify let through")
        self.assertGreater(len(offsets), 250)

    def test_checksum_mismatch_names_the_piece(self):
        p = self.build_small()
        good = self.read("patch.exe")
        t = tail_of(good)
        block, end = parse_integrity(good, t["archive_at"])["offset"], t["archive_at"]
        cases = [
            ("member 2's checksum", block + 12, "member 2", "CRC-32"),
            ("setup library's checksum", block + 4, "the setup library", "CRC-32"),
            ("archive region's checksum", end - 16, "the archive region", "CRC-32"),
            ("stored setup library's checksum", end - 12, "packed stream", "CRC-32"),
            ("block version", block, "integrity block", ""),
            ("block length", end - 8, "integrity block", ""),
        ]
        for label, at, *fragments in cases:
            with self.subTest(label):
                damaged = bytearray(good)
                damaged[at] ^= 0x10
                self.assertVerifyFails(self.write("damaged.exe", bytes(damaged)), *fragments)
                r = run("extract", self.path("damaged.exe"), "-C", self.path("out"))
                self.assertEqual(r.returncode, 1)
                self.assertFalse(os.path.exists(self.path("out")))

    def test_container_without_the_block_reads_as_before(self):
        # The same container with the block cut out, as any other writer lays it out: one
        # that knows only the tagged members the fast level packs.
        self.build_small("patch.exe", "--level", "fast")
        good = self.read("patch.exe")
        t = tail_of(good)
        plain = good[:parse_integrity(good, t["archive_at"])["offset"]] + good[t["archive_at"]:]
        p = self.write("plain.exe", plain)
        listing = self.listing(p)
        self.assertIsNone(listing["integrity"])
        self.assertEqual(listing["launcherSize"], len(self.read("launcher.exe")))
        r = run("verify", p)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn(b"no checksums recorded", r.stdout)
        r = run("extract", p, "-C", self.path("out"))
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual([self.read(os.path.join("out", "m%d.bin" % k)) for k in range(3)],
                         self.contents)


def signing_tools():
    missing = [tool for tool in ("openssl", "osslsigncode") if not shutil.which(tool)]
    if missing and os.environ.get("CI") == "true":
        raise AssertionError("not installed: " + ", ".join(missing) + " (scripts/setup.sh)")
    return missing


class Signed(Workdir):
    def setUp(self):
        super().setUp()
        missing = signing_tools()
        if missing:
            self.skipTest("not installed: " + ", ".join(missing))
        # A throwaway self-signed certificate, made for this run only.
        r = subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes",
                            "-keyout", self.path("key.pem"), "-out", self.path("cert.pem"),
                            "-days", "2", "-subj", "/CN=Patch signing test"],
                           capture_output=True, timeout=120)
        self.assertEqual(r.returncode, 0, r.stderr)

    def sign(self, source, signed):
        r = subprocess.run(["osslsigncode", "sign", "-certs", self.path("cert.pem"),
                            "-key", self.path("key.pem"), "-n", "Patch", "-in", source,
                            "-out", self.path(signed)], capture_output=True, timeout=120)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        return self.path(signed)

    def signature_ok(self, path):
        return subprocess.run(["osslsigncode", "verify", "-CAfile", self.path("cert.pem"), path],
                              capture_output=True, timeout=120).returncode == 0

    def test_signed_patch_reads_up_to_its_certificate_table(self):
        # Last members of 1 to 8 bytes give containers of every length modulo 8, so the
        # signer pads each with a different number of zeros (0 to 7).
        paddings = set()
        for extra in range(1, 9):
            with self.subTest(last_member=extra):
                contents = [sample(3000, 5), sample(700, 6), sample(extra, 7)]
                p = self.build("patch%d.exe" % extra, contents, "--arch", "x86")
                unsigned = self.read("patch%d.exe" % extra)
                s = self.sign(p, "signed%d.exe" % extra)
                signed = self.read("signed%d.exe" % extra)
                self.assertEqual(signed[:0x100][:2], b"MZ")
                self.assertGreater(len(signed), len(unsigned))
                paddings.add((8 - len(unsigned) % 8) % 8)
                listing = self.listing(s)
                self.assertEqual(listing["fileSize"], len(signed))
                self.assertEqual(listing["containerEnd"], len(unsigned))
                self.assertEqual(listing["integrity"]["memberCrc32"], [crc(c) for c in contents])
                r = run("verify", s)
                self.assertEqual(r.returncode, 0, r.stderr)
                r = run("extract", s, "-C", self.path("out%d" % extra))
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(self.read(os.path.join("out%d" % extra, "m2.bin")), contents[2])
        self.assertEqual(paddings, set(range(8)))
        self.assertTrue(self.signature_ok(self.path("signed1.exe")), "osslsigncode verify")

    def test_list_and_verify_name_the_signature(self):
        contents = [sample(3000, 5), sample(700, 6), b"last"]
        p = self.build("patch.exe", contents, "--arch", "x86")
        unsigned_size = len(self.read("patch.exe"))
        s = self.sign(p, "signed.exe")
        signed_size = len(self.read("signed.exe"))
        tail = signed_size - unsigned_size
        # (file, what list shows, what list --json holds, what verify says)
        cases = [
            (p, ["patch.exe: %s bytes" % format(unsigned_size, ","),
                 "ends at offset %s, the end of the file" % format(unsigned_size, ",")],
             None, "not signed"),
            (s, ["signed.exe: %s bytes" % format(signed_size, ","),
                 "ends at offset %s\n" % format(unsigned_size, ","),
                 "Authenticode signature: %s bytes, not checked" % format(tail, ",")],
             {"kind": "Authenticode", "offset": unsigned_size, "size": tail, "checked": False},
             "Authenticode signature of %s bytes, not checked" % format(tail, ",")),
        ]
        for path, lines, signature, said in cases:
            with self.subTest(os.path.basename(path)):
                r = run("list", path)
                self.assertEqual(r.returncode, 0, r.stderr)
                for line in lines:
                    self.assertIn(line, r.stdout.decode())
                listing = self.listing(path)
                self.assertEqual(listing["formatVersion"], 1)
                self.assertEqual(listing["signature"], signature)
                self.assertEqual(listing["fileSize"], len(self.read(os.path.basename(path))))
                self.assertEqual(listing["containerEnd"], unsigned_size)
                r = run("verify", path)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertIn(said, r.stdout.decode())

    def test_flip_in_a_signed_patch_fails_both_checks(self):
        contents = [sample(3000, 5), sample(700, 6), b"last"]
        p = self.build("patch.exe", contents, "--arch", "x86")
        s = self.sign(p, "signed.exe")
        self.assertTrue(self.signature_ok(s), "osslsigncode verify of the signed patch")
        data = bytearray(self.read("signed.exe"))
        t = tail_of(bytes(data), self.listing(s)["containerEnd"])
        data[t["archive_at"] + 100] ^= 0x01  # inside member 1's stream
        damaged = self.write("damaged.exe", bytes(data))
        self.assertFalse(self.signature_ok(damaged), "the signature still verifies")
        # The member's stream is damaged: as a fault of the coding, or as content whose
        # CRC-32 is not the one recorded, whichever its coding meets first.
        self.assertVerifyFails(damaged, "member 1 (m0.bin)")


if __name__ == "__main__":
    patchfiles.run_tool_tests()
