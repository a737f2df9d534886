"""A drive on a file system mounted read-only: the run fails with nothing
changed and flushes that drive's file system only, never the whole machine's."""

import subprocess
import unittest

import fault_injection as fi
import run_control as rc
from drive_fixture import STARTUP, TinyDisk, crlf
from file_state import folder_state

OLD = crlf(b"REM OLD", b"PATH C:\\DOS", b"WIN")


class ReadOnlyDrive(unittest.TestCase):
    def test_a_read_only_drive_fails_and_syncs_only_itself(self):
        problem = fi.strace_problem()
        if problem:
            self.skipTest("tracing the run needs strace: " + problem)
        disk = TinyDisk.for_test(self, 64)
        with open(disk.file(STARTUP), "wb") as out:
            out.write(OLD)
        remounted = subprocess.run(["mount", "-o", "remount,ro", disk.path],
                                   stderr=subprocess.PIPE)
        self.assertEqual(remounted.returncode, 0, remounted.stderr)
        before = folder_state(disk.path)
        status, out, calls = rc.run_injected(["x"], disk.path, [], trace="sync,syncfs")
        self.assertEqual(status, 255, out)
        self.assertIn(b" in module BOOTLINE at address ", out)
        self.assertEqual(folder_state(disk.path), before)
        self.assertEqual([call for call in calls if call.name == "sync"], [],
                         "the run flushed every file system of the machine")


if __name__ == "__main__":
    unittest.main()
