"""A window shorter than the PC screen scrolls as a terminal does: every line
that leaves it, and every line the shell had written on it before the run,
is in the terminal's scrollback, in order, with no blank lines between the
command and the screen's first line (in the emulator, tmux and GNU screen)."""

import functools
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


# What the shell runs in a multiplexer's window: the shell's lines, the
# program (the script's $0), then a line that tells how it ended.
SCRIPT = ("printf '%s\\n' " + " ".join("'%s'" % line for line in SHELL_LINES)
          + '; "$0"; echo ended-$?; sleep 60')


def wait_until(produce, done, what, timeout=10):
    """produce() until done(result) holds; the last result. The multiplexer
    tells of no event of its own: its state is looked at until it shows."""
    deadline = time.monotonic() + timeout
    while True:
        result = produce()
        if done(result):
            return result
        if time.monotonic() > deadline:
            raise AssertionError("timed out waiting for %s:\n%s" % (what, result))
        time.sleep(0.05)


# Twenty shell lines: more than a window grows by, so that lines come back
# from the history into the grown window.
GROWN_SHELL = tuple("shell-line-%d" % number for number in range(1, 21))
GROWN_SCRIPT = ("printf '%s\\n' " + " ".join(GROWN_SHELL)
                + '; "$0"; echo ended-$?; sleep 60')


def waiting_for_key(run):
    """The usage screen is all shown in the emulator: the prompt on the row
    above the cursor, the cursor at the start of its row, where the program
    waits for the key."""
    row, column = run.cursor
    return column == 1 and row > 1 and PROMPT in run.row_text(row - 1)


def drawn_whole(run, background):
    """The program's picture drawn again over the whole window at the
    emulator's size: the screen's first line on the top row, the prompt above
    the cursor, every cell in the picture's `background`. The first two alone
    hold at once after a resize that grows the window, whose old rows still
    show the picture from before; the cells it gains stand in the terminal's
    own colours until the program draws them, from the top row down, and
    then places the cursor."""
    if USAGE_LINES[0].strip() not in run.row_text(1) or not waiting_for_key(run):
        return False
    return all(run.cell(row, column).bg == background
               for row in range(1, run.rows + 1) for column in range(1, run.columns + 1))


class MultiplexerHistory:
    """The program run from a shell in a window of a real terminal
    multiplexer, its history read back through the multiplexer's own
    commands: the shell's lines and then every usage line, with no blank run
    between the command and the screen's first line, in a window the screen
    fills and in a short one."""

    SIZES = (12, 25)
    # Windows an 80 x 25 window is resized to, one after the other, during
    # the key wait: each taller one makes the multiplexer bring lines back
    # from the history.
    RESIZES = (((40, 80),), ((43, 132),), ((40, 80), (25, 80)))

    def history_after_run(self, rows, resizes=(), script=None, key_before_last_resize=False):
        """The window's history and contents, oldest first, after a run of
        the usage screen ended by Enter, the window resized to each of
        `resizes` (rows, columns) during the wait, each redraw waited for.
        With key_before_last_resize the key is pressed just before the last
        resize, and nothing is waited for between the two: the window
        changes as the run ends."""
        raise NotImplementedError

    def test_the_history_holds_the_shell_lines_then_the_usage_lines(self):
        expected = list(SHELL_LINES) + stripped(USAGE_LINES) + ["ended-0"]
        for rows in self.SIZES:
            with self.subTest(rows=rows):
                lines = stripped(self.history_after_run(rows))
                self.assertIn(SHELL_LINES[0], lines, "\n".join(lines))
                start = lines.index(SHELL_LINES[0])
                self.assertEqual(lines[start:start + len(expected)], expected, "\n".join(lines))

    def assert_grown_history(self, lines):
        """`lines` (the history after a run in a window that grew) hold
        GROWN_SHELL, then the usage lines, then the shell's line after the
        run, blank lines left out: the grown window's blank rows stand
        between the prompt and the shell's next line."""
        lines = [line for line in stripped(lines) if line]
        expected = list(GROWN_SHELL) + [line for line in stripped(USAGE_LINES) if line]
        expected.append("ended-0")
        start = lines.index(GROWN_SHELL[0]) if GROWN_SHELL[0] in lines else 0
        self.assertEqual(lines[start:start + len(expected)], expected, "\n".join(lines))

    def test_a_window_that_grows_keeps_every_shell_line(self):
        for resizes in self.RESIZES:
            with self.subTest(resizes=resizes):
                self.assert_grown_history(self.history_after_run(25, resizes, GROWN_SCRIPT))

    def test_a_window_that_grows_as_the_key_ends_the_run_keeps_every_line(self):
        # The key goes first and the window grows right after it: the run
        # mostly learns of the new size as it ends, after the multiplexer has
        # moved the picture and the cursor down for the lines it brought
        # back, and draws nothing more. Whichever comes first, the history
        # is the same, the shell's next line below the prompt.
        for resizes in self.RESIZES:
            before = resizes[-2][0] if len(resizes) > 1 else 25
            if resizes[-1][0] <= before:
                continue
            with self.subTest(resizes=resizes):
                self.assert_grown_history(self.history_after_run(
                    25, resizes, GROWN_SCRIPT, key_before_last_resize=True))


