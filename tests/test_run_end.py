"""How a run ends: the error report, its exit status and the prompt."""

import os
import re
import subprocess
import tempfile
import unittest

from drive_fixture import BINARY, STARTUP, Drive, crlf, report

ADDRESS = rb"[0-9A-F]{4}:[0-9A-F]{4}"
PROMPT = b"Hit any key to return to system"


def run_to_file(args, drive, stdin=subprocess.DEVNULL):
    """Runs the program with standard output sent to a real file."""
    environment = dict(os.environ, BOOTLINE_DRIVE_C=drive.path)
    with tempfile.TemporaryFile() as out:
        status = subprocess.run([BINARY] + list(args), stdin=stdin, stdout=out,
                                stderr=subprocess.PIPE, env=environment, timeout=60).returncode
        out.seek(0)
        return status, out.read()


class RedirectedReport(unittest.TestCase):
    def setUp(self):
        self.drive = Drive()

    def tearDown(self):
        self.drive.close()

    def test_missing_start_up_file_reports_53_after_the_echo_and_exits_255(self):
        status, output = run_to_file(["myprog.exe"], self.drive)
        self.assertEqual(status, 255)
        echo = crlf(b"Arguments are: ", b"MYPROG.EXE")
        self.assertRegex(output, re.escape(echo + report("File not found")) + ADDRESS + b"\r\n$")
        self.assertNotIn(PROMPT, output)

    def test_the_address_is_the_same_from_run_to_run(self):
        first = run_to_file(["x"], self.drive)[1]
        second = run_to_file(["x"], self.drive)[1]
        self.assertEqual(first, second)


class RedirectedNormalEnd(unittest.TestCase):
    def setUp(self):
        self.drive = Drive()

    def tearDown(self):
        self.drive.close()

    def test_usage_wait_on_empty_input_ends_normally_and_writes_nothing_more(self):
        status, output = run_to_file([], self.drive)
        self.assertEqual(status, 0)
        self.assertTrue(output.endswith(b"Press any key to continue...\r\n"), output[-40:])
        self.assertFalse(self.drive.names())

    def test_a_byte_of_input_ends_the_usage_wait(self):
        with tempfile.TemporaryFile() as keys:
            keys.write(b"q")
            keys.seek(0)
            status, output = run_to_file([], self.drive, stdin=keys)
        self.assertEqual(status, 0)
        self.assertEqual(output.count(b"\r\n"), 16)

    def test_a_normal_run_writes_nothing_after_its_last_line(self):
        self.drive.write(STARTUP, crlf(b"A"))
        status, output = run_to_file(["x"], self.drive)
        self.assertEqual(status, 0)
        self.assertEqual(output, crlf(b"Arguments are: ", b"X"))


if __name__ == "__main__":
    unittest.main()
