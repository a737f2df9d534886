"""The glyphs in the locale's character set: in a terminal that is not in
UTF-8 mode no byte of a word reaches it as a control (C1 bytes above all),
and the box glyphs come out as the terminal's line drawing."""

import os
import shutil
import subprocess
import sys
import tempfile
import unicodedata
import unittest

import pyte

from drive_fixture import STARTUP, DriveCase, crlf
from terminal_harness import TerminalRun
from test_terminals import sequence_spans, terminfo_entry

HIGH_WORDS = (bytes(range(0x80, 0xC0)), bytes(range(0xC0, 0xFF)))
# What an 8-bit terminal takes for CSI: ╛ (BEh) is E2 95 9B in UTF-8.
CSI_WORD = b"\xbe12;30HZORBY"
# Box glyphs and the vt100 line-drawing glyphs that show them.
BOXES = {0xB3: "\u2502", 0xC4: "\u2500", 0xDA: "\u250c", 0xBE: "\u2518", 0xC5: "\u253c",
         0xBA: "\u2502", 0xC9: "\u250c"}


class Charsets(DriveCase):
    def setUp(self):
        super().setUp()
        self.drive.write(STARTUP, crlf(b"A", b"B"))

    def run_word(self, word, term="xterm-256color", env=None):
        environment = {"BOOTLINE_DRIVE_C": self.drive.path}
        environment.update(env or {"LC_ALL": "C"})
        utf8 = environment["LC_ALL"] == "C.UTF-8"
        with TerminalRun([word], term=term, env=environment, utf8=utf8) as run:
            self.assertEqual(run.wait(), 0, run.dump())
        self.drive.write(STARTUP, crlf(b"A", b"B"))
        return run

    def assert_known_sequences(self, term, output):
        entry = terminfo_entry(term, 25, 80)
        if entry is None:
            self.skipTest("no terminfo entry for %s" % term)
        self.assertEqual(entry.unknown_sequences(output), [], output)

    def test_in_the_c_locale_no_byte_of_80h_or_more_is_sent(self):
        for term in ("xterm-256color", "screen", "linux", "vt100", "dumb"):
            for word in HIGH_WORDS:
                with self.subTest(term=term, word=word[:1].hex()):
                    run = self.run_word(word, term)
                    self.assertEqual([byte for byte in run.output if byte >= 0x80], [])
                    self.assert_known_sequences(term, run.output)
                    shown = run.row_text(2)
                    # One cell for each byte, then the screen's blank rest.
                    self.assertEqual(shown[len(word):].strip(), "", run.dump())
                    self.assertEqual(len(shown[:len(word)].strip()), len(word), run.dump())
                    if term != "dumb":
                        for byte, glyph in BOXES.items():
                            if byte in word:
                                self.assertEqual(shown[word.index(byte)], glyph, run.dump())

    def test_a_word_cannot_place_text_through_an_8_bit_csi(self):
        run = self.run_word(CSI_WORD)
        self.assertNotIn(b"\x9b", run.output)
        self.assertEqual(run.row_text(2).rstrip(), "\u251812;30HZORBY", run.dump())
        self.assertNotIn("ZORBY", run.row_text(12))

    def test_in_utf_8_the_glyphs_are_the_code_page_437_ones(self):
        run = self.run_word(HIGH_WORDS[1], env={"LC_ALL": "C.UTF-8"})
        self.assertEqual(run.row_text(2)[:3], "\u2514\u2534\u252c")  # C0h C1h C2h
        self.assertNotIn(b"\x0e", run.output)
        self.assertNotIn(b"\x1b(0", run.output)


# A word of glyphs that a set may have as its own, draw, transliterate or lack:
# é ƒ ü Ç ß ╛ ─ ░ π ☺ ° ¢ (9Bh: CSI to an 8-bit terminal).
WORD = bytes([0x82, 0x9F, 0x81, 0x80, 0xE1, 0xBE, 0xC4, 0xB0, 0xE3, 0x01, 0xF8, 0x9B])

# Row 2 after a run with WORD, its bytes read in the locale's set, glyphs of
# the vt100 line-drawing set as xterm shows them (░ as its checker board ▒,
# xterm-256color having no board of its own in acsc).
#   locale, Python's codec for its set, what the row shows
WORD_SHOWN = (
    ("C.UTF-8", "utf-8",
     "\u00e9\u0192\u00fc\u00c7\u00df\u255b\u2500\u2591\u03c0\u263a\u00b0\u00a2"),
    # Its own letters and degree; ƒ by the locale's transliteration; the
    # boxes drawn.
    ("en_US.ISO-8859-1", "latin-1",
     "\u00e9f\u00fc\u00c7\u00df\u2518\u2500\u2592\u03c0?\u00b0\u00a2"),
    # The letters and ¢ by ru_RU's transliteration (ß would be two: "ss"); ╛
    # is KOI8-R's own; ─, ░ and ° are too, but at C1 bytes (80h, 90h, 9Ch):
    # drawn.
    ("ru_RU.KOI8-R", "koi8_r", "efuC?\u255b\u2500\u2592\u03c0?\u00b0c"),
    # EUC-JP has é ü Ç ß in its three-byte plane (JIS X 0212) and ─ π ° ¢
    # in its two-byte one, but its locale counts them, and terminals draw
    # them, two columns wide: é ü Ç by their one-column ASCII forms (ß would
    # be two: "ss"), ─ π ° drawn, ¢ as c; ƒ transliterated; ╛ and ░ drawn.
    ("ja_JP.EUC-JP", "euc_jp", "efuC?\u2518\u2500\u2592\u03c0?\u00b0c"),
)

