"""The screen under several terminal types and window sizes.

Each terminal type is taken at its word: every escape or control sequence the
program writes must be one that the type's terminfo entry defines (expanded
over the rows, columns and colours of the window), since an emulator such as
pyte understands far more than a vt100 does and would hide a stray sequence.
"""

import functools
import json
import re
import subprocess
import sys
import unittest

from drive_fixture import STARTUP, DriveCase, crlf
from terminal_harness import TerminalRun
from usage_screen import USAGE_LINES, USAGE_PROMPT

TERMS = ("xterm-256color", "screen", "tmux-256color", "linux", "vt100", "dumb")
SIZES = ((24, 80), (25, 80), (50, 132))

ECHO_LINES = ("Arguments are: ", "MYPROG.EXE")

# What stands on the terminal before the run, so that a cell the program
# leaves alone can be told from one it blanked.
PREFILL = "~"

# Capabilities that are not output the terminal obeys: the strings its keys
# send (k...) and the formats of its answers to queries (u6, u8).
_NOT_OUTPUT = re.compile(r"k|u6$|u8$")

# Runs in a fresh interpreter for each entry: the curses module loads only the
# first terminal a process asks for and quietly ignores later setupterm calls.
_EXPANDER = r"""
import curses, json, re, sys
term, rows, columns, names = json.loads(sys.stdin.read())
curses.setupterm(term, sys.stdout.fileno())
padding = re.compile(rb"\$<[0-9.]+[*/]*>")
def parameters(name):
    if name in ("cup", "mrcup"):
        return [(r, c) for r in range(rows) for c in range(columns)]
    if name == "csr":
        return [(a, b) for a in range(rows) for b in range(rows)]
    if name in ("setaf", "setab", "setf", "setb"):
        return [(n,) for n in range(16)]
    if name == "sgr":
        return [tuple((bits >> n) & 1 for n in range(9)) for bits in range(512)]
    return [(n,) for n in range(max(rows, columns) + 1)]
strings = []
for name in names:
    value = curses.tigetstr(name)
    if not value:
        continue
    if b"%" not in value:
        strings.append(padding.sub(b"", value).hex())
        continue
    for args in parameters(name):
        strings.append(padding.sub(b"", curses.tparm(value, *args)).hex())
print(json.dumps({"strings": strings, "colors": curses.tigetnum("colors"),
                  "am": curses.tigetflag("am") > 0, "xenl": curses.tigetflag("xenl") > 0,
                  "civis": (curses.tigetstr("civis") or b"").hex()}))
"""


class Entry:
    """One terminfo entry in one window size: the sequences it defines."""

    def __init__(self, term, rows, columns, facts):
        self.term, self.rows, self.columns = term, rows, columns
        self.colours = facts["colors"]
        self.auto_margins = facts["am"]
        self.newline_glitch = facts["xenl"]
        self.hides_cursor = bool(facts["civis"])
        self.known = set()
        for string in facts["strings"]:
            self.known.update(control_sequences(bytes.fromhex(string)))

    def unknown_sequences(self, output):
        """The control sequences in `output` that the entry does not define."""
        return sorted({seq for seq in control_sequences(output) if seq not in self.known})

    def leaves_bottom_right(self):
        """Writing the last cell would scroll this terminal."""
        return self.auto_margins and not self.newline_glitch


@functools.lru_cache(maxsize=None)
def terminfo_entry(term, rows, columns):
    """The Entry for `term` in a window of `rows` x `columns`; None when the
    terminfo database has no such entry."""
    listing = subprocess.run(["infocmp", "-1", term], capture_output=True, text=True)
    if listing.returncode != 0:
        return None
    names = [line.strip().split("=", 1)[0] for line in listing.stdout.splitlines()
             if line.startswith("\t") and "=" in line]
    names = [name for name in names if not _NOT_OUTPUT.match(name)]
    expanded = subprocess.run([sys.executable, "-c", _EXPANDER], capture_output=True,
                              input=json.dumps([term, rows, columns, names]), text=True,
                              check=True)
    return Entry(term, rows, columns, json.loads(expanded.stdout))


def control_sequences(data):
    """Every control sequence in `data`, in order (see sequence_spans)."""
    return [data[start:end] for start, end in sequence_spans(data)]


