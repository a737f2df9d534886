"""The 80 x 25 screen in windows of other sizes, resized, stopped and
continued, hung up, and in the PC's own colours."""

import fcntl
import itertools
import os
import re
import signal
import sys
import time
import unittest

from drive_fixture import BINARY, STARTUP, DriveCase, crlf
from terminal_harness import TerminalRun
from usage_screen import USAGE_LINES, USAGE_PROMPT as PROMPT

REPORT_PROMPT = "Hit any key to return to system"


class Windows(DriveCase):
    def setUp(self):
        super().setUp()
        self.drive.write(STARTUP, crlf(b"A", b"B"))

    def terminal(self, args=(), rows=25, columns=80, **options):
        env = {"BOOTLINE_DRIVE_C": self.drive.path}
        env.update(options.pop("env", {}))
        return TerminalRun(list(args), rows=rows, columns=columns, env=env, **options)

    def assert_prompt_in_sight(self, run, prompt):
        """The prompt stands on the window's rows, the hidden cursor just after
        it (the usage wait: on the row below it)."""
        rows = [row for row in range(1, run.rows + 1) if prompt in run.row_text(row)]
        self.assertTrue(rows, run.dump())
        self.assertIn(run.cursor[0], (rows[0], rows[0] + 1), run.dump())
        self.assertFalse(run.cursor_visible)

    def test_short_and_narrow_windows_keep_the_prompt_in_sight_while_waiting(self):
        for rows, columns in ((12, 80), (10, 40)):
            with self.subTest(size="%dx%d" % (columns, rows)):
                with self.terminal(rows=rows, columns=columns) as run:
                    run.wait_for_text(PROMPT)
                    self.assertTrue(run.stays_running(0.3))
                    self.assert_prompt_in_sight(run, PROMPT)
                    self.assertEqual(run.cursor, (rows, 1), run.dump())
                    run.press("Enter")
                    self.assertEqual(run.wait(), 0)
                    self.assertTrue(run.cursor_visible)

    def test_a_narrow_window_wraps_rows_so_every_character_is_readable(self):
        # The words are echoed where the whole of each can be read back.
        word = "W" * 30 + "X" * 30
        with self.terminal(["a", word], rows=25, columns=40) as run:
            self.assertEqual(run.wait(), 0)
            self.assertEqual(run.row_text(1).rstrip(), "Arguments are:")
            self.assertEqual(run.row_text(2).rstrip(), "A")
            self.assertEqual(run.row_text(3), "W" * 30 + "X" * 10)
            self.assertEqual(run.row_text(4).rstrip(), "X" * 20)
            self.assertEqual(run.cursor, (5, 1))

    def test_the_error_prompt_is_in_sight_in_a_short_window(self):
        os.remove(self.drive.file(STARTUP))
        with self.terminal(["myprog.exe"], rows=4, columns=80) as run:
            run.wait_for_text(REPORT_PROMPT)
            self.assert_prompt_in_sight(run, REPORT_PROMPT)
            self.assertIn("File not found", run.row_text(run.rows - 2))
            self.assertTrue(run.stays_running(0.3))  # past the prompt's pause
            run.press("F1")
            self.assertEqual(run.wait(), 255)

    def test_a_larger_window_is_blue_to_its_edges(self):
        with self.terminal(rows=40, columns=120) as run:
            run.wait_for_text(PROMPT)
            self.assert_every_cell_blue(run)
            for row, line in enumerate(USAGE_LINES, 1):
                self.assertEqual(run.row_text(row).rstrip(), line.rstrip(), run.dump())
            run.press("Enter")
            self.assertEqual(run.wait(), 0)
            self.assert_every_cell_blue(run)

    def assert_every_cell_blue(self, run):
        wrong = [(row, column) for row in range(1, run.rows + 1)
                 for column in range(1, run.columns + 1)
                 if (run.cell(row, column).pc_foreground,
                     run.cell(row, column).pc_background) != (7, 1)]
        self.assertEqual(wrong[:5], [], run.dump())

    def test_a_window_enlarged_during_either_wait_shows_the_whole_screen(self):
        waits = (([], PROMPT, USAGE_LINES),
                 (["myprog.exe"], REPORT_PROMPT, ("Arguments are: ", "MYPROG.EXE", "")))
        # A terminal that does not answer the cursor report request asked
        # after a resize is drawn all the same.
        for (args, prompt, top_lines), answers in itertools.product(waits, (True, False)):
            with self.subTest(args=args, answers=answers):
                if args and os.path.exists(self.drive.file(STARTUP)):
                    os.remove(self.drive.file(STARTUP))
                with self.terminal(args, rows=5, columns=40, answers=answers) as run:
                    run.wait_for_text(prompt)
                    self.assertNotIn(top_lines[0].strip(), run.row_text(1))
                    run.resize(25, 80)
                    run.wait_for(lambda r: all(r.row_text(row).rstrip() == line.rstrip()
                                               for row, line in enumerate(top_lines, 1)),
                                 timeout=2, what="the whole screen after the resize")
                    self.assertIn(prompt, run.screen_text())
                    self.assertTrue(run.stays_running(0.3))
                    run.press("Enter")
                    self.assertIn(run.wait(), (0, 255))

    def test_a_late_answer_to_the_cursor_report_request_is_no_key(self):
        # The answer comes after the wait for it ended (and the window was
        # drawn without it): read as a key it would be F3 (CSI 1 ; 5 R is
        # Ctrl-F3) and end the wait.
        with self.terminal(answers="held") as run:
            run.wait_for_text(PROMPT)
            run.resize(40, 80)
            run.wait_for(lambda r: r.cell(40, 80).pc_background == 1, timeout=5,
                         what="the redraw at the new size")
            self.assertEqual(len(run.held_answers), 1)
            run.release_answers()
            self.assertTrue(run.stays_running(0.5), run.dump())
            run.press("Enter")
            self.assertEqual(run.wait(), 0)

    def test_a_window_of_another_shape_with_as_many_cells_is_drawn_again(self):
        # 80 x 25 and 100 x 20 hold 2,000 cells each: only the shape tells them apart.
        with self.terminal() as run:
            run.wait_for_text(PROMPT)
            run.resize(20, 100)
            run.wait_for(lambda r: r.cell(1, 100).pc_background == 1
                         and r.cell(20, 100).pc_background == 1, timeout=2,
                         what="the screen drawn again in the new shape")
            self.assert_every_cell_blue(run)
            self.assert_prompt_in_sight(run, PROMPT)
            run.press("Enter")
            self.assertEqual(run.wait(), 0)

    def test_a_stop_that_the_shell_ignores_never_stops_the_run(self):
        # A shell without job control starts its commands with SIGTSTP
        # ignored: no one would ever continue a run that stopped itself.
        ignoring = [sys.executable, "-c",
                    "import os, signal, sys\n"
                    "signal.signal(signal.SIGTSTP, signal.SIG_IGN)\n"
                    "os.execv(sys.argv[1], sys.argv[1:])", BINARY]
        with self.terminal(command=ignoring, job_control=True) as run:
            run.wait_for_text(PROMPT)
            run.signal(signal.SIGTSTP)
            self.assertTrue(run.stays_running(0.5))
            self.assertFalse(run.stopped(), run.dump())
            run.press("Enter")
            self.assertEqual(run.wait(timeout=3), 0, run.dump())

    def test_stopped_the_terminal_is_given_back_and_continued_one_key_ends_the_wait(self):
        os.remove(self.drive.file(STARTUP))
        waits = (([], PROMPT, 0), (["myprog.exe"], REPORT_PROMPT, 255))
        for args, prompt, status in waits:
            with self.subTest(args=args), self.terminal(args, job_control=True) as run:
                run.wait_for_text(prompt)
                self.assertTrue(run.modes().raw)
                run.signal(signal.SIGTSTP)
                run.wait_for(lambda r: r.stopped(), timeout=2, what="the stop")
                run.pump(0.1)
                modes = run.modes()
                self.assertTrue(modes.canonical and modes.echo, modes)
                self.assertTrue(run.modes_restored())
                self.assertTrue(run.cursor_visible, run.dump())
                # Meanwhile the shell clears the window and writes its prompt.
                run.stream.feed(b"\x1b[0m\x1b[2J\x1b[Hshell$ ")
                run.signal(signal.SIGCONT)
                run.wait_for(lambda r: not r.stopped() and r.modes().raw, timeout=2,
                             what="the terminal taken again")
                run.wait_for(lambda r: not r.cursor_visible and prompt in r.screen_text()
                             and "shell$" not in r.screen_text()
                             and r.cell(25, 80).pc_background == 1, timeout=2,
                             what="the screen drawn again")
                run.send("q")  # one key, no Enter
                self.assertEqual(run.wait(timeout=3), status, run.dump())

    def test_a_stop_asked_for_during_the_file_work_comes_once_the_terminal_is_given_back(self):
        # The run waits for its turn at the drive (another holds it), is
        # asked to stop there, and stops only after its files are written,
        # with the terminal already back; continued, it ends normally.
        holder = os.open(self.drive.path, os.O_RDONLY | os.O_DIRECTORY)
        try:
            fcntl.flock(holder, fcntl.LOCK_EX)
            with self.terminal(["myprog.exe"], job_control=True) as run:
                run.wait_for(lambda r: r.system_call()[0] == "73", what="the wait for the drive")
                run.signal(signal.SIGTSTP)
                self.assertFalse(run.stopped())
                os.close(holder)
                holder = None
                run.wait_for(lambda r: r.stopped(), what="the stop")
                self.assertEqual(self.drive.read(STARTUP), crlf(b"A", b"MYPROG.EXE", b"B"))
                run.pump(0.1)
                self.assertTrue(run.modes_restored())
                self.assertTrue(run.cursor_visible, run.dump())
                run.signal(signal.SIGCONT)
                self.assertEqual(run.wait(), 0, run.dump())
                self.assertTrue(run.modes_restored())
                self.assertEqual(run.row_text(2).rstrip(), "MYPROG.EXE")
        finally:
            if holder is not None:
                os.close(holder)

    def test_ctrl_z_typed_at_either_wait_is_a_key(self):
        os.remove(self.drive.file(STARTUP))
        for args, prompt, status in (([], PROMPT, 0), (["myprog.exe"], REPORT_PROMPT, 255)):
            with self.subTest(args=args), self.terminal(args) as run:
                run.wait_for_text(prompt)
                run.pump(0.3)  # past the error prompt's pause
                run.press("Ctrl-Z")
                self.assertEqual(run.wait(timeout=3), status, run.dump())
                self.assertTrue(run.modes_restored())

    def test_a_hang_up_with_sighup_ignored_ends_either_wait_at_once(self):
        # As under nohup: SIGHUP ignored, so only the dead keyboard can end
        # the wait; a wait that spun on it would never end.
        os.remove(self.drive.file(STARTUP))
        for args, prompt, status in (([], PROMPT, 0), (["myprog.exe"], REPORT_PROMPT, 255)):
            with self.subTest(args=args):
                command = ["/bin/sh", "-c", "trap '' HUP; exec \"$0\" \"$@\"", BINARY] + args
                with self.terminal(command=command) as run:
                    run.wait_for_text(prompt)
                    run.pump(0.3)
                    run.hang_up()
                    started = time.monotonic()
                    self.assertEqual(run.wait(timeout=2), status)
                    self.assertLess(time.monotonic() - started, 1.0)


