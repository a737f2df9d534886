"""DOS attributes as Samba, emulators and setfattr store them, on the real program's two files."""

import os
import subprocess
import unittest

from drive_fixture import BACKUP, BINARY, STARTUP, Drive, DriveCase, crlf, report, run
from fault_injection import traced_environment

FIXTURES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "dos", "host", "testdata",
                        "samba_dosattrib.txt")
OLD = crlf(b"ECHO OFF", b"PATH C:\\DOS")
OLD_BACKUP = crlf(b"OLDER")


def samba_values():
    """The values Samba wrote (tools/make_samba_fixtures.sh), by label, as getfattr's hex."""
    values = {}
    with open(FIXTURES) as src:
        for line in src:
            if line.strip() and not line.startswith("#"):
                label, value = line.split()
                values[label] = value
    return values


def setfattr(path, value):
    """Stores `value` (setfattr's -v syntax) as user.DOSATTRIB of `path` with setfattr itself."""
    subprocess.run(["setfattr", "-n", "user.DOSATTRIB", "-v", value, path], check=True)


class SambaValuesOnBothFiles(unittest.TestCase):
    """What a Samba client's setmode leaves on AUTOEXEC.BAT and AUTOEXEC.ZOR."""

    # label, file it is on, message of the failure (None: a normal run)
    CASES = [
        ("smbd-hidden-bat", STARTUP, "File not found"),
        ("smbd-system-bat", STARTUP, "File not found"),
        ("smbd-readonly-bat", STARTUP, "Path/File access error"),
        ("smbd-archive-bat", STARTUP, None),
        ("smbd-hidden-then-cleared-bat", STARTUP, None),
        ("smbd-hidden-zor", BACKUP, "File not found"),
        ("smbd-system-zor", BACKUP, "File not found"),
        ("smbd-readonly-zor", BACKUP, "Path/File access error"),
        ("smbd-archive-zor", BACKUP, None),
    ]

    def test_cases(self):
        values = samba_values()
        for label, name, message in self.CASES:
            with self.subTest(label):
                with Drive() as drive:
                    drive.write(STARTUP, OLD)
                    drive.write(BACKUP, OLD_BACKUP)
                    setfattr(drive.file(name), values[label])
                    result = run(["myprog.exe"], drive)
                    if message is None:
                        self.assertEqual(result.returncode, 0, result.stdout)
                        self.assertEqual(drive.read(STARTUP),
                                         crlf(b"ECHO OFF", b"MYPROG.EXE", b"PATH C:\\DOS"))
                        self.assertEqual(drive.read(BACKUP), OLD)
                        continue
                    self.assertEqual(result.returncode, 255)
                    self.assertIn(report(message), result.stdout)
                    self.assertEqual(drive.read(STARTUP), OLD)
                    if name == STARTUP and message == "File not found":
                        # No start-up file as DOS sees it: nothing is touched.
                        self.assertEqual(drive.read(BACKUP), OLD_BACKUP)
                    if label == "smbd-readonly-zor":
                        self.assertEqual(drive.read(BACKUP), OLD_BACKUP)
                    self.assertEqual(drive.names(), [STARTUP, BACKUP])


class TextValues(DriveCase):
    def setUp(self):
        super().setUp()
        self.drive.write(STARTUP, OLD)
        self.drive.write(BACKUP, OLD_BACKUP)

    def assert_untouched_not_found(self):
        result = run(["x"], self.drive)
        self.assertEqual(result.returncode, 255)
        self.assertIn(report("File not found"), result.stdout)
        self.assertEqual(self.drive.read(STARTUP), OLD)
        self.assertEqual(self.drive.read(BACKUP), OLD_BACKUP)

    def test_a_hidden_backup_stays_hidden_when_its_attributes_cannot_be_read(self):
        # A failing disk at any read of an attribute ends the run, or leaves
        # the decision to a later read that works: never is the hidden backup
        # taken for an ordinary file and replaced.
        setfattr(self.drive.file(BACKUP), '"0x2"')
        for n in range(1, 7):
            with self.subTest(getxattr=n):
                result = subprocess.run(
                    ["strace", "-f", "-o", "/dev/null", "-e",
                     "inject=getxattr:error=EIO:when=%d" % n, BINARY, "x"],
                    stdin=subprocess.DEVNULL, capture_output=True, timeout=60,
                    env=traced_environment(self.drive.path))
                self.assertEqual(result.returncode, 255, result.stdout)
                self.assertEqual(self.drive.read(STARTUP), OLD)
                self.assertEqual(self.drive.read(BACKUP), OLD_BACKUP)
                self.assertEqual(os.getxattr(self.drive.file(BACKUP), "user.DOSATTRIB"), b"0x2")
                self.assertEqual(self.drive.names(), [STARTUP, BACKUP])

    def test_the_readme_command_marks_the_file_hidden(self):
        setfattr(self.drive.file(STARTUP), '"0x2"')
        self.assert_untouched_not_found()

    def test_a_long_text_value_is_read_whole(self):
        value = b"0x" + b"0" * 120 + b"4"
        self.drive.set_attributes(STARTUP, value)
        self.assertGreater(len(value), 64)
        self.assert_untouched_not_found()

    def test_text_as_emulators_write_it_with_no_zero_byte(self):
        self.drive.set_attributes(STARTUP, b"0x6")
        self.assert_untouched_not_found()


if __name__ == "__main__":
    unittest.main()
