"""The files are safe: replaced whole or not at all, never through a name that
leads out of the drive, one run at a time, whatever the run is started with."""

import concurrent.futures
import fcntl
import os
import re
import resource
import subprocess
import tempfile
import unittest

import run_control as rc
from drive_fixture import BACKUP, BINARY, STARTUP, Drive, DriveCase, crlf, report, run
from terminal_harness import TerminalRun

OLD = crlf(b"REM OLD", b"PATH C:\\DOS", b"WIN")
NEW = crlf(b"REM OLD", b"PATH C:\\DOS", b"X", b"WIN")
OLDER = crlf(b"REM an earlier backup")
REPORT = re.compile(rb"\r\n([^\r\n]*) in module BOOTLINE at address [0-9A-F]{4}:[0-9A-F]{4}\r\n")
PROMPT = "Hit any key to return to system"
SANITIZED = os.environ.get("BOOTLINE_SANITIZED") == "1"


def inserted(before, word):
    """`before` with `word` as a new line before its last line."""
    lines = before.split(b"\r\n")[:-1]
    return crlf(*lines[:-1], word, lines[-1])


class OutsideCase(DriveCase):
    """A drive and a folder outside it."""

    def setUp(self):
        super().setUp()
        self.outside = tempfile.TemporaryDirectory(prefix="bootline-outside-")
        self.addCleanup(self.outside.cleanup)

    def outside_file(self, name, data):
        path = os.path.join(self.outside.name, name)
        with open(path, "wb") as out:
            out.write(data)
        return path

    def link(self, target, name):
        os.symlink(target, self.drive.file(name))

    def assert_success(self, result):
        self.assertEqual(result.returncode, 0, result.stdout)
        self.assertNotIn(b" in module BOOTLINE", result.stdout)

    def assert_report(self, result, message):
        self.assertEqual(result.returncode, 255, result.stdout)
        self.assertIn(report(message), result.stdout)


class Links(OutsideCase):
    """Links are followed only while they stay inside the drive."""

    def test_a_start_up_file_linked_inside_the_drive_stays_a_link(self):
        os.mkdir(self.drive.file("REAL"))
        self.drive.write("REAL/START.BAT", OLD)
        self.link("REAL/START.BAT", STARTUP)
        self.assert_success(run(["x"], self.drive))
        self.assertTrue(os.path.islink(self.drive.file(STARTUP)))
        self.assertEqual(self.drive.read("REAL/START.BAT"), NEW)
        self.assertEqual(self.drive.read(BACKUP), OLD)
        self.assertFalse(os.path.islink(self.drive.file(BACKUP)))
        self.assertEqual(sorted(os.listdir(self.drive.file("REAL"))), ["START.BAT"])
        self.assertEqual(self.drive.names(), [STARTUP, BACKUP, "REAL"])

    def test_links_to_files_beside_them_are_followed_too(self):
        # Whether the target is in the same folder, named as DOS names files
        # or not, reached through a chain of links or by an absolute path.
        cases = [("REAL.TXT", ["REAL.TXT"]), ("./REAL.TXT", ["REAL.TXT"]),
                 ("real-autoexec.bat", ["real-autoexec.bat"]),
                 ("LINK2", ["LINK2", "REAL.TXT"]), (None, ["REAL.TXT"])]
        for target, made in cases:
            with self.subTest(target=target):
                with Drive() as drive:
                    real = drive.file(made[-1])
                    drive.write(made[-1], OLD)
                    if len(made) == 2:
                        os.symlink(made[1], drive.file(made[0]))
                    os.symlink(target or real, drive.file(STARTUP))
                    self.assert_success(run(["x"], drive))
                    self.assertTrue(os.path.islink(drive.file(STARTUP)))
                    self.assertEqual(drive.read(made[-1]), NEW)
                    self.assertEqual(drive.read(BACKUP), OLD)
                    self.assertEqual(drive.names(), sorted([STARTUP, BACKUP] + made))

    def test_a_start_up_file_linked_out_of_the_drive_is_no_start_up_file(self):
        for target in (self.outside_file("autoexec.bat", OLD), "/etc/hostname"):
            with self.subTest(target):
                with Drive() as drive:
                    drive.write(BACKUP, OLDER)
                    os.symlink(target, drive.file(STARTUP))
                    with open(target, "rb") as src:
                        before = src.read()
                    self.assert_report(run(["x"], drive), "File not found")
                    with open(target, "rb") as src:
                        self.assertEqual(src.read(), before)
                    self.assertEqual(drive.read(BACKUP), OLDER)
                    self.assertEqual(drive.names(), [STARTUP, BACKUP])

    def test_a_backup_link_out_of_the_drive_or_dangling_is_replaced_not_written_through(self):
        for kind in ("outside", "dangling", "outside folder"):
            with self.subTest(kind):
                with Drive() as drive:
                    drive.write(STARTUP, OLD)
                    secret = self.outside_file("secret-" + kind.replace(" ", "-"), b"secret\n")
                    target = {"outside": secret, "dangling": "GONE.ZOR",
                              "outside folder": self.outside.name}[kind]
                    os.symlink(target, drive.file(BACKUP))
                    self.assert_success(run(["x"], drive))
                    self.assertFalse(os.path.islink(drive.file(BACKUP)))
                    self.assertEqual(drive.read(BACKUP), OLD)
                    self.assertEqual(drive.read(STARTUP), NEW)
                    with open(secret, "rb") as src:
                        self.assertEqual(src.read(), b"secret\n")
                    self.assertEqual(drive.names(), [STARTUP, BACKUP])

    def test_a_backup_linked_to_the_start_up_file_loses_no_line(self):
        for how in ("symbolic", "hard"):
            with self.subTest(how):
                with Drive() as drive:
                    drive.write(STARTUP, OLD)
                    if how == "symbolic":
                        os.symlink(STARTUP, drive.file(BACKUP))
                    else:
                        os.link(drive.file(STARTUP), drive.file(BACKUP))
                    self.assert_success(run(["x"], drive))
                    self.assertEqual(drive.read(STARTUP), NEW)
                    self.assertEqual(drive.read(BACKUP), OLD)
                    self.assertFalse(os.path.islink(drive.file(BACKUP)))

    def test_a_start_up_file_linked_to_the_backup_loses_no_line(self):
        self.drive.write(BACKUP, OLD)
        self.link(BACKUP, STARTUP)
        self.assert_success(run(["x"], self.drive))
        self.assertEqual(self.drive.read(STARTUP), NEW)
        self.assertEqual(self.drive.read(BACKUP), OLD)


