"""How many bytes the program sends a terminal to draw its usage screen, and to
draw it again after a resize, and its whole run that echoes a word, against a
plain stream of the same screen.

Shared by the byte-count test (test_frame_bytes.py) and the benchmark
(bench/terminal_bytes.py); each measurement is a real run on a
pseudo-terminal (TerminalRun), counted from its first byte until the
program has drawn the prompt and gone quiet.
"""

import os
import tempfile

from terminal_harness import TerminalRun
from usage_screen import USAGE_LINES, USAGE_PROMPT as PROMPT

QUIET = 0.3  # seconds without output that end a measurement


def plain_stream():
    """The usage screen as a plain stream of it: the colours (light grey on
    blue), a clear, then the 16 lines, each ended by CR LF."""
    return (b"\x1b[37m\x1b[44m\x1b[H\x1b[2J"
            + b"".join(line.rstrip().encode() + b"\r\n" for line in USAGE_LINES))


def _drive():
    folder = tempfile.mkdtemp(prefix="bootline-bytes-")
    with open(os.path.join(folder, "AUTOEXEC.BAT"), "wb") as startup:
        startup.write(b"A\r\nB\r\n")
    return folder


def _settle(run):
    while run.pump(QUIET):
        pass


def usage_bytes(rows, columns, term="xterm-256color", resize_to=None):
    """(bytes of the usage screen drawn in a window of rows x columns, bytes
    of its redraw after a resize to `resize_to` (rows, columns) or None)."""
    folder = _drive()
    try:
        with TerminalRun([], rows=rows, columns=columns, term=term,
                         env={"BOOTLINE_DRIVE_C": folder}) as run:
            run.wait_for_text(PROMPT)
            _settle(run)
            drawn = len(run.output)
            redrawn = None
            if resize_to:
                run.resize(*resize_to)
                run.wait_for(lambda r: len(r.output) > drawn, timeout=5, what="the redraw")
                _settle(run)
                redrawn = len(run.output) - drawn
            run.press("Enter")
            run.wait()
        return drawn, redrawn
    finally:
        os.remove(os.path.join(folder, "AUTOEXEC.BAT"))
        os.rmdir(folder)


ECHO_LINES = ("Arguments are: ", "MYPROG.EXE")


def plain_echo_stream():
    """The echo screen as a plain stream of it: the colours, a clear, then its
    two lines, each ended by CR LF."""
    return (b"\x1b[37m\x1b[44m\x1b[H\x1b[2J"
            + b"".join(line.rstrip().encode() + b"\r\n" for line in ECHO_LINES))


def echo_bytes(rows, columns, term="xterm-256color"):
    """Bytes of a whole run that echoes MYPROG.EXE and inserts it, in a window
    of rows x columns, from its first byte to its end."""
    folder = _drive()
    try:
        with TerminalRun(["myprog.exe"], rows=rows, columns=columns, term=term,
                         env={"BOOTLINE_DRIVE_C": folder}) as run:
            run.wait()
        return len(run.output)
    finally:
        for name in os.listdir(folder):
            os.remove(os.path.join(folder, name))
        os.rmdir(folder)
