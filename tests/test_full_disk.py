"""A full disk during the backup and during the rewrite, on a tiny tmpfs."""

import os
import unittest

from drive_fixture import BACKUP, PAGE, STARTUP, TinyDisk, crlf, report, run

class FullDisk(unittest.TestCase):
    def disk(self, pages):
        disk = TinyDisk(pages)
        if not disk.mounted:
            os.rmdir(disk.path)
            self.skipTest("cannot mount a tmpfs here (needs root): " + disk.error)
        self.addCleanup(disk.close)
        return disk

    def test_full_during_the_backup_changes_nothing(self):
        disk = self.disk(16)
        old = [b"REM %04d %s" % (n, b"x" * 50) for n in range(130)]  # two pages
        with open(disk.file(STARTUP), "wb") as out:
            out.write(crlf(*old))
        disk.leave_free(1)
        result = run(["x"], disk.path)
        self.assertEqual(result.returncode, 255)
        self.assertIn(report("Disk full"), result.stdout)
        with open(disk.file(STARTUP), "rb") as src:
            self.assertEqual(src.read(), crlf(*old))
        self.assertEqual(sorted(os.listdir(disk.path)), [STARTUP, "FILLER"])

    def test_full_during_the_rewrite_changes_nothing(self):
        disk = self.disk(16)
        line = b"y" * (PAGE * 2 - 2)  # the file fills two pages exactly
        with open(disk.file(STARTUP), "wb") as out:
            out.write(crlf(line))
        with open(disk.file(BACKUP), "wb") as out:
            out.write(b"older\r\n")
        disk.leave_free(2)  # room for the new backup, not for the longer new file
        result = run(["x"], disk.path)
        self.assertEqual(result.returncode, 255)
        self.assertIn(report("Disk full"), result.stdout)
        with open(disk.file(STARTUP), "rb") as src:
            self.assertEqual(src.read(), crlf(line))
        with open(disk.file(BACKUP), "rb") as src:
            self.assertEqual(src.read(), b"older\r\n")
        self.assertEqual(sorted(os.listdir(disk.path)), [STARTUP, BACKUP, "FILLER"])


if __name__ == "__main__":
    unittest.main()
