"""Runs a program in a pseudo-terminal and reads its screen back.

A TerminalRun starts a command (by default the program under test, whose path
is in the environment variable BOOTLINE_BINARY) with a pseudo-terminal of a
given size and TERM as its standard output, standard error and, unless told
otherwise, standard input and controlling terminal. What the command writes
is fed to a pyte screen, from which rows, cells (character, colours, bold) and
the cursor are read back. Keys are written to the terminal as the terminal
would send them; signals are sent to the command; the terminal's modes
(termios) can be read while the command runs and after it has ended.

    with TerminalRun(["myprog.exe"], env={"BOOTLINE_DRIVE_C": folder}) as run:
        status = run.wait()
        assert run.row_text(2).startswith("MYPROG.EXE")
        assert run.cell(1, 1).pc_background == 1
        assert run.cursor == (3, 1) and run.cursor_visible

Rows and columns are counted from 1, as on the PC screen. pyte does not keep
the blink attribute, so blink cannot be read back. The emulated terminal keeps
a scrollback (history_text): the lines that a line feed at the bottom of the
window scrolled off its top.
"""

import collections
import fcntl
import os
import pty
import select
import signal as signals
import struct
import subprocess
import sys
import tempfile
import termios
import time
import unicodedata

import pyte
import pyte.screens

# What an xterm sends for each key (cursor keys in normal mode).
KEYS = {
    "F1": b"\x1bOP", "F2": b"\x1bOQ", "F3": b"\x1bOR", "F4": b"\x1bOS",
    "F5": b"\x1b[15~", "F6": b"\x1b[17~", "F7": b"\x1b[18~", "F8": b"\x1b[19~",
    "F9": b"\x1b[20~", "F10": b"\x1b[21~", "F11": b"\x1b[23~", "F12": b"\x1b[24~",
    "Up": b"\x1b[A", "Down": b"\x1b[B", "Right": b"\x1b[C", "Left": b"\x1b[D",
    "Home": b"\x1b[H", "End": b"\x1b[F", "Insert": b"\x1b[2~", "Delete": b"\x1b[3~",
    "PageUp": b"\x1b[5~", "PageDown": b"\x1b[6~",
    "Escape": b"\x1b", "Enter": b"\r", "Tab": b"\t", "Backspace": b"\x7f",
    "Ctrl-C": b"\x03", "Ctrl-Z": b"\x1a", "Ctrl-Backslash": b"\x1c",
}

# pyte names the ANSI colours 0 to 7; a bright colour is the name with bold.
_ANSI_NAMES = ["black", "red", "green", "brown", "blue", "magenta", "cyan", "white"]
# ANSI colour n is PC colour _PC_OF_ANSI[n] (ANSI 1 is red, PC 1 is blue).
_PC_OF_ANSI = [0, 4, 2, 6, 1, 5, 3, 7]


def _ansi_index(colour):
    """The ANSI colour number 0 to 255 of a pyte colour, None for the default."""
    if colour == "default":
        return None
    if colour in _ANSI_NAMES:
        return _ANSI_NAMES.index(colour)
    if colour in pyte.graphics.FG_BG_256:
        return pyte.graphics.FG_BG_256.index(colour)
    raise ValueError("not a terminal colour: %r" % colour)


def pc_colour(colour, bright=False):
    """The PC colour number (0 to 15) of a pyte colour; None for the default.

    `bright` (pyte's bold) adds 8, as colours 8 to 15 come to pyte as bold."""
    index = _ansi_index(colour)
    if index is None:
        return None
    if index < 8:
        return _PC_OF_ANSI[index] + (8 if bright else 0)
    if index < 16:
        return _PC_OF_ANSI[index - 8] + 8
    raise ValueError("not one of the 16 colours: %r" % colour)


