"""How a run ends: the error report, its exit status and the prompt."""

import os
import re
import signal
import subprocess
import tempfile
import unittest

from drive_fixture import BINARY, STARTUP, Drive, DriveCase, crlf, report, run_to_file
from terminal_harness import TerminalRun
from usage_screen import USAGE_BYTES, USAGE_PROMPT

ADDRESS = rb"[0-9A-F]{4}:[0-9A-F]{4}"
PROMPT = b"Hit any key to return to system"


class RedirectedReport(DriveCase):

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

    def test_no_drive_c_ends_the_usage_path_with_68_before_any_usage_line(self):
        environment = dict(os.environ, BOOTLINE_DRIVE_C="")
        result = subprocess.run([BINARY], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                env=environment, timeout=60)
        self.assertEqual(result.returncode, 255)
        self.assertRegex(result.stdout,
                         b"^" + re.escape(report("Device unavailable")) + ADDRESS + b"\r\n$")


class RedirectedNormalEnd(DriveCase):

    def test_usage_wait_on_empty_input_ends_normally_and_writes_nothing_more(self):
        status, output = run_to_file([], self.drive)
        self.assertEqual(status, 0)
        self.assertTrue(output.endswith(USAGE_BYTES[-1] + b"\r\n"), output[-40:])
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


class TerminalEnd(DriveCase):
    """The end of a run on an 80 x 25 pseudo-terminal."""


    def terminal(self, args=(), stdin=None):
        return TerminalRun(list(args), env={"BOOTLINE_DRIVE_C": self.drive.path}, stdin=stdin)

    def assert_report_rows(self, run, row):
        """The report stands on `row`, with an empty row above it."""
        self.assertEqual(run.row_text(row - 1).strip(), "", run.dump())
        self.assertRegex(run.row_text(row).rstrip(),
                         "^File not found in module BOOTLINE at address [0-9A-F]{4}:[0-9A-F]{4}$")
        for column in (1, 60):
            self.assertEqual(run.cell(row, column).pc_background, 1, run.dump())

    def test_report_then_prompt_and_a_key_ends_the_run_with_255(self):
        with self.terminal(["myprog.exe"]) as run:
            run.wait_for_text(PROMPT.decode())
            self.assertTrue(run.stays_running(0.6), run.dump())
            self.assertEqual(run.row_text(2).rstrip(), "MYPROG.EXE")
            self.assert_report_rows(run, 4)
            self.assertEqual(run.row_text(5).strip(), "")
            self.assertEqual(run.row_text(6).rstrip(), PROMPT.decode())
            run.press("F1")
            self.assertEqual(run.wait(), 255)
            # Once the terminal is given back, on the row below the prompt:
            # why, on standard error, in the terminal's own colours.
            cause = "bootline: C:\\AUTOEXEC.BAT (%s): no such file" % os.path.join(
                self.drive.path, "AUTOEXEC.BAT")
            rows = (len(cause) + 79) // 80
            self.assertEqual("".join(run.row_text(7 + row) for row in range(rows)).rstrip(),
                             cause, run.dump())
            self.assertEqual(run.cell(7, 1).pc_background, None, run.dump())
            self.assertEqual(run.cursor, (7 + rows, 1))
            self.assertTrue(run.cursor_visible)
            self.assertTrue(run.modes_restored())

    def test_with_only_input_redirected_the_report_is_shown_and_no_key_awaited(self):
        with self.terminal(["myprog.exe"], stdin=b"") as run:
            self.assertEqual(run.wait(), 255)
            self.assert_report_rows(run, 4)
            self.assertNotIn(PROMPT.decode(), run.screen_text())
            self.assertTrue(run.cursor_visible)

    def test_ending_signals_give_the_terminal_back_in_either_key_wait(self):
        waits = (([], USAGE_PROMPT), (["myprog.exe"], PROMPT.decode()))
        for number in (signal.SIGTERM, signal.SIGHUP, signal.SIGQUIT):
            for args, shown in waits:
                with self.subTest(signal=number.name, args=args):
                    with self.terminal(args) as run:
                        run.wait_for_text(shown)
                        self.assertTrue(run.modes().raw)
                        run.signal(number)
                        self.assertEqual(run.wait(), -number, run.dump())
                        self.assertTrue(run.modes_restored())
                        self.assertTrue(run.cursor_visible)

    def test_ending_signals_end_a_run_whose_terminal_takes_no_output(self):
        # The output stopped (XOFF) or full (a terminal that no longer reads):
        # the run waits in a write, at the usage wait's redraw after a resize
        # or at the first draw of a run that would rewrite the start-up file,
        # and the signal still ends it, the modes given back and the files as
        # they were.
        stops = {"stopped": TerminalRun.stop_output, "full": TerminalRun.fill_output}
        for number in (signal.SIGTERM, signal.SIGHUP, signal.SIGQUIT):
            for stop_name, stop in stops.items():
                for args in ([], ["myprog.exe"]):
                    with self.subTest(signal=number.name, output=stop_name, args=args), \
                            Drive() as drive:
                        drive.write(STARTUP, crlf(b"A", b"B"))
                        run = TerminalRun(args, env={"BOOTLINE_DRIVE_C": drive.path})
                        run.open_terminal()
                        try:
                            if args:
                                stop(run)
                                run.start()
                            else:
                                run.start()
                                run.wait_for_text(USAGE_PROMPT)
                                stop(run)
                                run.resize(40, 100)
                            # Not read meanwhile: reading would drain a full terminal.
                            run.wait_for(TerminalRun.writing_to_terminal, what="a waiting write",
                                         pump=False)
                            run.signal(number)
                            self.assertEqual(run.process.wait(timeout=10), -number)
                            self.assertTrue(run.modes_restored())
                            run.resume_output()
                            run.wait()
                        finally:
                            run.close()
                        self.assertEqual(drive.read(STARTUP), crlf(b"A", b"B"))
                        self.assertEqual(drive.names(), [STARTUP])


if __name__ == "__main__":
    unittest.main()
