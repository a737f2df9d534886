"""What the disk fails to give while the run looks: a folder listing that
breaks off is a device error and changes nothing, never the end of the
folder; an attribute value that grows between the question of its size and
its read is asked for again."""

import os
import unittest

import fault_injection as fi
import run_control as rc
from drive_fixture import BACKUP, STARTUP, Drive, crlf, report
from file_state import file_state

OLD = crlf(b"REM OLD", b"PATH C:\\DOS", b"WIN")
NEW = crlf(b"REM OLD", b"PATH C:\\DOS", b"X", b"WIN")
OLDER = crlf(b"REM an earlier backup")


class FailureCase(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        problem = fi.strace_problem()
        if problem:
            raise unittest.SkipTest("failing a call needs strace: " + problem)

    def new_drive(self, fill=None):
        """A drive with the start-up file and the backup; `fill(drive)` adds to it."""
        drive = Drive()
        self.addCleanup(drive.close)
        drive.write(STARTUP, OLD)
        drive.write(BACKUP, OLDER)
        if fill:
            fill(drive)
        return drive

    def numbered(self, fill, call, status, chosen=lambda c: True):
        """The numbers, among the calls `call` of a clean run, of those that
        `chosen` picks; the clean run must end with `status`."""
        drive = self.new_drive(fill)
        got, out, calls = rc.run_injected(["x"], drive.path, [], trace=call)
        self.assertEqual(got, status, out)
        return [n for n, c in enumerate((c for c in calls if c.name == call), 1) if chosen(c)]


def drive_state(drive):
    """The names on the drive, and all that the two files hold and carry."""
    return drive.names(), file_state(drive.file(STARTUP)), file_state(drive.file(BACKUP))


def many_names(drive):
    """Enough entries that the root folder takes several reads to list."""
    for i in range(1500):
        drive.write("a host name too long for DOS, number %04d.txt" % i, b"")


class FailedFolderReads(FailureCase):
    def test_a_listing_that_fails_at_any_read_is_a_device_error(self):
        # Each read of a folder may fail: the first one, one in the middle of
        # a long listing, or the one that would have said the folder ended.
        for layout, fill in (("small folder", None), ("long folder", many_names)):
            numbers = self.numbered(fill, "getdents64", 0)
            self.assertGreater(len(numbers), 1, "the folder was never read")
            for n in numbers:
                with self.subTest(layout=layout, getdents64=n):
                    drive = self.new_drive(fill)
                    before = drive_state(drive)
                    status, out, calls = rc.run_injected(
                        ["x"], drive.path, ["getdents64:error=EIO:when=%d" % n],
                        trace="getdents64")
                    self.assertTrue(any(c.injected for c in calls), "no read failed")
                    self.assertEqual(status, 255, out)
                    self.assertIn(report("Device I/O error"), out)
                    self.assertEqual(drive_state(drive), before)


# Longer than the first read's buffer, so that its size is asked first.
LONG_HEX = b"0x" + b"0" * 300


class AttributesThatGrow(FailureCase):
    # (what it is, the file, its user.DOSATTRIB, exit status, report,
    # start-up file after, backup after)
    CASES = [
        ("archive backup", BACKUP, LONG_HEX + b"20", 0, None, NEW, OLD),
        ("archive start-up file", STARTUP, LONG_HEX + b"20", 0, None, NEW, OLD),
        ("hidden start-up file", STARTUP, LONG_HEX + b"2", 255, "File not found", OLD, OLDER),
        ("read-only backup", BACKUP, LONG_HEX + b"1", 255, "Path/File access error", OLD, OLDER),
    ]

    def test_a_value_read_too_late_for_its_size_is_read_again(self):
        # The kernel answers ERANGE when the value outgrew the buffer sized
        # for it: any read may meet that once, and the run comes out as if
        # it had not.
        for label, name, value, status, message, startup, backup in self.CASES:
            def fill(drive):
                drive.set_attributes(name, value)

            reads = self.numbered(fill, "getxattr", status,
                                  lambda c: c.args.rsplit(", ", 1)[-1] != "0")
            self.assertTrue(reads, "no attribute was read")
            for n in reads:
                with self.subTest(label, getxattr=n):
                    drive = self.new_drive(fill)
                    got, out, calls = rc.run_injected(
                        ["x"], drive.path, ["getxattr:error=ERANGE:when=%d" % n],
                        trace="getxattr")
                    self.assertTrue(any(c.injected for c in calls), "no read failed")
                    self.assertEqual(got, status, out)
                    if message:
                        self.assertIn(report(message), out)
                    self.assertEqual((drive.read(STARTUP), drive.read(BACKUP)),
                                     (startup, backup))
                    self.assertEqual(drive.names(), sorted([STARTUP, BACKUP]))


if __name__ == "__main__":
    unittest.main()
