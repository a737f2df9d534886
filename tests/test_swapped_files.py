"""A start-up file that another program swaps at the very moment the run
reaches it (a process that takes no turn on the drive): a link swapped in is
never followed, at any open, whether for the file or for its folder."""

import os
import shutil
import tempfile
import time
import unittest

import fault_injection as fi
import held_run as hr
import run_control as rc
from drive_fixture import BACKUP, BINARY, STARTUP, DriveCase, crlf, report

OLD = crlf(b"REM OLD", b"PATH C:\\DOS", b"WIN")
OLDER = crlf(b"REM an earlier backup")
SECRET = crlf(b"REM a secret kept outside the drive", b"SET KEY=7A1F")
INTRUDER = crlf(b"REM put here by a program that took no turn")

O_NONBLOCK = 0o4000
O_PATH = 0o10000000
CALL_NUMBERS = {"x86_64": {"openat": 257, "linkat": 265, "openat2": 437},
                "aarch64": {"openat": 56, "linkat": 37, "openat2": 437}}
# How long the chosen call is held back for the swap, in microseconds.
DELAY_US = 300000


def numbered(calls, name):
    """(1-based number among the calls named `name`, call) for each of them."""
    return list(enumerate((call for call in calls if call.name == name), 1))


def reads_of(calls, path):
    """The numbers, among the openat calls, of those that open `path` for
    reading (no O_PATH look, no creation)."""
    found = []
    for number, call in numbered(calls, "openat"):
        flags = call.args.split(", ")[2] if call.args.count(", ") >= 2 else ""
        if (call.result.split("<", 1)[-1].rstrip(">") == path and "O_PATH" not in flags
                and "O_CREAT" not in flags):
            found.append(number)
    return found


def waits_in(pid, name, flags_test=None):
    """True while a thread of `pid` stands at the entry of call `name` (whose
    third argument passes `flags_test`), as /proc tells."""
    number = str(CALL_NUMBERS[os.uname().machine][name])
    try:
        tasks = os.listdir("/proc/%d/task" % pid)
    except OSError:
        return False
    for task in tasks:
        try:
            with open("/proc/%d/task/%s/syscall" % (pid, task)) as src:
                fields = src.read().split()
        except OSError:
            continue
        if len(fields) > 3 and fields[0] == number and (
                flags_test is None or flags_test(int(fields[3], 16))):
            return True
    return False


def non_blocking_read(flags):
    return bool(flags & O_NONBLOCK) and not flags & O_PATH


