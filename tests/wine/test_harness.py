#!/usr/bin/env python3
"""The scenario runner's handling of Wine that stalls under qemu, without Wine: a fake
session stands in for it. A stall (a harness program that never ends, a driver that stops
answering) runs the scenario once more in a restarted session, under qemu only; a failure
of the patch itself is never run again."""

import pathlib
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))

import winetest  # noqa: E402


class FakeDriver:
    def request(self, verb, *fields, **options):
        assert verb == "cleanup"
        return {"killed": []}


class FakeSession:
    def __init__(self, work, preload):
        self.work = pathlib.Path(work)
        self.preload = preload
        self.driver = FakeDriver()
        self.restarts = 0
        self.messages = []

    def restart(self):
        self.restarts += 1
        self.driver = FakeDriver()

    def log(self, message):
        self.messages.append(message)


STALL = subprocess.TimeoutExpired(["wine", "reg"], 240)


class Retry(unittest.TestCase):
    def run_one(self, preload, errors):
        """Runs a scenario that raises errors[0] on its first run, errors[1] on its
        second, and so on (None: passes); (passed, failed, runs, restarts)."""
        runs = []

        def scenario(run):
            runs.append(run.dir)
            error = errors[len(runs) - 1]
            if error:
                raise error

        with tempfile.TemporaryDirectory() as work:
            session = FakeSession(work, preload)
            saved = list(winetest.SCENARIOS)
            winetest.SCENARIOS[:] = [("scenario", scenario, ())]
            try:
                passed, failed, _ = winetest.run_scenarios(session, [])
            finally:
                winetest.SCENARIOS[:] = saved
            return passed, failed, len(runs), session.restarts

    def test_cases(self):
        answered = winetest.DriverError("the driver did not answer find within 120 s")
        ended = winetest.DriverError("the driver ended")
        verdict = winetest.Failure("the game folder changed")
        refused = winetest.DriverError("driver: start: CreateProcess failed: 2")
        cases = [
            # (under qemu, errors of the runs, passed, runs, restarts)
            (True, [STALL, None], True, 2, 1),
            (True, [answered, None], True, 2, 1),
            (True, [ended, None], True, 2, 1),
            (True, [STALL, STALL], False, 2, 1),   # once more, not forever
            (True, [verdict], False, 1, 0),        # the patch's own failure stands
            (True, [refused], False, 1, 0),
            (None, [STALL], False, 1, 0),          # the native build has no such stalls
            (True, [None], True, 1, 0),
        ]
        for qemu, errors, ok, runs, restarts in cases:
            with self.subTest(qemu=qemu, errors=errors):
                passed, failed, ran, restarted = self.run_one("qemu.so" if qemu else None, errors)
                self.assertEqual((bool(passed), ran, restarted), (ok, runs, restarts))
                self.assertEqual(bool(failed), not ok)


if __name__ == "__main__":
    unittest.main()