class EmulatedScreen(pyte.HistoryScreen):
    """pyte's screen with a scrollback, and with an erase of the display that
    erases every cell as a terminal does (pyte's own leaves the cells it has
    never written in the default colours)."""

    def __init__(self, columns, lines):
        super().__init__(columns, lines, history=10000, ratio=0.5)
        # Where the terminal's answers to queries (a cursor report) go; None:
        # it answers none.
        self.answer = None
        self.ambiguous_wide = False

    def draw(self, data):
        # A terminal that draws East Asian ambiguous characters two columns
        # wide, as in a CJK locale by choice or default.
        if not self.ambiguous_wide:
            return super().draw(data)
        narrow = pyte.screens.wcwidth
        pyte.screens.wcwidth = lambda char: (
            2 if unicodedata.east_asian_width(char) == "A" else narrow(char))
        try:
            return super().draw(data)
        finally:
            pyte.screens.wcwidth = narrow

    def write_process_input(self, data):
        if self.answer is not None:
            self.answer(data.encode())

    def erase_in_display(self, how=0, *args, **kwargs):
        rows = {0: range(self.cursor.y + 1, self.lines), 1: range(self.cursor.y)}.get(
            how, range(self.lines))
        self.dirty.update(rows)
        for y in rows:
            line = self.buffer[y]
            for x in range(self.columns):
                line[x] = self.cursor.attrs
        if how in (0, 1):
            self.erase_in_line(how)

    def history_lines(self):
        """The scrolled-off lines, oldest first, as text."""
        return ["".join(line[x].data for x in range(self.columns)) for line in self.history.top]


class Cell(collections.namedtuple("Cell", "char fg bg bold reverse")):
    """One cell of the screen: its character and pyte's colour names."""

    @property
    def pc_foreground(self):
        """PC foreground 0 to 15 (bright shown as bold counts as bright)."""
        return pc_colour(self.fg, self.bold)

    @property
    def pc_background(self):
        """PC background 0 to 7; None for the terminal's own."""
        return pc_colour(self.bg)


class Modes(collections.namedtuple("Modes", "iflag oflag cflag lflag ispeed ospeed cc")):
    """A terminal's termios settings."""

    @property
    def canonical(self):
        return bool(self.lflag & termios.ICANON)

    @property
    def echo(self):
        return bool(self.lflag & termios.ECHO)

    @property
    def signals(self):
        return bool(self.lflag & termios.ISIG)

    @property
    def output_processing(self):
        return bool(self.oflag & termios.OPOST)

    @property
    def raw(self):
        """No line editing, no echo, no signal keys."""
        return not (self.canonical or self.echo or self.signals)


class HarnessTimeout(AssertionError):
    """The command did not do what was waited for in time."""


