"""--help and --version as the one word: text on standard output, nothing else touched."""

import os
import select
import subprocess
import termios
import unittest

from drive_fixture import BACKUP, BINARY, STARTUP, DriveCase, crlf, run

HELP = (
    b"Usage: bootline WORD...\n"
    b"       bootline --help | --version\n"
    b"\n"
    b"Inserts the last WORD, upper-cased, as a new line just before the last line of\n"
    b"C:\\AUTOEXEC.BAT, after saving the file's lines in C:\\AUTOEXEC.ZOR. Given no\n"
    b"word, shows a usage screen, waits for a key and changes nothing.\n"
    b"\n"
    b"Drive C: is the folder named by BOOTLINE_DRIVE_C, or the working directory\n"
    b"when it is unset; BOOTLINE_DRIVE_<L> names the folder of drive L:. Naming a\n"
    b"file instead, the drive is the FAT12, FAT16 or FAT32 volume in that disk\n"
    b"image: a raw MBR disk image (its first primary FAT partition), a floppy or\n"
    b"partitionless image, or a fixed VHD. Stop an emulator using the image first.\n"
    b"\n"
    b"Exit status: 0 after a normal end, 255 after an error report. The report\n"
    b"goes to standard output, as DOS writes it; why the run failed (the call that\n"
    b"failed and the system's text, or the reason found, at the file's host path or\n"
    b"disk) then goes to standard error, one line for each report.\n"
    b"The manual: man bootline\n")
VERSION = b"bootline 1.0\n"
OLD = crlf(b"ECHO OFF", b"PATH C:\\DOS")


def snapshot(drive):
    """Names, bytes and modification times of everything on the drive."""
    return {name: (drive.read(name), os.stat(drive.file(name)).st_mtime_ns)
            for name in drive.names()}


def run_in_terminal(args, drive):
    """Runs the program on a pseudo-terminal; returns its status, what it wrote and the
    terminal's modes before and after."""
    master, slave = os.openpty()
    try:
        before = termios.tcgetattr(slave)
        env = dict(os.environ, BOOTLINE_DRIVE_C=drive.path, TERM="xterm")
        child = subprocess.Popen([BINARY] + args, stdin=slave, stdout=slave, stderr=slave,
                                 env=env, start_new_session=True)
        status = child.wait(timeout=30)
        after = termios.tcgetattr(slave)
        output = b""
        while select.select([master], [], [], 0.2)[0]:
            chunk = os.read(master, 4096)
            if not chunk:
                break
            output += chunk
        return status, output, before, after
    finally:
        os.close(master)
        os.close(slave)


class HelpAndVersion(DriveCase):
    def setUp(self):
        super().setUp()
        self.drive.write(STARTUP, OLD)
        self.drive.write(BACKUP, b"OLDER\r\n")
        self.before = snapshot(self.drive)

    def test_text_on_standard_output_and_the_drive_untouched(self):
        for word, text in (("--help", HELP), ("--version", VERSION)):
            with self.subTest(word):
                result = run([word], self.drive)
                self.assertEqual(result.returncode, 0)
                self.assertEqual(result.stdout, text)
                self.assertEqual(result.stderr, b"")
                self.assertEqual(snapshot(self.drive), self.before)

    def test_on_a_terminal_no_screen_and_the_modes_unchanged(self):
        for word, text in (("--help", HELP), ("--version", VERSION)):
            with self.subTest(word):
                status, output, before, after = run_in_terminal([word], self.drive)
                self.assertEqual(status, 0)
                # Exactly the text, with the terminal's own CR before each LF: no
                # clearing, no colours, no cursor moves.
                self.assertEqual(output, text.replace(b"\n", b"\r\n"))
                self.assertEqual(after, before)
                self.assertEqual(snapshot(self.drive), self.before)

    def test_even_without_a_drive_c(self):
        result = run(["--version"], drive="")
        self.assertEqual((result.returncode, result.stdout), (0, VERSION))

    def test_every_other_word_is_inserted_as_before(self):
        for args, inserted in ((["/?"], b"/?"), (["--HELP"], b"--HELP"), (["-h"], b"-H"),
                               (["--help", "x"], b"X"), (["x", "--version"], b"--VERSION"),
                               (["--help "], b"--HELP")):
            with self.subTest(args=args):
                self.drive.write(STARTUP, OLD)
                result = run(args, self.drive)
                self.assertEqual(result.returncode, 0, result.stdout)
                self.assertEqual(self.drive.read(STARTUP),
                                 crlf(b"ECHO OFF", inserted, b"PATH C:\\DOS"))


if __name__ == "__main__":
    unittest.main()
