"""The glyphs in the locale's character set: in a terminal that is not in
UTF-8 mode no byte of a word reaches it as a control (C1 bytes above all),
and the box glyphs come out as the terminal's line drawing."""

import os
import shutil
import subprocess
import tempfile
import unittest

from drive_fixture import STARTUP, DriveCase, crlf
from terminal_harness import TerminalRun
from test_terminals import terminfo_entry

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


class Latin1(DriveCase):
    """An 8-bit set, ISO-8859-1, in a locale made for the test (localedef)."""

    @classmethod
    def setUpClass(cls):
        cls.locales = tempfile.mkdtemp(prefix="bootline-locales-")
        made = shutil.which("localedef") and subprocess.run(
            ["localedef", "-i", "en_US", "-f", "ISO-8859-1",
             os.path.join(cls.locales, "en_US.ISO-8859-1")], capture_output=True).returncode == 0
        cls.made = bool(made)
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
        if not self.made:
            self.skipTest("cannot make an ISO-8859-1 locale (localedef with the locales "
                          "package's en_US source and ISO-8859-1 charmap)")
        self.drive.write(STARTUP, crlf(b"A", b"B"))

    def test_letters_of_the_set_as_their_bytes_no_c1_and_boxes_as_line_drawing(self):
        env = {"BOOTLINE_DRIVE_C": self.drive.path, "LOCPATH": self.locales,
               "LC_ALL": "en_US.ISO-8859-1", "LSAN_OPTIONS": "suppressions=" + self.suppressions}
        for word in HIGH_WORDS:
            with self.subTest(word=word[:1].hex()):
                with TerminalRun([word], env=env, utf8=False) as run:
                    self.assertEqual(run.wait(), 0, run.dump())
                self.drive.write(STARTUP, crlf(b"A", b"B"))
                self.assertEqual([b for b in run.output if 0x80 <= b <= 0x9F], [])
                shown = run.row_text(2)
                self.assertEqual(shown[len(word):].strip(), "")
                expected = {0x82: "\u00e9", 0x9B: "\u00a2", 0xA4: "\u00f1", 0xE1: "\u00df",
                            0xF8: "\u00b0", 0xFD: "\u00b2"}
                expected.update(BOXES)
                for byte, glyph in expected.items():
                    if byte in word:
                        self.assertEqual(shown[word.index(byte)], glyph, shown)


if __name__ == "__main__":
    unittest.main()