class TerminalRun:
    """One run of a command on a pseudo-terminal.

    args: the program's arguments (after the program path), or with
      `command` the whole command line instead of the program under test.
    rows, columns: the terminal's size.
    term: the TERM value; None leaves TERM out of the environment.
    The locale is C.UTF-8 (LC_ALL) unless `env` sets LC_ALL.
    utf8: the emulated terminal reads UTF-8; False: one byte is one
      character (an 8-bit terminal, as `LANG=C xterm`), which obeys the
      vt100 line-drawing set.
    env: variables added to (value None: removed from) this process's.
    stdin: None for the terminal; bytes for a file holding them (redirected
      input); or an open file object / descriptor.
    ambiguous_wide: the emulated terminal draws East Asian ambiguous
      characters (box lines, Greek letters, é) two columns wide.
    answers: the emulated terminal answers a cursor report request (as
      terminals do, once the request is read by pump()); False: it never does;
      "held": its answers wait until release_answers().
    job_control: run the command as a job-control shell runs a foreground
      job (its own process group under a parent in the same session), so
      that SIGTSTP can stop it; signal() and stopped() then address it.
    """

    def __init__(self, args=(), rows=25, columns=80, term="xterm-256color", env=None,
                 cwd=None, stdin=None, command=None, job_control=False, utf8=True,
                 answers=True, ambiguous_wide=False):
        if command is None:
            binary = os.environ.get("BOOTLINE_BINARY")
            if not binary:
                raise RuntimeError("BOOTLINE_BINARY names no program")
            command = [binary] + list(args)
        self.command = list(command)
        self.job_control = job_control
        if job_control:
            self.command = [sys.executable, "-c", _JOB_CONTROL_SHELL] + self.command
        self.rows = rows
        self.columns = columns
        self.screen = EmulatedScreen(columns, rows)
        self.stream = pyte.ByteStream(self.screen)
        self.stream.use_utf8 = utf8
        self.answers = answers
        self.held_answers = []
        self.screen.ambiguous_wide = ambiguous_wide
        self.output = b""
        self.status = None
        self.process = None
        self._environment = self._make_environment(term, env or {})
        self._cwd = cwd
        self._stdin = stdin
        self._master = None
        self._slave = None
        self._stdin_file = None

    @staticmethod
    def _make_environment(term, extra):
        environment = dict(os.environ)
        environment.pop("TERM", None)
        # Direct colour is declared only where a test asks for it.
        environment.pop("COLORTERM", None)
        if term is not None:
            environment["TERM"] = term
        # The terminal is a UTF-8 one unless a test names another locale.
        environment["LC_ALL"] = "C.UTF-8"
        for name, value in extra.items():
            if value is None:
                environment.pop(name, None)
            else:
                environment[name] = value
        return environment

    # Starting and ending -------------------------------------------------

    def open_terminal(self):
        """Opens the pseudo-terminal without starting the command, so that a
        test can set it up first; start() opens it when this was not called."""
        self._master, self._slave = pty.openpty()
        fcntl.ioctl(self._slave, termios.TIOCSWINSZ,
                    struct.pack("HHHH", self.rows, self.columns, 0, 0))
        os.set_blocking(self._master, False)
        self.initial_modes = self.modes()
        if self.answers:
            self.screen.answer = self._answer
        return self

    def _answer(self, data):
        if self.answers == "held":
            self.held_answers.append(data)
        elif self._master is not None:
            os.write(self._master, data)

    def release_answers(self):
        """Sends the answers held so far, late."""
        for data in self.held_answers:
            os.write(self._master, data)
        self.held_answers = []

    def start(self):
        if self._master is None:
            self.open_terminal()
        stdin = self._slave
        if isinstance(self._stdin, (bytes, bytearray)):
            self._stdin_file = tempfile.TemporaryFile()
            self._stdin_file.write(self._stdin)
            self._stdin_file.seek(0)
            stdin = self._stdin_file
        elif self._stdin is not None:
            stdin = self._stdin
        self.process = subprocess.Popen(
            self.command, stdin=stdin, stdout=self._slave, stderr=self._slave,
            env=self._environment, cwd=self._cwd, start_new_session=True,
            preexec_fn=_take_controlling_terminal, close_fds=True)
        return self

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.close()
        return False

    def close(self):
        """Kills the command if it still runs and gives the terminal back."""
        if self.process is not None and self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        for fd in (self._master, self._slave):
            if fd is not None:
                os.close(fd)
        self._master = self._slave = None
        if self._stdin_file is not None:
            self._stdin_file.close()
            self._stdin_file = None

    # Output --------------------------------------------------------------

    def pump(self, timeout=0.0):
        """Reads what the command wrote within `timeout` seconds; True if any."""
        if self._master is None:  # hung up
            time.sleep(timeout)
            return False
        ready, _, _ = select.select([self._master], [], [], timeout)
        if not ready:
            return False
        got = False
        while True:
            try:
                chunk = os.read(self._master, 65536)
            except (BlockingIOError, OSError):
                break
            if not chunk:
                break
            got = True
            self.output += chunk
            self.stream.feed(chunk)
        return got

    def wait_for(self, predicate, timeout=10.0, what="the condition", pump=True):
        """Pumps output (with pump=False leaves it unread) until
        predicate(self) is true; raises HarnessTimeout."""
        deadline = time.monotonic() + timeout
        while not predicate(self):
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                raise HarnessTimeout("timed out waiting for %s; screen:\n%s"
                                     % (what, self.dump()))
            if pump:
                self.pump(min(remaining, 0.05))
            else:
                time.sleep(min(remaining, 0.01))
        return True

    def wait_for_text(self, text, timeout=10.0):
        """Waits until `text` stands somewhere on the screen."""
        return self.wait_for(lambda run: text in run.screen_text(), timeout, repr(text))

    def wait(self, timeout=10.0):
        """Waits for the command to end and reads all it wrote. Returns its
        exit status; a negative number -N when signal N ended it."""
        deadline = time.monotonic() + timeout
        while self.process.poll() is None:
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                raise HarnessTimeout("the command did not end; screen:\n%s" % self.dump())
            self.pump(min(remaining, 0.05))
        while self.pump(0.05):
            pass
        self.status = self.process.returncode
        return self.status

    def running(self):
        """The command has not ended yet (pumping its output meanwhile)."""
        self.pump(0)
        return self.process.poll() is None

    def stays_running(self, seconds):
        """True when the command is still running after `seconds`."""
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            if not self.running():
                return False
            self.pump(0.02)
        return self.running()

    # Input ---------------------------------------------------------------

    def send(self, data):
        """Writes bytes (or text, as UTF-8) to the terminal as typed input."""
        if isinstance(data, str):
            data = data.encode("utf-8")
        os.write(self._master, data)

    def press(self, *names, gap=0.1):
        """Sends keys by name (KEYS), `gap` seconds apart so that each
        escape sequence arrives as one key."""
        for index, name in enumerate(names):
            if index:
                time.sleep(gap)
            self.send(KEYS[name])

    def signal(self, signal_number=signals.SIGTERM):
        """Sends a signal to the command."""
        os.kill(self.program_pid(), signal_number)

    def program_pid(self):
        """The command's process id (under job control: the job's, not the
        shell's)."""
        if not self.job_control:
            return self.process.pid
        path = "/proc/%d/task/%d/children" % (self.process.pid, self.process.pid)
        deadline = time.monotonic() + 5
        while time.monotonic() < deadline:
            with open(path) as children:
                pids = children.read().split()
            if pids:
                return int(pids[0])
            time.sleep(0.01)
        raise HarnessTimeout("the job did not start")

    def resize(self, rows, columns):
        """Gives the window a new size, as a terminal emulator does: the
        terminal's foreground processes get SIGWINCH, and the emulated screen
        keeps what fits."""
        self.rows, self.columns = rows, columns
        fcntl.ioctl(self._slave, termios.TIOCSWINSZ, struct.pack("HHHH", rows, columns, 0, 0))
        self.screen.resize(rows, columns)

    def hang_up(self):
        """Closes the terminal emulator's side: the terminal hangs up."""
        self.pump(0.05)
        os.close(self._master)
        self._master = None

    def stop_output(self):
        """Stops the terminal's output, as XOFF does: writes to it wait."""
        termios.tcflow(self._slave, termios.TCOOFF)

    def resume_output(self):
        termios.tcflow(self._slave, termios.TCOON)

    def fill_output(self):
        """Fills the terminal's output with NUL bytes (which the emulated
        screen ignores) until it takes no more, as a terminal that stops
        reading does, without reading it: writes to it wait. pump() drains it."""
        fd = os.open(os.ttyname(self._slave), os.O_WRONLY | os.O_NONBLOCK | os.O_NOCTTY)
        modes = termios.tcgetattr(fd)
        try:
            # Unprocessed, as the command writes: a processed write stops
            # where the terminal reports no room, short of what an
            # unprocessed one fills.
            unprocessed = list(modes)
            unprocessed[1] &= ~termios.OPOST
            termios.tcsetattr(fd, termios.TCSANOW, unprocessed)
            # A write the terminal has no room for whole is cut or refused:
            # ever smaller ones take the last of the room. The kernel moves
            # what was written on to the reading side's buffer a little
            # later, which makes room again: filled is when a round finds
            # none and that buffer has not grown.
            held = -1
            while True:
                written = 0
                for size in (4096, 256, 1):
                    try:
                        while True:
                            written += os.write(fd, b"\0" * size)
                    except BlockingIOError:
                        pass
                now_held = struct.unpack("i", fcntl.ioctl(self._master, termios.FIONREAD,
                                                          b"\0" * 4))[0]
                if written == 0 and now_held == held:
                    break
                held = now_held
                time.sleep(0.01)
        finally:
            termios.tcsetattr(fd, termios.TCSANOW, modes)
            os.close(fd)

    def system_call(self):
        """The number of the system call the command is in and its first
        argument, as /proc/PID/syscall tells (x86-64 numbers: 1 write, 73
        flock, 7 poll); ("running", "") when it is in none."""
        with open("/proc/%d/syscall" % self.program_pid()) as call:
            fields = call.read().split()
        return tuple(fields[:2]) if len(fields) > 2 else ("running", "")

    def writing_to_terminal(self):
        """The command waits in a write to its standard output."""
        return self.system_call() == ("1", "0x1")

    def input_waiting(self):
        """How many bytes typed at the terminal no one has read yet: what a
        shell would read once the command has ended."""
        # Counted with line editing off: in canonical mode only whole lines
        # count.
        modes = termios.tcgetattr(self._slave)
        raw = list(modes)
        raw[3] &= ~termios.ICANON
        termios.tcsetattr(self._slave, termios.TCSANOW, raw)
        try:
            return struct.unpack("i", fcntl.ioctl(self._slave, termios.FIONREAD, b"\0" * 4))[0]
        finally:
            termios.tcsetattr(self._slave, termios.TCSANOW, modes)

    def stopped(self):
        """The command is stopped (job control), as /proc tells."""
        with open("/proc/%d/stat" % self.program_pid()) as stat:
            return stat.read().rsplit(")", 1)[1].split()[0] in ("T", "t")

    # Reading the screen back ---------------------------------------------

    def row_text(self, row):
        """The characters of screen row `row` (1-based)."""
        return self.screen.display[row - 1]

    def screen_text(self):
        return "\n".join(self.screen.display)

    def history_text(self):
        """The scrollback's lines, then the window's, right blanks kept."""
        return self.screen.history_lines() + list(self.screen.display)

    def cell(self, row, column):
        """Cell at `row`, `column` (1-based)."""
        char = self.screen.buffer[row - 1][column - 1]
        return Cell(char.data, char.fg, char.bg, char.bold, char.reverse)

    @property
    def cursor(self):
        """(row, column) of the terminal cursor, 1-based."""
        return (self.screen.cursor.y + 1, self.screen.cursor.x + 1)

    @property
    def cursor_visible(self):
        return not self.screen.cursor.hidden

    def modes(self):
        """The terminal's termios settings now (also after the command ended)."""
        return Modes(*termios.tcgetattr(self._slave))

    def modes_restored(self):
        """The terminal's settings are those it had before the command ran."""
        return self.modes() == self.initial_modes

    def dump(self):
        lines = ["%2d|%s|" % (index + 1, line) for index, line in enumerate(self.screen.display)]
        lines.append("cursor %s, %s" % (self.cursor,
                                        "visible" if self.cursor_visible else "hidden"))
        return "\n".join(lines)


# A job-control shell reduced to one foreground job: the command runs in a
# process group of its own, which holds the terminal, under this parent in
# the same session (so that the group is not orphaned and SIGTSTP stops it).
# The parent ends as the command ends.
_JOB_CONTROL_SHELL = r"""
import os, signal, sys
signal.signal(signal.SIGTTOU, signal.SIG_IGN)
pid = os.fork()
if pid == 0:
    os.setpgid(0, 0)
    os.tcsetpgrp(1, os.getpgrp())
    signal.signal(signal.SIGTTOU, signal.SIG_DFL)
    os.execv(sys.argv[1], sys.argv[1:])
while True:
    _, status = os.waitpid(pid, 0)
    if os.WIFEXITED(status):
        sys.exit(os.WEXITSTATUS(status))
    if os.WIFSIGNALED(status):
        signal.signal(os.WTERMSIG(status), signal.SIG_DFL)
        os.kill(os.getpid(), os.WTERMSIG(status))
"""


def _take_controlling_terminal():
    # In the child, after the standard handles are set: the terminal on
    # standard output becomes the session's controlling terminal, so that
    # hang-ups and job control reach the command as they would in a shell.
    fcntl.ioctl(1, termios.TIOCSCTTY, 0)

