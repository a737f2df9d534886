"""A window shorter than the PC screen scrolls as a terminal does: every line
that leaves it, and every line the shell had written on it before the run,
is in the terminal's scrollback, in order."""

import os
import shutil
import subprocess
import tempfile
import time
import unittest

from drive_fixture import BINARY, STARTUP, DriveCase, crlf
from terminal_harness import TerminalRun
from usage_screen import USAGE_LINES, USAGE_PROMPT as PROMPT

SHELL_LINES = ("$ ls", "AUTOEXEC.BAT", "$ bootline")


def stripped(lines):
    return [line.rstrip() for line in lines]


class Scrollback(DriveCase):
    def setUp(self):
        super().setUp()
        self.drive.write(STARTUP, crlf(b"A", b"B"))

    def run_after_shell(self, rows, columns, args=()):
        """The program in a window where the shell has written SHELL_LINES,
        the cursor on the row below them; ended by a key where it waits."""
        run = TerminalRun(list(args), rows=rows, columns=columns,
                          env={"BOOTLINE_DRIVE_C": self.drive.path})
        run.stream.feed("\r\n".join(SHELL_LINES).encode() + b"\r\n")
        with run:
            if not args:
                run.wait_for_text(PROMPT)
                run.press("Enter")
            self.assertEqual(run.wait(), 0, run.dump())
        return run

    def assert_history(self, run, lines):
        """The scrollback and window hold the shell's lines, then `lines`,
        then only blank rows (the rest of the screen's picture)."""
        history = stripped(run.history_text())
        expected = list(SHELL_LINES) + stripped(lines)
        self.assertEqual(history[:len(expected)], expected, "\n".join(history))
        self.assertEqual(set(history[len(expected):]), {""}, "\n".join(history))

    def test_the_usage_screen_in_a_short_window_keeps_every_line(self):
        for rows in (12, 5):
            with self.subTest(rows=rows):
                run = self.run_after_shell(rows, 80)
                self.assert_history(run, USAGE_LINES)
                self.assertGreater(len(run.screen.history_lines()), len(SHELL_LINES))
                # The window shows the end of the screen, the cursor below the prompt.
                self.assertEqual(run.row_text(rows - 1).rstrip(), PROMPT, run.dump())
                self.assertEqual(run.cursor, (rows, 1))

    def test_a_narrow_window_scrolls_the_wrapped_rows(self):
        run = self.run_after_shell(10, 40)
        wrapped = []
        for line in USAGE_LINES:
            line = line.rstrip() or ""
            wrapped += [line[at:at + 40] for at in range(0, len(line), 40)] or [""]
        self.assert_history(run, wrapped)

    def test_in_a_full_window_the_shell_lines_go_up_and_the_screen_is_whole(self):
        run = self.run_after_shell(25, 80, ["myprog.exe"])
        self.assertEqual(stripped(run.screen.history_lines()), list(SHELL_LINES))
        self.assertEqual(run.row_text(1).rstrip(), "Arguments are:")
        self.assertEqual(run.row_text(2).rstrip(), "MYPROG.EXE")
        self.assertEqual(run.cell(25, 80).pc_background, 1)


@unittest.skipUnless(shutil.which("tmux"), "tmux is not installed (Debian package tmux)")
class ScrollbackInTmux(DriveCase):
    """The same in a real terminal: tmux's own history of an 80x12 pane."""

    def setUp(self):
        super().setUp()
        self.drive.write(STARTUP, crlf(b"A", b"B"))
        self.socket = os.path.join(tempfile.mkdtemp(prefix="bootline-tmux-"), "socket")
        self.addCleanup(shutil.rmtree, os.path.dirname(self.socket), True)
        self.addCleanup(self.tmux, "kill-server", check=False)

    def tmux(self, *args, check=True):
        return subprocess.run(["tmux", "-S", self.socket, "-f", "/dev/null"] + list(args),
                              capture_output=True, text=True, check=check, timeout=10)

    def pane_history(self):
        return self.tmux("capture-pane", "-p", "-J", "-S", "-", "-t", "t").stdout.splitlines()

    def wait_for(self, predicate, what):
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            lines = self.pane_history()
            if predicate(lines):
                return lines
            time.sleep(0.05)
        self.fail("timed out waiting for %s:\n%s" % (what, "\n".join(self.pane_history())))

    def test_an_80x12_pane_keeps_the_shell_lines_and_every_usage_line(self):
        script = "printf '%s\\n' " + " ".join("'%s'" % line for line in SHELL_LINES)
        script += "; \"$0\"; echo ended-$?; sleep 30"
        self.tmux("new-session", "-d", "-s", "t", "-x", "80", "-y", "12",
                  "-e", "BOOTLINE_DRIVE_C=" + self.drive.path, "-e", "LC_ALL=C.UTF-8",
                  "sh", "-c", script, BINARY)
        self.tmux("set-option", "-t", "t", "history-limit", "1000")
        self.wait_for(lambda lines: any(PROMPT in line for line in lines), "the prompt")
        self.tmux("send-keys", "-t", "t", "Enter")
        lines = stripped(self.wait_for(lambda lines: any("ended-0" in line for line in lines),
                                       "the end of the run"))
        start = lines.index(SHELL_LINES[0])
        expected = list(SHELL_LINES) + stripped(USAGE_LINES)
        self.assertEqual(lines[start:start + len(expected)], expected, "\n".join(lines))


if __name__ == "__main__":
    unittest.main()
