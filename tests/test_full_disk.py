"""A full disk during the backup and during the rewrite, on a tiny tmpfs."""

import os
import unittest

from drive_fixture import BACKUP, PAGE, STARTUP, TinyDisk, crlf, report, run

class FullDisk(unittest.TestCase):
    def disk(self, pages):
        return TinyDisk.for_test(self, pages)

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


    def test_a_full_disk_at_each_edge_of_a_write_batch_changes_nothing(self):
        # The new start-up file goes to the disk in 64 KiB batches: a page less
        # than the two new files need stops the run with "Disk full" whichever
        # batch meets the end of the room; with room to spare it succeeds. (The
        # backup is a copy of the old start-up file, made before it.)
        batch = 64 * 1024
        for new_size in (batch - 1, batch, batch + 1, 2 * batch, 2 * batch + 1):
            for short in (-2, 1):
                with self.subTest(new_size=new_size, pages_short=short):
                    disk = self.disk(160)
                    old = self.startup_of(new_size - len(b"x\r\n"))
                    with open(disk.file(STARTUP), "wb") as out:
                        out.write(old)
                    pages = -(-new_size // PAGE) + -(-len(old) // PAGE)
                    disk.leave_free(pages - short)
                    result = run(["x"], disk.path)
                    with open(disk.file(STARTUP), "rb") as src:
                        now = src.read()
                    if short > 0:
                        self.assertEqual(result.returncode, 255)
                        self.assertIn(report("Disk full"), result.stdout)
                        self.assertTrue(now == old)
                        self.assertEqual(sorted(os.listdir(disk.path)), [STARTUP, "FILLER"])
                    else:
                        self.assertEqual(result.returncode, 0, result.stdout[-300:])
                        self.assertEqual(len(now), new_size)

    @staticmethod
    def startup_of(size):
        """CR LF lines of `size` bytes in all."""
        lines = []
        left = size
        while left > 0:
            length = min(1000, left) - 2
            lines.append(b"R" * max(0, length))
            left -= len(lines[-1]) + 2
        return crlf(*lines)

if __name__ == "__main__":
    unittest.main()
