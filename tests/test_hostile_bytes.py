"""Bytes and sizes a hostile caller chooses: a word holding 1Ah, which would end
the file's text at the next reading; a word holding CR, which would end the
command line DOS passes there; and a file size limit smaller than the new file.
Each fails with a report and changes nothing."""

import os
import subprocess
import unittest

from drive_fixture import BACKUP, BINARY, STARTUP, Drive, DriveCase, crlf, report
from file_state import folder_state

OLD = crlf(b"REM OLD", b"PATH C:\\DOS", b"WIN")
OLDER = crlf(b"REM an earlier backup")


def run_raw(args, drive, script=None):
    """Runs the program with byte arguments, through `bash -c script` when given."""
    env = dict(os.environ, BOOTLINE_DRIVE_C=drive.path)
    command = [os.fsencode(BINARY)] + list(args)
    if script is not None:
        command = [b"/bin/bash", b"-c", script.encode()] + command
    return subprocess.run(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, env=env, timeout=240)


class EndOfText(DriveCase):
    def test_a_word_holding_1ah_is_refused_and_changes_nothing(self):
        for args, backup in (([b"AB\x1aC"], None), ([b"\x1a"], OLDER),
                             ([b"\x1aAB"], OLDER)):
            with self.subTest(args=args, backup=backup is not None):
                with Drive() as drive:
                    drive.write(STARTUP, OLD)
                    if backup is not None:
                        drive.write(BACKUP, backup)
                    before = folder_state(drive.path)
                    result = run_raw(args, drive)
                    self.assertEqual(result.returncode, 255, result.stdout)
                    self.assertIn(report("Illegal function call"), result.stdout)
                    self.assertEqual(folder_state(drive.path), before)


class CarriageReturn(DriveCase):
    def test_a_word_holding_cr_is_refused_and_changes_nothing(self):
        # `bootline $(cat list.txt)` on a list saved with CR LF lines: every
        # word but the last ends in CR, and DOS would pass only the first.
        for args in ([b"A.EXE\r", b"B.EXE\r"], [b"A\rB", b"LAST"], [b"X", b"\r"],
                     [b"LAST\r"]):
            with self.subTest(args=args):
                with Drive() as drive:
                    drive.write(STARTUP, OLD)
                    drive.write(BACKUP, OLDER)
                    before = folder_state(drive.path)
                    result = run_raw(args, drive)
                    self.assertEqual(result.returncode, 255, result.stdout)
                    self.assertIn(report("Illegal function call"), result.stdout)
                    self.assertEqual(folder_state(drive.path), before)


class SizeLimit(DriveCase):
    def test_a_file_over_the_size_limit_is_disk_full_and_changes_nothing(self):
        line = b"SET LONG=" + b"Z" * 1000
        big = crlf(b"REM big", *[line] * 300, b"WIN")  # about 300 KiB
        for backup in (None, OLDER, big):
            with self.subTest(backup=None if backup is None else len(backup)):
                with Drive() as drive:
                    drive.write(STARTUP, big)
                    if backup is not None:
                        drive.write(BACKUP, backup)
                    before = folder_state(drive.path)
                    # ulimit -f counts 1024-byte blocks.
                    result = run_raw([b"X"], drive, 'ulimit -f 100; exec "$0" "$@"')
                    self.assertGreaterEqual(result.returncode, 0, "killed by a signal")
                    self.assertEqual(result.returncode, 255, result.stdout)
                    self.assertIn(report("Disk full"), result.stdout)
                    self.assertEqual(folder_state(drive.path), before)

    def test_a_file_within_the_limit_is_written(self):
        self.drive.write(STARTUP, OLD)
        result = run_raw([b"X"], self.drive, 'ulimit -f 100; exec "$0" "$@"')
        self.assertEqual(result.returncode, 0, result.stdout)
        self.assertEqual(self.drive.read(STARTUP), crlf(b"REM OLD", b"PATH C:\\DOS", b"X", b"WIN"))


if __name__ == "__main__":
    unittest.main()