def sequence_spans(data):
    """(start, end) of each control sequence in `data`: ESC sequences (CSI
    with its parameters, string sequences up to their terminator, ESC with its
    intermediates and final byte) and single C0 control bytes and DEL."""
    spans = []
    at = 0
    while at < len(data):
        byte = data[at]
        if byte == 0x1B:
            end = _escape_end(data, at)
            spans.append((at, end))
            at = end
        else:
            if byte < 0x20 or byte == 0x7F:
                spans.append((at, at + 1))
            at += 1
    return spans


def _escape_end(data, at):
    def skip(position, low, high):
        while position < len(data) and low <= data[position] <= high:
            position += 1
        return position

    def final(position, low):
        return position + 1 if position < len(data) and low <= data[position] <= 0x7E else position

    if at + 1 >= len(data):
        return len(data)
    kind = data[at + 1]
    if kind == ord("["):
        return final(skip(skip(at + 2, 0x30, 0x3F), 0x20, 0x2F), 0x40)
    if kind in b"]PX^_":
        bell, st = data.find(b"\x07", at + 2), data.find(b"\x1b\\", at + 2)
        ends = [end + 1 for end in [bell] if end >= 0] + [end + 2 for end in [st] if end >= 0]
        return min(ends) if ends else len(data)
    return final(skip(at + 1, 0x20, 0x2F), 0x30)


def text_between_sequences(data):
    """`data` with its control sequences taken out, decoded as UTF-8 (which
    fails on a byte that is no part of a UTF-8 glyph)."""
    pieces, at = [], 0
    for start, end in sequence_spans(data):
        pieces.append(data[at:start])
        at = end
    pieces.append(data[at:])
    return b"".join(pieces).decode("utf-8")


def prefill(run):
    """Fills the emulated terminal with PREFILL in its own colours, cursor home."""
    for row in range(1, run.rows + 1):
        run.stream.feed(b"\x1b[%d;1H" % row + PREFILL.encode() * run.columns)
    run.stream.feed(b"\x1b[H")


