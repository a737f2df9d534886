"""The main job on temporary drive folders, files compared byte for byte."""

import os
import subprocess
import unittest

from drive_fixture import BACKUP, STARTUP, Drive, DriveCase, crlf, report, run
from usage_screen import USAGE_BYTES


def numbered(count):
    return [b"LINE%d" % n for n in range(1, count + 1)]


class RewriteTable(unittest.TestCase):
    """Start-up file in, both files out."""

    CASES = [
        # name, start-up bytes, word, new start-up bytes, backup bytes
        ("three lines", crlf(b"A", b"B", b"C"), "x", crlf(b"A", b"B", b"X", b"C"),
         crlf(b"A", b"B", b"C")),
        ("one line", crlf(b"A"), "x", crlf(b"X", b"A"), crlf(b"A")),
        ("empty last line", b"A\r\n\r\n", "x", crlf(b"A", b"X", b""), crlf(b"A", b"")),
        ("no final line end", b"A\r\nB", "x", crlf(b"A", b"X", b"B"), crlf(b"A", b"B")),
        ("trailing 1Ah", b"A\r\nB\r\n\x1a", "x", crlf(b"A", b"X", b"B"), crlf(b"A", b"B")),
        ("LF line ends", b"A\nB\nC\n", "x", crlf(b"X", b"A\nB\nC\n"), crlf(b"A\nB\nC\n")),
        ("lone CR and NUL", b"A\rB\x00C\r\n", "x", crlf(b"A", b"X", b"BC"), crlf(b"A", b"BC")),
        ("empty file", b"", "x", crlf(b"X"), b""),
        ("only 1Ah", b"\x1a", "x", crlf(b"X"), b""),
        ("499 lines", crlf(*numbered(499)), "x",
         crlf(*numbered(498), b"X", b"LINE499"), crlf(*numbered(499))),
        ("bytes above 127", crlf(b"\x82\xff", b"B"), b"caf\x82", crlf(b"\x82\xff", b"CAF\x82", b"B"),
         crlf(b"\x82\xff", b"B")),
    ]

    def test_cases(self):
        for name, before, word, after, backup in self.CASES:
            with self.subTest(name):
                with Drive() as drive:
                    drive.write(STARTUP, before)
                    result = run([word], drive)
                    self.assertEqual(result.returncode, 0, result.stdout)
                    self.assertEqual(drive.read(STARTUP), after)
                    self.assertEqual(drive.read(BACKUP), backup)
                    self.assertEqual(drive.names(), [STARTUP, BACKUP])


class CommandLine(DriveCase):
    def setUp(self):
        super().setUp()
        self.drive.write(STARTUP, crlf(b"A", b"B"))

    def test_twelve_words_insert_the_tenth(self):
        words = ["w%d" % n for n in range(1, 13)]
        result = run(words, self.drive)
        self.assertEqual(result.returncode, 0)
        echoed = crlf(b"Arguments are: ", *[w.upper().encode() for w in words[:10]])
        self.assertEqual(result.stdout, echoed)
        self.assertEqual(self.drive.read(STARTUP), crlf(b"A", b"W10", b"B"))

    def test_a_parameter_is_inserted_alone(self):
        result = run(["MYPROG.EXE", "/Q"], self.drive)
        self.assertEqual(result.returncode, 0)
        self.assertEqual(self.drive.read(STARTUP), crlf(b"A", b"/Q", b"B"))

    def test_two_runs_keep_one_generation(self):
        self.assertEqual(run(["x"], self.drive).returncode, 0)
        self.assertEqual(run(["y"], self.drive).returncode, 0)
        self.assertEqual(self.drive.read(BACKUP), crlf(b"A", b"X", b"B"))
        self.assertEqual(self.drive.read(STARTUP), crlf(b"A", b"X", b"Y", b"B"))

    def test_lower_case_host_name_is_the_start_up_file_and_keeps_its_name(self):
        os.rename(self.drive.file(STARTUP), self.drive.file("autoexec.bat"))
        result = run(["myprog.exe"], self.drive)
        self.assertEqual(result.returncode, 0, result.stdout)
        self.assertEqual(self.drive.names(), [BACKUP, "autoexec.bat"])
        self.assertEqual(self.drive.read("autoexec.bat"), crlf(b"A", b"MYPROG.EXE", b"B"))
        self.assertEqual(self.drive.read(BACKUP), crlf(b"A", b"B"))

    def test_drive_c_is_the_working_directory_by_default(self):
        env = dict(os.environ)
        env.pop("BOOTLINE_DRIVE_C", None)
        from drive_fixture import BINARY
        result = subprocess.run([BINARY, "x"], cwd=self.drive.path, env=env,
                                stdout=subprocess.PIPE, stdin=subprocess.DEVNULL, timeout=60)
        self.assertEqual(result.returncode, 0)
        self.assertEqual(self.drive.read(STARTUP), crlf(b"A", b"X", b"B"))