class Twins(OutsideCase):
    """Several host names for one DOS name."""

    def test_the_upper_case_name_is_the_file_and_its_twins_are_never_touched(self):
        self.drive.write(STARTUP, OLD)
        self.drive.write("autoexec.bat", b"lower twin\r\n")
        self.drive.write(BACKUP, OLDER)
        self.drive.write("Autoexec.Zor", b"backup twin\r\n")
        self.assert_success(run(["x"], self.drive))
        self.assertEqual(self.drive.read(STARTUP), NEW)
        self.assertEqual(self.drive.read(BACKUP), OLD)
        self.assertEqual(self.drive.read("autoexec.bat"), b"lower twin\r\n")
        self.assertEqual(self.drive.read("Autoexec.Zor"), b"backup twin\r\n")

    def test_a_hidden_or_system_twin_is_never_the_start_up_file(self):
        for attribute in (b"0x2", b"0x4"):
            with self.subTest(attribute):
                with Drive() as drive:
                    drive.write(STARTUP, b"hidden\r\n")
                    drive.set_attributes(STARTUP, attribute)
                    drive.write("autoexec.bat", OLD)
                    self.assert_report(run(["x"], drive), "File not found")
                    self.assertEqual(drive.read(STARTUP), b"hidden\r\n")
                    self.assertEqual(drive.read("autoexec.bat"), OLD)
                    self.assertEqual(drive.names(), [STARTUP, "autoexec.bat"])


class NewFiles(OutsideCase):
    """What a file written by the program carries."""

    def test_a_new_file_keeps_mode_owner_and_group_and_a_new_backup_takes_the_start_up_files(self):
        if os.geteuid() != 0:
            self.skipTest("giving files to another owner needs root")
        self.drive.write(STARTUP, OLD)
        os.chmod(self.drive.file(STARTUP), 0o640)
        os.chown(self.drive.file(STARTUP), 1234, 2345)
        self.assert_success(run(["x"], self.drive))
        for name in (STARTUP, BACKUP):
            st = os.stat(self.drive.file(name))
            self.assertEqual((st.st_mode & 0o7777, st.st_uid, st.st_gid), (0o640, 1234, 2345), name)
        # A backup that replaces one keeps that one's mode and owner, whether
        # the lines give back the start-up file's bytes (copied) or not
        # (written line by line); it is never the old start-up file itself.
        # (Everyone may read the start-up file, so the backup's owner and
        # mode show its lines to no one new.)
        os.chmod(self.drive.file(BACKUP), 0o604)
        os.chown(self.drive.file(BACKUP), 4321, 5432)
        os.chmod(self.drive.file(STARTUP), 0o624)
        for word, startup in (("y", None), ("z", OLD + b"\x1a")):
            with self.subTest(word=word):
                if startup is not None:
                    self.drive.write(STARTUP, startup)
                old_startup = os.stat(self.drive.file(STARTUP)).st_ino
                self.assert_success(run([word], self.drive))
                st = os.stat(self.drive.file(BACKUP))
                self.assertNotEqual(st.st_ino, old_startup)
                self.assertEqual((st.st_mode & 0o7777, st.st_uid, st.st_gid), (0o604, 4321, 5432))

    def test_every_file_written_is_marked_for_archiving(self):
        # A backup written line by line (the 1Ah is dropped) and one copied
        # are both new files.
        for startup, backup_mark in ((OLD + b"\x1a", b"0x20"), (OLD, b"0x20")):
            with self.subTest(startup=startup):
                self.drive.write(STARTUP, startup)
                self.drive.set_attributes(STARTUP, b"0x0")
                self.drive.write(BACKUP, OLDER)
                self.drive.set_attributes(BACKUP, b"0x0")
                self.assert_success(run(["x"], self.drive))
                self.assertEqual(os.getxattr(self.drive.file(STARTUP), "user.DOSATTRIB"), b"0x20")
                self.assertEqual(os.getxattr(self.drive.file(BACKUP), "user.DOSATTRIB"),
                                 backup_mark)

    def test_what_a_killed_run_left_is_removed_by_the_next_run(self):
        self.drive.write(STARTUP, OLD)
        self.drive.write(".bootline-4194304.AUTOEXEC.BAT", b"half a file")
        self.drive.write(".bootline-4194305.AUTOEXEC.ZOR", b"")
        self.drive.write(".profile", b"not the program's")
        self.assert_success(run(["x"], self.drive))
        self.assertEqual(self.drive.names(), [".profile", STARTUP, BACKUP])