class TerminalTypes(DriveCase):
    """Both screens of the program on each terminal type in each window size."""

    def setUp(self):
        super().setUp()
        self.startup = crlf(b"A", b"B")
        self.drive.write(STARTUP, self.startup)

    def each_terminal(self, check, sizes=SIZES):
        """Runs check(entry) for each terminal type and size in a subTest."""
        for term in TERMS:
            for rows, columns in sizes:
                with self.subTest(term=term, size="%dx%d" % (columns, rows)):
                    entry = terminfo_entry(term, rows, columns)
                    if entry is None:
                        self.skipTest("no terminfo entry for %s (infocmp %s fails)" % (term, term))
                    check(entry)

    def terminal(self, entry, args=()):
        run = TerminalRun(list(args), rows=entry.rows, columns=entry.columns, term=entry.term,
                          env={"BOOTLINE_DRIVE_C": self.drive.path})
        if entry.term != "dumb":
            prefill(run)
        return run

    def test_program_name_echoed_and_cursor_below_it(self):
        def check(entry):
            self.drive.write(STARTUP, self.startup)
            with self.terminal(entry, ["myprog.exe"]) as run:
                self.assertEqual(run.wait(), 0, run.dump())
                self.assert_screen(entry, run, ECHO_LINES, cursor=(3, 1))
                self.assertTrue(run.modes_restored())
            self.assertEqual(self.drive.read(STARTUP), crlf(b"A", b"MYPROG.EXE", b"B"))

        self.each_terminal(check)

    def test_usage_screen_ended_by_a_key(self):
        def check(entry):
            with self.terminal(entry) as run:
                run.wait_for_text(USAGE_PROMPT)
                self.assertTrue(run.stays_running(0.1), run.dump())
                # The cursor mark stays hidden while the program waits.
                self.assertEqual(run.cursor_visible, not entry.hides_cursor, run.dump())
                run.press("Enter")
                self.assertEqual(run.wait(), 0, run.dump())
                self.assert_screen(entry, run, USAGE_LINES, cursor=(17, 1))
                self.assertTrue(run.modes_restored())
            self.assertEqual(self.drive.read(STARTUP), self.startup)

        self.each_terminal(check)

    def test_control_and_high_bytes_of_a_word_shown_as_glyphs(self):
        # ESC, an 8-bit CSI (9Bh), code page 437 letters and box lines.
        word = b"a\x1b[2J\x9b1m\x82\xb3b"
        lines = ("Arguments are: ", "A\u2190[2J\u00a21M\u00e9\u2502B")

        def check(entry):
            with self.terminal(entry, [word]) as run:
                self.assertEqual(run.wait(), 0, run.dump())
                self.assert_screen(entry, run, lines, cursor=(3, 1))

        self.each_terminal(check, sizes=[(25, 80)])

    def test_a_dumb_terminal_rings_the_bell_instead_of_showing_it(self):
        entry = terminfo_entry("dumb", 25, 80)
        if entry is None:
            self.skipTest("no terminfo entry for dumb (infocmp dumb fails)")
        # As on the screen, the bell byte of a word places nothing and rings,
        # also where the terminal has no entry at all.
        with self.terminal(entry, [b"ab\x07c"]) as run:
            self.assertEqual(run.wait(), 0, run.dump())
        self.assertEqual(run.output, b"Arguments are: \r\nABC\r\n\x07")
        for term in (None, "no-such-terminal"):
            with self.subTest(term=term):
                with TerminalRun([b"ab\x07c"], term=term,
                                 env={"BOOTLINE_DRIVE_C": self.drive.path}) as run:
                    self.assertEqual(run.wait(), 0, run.dump())
                self.assertEqual(run.output, b"Arguments are: \r\nABC\r\n\x07")

    def assert_screen(self, entry, run, lines, cursor):
        unknown = entry.unknown_sequences(run.output)
        self.assertEqual(unknown, [], "sequences %s lacks, in %r" % (entry.term, run.output))
        self.assertEqual(run.cursor, cursor, run.dump())
        self.assertTrue(run.cursor_visible, run.dump())
        if entry.term == "dumb":
            self.assert_plain_lines(run, lines)
        else:
            self.assert_grid(entry, run, lines)

    def assert_plain_lines(self, run, lines):
        self.assertNotIn(b"\x1b", run.output)
        self.assertEqual(run.output, b"".join(line.encode() + b"\r\n" for line in lines))
        for row, line in enumerate(lines, 1):
            self.assertEqual(run.row_text(row).rstrip(), line.rstrip(), run.dump())

    def assert_grid(self, entry, run, lines):
        """The window is a view onto the 80 x 25 screen: every cell of it is
        written, the screen's rows at the top and its background around them."""
        text = text_between_sequences(run.output)
        self.assertFalse([char for char in text if "\x80" <= char <= "\x9f"], "C1 controls")
        for row in range(1, entry.rows + 1):
            line = lines[row - 1] if row <= len(lines) else ""
            self.assertEqual(run.row_text(row), line.ljust(entry.columns),
                             "row %d\n%s" % (row, run.dump()))
        wrong = []
        for row in range(1, entry.rows + 1):
            for column in range(1, entry.columns + 1):
                written = True
                if entry.leaves_bottom_right():
                    written = (row, column) != (entry.rows, entry.columns)
                cell = run.cell(row, column)
                colours = (cell.pc_foreground, cell.pc_background, cell.bold, cell.reverse)
                if colours != self.expected_colours(entry, written):
                    wrong.append((row, column, colours))
        self.assertEqual(wrong[:5], [], "(row, column, colours)\n%s" % run.dump())

    @staticmethod
    def expected_colours(entry, written):
        """(foreground, background, bold, reverse) of a cell: light grey on
        blue where the program wrote it on a colour terminal, else the
        terminal's own colours."""
        if written and entry.colours >= 8:
            return (7, 1, False, False)
        return (None, None, False, False)


class SequenceCheck(unittest.TestCase):
    """The check itself tells a defined sequence from one the entry lacks."""

    def test_sequences_outside_the_entry_or_the_window_are_caught(self):
        cases = [
            ("vt100", b"\x1b[m\x0f\x1b[3;1Hab\r\n", []),
            ("vt100", b"\x1b[44mab\x1b[37m", [b"\x1b[37m", b"\x1b[44m"]),
            ("vt100", b"\x1b[?25l", [b"\x1b[?25l"]),
            ("xterm-256color", b"\x1b[24;80H\x1b[25;1H\x1b[37m", [b"\x1b[25;1H"]),
            ("xterm-256color", b"\x1b[?1049h", []),
            ("linux", b"\x1b]0;title\x07\x1b[?1c", [b"\x1b]0;title\x07"]),
            ("dumb", b"a\r\n\x07\x1b[H", [b"\x1b[H"]),
        ]
        for term, output, unknown in cases:
            with self.subTest(term=term, output=output):
                entry = terminfo_entry(term, 24, 80)
                if entry is None:
                    self.skipTest("no terminfo entry for %s" % term)
                self.assertEqual(entry.unknown_sequences(output), unknown)


if __name__ == "__main__":
    unittest.main()
