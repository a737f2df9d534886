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

    def lines_survive(self, disk, old_lines):
        """The complete old lines stand in the start-up file or the backup."""
        copies = []
        for name in (STARTUP, BACKUP):
            if os.path.exists(disk.file(name)):
                with open(disk.file(name), "rb") as src:
                    copies.append(src.read())
        self.assertIn(crlf(*old_lines), copies)

    def test_full_during_the_backup(self):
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

    def test_full_during_the_rewrite(self):
        disk = self.disk(16)
        line = b"y" * (PAGE * 2 - 2)  # the file fills two pages exactly
        with open(disk.file(STARTUP), "wb") as out:
            out.write(crlf(line))
        disk.leave_free(2)  # room for the backup, not for the longer new file
        result = run(["x"], disk.path)
        self.assertEqual(result.returncode, 255)
        self.assertIn(report("Disk full"), result.stdout)
        self.lines_survive(disk, [line])
        with open(disk.file(BACKUP), "rb") as src:
            self.assertEqual(src.read(), crlf(line))


if __name__ == "__main__":
    unittest.main()