class Descriptors(OutsideCase):
    """The program started with too few descriptors, or with none open."""

    def run_with_closed_standard_descriptors(self, args):
        script = 'exec <&- >&- 2>&-; exec "$0" "$@"'
        env = dict(os.environ, BOOTLINE_DRIVE_C=self.drive.path)
        return subprocess.run(["/bin/sh", "-c", script, BINARY] + args, env=env, timeout=60)

    def test_closed_standard_descriptors_never_become_the_files(self):
        self.drive.write(STARTUP, OLD)
        self.assertEqual(self.run_with_closed_standard_descriptors(["x"]).returncode, 0)
        self.assertEqual(self.drive.read(STARTUP), NEW)
        self.assertEqual(self.drive.read(BACKUP), OLD)
        # A failing run's report goes nowhere, never into a file.
        os.chmod(self.drive.file(STARTUP), 0o444)
        self.assertEqual(self.run_with_closed_standard_descriptors(["y"]).returncode, 255)
        self.assertEqual(self.drive.read(STARTUP), NEW)
        self.assertEqual(self.drive.read(BACKUP), OLD)
        self.assertEqual(self.drive.names(), [STARTUP, BACKUP])

    def test_too_few_descriptors_is_too_many_files_and_changes_nothing(self):
        if os.environ.get("BOOTLINE_SANITIZED") == "1":
            self.skipTest("the sanitizer runtime takes descriptors of its own")
        seen = set()
        for limit in range(4, 16):
            with self.subTest(limit=limit):
                with Drive() as drive:
                    drive.write(STARTUP, OLD)
                    drive.write(BACKUP, OLDER)

                    def limit_descriptors(limit=limit):
                        resource.setrlimit(resource.RLIMIT_NOFILE, (limit, limit))

                    env = dict(os.environ, BOOTLINE_DRIVE_C=drive.path)
                    result = subprocess.run([BINARY, "x"], stdin=subprocess.DEVNULL,
                                            stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                            env=env, timeout=60, preexec_fn=limit_descriptors)
                    if SANITIZED and result.returncode not in (0, 255):
                        continue  # the sanitizer's runtime needs descriptors of its own
                    if result.returncode == 0:
                        seen.add("success")
                        self.assertEqual((drive.read(STARTUP), drive.read(BACKUP)), (NEW, OLD))
                    else:
                        seen.add("failure")
                        self.assert_report(result, "Too many files")
                        self.assertEqual((drive.read(STARTUP), drive.read(BACKUP)),
                                         (OLD, OLDER))
                    self.assertEqual(drive.names(), [STARTUP, BACKUP])
        self.assertEqual(seen, {"success", "failure"})


class LongCommandLine(OutsideCase):
    def test_more_than_dos_passes_with_a_word_changes_nothing(self):
        self.drive.write(STARTUP, OLD)
        self.drive.write(BACKUP, OLDER)
        fits = "A" * 126
        self.assert_success(run([fits], self.drive))
        self.assertEqual(self.drive.read(STARTUP), inserted(OLD, fits.encode()))
        self.drive.write(STARTUP, OLD)
        self.drive.write(BACKUP, OLDER)
        # Blanks past the cut lose no word.
        self.assert_success(run(["x", " " * 130], self.drive))
        self.assertEqual(self.drive.read(STARTUP), inserted(OLD, b"X"))
        self.drive.write(STARTUP, OLD)
        self.drive.write(BACKUP, OLDER)
        for args in (["A" * 127], ["x" * 120, "myprog.exe"], ["w"] * 64, [" " * 130, "X"]):
            with self.subTest(length=len(" ".join(args))):
                self.assert_report(run(args, self.drive), "Illegal function call")
                self.assertEqual(self.drive.read(STARTUP), OLD)
                self.assertEqual(self.drive.read(BACKUP), OLDER)
                self.assertEqual(self.drive.names(), [STARTUP, BACKUP])