class SwappedFiles(DriveCase):
    def setUp(self):
        super().setUp()
        problem = fi.strace_problem()
        if problem:
            self.skipTest(problem)
        if os.uname().machine not in CALL_NUMBERS:
            self.skipTest("the system call numbers of this machine are not known here")
        outside = tempfile.TemporaryDirectory(prefix="bootline-outside-")
        self.addCleanup(outside.cleanup)
        self.outside = outside.name
        self.secret = os.path.join(self.outside, "secret")
        with open(self.secret, "wb") as out:
            out.write(SECRET)

    def reset(self, in_folder=False):
        """The start-up file and the backup; with `in_folder`, the start-up file
        is a link to SUB\\AUTOEXEC.BAT."""
        for name in os.listdir(self.drive.path):
            path = self.drive.file(name)
            if os.path.isdir(path) and not os.path.islink(path):
                shutil.rmtree(path)
            else:
                os.remove(path)
        if in_folder:
            os.mkdir(self.drive.file("SUB"))
            self.drive.write(os.path.join("SUB", STARTUP), OLD)
            os.symlink(os.path.join("SUB", STARTUP), self.drive.file(STARTUP))
        else:
            self.drive.write(STARTUP, OLD)
        self.drive.write(BACKUP, OLDER)

    def clean_calls(self, trace, in_folder=False):
        self.reset(in_folder)
        status, out, calls = rc.run_injected(["x"], self.drive.path, [], trace=trace)
        self.assertEqual(status, 0, out)
        return calls

    def swapped_run(self, call, number, flags_test, swap, in_folder=False):
        """A run whose call `call` #`number` is held back while `swap()` runs;
        (swapped, status, traced calls). A loaded machine may keep this test
        from looking while the call is held: the run is then tried again."""
        for _ in range(3):
            swapped, status, calls = self.held_run(call, number, flags_test, swap, in_folder)
            if swapped:
                break
        return swapped, status, calls

    def held_run(self, call, number, flags_test, swap, in_folder):
        self.reset(in_folder)
        with tempfile.TemporaryDirectory(prefix="bootline-trace-") as tmp:
            trace = os.path.join(tmp, "trace.txt")
            injection = "%s:delay_enter=%d:when=%d" % (call, DELAY_US, number)
            process = rc.start(["x"], self.drive.path,
                               rc.strace_command([injection], "openat,openat2,linkat", trace) +
                               [BINARY])
            program = rc.wait_for_child(process.pid)
            swapped = False
            deadline = time.monotonic() + (60 if rc.SANITIZED else 20)
            while program and time.monotonic() < deadline and process.poll() is None:
                # Only the held call lasts: the other calls are gone at once.
                if waits_in(program, call, flags_test):
                    time.sleep(0.05)
                    if waits_in(program, call, flags_test):
                        swap()
                        swapped = True
                        break
                time.sleep(0.002)
            status, _ = rc.finish(process)
            with open(trace, encoding="utf-8", errors="replace") as src:
                calls = fi.parse_trace(src.read())
        return swapped, status, calls

    def swap_in(self, source):
        """Puts `source` (a link's text, or None for the intruder's file) at
        the start-up file's name in one step."""
        temporary = self.drive.file("swap.tmp")
        if source is None:
            with open(temporary, "wb") as out:
                out.write(INTRUDER)
        else:
            os.symlink(source, temporary)
        os.rename(temporary, self.drive.file(STARTUP))

    def test_a_link_swapped_in_at_any_open_of_the_start_up_file_is_not_followed(self):
        calls = self.clean_calls("openat")
        numbers = reads_of(calls, os.path.realpath(self.drive.file(STARTUP)))
        self.assertGreaterEqual(len(numbers), 2, "the start-up file opened %d times" % len(numbers))
        problems = []
        for number in numbers:
            where = "open #%d of the start-up file" % number
            swapped, status, calls = self.swapped_run(
                "openat", number, non_blocking_read, lambda: self.swap_in(self.secret))
            if not swapped:
                problems.append("%s: never held there (exit %d)" % (where, status))
                continue
            problems += self.secret_leaks(where, calls)
        self.assertFalse(problems, "\n".join(problems))

    def secret_leaks(self, where, calls):
        """What shows that the run reached the secret outside the drive."""
        problems = []
        followed = [call for call in calls
                    if call.name in ("openat", "openat2") and self.outside in call.result]
        if followed:
            problems.append("%s: the link was followed: %s" % (where, followed[0]))
        for folder, _, names in os.walk(self.drive.path):
            for name in names:
                path = os.path.join(folder, name)
                if os.path.isfile(path) and not os.path.islink(path):
                    with open(path, "rb") as src:
                        if b"7A1F" in src.read():
                            problems.append("%s: the secret is in %s" % (where, name))
        with open(self.secret, "rb") as src:
            if src.read() != SECRET:
                problems.append("%s: the secret was written" % where)
        return problems

    def test_a_folder_swapped_for_a_link_while_the_run_opens_it_is_not_followed(self):
        calls = self.clean_calls("openat2", in_folder=True)
        numbers = [number for number, call in numbered(calls, "openat2")
                   if call.named_path == "SUB"]
        if not numbers:
            self.skipTest("the kernel resolves no names beneath a folder here (no openat2)")
        os.rename(self.secret, os.path.join(self.outside, STARTUP))
        self.secret = os.path.join(self.outside, STARTUP)

        def swap():
            os.symlink(self.outside, self.drive.file("SUB.lnk"))
            os.rename(self.drive.file("SUB"), self.drive.file("SUB.old"))
            os.rename(self.drive.file("SUB.lnk"), self.drive.file("SUB"))

        problems = []
        for number in numbers:
            where = "open #%d of the folder" % number
            swapped, status, calls = self.swapped_run("openat2", number, None, swap,
                                                      in_folder=True)
            if not swapped:
                problems.append("%s: never held there (exit %d)" % (where, status))
                continue
            problems += self.secret_leaks(where, calls)
        self.assertFalse(problems, "\n".join(problems))


    def test_a_backup_swapped_in_while_the_run_holds_its_files_is_looked_at_again(self):
        # Under the locks the run looks at both files, then holds them one
        # after the other: a hidden file swapped in at the backup's name
        # after that look, while the start-up file is being held, is held
        # in its turn, and only as what it is. The run is stopped right after
        # it opens the start-up file to hold it.
        problem = rc.stack_problem()
        if problem:
            self.skipTest(problem)
        calls = self.clean_calls("openat")
        startup = reads_of(calls, os.path.realpath(self.drive.file(STARTUP)))
        backup = reads_of(calls, os.path.realpath(self.drive.file(BACKUP)))
        self.assertTrue(startup and backup and startup[0] < backup[0],
                        "the start-up file is not held first (opens %s, %s)" % (startup, backup))
        self.reset()

        def swap(_program):
            temporary = self.drive.file("swap.tmp")
            with open(temporary, "wb") as out:
                out.write(INTRUDER)
            os.setxattr(temporary, "user.DOSATTRIB", b"0x2")
            os.rename(temporary, self.drive.file(BACKUP))

        stopped, status, out, _ = hr.stopped_run(["x"], self.drive.path, "openat", startup[0],
                                                 swap)
        self.assertTrue(stopped, "the run never stopped at open #%d (exit %d)" % (startup[0],
                                                                                 status))
        # A hidden backup is no file the run may replace.
        self.assertEqual(status, 255, out)
        self.assertIn(report("File not found"), out)
        self.assertEqual(self.drive.read(STARTUP), OLD)
        self.assertEqual(self.drive.read(BACKUP), INTRUDER)
        self.assertEqual(os.getxattr(self.drive.file(BACKUP), "user.DOSATTRIB"), b"0x2")
        self.assertEqual(self.drive.names(), [STARTUP, BACKUP])

if __name__ == "__main__":
    unittest.main()
