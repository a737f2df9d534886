"""The terminal harness itself, proven on small shell commands."""

import signal
import unittest

from terminal_harness import KEYS, TerminalRun, pc_colour


def shell(script, **options):
    return TerminalRun(command=["/bin/sh", "-c", script], **options)


class ScreenReadBack(unittest.TestCase):
    def test_cells_colours_and_cursor(self):
        script = r"printf '\033[2J\033[3;5H\033[37;44mAB\033[1;31mC\033[0m\033[10;20H'"
        with shell(script) as run:
            self.assertEqual(run.wait(), 0)
            self.assertEqual(run.row_text(3)[4:7], "ABC")
            a = run.cell(3, 5)
            self.assertEqual((a.char, a.pc_foreground, a.pc_background), ("A", 7, 1))
            c = run.cell(3, 7)
            self.assertEqual((c.char, c.pc_foreground, c.pc_background), ("C", 12, 1))
            self.assertEqual(run.cell(3, 8).pc_background, None)
            self.assertEqual(run.cursor, (10, 20))
            self.assertTrue(run.cursor_visible)

    def test_hidden_cursor_and_utf8_glyphs(self):
        with shell(r"printf '\033[?25l\342\224\202\342\206\220'") as run:
            run.wait()
            self.assertEqual(run.row_text(1)[:2], "\u2502\u2190")
            self.assertFalse(run.cursor_visible)

    def test_pc_colour_numbers(self):
        self.assertEqual([pc_colour(name) for name in
                          ["black", "blue", "green", "cyan", "red", "magenta", "brown", "white"]],
                         list(range(8)))
        self.assertEqual(pc_colour("blue", bright=True), 9)
        self.assertEqual(pc_colour("default"), None)


class RunAndTerminal(unittest.TestCase):
    def test_exit_status(self):
        with shell("exit 3") as run:
            self.assertEqual(run.wait(), 3)

    def test_size_term_and_controlling_terminal(self):
        script = 'stty size; echo "$TERM"; [ -t 0 ] && [ -t 1 ] && echo tty; ps -o tty= -p $$'
        with shell(script, rows=30, columns=100, term="screen") as run:
            run.wait()
            self.assertEqual(run.row_text(1).rstrip(), "30 100")
            self.assertEqual(run.row_text(2).rstrip(), "screen")
            self.assertEqual(run.row_text(3).rstrip(), "tty")
            self.assertTrue(run.row_text(4).strip().startswith("pts/"), run.dump())

    def test_term_left_out(self):
        with shell('echo "${TERM-unset}"', term=None) as run:
            run.wait()
            self.assertEqual(run.row_text(1).rstrip(), "unset")

    def test_extra_environment(self):
        with shell('echo "$HARNESS_VALUE"', env={"HARNESS_VALUE": "given"}) as run:
            run.wait()
            self.assertEqual(run.row_text(1).rstrip(), "given")

    def test_keys_arrive_as_the_terminal_sends_them(self):
        script = "stty raw -echo; echo ready; dd bs=1 count=6 2>/dev/null | od -An -tx1"
        with shell(script) as run:
            run.wait_for_text("ready")
            run.press("F1", "Up")
            self.assertEqual(run.wait(), 0)
            self.assertIn("1b 4f 50 1b 5b 41", run.screen_text())
            self.assertEqual(KEYS["Ctrl-C"], b"\x03")

    def test_redirected_input(self):
        with shell("od -An -c", stdin=b"hi") as run:
            run.wait()
            self.assertIn("h   i", run.screen_text())

    def test_signal_mid_run(self):
        with shell("echo started; exec sleep 30") as run:
            run.wait_for_text("started")
            self.assertTrue(run.stays_running(0.2))
            run.signal(signal.SIGTERM)
            self.assertEqual(run.wait(), -signal.SIGTERM)


class ModesAfterTheRun(unittest.TestCase):
    def test_untouched_terminal_is_restored(self):
        with shell("true") as run:
            run.wait()
            self.assertTrue(run.modes_restored())
            self.assertTrue(run.modes().canonical and run.modes().echo and run.modes().signals)

    def test_terminal_left_raw_is_seen(self):
        with shell("stty raw -echo") as run:
            run.wait()
            self.assertFalse(run.modes_restored())
            self.assertTrue(run.modes().raw)
            self.assertFalse(run.modes().output_processing)

    def test_modes_while_running(self):
        with shell("stty -echo; echo set; exec sleep 30") as run:
            run.wait_for_text("set")
            self.assertFalse(run.modes().echo)
            self.assertTrue(run.modes().canonical)


if __name__ == "__main__":
    unittest.main()