# The locales made for the tests, from the locales package's sources.
MADE_LOCALES = {"en_US.ISO-8859-1": ("en_US", "ISO-8859-1"), "ru_RU.KOI8-R": ("ru_RU", "KOI8-R"),
                "ja_JP.EUC-JP": ("ja_JP", "EUC-JP"), "zh_CN.GB18030": ("zh_CN", "GB18030"),
                "ko_KR.EUC-KR": ("ko_KR", "EUC-KR"), "ja_JP.SJIS": ("ja_JP", "SHIFT_JIS"),
                "ja_JP.UTF-8": ("ja_JP", "UTF-8")}

# Python's codecs for the multi-byte sets of the made locales.
CJK_CODECS = {"ja_JP.EUC-JP": "euc_jp", "zh_CN.GB18030": "gb18030", "ko_KR.EUC-KR": "euc_kr",
              "ja_JP.SJIS": "shift_jis"}

# Runs in the locale named by LC_ALL (LOCPATH set): the columns the C library
# gives the characters of the bytes on standard input, and how many there are.
_WIDTHS = r"""
import ctypes, sys
libc = ctypes.CDLL(None)
libc.setlocale(6, b"")  # LC_ALL
text = sys.stdin.buffer.read()
count = libc.mbstowcs(None, text, 0)
wide = ctypes.create_unicode_buffer(count + 1)
libc.mbstowcs(wide, text, count + 1)
print(count, libc.wcswidth(wide, count))
"""


def text_bytes_between_sequences(output):
    """The bytes of `output` outside its control sequences."""
    pieces, at = [], 0
    for start, end in sequence_spans(output):
        pieces.append(output[at:start])
        at = end
    pieces.append(output[at:])
    return b"".join(pieces)


def shown_row(output, codec, row):
    """Row `row` (1-based) of an 80x25 terminal that reads `output` in `codec`."""
    screen = pyte.Screen(80, 25)
    stream = pyte.Stream(screen)
    stream.use_utf8 = False  # else pyte leaves out the line-drawing set
    stream.feed(output.decode(codec))
    return screen.display[row - 1]


