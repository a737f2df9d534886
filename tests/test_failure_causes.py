"""Why a run failed, on standard error, once the DOS screen has had its
report: failures made for real on host folders (a read-only file, a sticky
folder, an append-only folder, EIO and ENOSPC where Linux makes them, a
folder whose lock another process keeps, a drive with no folder), each with
the line it prints; and a run that succeeds prints nothing there, while the
report's bytes on standard output are those DOS writes."""

import os
import pwd
import re
import shutil
import subprocess
import unittest

from drive_fixture import BACKUP, BINARY, STARTUP, Drive, TinyDisk, crlf, report, run
from fault_injection import strace_problem, traced_run

SANITIZED = os.environ.get("BOOTLINE_SANITIZED") == "1"
OLD = crlf(b"PATH C:\\DOS", b"WIN")


def chattr(flag, path):
    return shutil.which("chattr") is not None and subprocess.run(
        ["chattr", flag, path], stdout=subprocess.DEVNULL,
        stderr=subprocess.DEVNULL).returncode == 0


class Causes(unittest.TestCase):
    def setUp(self):
        self.drive = Drive()
        self.addCleanup(self.drive.close)
        self.drive.write(STARTUP, OLD)

    def at(self, name):
        """The place a cause names for file `name` of the drive."""
        return "C:\\%s (%s)" % (name, os.path.join(self.drive.path, name))

    def assert_fails(self, result, message, cause):
        """Exit status 255, the DOS report on standard output as DOS writes
        it, and `cause` (a line, or a compiled pattern) alone on standard
        error."""
        self.assertEqual(result.returncode, 255, result.stderr)
        self.assertRegex(result.stdout, re.escape(report(message)) + rb"[0-9A-F]{4}:[0-9A-F]{4}\r\n$")
        lines = result.stderr.decode().splitlines()
        self.assertEqual(len(lines), 1, result.stderr)
        if isinstance(cause, str):
            self.assertEqual(lines[0], "bootline: " + cause)
        else:
            self.assertRegex(lines[0], cause)

    def assert_unchanged(self):
        self.assertEqual(self.drive.read(STARTUP), OLD)
        self.assertEqual(self.drive.names(), [STARTUP])

    def test_a_successful_run_writes_nothing_on_standard_error(self):
        result = run(["myprog.exe"], self.drive)
        self.assertEqual(result.returncode, 0)
        self.assertEqual(result.stderr, b"")
        self.assertEqual(result.stdout, crlf(b"Arguments are: ", b"MYPROG.EXE"))

    def test_refusals_the_run_finds_name_their_reason(self):
        cases = [
            # (what is done to the drive, DOS message, cause)
            ("read-only", "Path/File access error",
             lambda: os.chmod(self.drive.file(STARTUP), 0o444),
             lambda: self.at(STARTUP) + ": it is read-only (its DOS attribute, or no write "
                     "permission)"),
            ("no start-up file", "File not found",
             lambda: os.remove(self.drive.file(STARTUP)),
             lambda: self.at(STARTUP) + ": no such file"),
        ]
        for name, message, prepare, cause in cases:
            with self.subTest(name):
                self.drive.close()
                self.setUp()
                prepare()
                self.assert_fails(run(["x"], self.drive), message, cause())

    def test_an_append_only_folder(self):
        if not chattr("+a", self.drive.path):
            self.skipTest("the file system of %s takes no chattr +a" % self.drive.path)
        self.addCleanup(chattr, "-a", self.drive.path)
        self.assert_fails(run(["x"], self.drive), "Path/File access error",
                          self.at(BACKUP) + ": the folder is append-only (chattr +a)")
        self.assert_unchanged()

    def test_a_sticky_folder_and_another_users_file(self):
        if os.geteuid() != 0:
            self.skipTest("needs root, to run as another user")
        nobody = pwd.getpwnam("nobody")
        os.chmod(self.drive.path, 0o1777)
        os.chmod(self.drive.file(STARTUP), 0o666)

        def as_nobody():
            os.setgroups([])
            os.setgid(nobody.pw_gid)
            os.setuid(nobody.pw_uid)

        environment = dict(os.environ, BOOTLINE_DRIVE_C=self.drive.path)
        result = subprocess.run(
            [BINARY, "x"], stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=environment,
            preexec_fn=as_nobody, timeout=60)
        self.assert_fails(result, "Path/File access error",
                          self.at(BACKUP) + ": the folder is sticky (mode +t) and AUTOEXEC.BAT "
                          "belongs to another user: it could be made but never replaced")
        self.assert_unchanged()

    def test_a_drive_with_no_folder_names_the_folder(self):
        missing = os.path.join(self.drive.path, "gone")
        result = run(["x"], missing)
        self.assert_fails(result, "Disk not ready",
                          "C: (%s): open: No such file or directory" % missing)
        result = run(["x"], extra_env={"BOOTLINE_DRIVE_C": ""})
        self.assert_fails(result, "Device unavailable",
                          "C: (BOOTLINE_DRIVE_C): no folder or disk named for the drive")

    def test_a_folder_whose_lock_another_process_keeps(self):
        holder = subprocess.Popen(
            ["/usr/bin/python3", "-c", "import fcntl, os, sys; fd = os.open(sys.argv[1], "
             "os.O_RDONLY); fcntl.flock(fd, fcntl.LOCK_EX); print('held', flush=True); "
             "sys.stdin.read()", self.drive.path],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        self.addCleanup(holder.wait)
        self.addCleanup(holder.stdout.close)
        self.addCleanup(holder.stdin.close)
        self.assertEqual(holder.stdout.readline(), b"held\n")
        result = run(["x"], self.drive, extra_env={"BOOTLINE_DISK_WAIT": "1"})
        self.assert_fails(result, "Permission denied", self.at(STARTUP) + (
            ": the folder's lock (flock) was not had within 1 s: held by process %d (python3) "
            "(a stopped run?)" % holder.pid))
        self.assert_unchanged()

    def test_a_word_the_command_tail_cannot_carry(self):
        self.assert_fails(run(["a\rb"], self.drive), "Illegal function call",
                          "the command line does not fit a DOS command tail: more than 126 "
                          "bytes, or a CR inside a word; nothing was changed")
        self.assert_unchanged()


@unittest.skipIf(strace_problem(), strace_problem())
class InjectedCauses(unittest.TestCase):
    """A system call made to fail by strace: the first failing call is
    named, with the system's text, at the file it was working on; the
    steps that take the run back fail nothing further."""

    CASES = [
        # (call and when, DOS message, the file, the call's name as told)
        ("renameat2:error=EIO:when=1", "Device fault", BACKUP, "renameat2: Input/output error"),
        ("fsync:error=EIO:when=1", "Device fault", BACKUP, "fsync: Input/output error"),
        ("fsync:error=ENOSPC:when=1", "Disk full", BACKUP, "fsync: No space left on device"),
        ("openat:error=EMFILE:when=3+", "Too many files", None, re.compile(
            r"^bootline: C:(\\AUTOEXEC\.(BAT|ZOR))? \(.*\): [a-z0-9 _]+: Too many open files$")),
    ]

    def test_each_injected_failure_is_named(self):
        for inject, message, name, what in self.CASES:
            with self.subTest(inject):
                if inject.startswith("openat") and SANITIZED:
                    continue  # the sanitizer's runtime opens files of its own
                result = traced_run(OLD, ["x"], trace=inject.split(":")[0], inject=inject)
                self.assertEqual(result.returncode, 255, result.stderr)
                self.assertIn(report(message), result.stdout)
                lines = result.stderr.decode().splitlines()
                self.assertEqual(len(lines), 1, result.stderr)
                if name is None:
                    self.assertRegex(lines[0], what)
                else:
                    self.assertEqual(lines[0], "bootline: C:\\%s (%s): %s" % (
                        name, os.path.join(result.drive, name), what))
                self.assertEqual(result.startup, OLD)


class FullDiskCause(unittest.TestCase):
    def test_a_full_tmpfs_names_the_write(self):
        disk = TinyDisk.for_test(self, 16)
        old = [b"REM %04d %s" % (n, b"x" * 50) for n in range(130)]
        with open(disk.file(STARTUP), "wb") as out:
            out.write(crlf(*old))
        disk.leave_free(1)
        result = run(["x"], disk.path)
        self.assertEqual(result.returncode, 255)
        self.assertIn(report("Disk full"), result.stdout)
        self.assertRegex(result.stderr.decode(), r"^bootline: C:\\AUTOEXEC\.ZOR \(%s\): "
                         r"[a-z_]+: No space left on device\n$" % re.escape(
                             os.path.join(disk.path, BACKUP)))


if __name__ == "__main__":
    unittest.main()
