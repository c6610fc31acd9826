#!/usr/bin/env python3
"""Checks of peer_sizes.py's own parts, which need none of the tools it measures:
    python3 -m unittest discover -s bench/size -p 'test_*.py'
"""
import os
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import peer_sizes  # noqa: E402

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "peer_sizes.py")


class GroupsOfThree(unittest.TestCase):
    def test_every_name_in_a_group_of_three(self):
        for count in (1, 2, 3, 4, 5, 6, 11):
            names = ["f%d" % i for i in range(count)]
            groups = peer_sizes.groups_of_three(names)
            self.assertEqual(len(groups), (count + 2) // 3, count)
            self.assertTrue(all(len(g) == 3 for g in groups), (count, groups))
            # Each name's first place is where it is counted: all of them, in order.
            firsts = []
            for n in (n for g in groups for n in g):
                if n not in firsts:
                    firsts.append(n)
            self.assertEqual(firsts, names, count)


class Joined(unittest.TestCase):
    def test_sources_joined_over_and_over_to_the_size(self):
        with tempfile.TemporaryDirectory() as tmp:
            a, b = os.path.join(tmp, "a"), os.path.join(tmp, "b")
            with open(a, "wb") as f:
                f.write(b"abc")
            with open(b, "wb") as f:
                f.write(b"de")
            out = os.path.join(tmp, "out")
            for size, want in ((1, b"a"), (5, b"abcde"), (12, b"abcdeabcdeab")):
                peer_sizes.write_joined(out, [a, b], size)
                with open(out, "rb") as f:
                    self.assertEqual(f.read(), want)
            self.assertFalse(os.path.exists(out + ".part"))

    def test_random_member_is_the_same_each_time(self):
        with tempfile.TemporaryDirectory() as tmp:
            one, two = os.path.join(tmp, "1"), os.path.join(tmp, "2")
            peer_sizes.write_random(one, 3 * peer_sizes.CHUNK + 7)
            peer_sizes.write_random(two, 3 * peer_sizes.CHUNK + 7)
            self.assertEqual(os.path.getsize(one), 3 * peer_sizes.CHUNK + 7)
            self.assertEqual(peer_sizes.sha256(one), peer_sizes.sha256(two))


class Passes(unittest.TestCase):
    def test_steps_take_turns_and_the_least_is_kept(self):
        order, times = [], {"a": iter([3.0, 1.0, 2.0]), "b": iter([0.5, 0.7, 0.6])}

        def step(label):
            def run():
                order.append(label)
                return next(times[label])
            return run

        best = peer_sizes.passes(3, [("a", step("a")), ("b", step("b"))])
        self.assertEqual(order, ["a", "b"] * 3)
        self.assertEqual(best, {"a": 1.0, "b": 0.5})


class Usage(unittest.TestCase):
    def run_script(self, args, path=None):
        env = dict(os.environ)
        if path is not None:
            env["PATH"] = path
        return subprocess.run([sys.executable, SCRIPT] + args, capture_output=True, text=True, env=env)

    def test_usage_errors(self):
        cases = [
            (["--mkpatch", "/bin/true", "--sets", "corpus,nonesuch"], "unknown set nonesuch"),
            (["--mkpatch", "/bin/true", "--runs", "0"], "at least 1"),
            (["--mkpatch", "/nonexistent/mkpatch"], "is not a program"),
        ]
        for args, message in cases:
            done = self.run_script(args)
            self.assertEqual(done.returncode, 2, args)
            self.assertIn(message, done.stderr, args)

    def test_a_missing_peer_names_its_package(self):
        with tempfile.TemporaryDirectory() as empty:
            done = self.run_script(["--mkpatch", "/bin/true", "--sets", "corpus"], path=empty)
        self.assertEqual(done.returncode, 2)
        self.assertIn("p7zip-full", done.stderr)
        self.assertIn("nsis", done.stderr)
        self.assertIn("xz-utils", done.stderr)


if __name__ == "__main__":
    unittest.main()
