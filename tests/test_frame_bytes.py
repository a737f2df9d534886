"""The presenter sends few bytes: the usage screen in at most twice the bytes
of a plain stream of it, in any window; a resize redraw in at most the bytes
of a first draw at the new size. Counted on a pseudo-terminal, not timed.
The measured figures are in bench/RESULTS.md (bench/terminal_bytes.py)."""

import unittest

from frame_bytes import plain_stream, usage_bytes


class FrameBytes(unittest.TestCase):
    def test_the_usage_screen_in_at_most_twice_a_plain_stream(self):
        plain = len(plain_stream())
        for rows, columns in ((25, 80), (12, 80), (10, 40), (50, 132)):
            with self.subTest(size="%dx%d" % (columns, rows)):
                drawn, _ = usage_bytes(rows, columns)
                self.assertLessEqual(drawn, 2 * plain)

    def test_a_resize_redraw_in_at_most_the_bytes_of_a_first_draw(self):
        for start, end in (((25, 80), (50, 132)), ((50, 132), (25, 80)), ((12, 80), (25, 80))):
            with self.subTest(start=start, end=end):
                first, _ = usage_bytes(*end)
                _, redrawn = usage_bytes(*start, resize_to=end)
                self.assertLessEqual(redrawn, first)


if __name__ == "__main__":
    unittest.main()