class TakingTurns(OutsideCase):
    """Runs on one drive take turns; none waits for a key while it holds the drive."""

    def hold_drive(self):
        fd = os.open(self.drive.path, os.O_RDONLY | os.O_DIRECTORY)
        fcntl.flock(fd, fcntl.LOCK_EX)
        return fd

    def test_a_run_waits_while_another_holds_the_drive(self):
        self.drive.write(STARTUP, OLD)
        env = dict(os.environ, BOOTLINE_DRIVE_C=self.drive.path)
        fd = self.hold_drive()
        try:
            waiting = subprocess.Popen([BINARY, "x"], stdin=subprocess.DEVNULL,
                                       stdout=subprocess.PIPE, env=env)
            if rc.syscall_number("flock") is not None:
                self.assertTrue(rc.wait_in_syscall(waiting.pid, ["flock"], process=waiting),
                                "the run did not wait for the drive")
            self.assertIsNone(waiting.poll(), "the run did not wait for the drive")
            self.assertEqual(self.drive.read(STARTUP), OLD)
        finally:
            os.close(fd)
        waiting.communicate(timeout=60)
        self.assertEqual(waiting.returncode, 0)
        self.assertEqual(self.drive.read(STARTUP), NEW)

    def test_a_holder_that_never_lets_go_ends_the_run_at_the_bound(self):
        # A run stopped (Ctrl-Z) while it holds its turn at a folder: the
        # next run waits its bound (here made 1 s), then ends as a sharing
        # conflict with nothing changed.
        self.drive.write(STARTUP, OLD)
        fd = self.hold_drive()
        try:
            result = run(["x"], self.drive, extra_env={"BOOTLINE_DISK_WAIT": "1"})
        finally:
            os.close(fd)
        self.assertEqual(result.returncode, 255, result.stdout)
        self.assertIn(report("Permission denied"), result.stdout)
        self.assertEqual(self.drive.names(), [STARTUP])
        self.assertEqual(self.drive.read(STARTUP), OLD)

    def test_the_drive_is_free_while_the_report_waits_for_a_key(self):
        self.drive.write(STARTUP, OLD)
        os.chmod(self.drive.file(STARTUP), 0o444)
        with TerminalRun(["x"], env={"BOOTLINE_DRIVE_C": self.drive.path}) as terminal:
            terminal.wait_for_text(PROMPT)
            fd = os.open(self.drive.path, os.O_RDONLY | os.O_DIRECTORY)
            try:
                fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)  # raises if it is held
            finally:
                os.close(fd)
            self.assertEqual(self.drive.names(), [STARTUP])
            self.assertTrue(terminal.stays_running(0.6))  # keys before the pause do not count
            terminal.press("Enter")
            self.assertEqual(terminal.wait(), 255)

    def test_many_runs_at_once_lose_no_line_and_no_word(self):
        runs, rounds = 16, 5
        for round_number in range(rounds):
            with self.subTest(round=round_number):
                with Drive() as drive:
                    drive.write(STARTUP, OLD)
                    words = [b"W%d_%02d" % (round_number, n) for n in range(runs)]

                    def one(word):
                        return word, run([word.decode()], drive)

                    with concurrent.futures.ThreadPoolExecutor(runs) as pool:
                        results = list(pool.map(one, words))
                    succeeded = []
                    for word, result in results:
                        if result.returncode == 0:
                            succeeded.append(word)
                        else:
                            self.assertEqual(result.returncode, 255, result.stdout)
                            self.assertTrue(REPORT.search(result.stdout), result.stdout)
                    startup = drive.read(STARTUP).split(b"\r\n")[:-1]
                    backup = drive.read(BACKUP).split(b"\r\n")[:-1]
                    old = OLD.split(b"\r\n")[:-1]
                    self.assertEqual(startup[:len(old) - 1], old[:-1])
                    self.assertEqual(startup[-1], old[-1])
                    self.assertEqual(sorted(startup[len(old) - 1:-1]), sorted(succeeded))
                    # The backup holds the lines before the last run: one word fewer.
                    self.assertEqual(len(backup), len(startup) - 1)
                    self.assertEqual(drive.names(), [STARTUP, BACKUP])


if __name__ == "__main__":
    unittest.main()