class LocaleSets(DriveCase):
    """Glyphs in the sets of locales made for the test (localedef) in a
    folder of their own (LOCPATH): the program's C library loads each
    locale, its character-set modules and its transliteration."""

    @classmethod
    def setUpClass(cls):
        cls.locales = tempfile.mkdtemp(prefix="bootline-locales-")
        cls.made = set()
        for name, (source, charmap) in MADE_LOCALES.items():
            # Shift_JIS is no superset of ASCII: localedef warns (status 1)
            # and makes it with -c all the same.
            if shutil.which("localedef") and subprocess.run(
                    ["localedef", "-c", "-i", source, "-f", charmap,
                     os.path.join(cls.locales, name)],
                    capture_output=True).returncode in (0, 1) and os.path.isdir(
                        os.path.join(cls.locales, name)):
                cls.made.add(name)
        # glibc's locale loader keeps the list it splits LOCPATH into (an
        # allocation in __argz_add_sep that it never frees): not the
        # program's leak, so LeakSanitizer is told to let it be.
        cls.suppressions = os.path.join(cls.locales, "lsan.supp")
        with open(cls.suppressions, "w") as supp:
            supp.write("leak:__argz_add_sep\n")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.locales, True)

    def setUp(self):
        super().setUp()
        self.drive.write(STARTUP, crlf(b"A", b"B"))

    def run_in(self, locale, word, **options):
        if locale in MADE_LOCALES and locale not in self.made:
            self.skipTest("cannot make the locale %s (localedef with the locales package's "
                          "sources)" % locale)
        env = {"BOOTLINE_DRIVE_C": self.drive.path, "LC_ALL": locale,
               "LSAN_OPTIONS": "print_suppressions=0:suppressions=" + self.suppressions}
        if locale in MADE_LOCALES:
            env["LOCPATH"] = self.locales
        with TerminalRun([word], env=env, utf8=locale.endswith("UTF-8"), **options) as run:
            self.assertEqual(run.wait(), 0, run.dump())
        self.drive.write(STARTUP, crlf(b"A", b"B"))
        return run

    def test_a_words_glyphs_in_each_locales_set(self):
        for locale, codec, shown in WORD_SHOWN:
            with self.subTest(locale=locale):
                run = self.run_in(locale, WORD)
                self.assertEqual(shown_row(run.output, codec, 2).rstrip(), shown, run.output)

    def locale_columns(self, locale, text):
        """(characters, columns) of `text` (bytes) in `locale`, as its C
        library counts them; columns -1 when one is not printable."""
        env = dict(os.environ, LC_ALL=locale, LOCPATH=self.locales)
        counted = subprocess.run([sys.executable, "-c", _WIDTHS], input=text, env=env,
                                 capture_output=True, check=True)
        count, columns = counted.stdout.split()
        return int(count), int(columns)

    def test_every_glyph_takes_one_column_in_a_cjk_set(self):
        # Every code page 437 glyph in one word: what the run writes between
        # its sequences is as many columns as characters, as the locale
        # counts them (and terminals draw them: a two-column glyph would
        # break the screen).
        # In words that fit the command line; the PC's pictures of the bytes
        # below 20h too, but for those that act (bell, tab, line ends, cursor
        # moves) and 1Ah, which no word may hold.
        pictures = bytes(byte for byte in range(0x01, 0x20)
                         if byte not in b"\x07\x09\x0a\x0b\x0c\x0d\x1a\x1c\x1d\x1e\x1f")
        words = (bytes(range(0x21, 0x7F)) + b"\x7f",) + HIGH_WORDS + (pictures,)
        for locale, codec in CJK_CODECS.items():
            for word in words:
                with self.subTest(locale=locale, word=word[:1].hex()):
                    run = self.run_in(locale, word)
                    text = text_bytes_between_sequences(run.output)
                    count, columns = self.locale_columns(locale, text)
                    self.assertEqual(columns, count, text.decode(codec, "replace"))

    def test_a_terminal_drawing_ambiguous_glyphs_wide_gets_one_column_forms(self):
        # ja_JP.UTF-8 on a terminal that draws box lines and the like two
        # columns wide, as it tells by the cursor after a probe glyph; or
        # that does not answer, when no glyph is known to be safe. Seventy
        # box lines would wrap there, and every later row move down.
        word = b"\xc4" * 70 + bytes([0x82, 0xE3, 0xB3])  # ─ ... é π │
        for wide, answers in ((True, True), (False, False)):
            with self.subTest(wide=wide, answers=answers):
                run = self.run_in("ja_JP.UTF-8", word, ambiguous_wide=wide, answers=answers)
                # What follows the probe glyph, which is written between two
                # cursor reports and erased (sc ... rc el).
                drawn = run.output.split(b"\x1b8\x1b[K", 1)[-1]
                text = text_bytes_between_sequences(drawn).decode("utf-8")
                self.assertEqual([char for char in set(text)
                                  if unicodedata.east_asian_width(char) == "A"], [], text)
                # Drawn in the line-drawing set, whose letters the emulator
                # shows as they are in UTF-8; é by its ASCII form. Nothing
                # wraps.
                self.assertEqual(run.row_text(2)[:74].rstrip(), "q" * 70 + "e{x", run.dump())
                self.assertEqual(run.row_text(3).strip(), "", run.dump())
        # Where the terminal draws them narrow, they are themselves.
        run = self.run_in("ja_JP.UTF-8", word)
        self.assertIn("\u2500" * 70 + "\u00e9\u03c0\u2502",
                      text_bytes_between_sequences(run.output).decode("utf-8"))

    def test_no_glyph_is_a_byte_the_set_reads_as_another(self):
        # Shift_JIS reads 5Ch as a yen sign and 7Eh as an overline: the
        # backslash and the tilde are not written as those bytes there, and
        # the yen sign (9Dh) is. EUC-JP converts the yen sign to 5Ch, which
        # it reads back as a backslash.
        cases = (("ja_JP.SJIS", b"a\\b~c\x9d", b"A?B?C\\"),
                 ("ja_JP.EUC-JP", b"a\x9db\\", b"A?B\\"))
        for locale, word, shown in cases:
            with self.subTest(locale=locale):
                run = self.run_in(locale, word)
                self.assertEqual(text_bytes_between_sequences(run.output),
                                 b"Arguments are:" + shown)

    def test_no_c1_byte_in_a_single_byte_set_and_one_cell_for_each_byte(self):
        for locale in ("en_US.ISO-8859-1", "ru_RU.KOI8-R"):
            for word in HIGH_WORDS:
                with self.subTest(locale=locale, word=word[:1].hex()):
                    run = self.run_in(locale, word)
                    self.assertEqual([b for b in run.output if 0x80 <= b <= 0x9F], [])
                    shown = shown_row(run.output, MADE_LOCALES[locale][1], 2)
                    self.assertEqual(shown[len(word):].strip(), "", shown)
                    self.assertNotIn(" ", shown[:len(word)], shown)


if __name__ == "__main__":
    unittest.main()
