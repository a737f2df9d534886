"""Where the kernel cannot swap two names (renameat2 answers EINVAL, as on some
network and FUSE file systems), a failure at any later sync, rename or link
still ends the run with both files as they were: never a new start-up file
with an error report, never a lost backup; a kill at any of them leaves
nothing that the next run trips on."""

import concurrent.futures
import os
import unittest

import fault_injection as fi
import run_control as rc
from drive_fixture import BACKUP, STARTUP, Drive, crlf

NO_SWAP = "renameat2:error=EINVAL"
# The calls a failure is injected at, one at a time, in every turn.
FAILING = ("fsync", "fdatasync", "rename", "renameat", "link", "linkat")
WORKERS = min(8, os.cpu_count() or 1)

# The start-up file's bytes: lines that give them back exactly (the old file can
# become the backup), and lines that do not (the backup is a new file).
SHAPES = {
    "CR LF lines": crlf(b"REM OLD", b"PATH C:\\DOS", b"WIN"),
    "lone LFs": b"REM OLD\nPATH C:\\DOS\nWIN\n",
}
OLDER = crlf(b"REM an earlier backup")


def outcome(startup, backup, injections, trace=None):
    """Runs `X` on a fresh drive; returns (status, stdout, calls, files, names)."""
    with Drive() as drive:
        drive.write(STARTUP, startup)
        if backup is not None:
            drive.write(BACKUP, backup)
        status, out, calls = rc.run_injected(["x"], drive.path, injections, trace=trace)
        files = tuple(drive.read(name) if drive.exists(name) else None
                      for name in (STARTUP, BACKUP))
        return status, out, calls, files, drive.names()


class NoSwap(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        problem = fi.strace_problem()
        if problem:
            raise unittest.SkipTest("fault injection needs strace: " + problem)

    def test_a_failure_at_any_step_without_swaps_leaves_both_files_as_they_were(self):
        plans = []
        done = {}
        for shape, startup in SHAPES.items():
            for backup in (OLDER, None):
                status, out, calls, files, names = outcome(startup, backup, [NO_SWAP],
                                                           trace=",".join(FAILING))
                self.assertEqual(status, 0, (shape, out))
                self.assertEqual(names, [STARTUP, BACKUP])
                done[shape, backup] = files
                for name in FAILING:
                    for n in range(1, rc.count_calls(calls, name) + 1):
                        plans.append((shape, startup, backup, name, n))

        def one(plan):
            shape, startup, backup, name, n = plan
            return plan, outcome(startup, backup, [NO_SWAP, "%s:error=EIO:when=%d" % (name, n)],
                                 trace=name)

        with concurrent.futures.ThreadPoolExecutor(WORKERS) as pool:
            results = list(pool.map(one, plans))
        for (shape, startup, backup, name, n), (status, out, calls, files, names) in results:
            with self.subTest(shape=shape, backup=backup is not None, call="%s #%d" % (name, n)):
                self.assertTrue(any(call.injected for call in calls), "nothing was injected")
                if status == 0:
                    self.assertEqual(files, done[shape, backup])
                    self.assertEqual(names, [STARTUP, BACKUP])
                    continue
                self.assertEqual(status, 255, out)
                self.assertIn(b" in module BOOTLINE at address ", out)
                self.assertEqual(files[0], startup, "a new start-up file with an error report")
                self.assertEqual(files[1], backup, "the backup was lost or changed")
                self.assertEqual(names, sorted([STARTUP] + ([BACKUP] if backup else [])))
        self.assertTrue(any(plan[3] in ("link", "linkat") for plan in plans),
                        "without swaps the old file is never kept under a second name")


    def test_a_run_killed_at_any_step_without_swaps_leaves_nothing_the_next_run_trips_on(self):
        startup = SHAPES["CR LF lines"]
        _, _, calls, _, _ = outcome(startup, OLDER, [NO_SWAP], trace=",".join(FAILING))
        plans = [(name, n) for name in FAILING for n in range(1, rc.count_calls(calls, name) + 1)]

        def one(plan):
            name, n = plan
            with Drive() as drive:
                drive.write(STARTUP, startup)
                drive.write(BACKUP, OLDER)
                killed, _, _ = rc.run_injected(
                    ["first"], drive.path, [NO_SWAP, "%s:signal=KILL:when=%d" % (name, n)],
                    trace=name)
                again = rc.finish(rc.start(["second"], drive.path))
                return plan, killed, again, drive.read(STARTUP), drive.read(BACKUP), drive.names()

        with concurrent.futures.ThreadPoolExecutor(WORKERS) as pool:
            results = list(pool.map(one, plans))
        for (name, n), killed, (status, out), new, backup, names in results:
            with self.subTest(call="%s #%d" % (name, n)):
                self.assertNotEqual(killed, 0, "the injected kill did not happen")
                self.assertEqual(status, 0, out)
                self.assertIn((new, backup),
                              [(crlf(b"REM OLD", b"PATH C:\\DOS", b"SECOND", b"WIN"), startup),
                               (crlf(b"REM OLD", b"PATH C:\\DOS", b"FIRST", b"SECOND", b"WIN"),
                                crlf(b"REM OLD", b"PATH C:\\DOS", b"FIRST", b"WIN"))])
                self.assertEqual(names, [STARTUP, BACKUP])


if __name__ == "__main__":
    unittest.main()
