"""What the screen shows, on redirected output and on a real terminal."""

import os
import unittest

from drive_fixture import BACKUP, STARTUP, DriveCase, crlf, run_to_file
from terminal_harness import TerminalRun
from usage_screen import USAGE_BYTES, USAGE_LINES, USAGE_PROMPT


class RedirectedOutput(DriveCase):
    def setUp(self):
        super().setUp()
        self.drive.write(STARTUP, crlf(b"A", b"B"))

    def test_words_as_plain_lines_without_any_terminal_sequence(self):
        status, output = run_to_file(["a", "b"], self.drive)
        self.assertEqual(status, 0)
        self.assertEqual(output, b"Arguments are: \r\nA\r\nB\r\n")

    def test_bytes_pass_unchanged_and_each_line_feed_becomes_cr_lf(self):
        status, output = run_to_file(["a\nb", "\x1b[2J\x07"], self.drive)
        self.assertEqual(status, 0)
        self.assertEqual(output, b"Arguments are: \r\nA\r\nB\r\n\x1b[2J\x07\r\n")

    def test_usage_lines_exactly(self):
        status, output = run_to_file([], self.drive)
        self.assertEqual(status, 0)
        self.assertEqual(output, b"".join(line + b"\r\n" for line in USAGE_BYTES))


class TerminalScreen(DriveCase):
    """The real program on an 80 x 25 pseudo-terminal."""

    def setUp(self):
        super().setUp()
        self.startup = crlf(b"A", b"B")
        self.drive.write(STARTUP, self.startup)

    def terminal(self, args=()):
        return TerminalRun(list(args), env={"BOOTLINE_DRIVE_C": self.drive.path})

    def assert_all_grey_on_blue(self, run):
        for row in range(1, 26):
            for column in range(1, 81):
                cell = run.cell(row, column)
                self.assertEqual((cell.pc_foreground, cell.pc_background), (7, 1),
                                 "cell %d,%d\n%s" % (row, column, run.dump()))

    def test_words_on_a_blue_screen_and_the_cursor_back_below_them(self):
        with self.terminal(["myprog.exe"]) as run:
            self.assertEqual(run.wait(), 0)
            self.assertEqual(run.row_text(1).rstrip(), "Arguments are:")
            self.assertEqual(run.row_text(1)[:15], "Arguments are: ")
            self.assertEqual(run.row_text(2).rstrip(), "MYPROG.EXE")
            for row in range(3, 26):
                self.assertEqual(run.row_text(row).strip(), "", run.dump())
            self.assert_all_grey_on_blue(run)
            self.assertEqual(run.cursor, (3, 1))
            self.assertTrue(run.cursor_visible)
            self.assertTrue(run.modes_restored())

    def test_escape_sequences_in_a_word_are_shown_not_obeyed(self):
        with self.terminal(["a\x1b[2Jb", "\x1b]0;x\x07"]) as run:
            self.assertEqual(run.wait(), 0)
            self.assertEqual(run.row_text(1).rstrip(), "Arguments are:")
            first, second = run.row_text(2).rstrip(), run.row_text(3).rstrip()
            # ESC stands as a glyph of its own; the 07h of the second word
            # rings the bell and places nothing.
            self.assertEqual((first[0], first[2:], len(first)), ("A", "[2JB", 6), run.dump())
            self.assertEqual((second[1:], len(second)), ("]0;X", 5), run.dump())
            for glyph in (first[1], second[0]):
                self.assertNotIn(glyph, " \x1b")
            self.assertEqual(run.screen.title, "")
            for row in range(4, 26):
                self.assertEqual(run.row_text(row).strip(), "", run.dump())
            self.assert_all_grey_on_blue(run)
            self.assertEqual(run.cursor, (4, 1))

    def test_usage_screen_waits_without_spending_processor_time(self):
        with self.terminal() as run:
            run.wait_for_text(USAGE_PROMPT)
            before = cpu_seconds(run.process.pid)
            self.assertTrue(run.stays_running(1.0), run.dump())
            self.assertLess(cpu_seconds(run.process.pid) - before, 0.2)
            for row, line in enumerate(USAGE_LINES, 1):
                self.assertEqual(run.row_text(row), line.ljust(80), run.dump())
            run.press("Enter")
            self.assertEqual(run.wait(), 0)

    def test_function_cursor_and_break_keys_end_the_usage_wait(self):
        for key in ("F1", "Up", "Ctrl-C", "F12"):
            with self.subTest(key), self.terminal() as run:
                run.wait_for_text(USAGE_PROMPT)
                self.assertTrue(run.stays_running(0.3))
                run.press(key)
                self.assertEqual(run.wait(), 0, run.dump())
                self.assertEqual(run.row_text(16).rstrip(), USAGE_PROMPT)
                self.assertEqual(run.row_text(17).strip(), "")
                self.assert_all_grey_on_blue(run)
                self.assertEqual(run.cursor, (17, 1))
                self.assertTrue(run.cursor_visible)
                self.assertTrue(run.modes_restored())
                self.assertEqual(self.drive.read(STARTUP), self.startup)
                self.assertFalse(self.drive.exists(BACKUP))


class PasteAtAKeyWait(DriveCase):
    """The key that ends a wait takes what came with it: nothing of a paste
    is left for the shell to read, and so to run."""

    PASTE = b"echo pasted; " * 150 + b"\r"  # 1,951 bytes

    def waits(self):
        """(arguments, prompt) of the usage wait and of the report's (there is
        no start-up file)."""
        return (([], USAGE_PROMPT), (["myprog.exe"], "Hit any key to return to system"))

    def waiting(self, args, prompt):
        run = TerminalRun(args, env={"BOOTLINE_DRIVE_C": self.drive.path}).start()
        run.wait_for_text(prompt)
        # In the wait's poll, past the report's pause and its flush.
        run.wait_for(lambda r: r.system_call()[0] == "7", what="the key wait")
        return run

    def test_a_paste_at_either_wait_is_swallowed_whole(self):
        for args, prompt in self.waits():
            with self.subTest(args=args):
                run = self.waiting(args, prompt)
                try:
                    run.send(self.PASTE)
                    run.wait()
                    self.assertEqual(run.input_waiting(), 0)
                    self.assertTrue(run.modes_restored())
                finally:
                    run.close()

    def test_a_bracketed_paste_is_swallowed_up_to_its_end_mark(self):
        # The paste comes in two pieces, the second well after the first
        # (longer than any gap within an unbracketed paste, well within the
        # wait for the end mark).
        for args, prompt in self.waits():
            with self.subTest(args=args):
                run = self.waiting(args, prompt)
                try:
                    run.send(b"\x1b[200~" + self.PASTE)
                    run.wait_for(lambda r: r.input_waiting() == 0, what="the first piece read")
                    self.assertTrue(run.stays_running(0.5), "the run ended inside the paste")
                    run.send(self.PASTE + b"\x1b[201~")
                    run.wait()
                    self.assertEqual(run.input_waiting(), 0)
                finally:
                    run.close()

    def test_a_key_typed_after_the_run_reaches_the_shell(self):
        # Only what came with the key goes: once the run has ended, the
        # terminal's input is the shell's again.
        run = self.waiting([], USAGE_PROMPT)
        try:
            run.press("Enter")
            run.wait()
            run.send(b"x")
            run.wait_for(lambda r: r.input_waiting() == 1, what="the key in the input")
        finally:
            run.close()


def cpu_seconds(pid):
    """User and system time that process `pid` has used so far."""
    with open("/proc/%d/stat" % pid) as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


if __name__ == "__main__":
    unittest.main()