class DirectColour(DriveCase):
    """The PC's own colours where the terminal declares direct colour."""

    GREY_ON_BLUE = ("aaaaaa", "0000aa")


    def usage_cells(self, term, env, translate=None):
        environment = {"BOOTLINE_DRIVE_C": self.drive.path}
        environment.update(env)
        with TerminalRun([], term=term, env=environment) as run:
            run.wait_for_text(PROMPT)
            run.press("Enter")
            self.assertEqual(run.wait(), 0)
            output = run.output
        shown = TerminalRun([], term=term)  # a fresh emulated screen to read back
        shown.stream.feed(translate(output) if translate else output)
        return output, {(shown.cell(row, column).fg, shown.cell(row, column).bg)
                        for row in range(1, 26) for column in range(1, 81)}

    def test_colorterm_truecolor_or_24bit_gives_light_grey_aaaaaa_on_blue_0000aa(self):
        for value in ("truecolor", "24bit"):
            with self.subTest(COLORTERM=value):
                output, colours = self.usage_cells("xterm-256color", {"COLORTERM": value})
                self.assertEqual(colours, {self.GREY_ON_BLUE})
                self.assertIn(b"\x1b[48;2;0;0;170m", output)

    def test_an_entry_with_rgb_gets_its_own_direct_colour_strings(self):
        # xterm-direct writes ISO 8613-6 colours with colons, which the
        # emulator reads only in their semicolon form.
        def semicolons(output):
            return re.sub(rb"\x1b\[([34]8):2::(\d+):(\d+):(\d+)m", b"\x1b[\\1;2;\\2;\\3;\\4m", output)

        output, colours = self.usage_cells("xterm-direct", {}, translate=semicolons)
        self.assertIn(b"\x1b[48:2::0:0:170m", output)
        self.assertEqual(colours, {self.GREY_ON_BLUE})

    def test_elsewhere_the_terminals_nearest_colours(self):
        for env in ({}, {"COLORTERM": "yes"}):
            with self.subTest(env=env):
                _, colours = self.usage_cells("xterm-256color", env)
                self.assertEqual(colours, {("white", "blue")})


if __name__ == "__main__":
    unittest.main()