class Refusals(DriveCase):
    """Failures that leave the start-up file whole."""

    def setUp(self):
        super().setUp()
        self.old = crlf(b"REM OLD", b"PATH C:\\DOS", b"WIN")

    def assert_report(self, result, message):
        self.assertEqual(result.returncode, 255)
        self.assertIn(report(message), result.stdout)
        self.assertTrue(result.stdout.endswith(b"\r\n"))
        self.assertNotIn(b"Hit any key", result.stdout)

    def test_500_lines_are_refused_and_change_nothing(self):
        self.drive.write(STARTUP, crlf(*numbered(500)))
        self.drive.write(BACKUP, self.old)
        result = run(["x"], self.drive)
        self.assert_report(result, "Out of memory")
        self.assertEqual(self.drive.read(STARTUP), crlf(*numbered(500)))
        self.assertEqual(self.drive.read(BACKUP), self.old)
        self.assertEqual(self.drive.names(), [STARTUP, BACKUP])

    def test_no_start_up_file_touches_neither_file(self):
        self.drive.write(BACKUP, self.old)
        result = run(["x"], self.drive)
        self.assert_report(result, "File not found")
        self.assertEqual(self.drive.names(), [BACKUP])
        self.assertEqual(self.drive.read(BACKUP), self.old)

    def test_start_up_file_that_is_a_folder_hidden_or_system(self):
        for kind in ("folder", "0x2", "0x4"):
            with self.subTest(kind):
                with Drive() as drive:
                    drive.write(BACKUP, self.old)
                    if kind == "folder":
                        os.mkdir(drive.file(STARTUP))
                    else:
                        drive.write(STARTUP, self.old)
                        drive.set_attributes(STARTUP, kind.encode())
                    result = run(["x"], drive)
                    self.assert_report(result, "File not found")
                    self.assertEqual(drive.read(BACKUP), self.old)
                    if kind != "folder":
                        self.assertEqual(drive.read(STARTUP), self.old)

    def test_read_only_start_up_file_changes_nothing(self):
        for how, backup in (("mode", None), ("attribute", b"older\r\n")):
            with self.subTest(how):
                with Drive() as drive:
                    drive.write(STARTUP, self.old)
                    if backup is not None:
                        drive.write(BACKUP, backup)
                    if how == "mode":
                        os.chmod(drive.file(STARTUP), 0o444)
                    else:
                        drive.set_attributes(STARTUP, b"0x1")
                    result = run(["x"], drive)
                    self.assert_report(result, "Path/File access error")
                    self.assertEqual(drive.read(STARTUP), self.old)
                    if backup is None:
                        self.assertEqual(drive.names(), [STARTUP])
                    else:
                        self.assertEqual(drive.read(BACKUP), backup)
                        self.assertEqual(drive.names(), [STARTUP, BACKUP])

    def test_read_only_backup_changes_nothing(self):
        self.drive.write(STARTUP, self.old)
        self.drive.write(BACKUP, b"older\r\n")
        os.chmod(self.drive.file(BACKUP), 0o444)
        result = run(["x"], self.drive)
        self.assert_report(result, "Path/File access error")
        self.assertEqual(self.drive.read(STARTUP), self.old)
        self.assertEqual(self.drive.read(BACKUP), b"older\r\n")

    def test_hidden_or_system_backup_changes_nothing(self):
        for kind in (b"0x2", b"0x4"):
            with self.subTest(kind):
                with Drive() as drive:
                    drive.write(STARTUP, self.old)
                    drive.write(BACKUP, b"older\r\n")
                    drive.set_attributes(BACKUP, kind)
                    result = run(["x"], drive)
                    self.assert_report(result, "File not found")
                    self.assertEqual(drive.read(STARTUP), self.old)
                    self.assertEqual(drive.read(BACKUP), b"older\r\n")
                    self.assertEqual(drive.names(), [STARTUP, BACKUP])

    def test_no_drive_c_on_both_paths(self):
        for args, echo in (([], b""), (["x"], crlf(b"Arguments are: ", b"X"))):
            with self.subTest(args=args):
                result = run(args, drive="")
                self.assert_report(result, "Device unavailable")
                self.assertTrue(result.stdout.startswith(echo + b"\r\nDevice unavailable"))
                self.assertNotIn(USAGE_BYTES[0].strip(), result.stdout)

    def test_drive_folder_missing_is_not_ready(self):
        result = run([], drive="/nonexistent/bootline-drive")
        self.assert_report(result, "Disk not ready")


if __name__ == "__main__":
    unittest.main()
