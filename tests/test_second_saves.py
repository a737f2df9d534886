"""Saves that come while a run puts its files in place: whatever comes under
the run's own name is looked at, and another program's file is never
removed. A save renamed over the start-up file just before the run's swap
makes the run swap back; a second save that comes before the swap back goes
under the run's name by it, and is given the start-up file's name again (it
is the newest), the first save kept under a kept name; the run then starts
over on the second save."""

import contextlib
import os
import unittest

import fault_injection as fi
from drive_fixture import BACKUP, STARTUP, Drive, crlf
from held_run import HeldRun
import run_control as rc

OLD = crlf(b"REM OLD", b"PATH C:\\DOS", b"WIN")
OLDER = crlf(b"REM an earlier backup")
FIRST = crlf(b"REM the first save", b"WIN")
SECOND = crlf(b"REM the second save", b"WIN")


def save(drive, data):
    temporary = drive.file("EDIT.TMP")
    with open(temporary, "wb") as out:
        out.write(data)
    os.rename(temporary, drive.file(STARTUP))


class SecondSaves(unittest.TestCase):
    def setUp(self):
        problem = fi.strace_problem()
        if problem:
            self.skipTest("holding a run needs strace: " + problem)

    def new_drive(self):
        drive = Drive()
        self.addCleanup(drive.close)
        drive.write(STARTUP, OLD)
        drive.write(BACKUP, OLDER)
        return drive

    def swap_steps(self):
        """(statx, n) of the look at the start-up file just before its swap,
        and (renameat2, n) of that swap, in a clean run."""
        drive = self.new_drive()
        status, out, calls = rc.run_injected(["x"], drive.path, [], trace="statx,renameat2")
        self.assertEqual(status, 0, out)
        counts = {}
        for i, call in enumerate(calls):
            counts[call.name] = counts.get(call.name, 0) + 1
            if (call.name == "renameat2" and "RENAME_EXCHANGE" in call.args and
                    fi.label(call.quoted_paths[-1], drive.path) == STARTUP):
                look = calls[i - 1]
                self.assertEqual(look.name, "statx", look)
                return ("statx", counts["statx"]), ("renameat2", counts["renameat2"])
        self.fail("no swap of the start-up file in %r" % calls)

    def test_a_second_save_before_the_swap_back_is_never_removed(self):
        look, swap = self.swap_steps()
        drive = self.new_drive()
        with contextlib.ExitStack() as cleanups:
            run = cleanups.enter_context(HeldRun(["x"], drive.path, [look, swap]))
            self.assertTrue(run.held(), run.story())
            save(drive, FIRST)          # after the look, before the swap
            run.let_go()
            self.assertTrue(run.held(), run.story())
            save(drive, SECOND)         # after the swap, before the swap back
            run.let_go()
            status, out = run.finish()
        self.assertEqual(status, 0, out)
        self.assertEqual(drive.read(STARTUP), crlf(b"REM the second save", b"X", b"WIN"))
        self.assertEqual(drive.read(BACKUP), SECOND)
        kept = [name for name in drive.names() if name not in (STARTUP, BACKUP)]
        self.assertEqual(len(kept), 1, kept)
        self.assertTrue(kept[0].startswith(".bootline-kept-%d-" % run.pid), kept)
        self.assertEqual(drive.read(kept[0]), FIRST)


if __name__ == "__main__":
    unittest.main()