@unittest.skipUnless(shutil.which("tmux"), "tmux is not installed (Debian package tmux)")
class ScrollbackInTmux(MultiplexerHistory, DriveCase):
    """tmux's history of a pane (capture-pane from its first line)."""

    def setUp(self):
        super().setUp()
        self.drive.write(STARTUP, crlf(b"A", b"B"))
        self.socket = os.path.join(tempfile.mkdtemp(prefix="bootline-tmux-"), "socket")
        self.addCleanup(shutil.rmtree, os.path.dirname(self.socket), True)
        self.addCleanup(self.tmux, "kill-server", check=False)

    def tmux(self, *args, check=True):
        return subprocess.run(["tmux", "-S", self.socket, "-f", "/dev/null"] + list(args),
                              capture_output=True, text=True, check=check, timeout=10)

    def pane_history(self, name):
        return self.tmux("capture-pane", "-p", "-J", "-S", "-", "-t", name).stdout.splitlines()

    def history_after_run(self, rows, resizes=(), script=None, key_before_last_resize=False):
        name = "t%d-%d" % (rows, len(self.tmux("list-sessions", check=False).stdout))
        self.tmux("new-session", "-d", "-s", name, "-x", "80", "-y", str(rows),
                  "-e", "BOOTLINE_DRIVE_C=" + self.drive.path, "-e", "LC_ALL=C.UTF-8",
                  "sh", "-c", script or SCRIPT, BINARY)
        self.tmux("set-option", "-t", name, "history-limit", "1000")
        self.tmux("set-option", "-t", name, "window-size", "manual")
        history = functools.partial(self.pane_history, name)
        wait_until(history, lambda lines: any(PROMPT in line for line in lines), "the prompt")
        for size_rows, size_columns in resizes[:-1] if key_before_last_resize else resizes:
            self.tmux("resize-window", "-t", name, "-x", str(size_columns), "-y", str(size_rows))
            # Drawn again: the screen's first line on the window's top row,
            # the window as big as asked.
            wait_until(lambda: self.tmux("display-message", "-p", "-t", name,
                                         "#{pane_height}x#{pane_width}").stdout.strip()
                       + "|" + self.tmux("capture-pane", "-p", "-t", name).stdout.split("\n")[0],
                       lambda text: text.startswith("%dx%d|" % (size_rows, size_columns))
                       and USAGE_LINES[0].strip() in text, "the redraw")
        self.tmux("send-keys", "-t", name, "Enter")
        if key_before_last_resize:
            size_rows, size_columns = resizes[-1]
            self.tmux("resize-window", "-t", name, "-x", str(size_columns), "-y", str(size_rows))
        return wait_until(history, lambda lines: any("ended-0" in line for line in lines),
                          "the end of the run")


@unittest.skipUnless(shutil.which("screen"), "GNU screen is not installed (Debian package screen)")
class ScrollbackInScreen(MultiplexerHistory, DriveCase):
    """GNU screen's history of a window (hardcopy -h), screen itself run in a
    pseudo-terminal of the window's size."""

    # Shrunk back, GNU screen pushes the picture's top rows into its history
    # to keep the cursor's row in sight, and what a terminal has put in its
    # history cannot be taken back: only windows that grow.
    RESIZES = MultiplexerHistory.RESIZES[:2]

    def setUp(self):
        super().setUp()
        self.drive.write(STARTUP, crlf(b"A", b"B"))
        self.home = tempfile.mkdtemp(prefix="bootline-screen-")
        self.addCleanup(shutil.rmtree, self.home, True)
        sockets = os.path.join(self.home, "sockets")
        os.mkdir(sockets, 0o700)
        self.rc = os.path.join(self.home, "screenrc")
        with open(self.rc, "w") as rc:
            rc.write("startup_message off\ndefscrollback 1000\n")
        # screen's own sockets and settings only: none of the system's or the user's.
        self.env = {"SCREENDIR": sockets, "HOME": self.home, "SYSSCREENRC": "/dev/null",
                    "BOOTLINE_DRIVE_C": self.drive.path}

    def screen_command(self, name, *args, check=True):
        subprocess.run(["screen", "-S", name, "-X"] + list(args), check=check, timeout=10,
                       env=dict(os.environ, **self.env), capture_output=True)

    def history_after_run(self, rows, resizes=(), script=None, key_before_last_resize=False):
        self.runs = getattr(self, "runs", 0) + 1
        name = "bootline-%d-%d" % (rows, self.runs)
        copy = os.path.join(self.home, "hardcopy-%s" % name)
        command = ["screen", "-c", self.rc, "-S", name, "sh", "-c", script or SCRIPT, BINARY]
        # The session outlives the screen process the test starts: it goes
        # with the test whatever happens.
        self.addCleanup(self.screen_command, name, "quit", check=False)
        with TerminalRun(command=command, rows=rows, env=self.env) as run:
            run.wait_for(waiting_for_key, what="the prompt, the cursor below it")
            # The picture's background, which fills the window once it is drawn.
            background = run.cell(1, 1).bg
            waited = resizes[:-1] if key_before_last_resize else resizes
            for size_rows, size_columns in waited:
                run.resize(size_rows, size_columns)
                run.wait_for(lambda r: drawn_whole(r, background), what="the redraw")
            run.press("Enter")
            if key_before_last_resize:
                run.resize(*resizes[-1])
            run.wait_for_text("ended-0")

            def hardcopy():
                self.screen_command(name, "hardcopy", "-h", copy)
                if not os.path.exists(copy):
                    return ""
                with open(copy, errors="replace") as text:
                    return text.read()

            history = wait_until(hardcopy, lambda text: "ended-0" in text, "the hardcopy")
            self.screen_command(name, "quit")
            run.wait()
        return history.splitlines()


if __name__ == "__main__":
    unittest.main()
