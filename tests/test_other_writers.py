"""Other programs that write the run's files while it goes on, stopped at each
of its steps in turn: a program that writes the backup in place, an editor
that saves by renaming a new file over either file, a link re-pointed out of
the drive. Whatever the step, nobody's work is lost: the start-up file holds
its own lines or the new ones (or the edit, with the word or without it), and
never what another program wrote for the backup."""

import concurrent.futures
import os
import stat
import tempfile
import unittest

import fault_injection as fi
import held_run as hr
import run_control as rc
from drive_fixture import BACKUP, STARTUP, Drive, crlf, report

OLD = crlf(b"REM OLD", b"PATH C:\\DOS", b"WIN")
NEW = crlf(b"REM OLD", b"PATH C:\\DOS", b"X", b"WIN")
OLD_BACKUP = crlf(b"REM the backup of an earlier run")
WRITTEN = crlf(b"REM written into the backup by another program")
EDIT = crlf(b"REM saved by an editor", b"PATH C:\\DOS;C:\\EDIT", b"WIN")
EDIT_WITH_WORD = crlf(b"REM saved by an editor", b"PATH C:\\DOS;C:\\EDIT", b"X", b"WIN")
SECRET = crlf(b"REM outside the drive")

# The calls after which a run is stopped: each open, lock, read, copy,
# write, sync, swap and removal of a clean run.
STEP_CALLS = ("openat", "flock", "read", "copy_file_range", "write", "fsync", "renameat2",
              "unlinkat")
WORKERS = max(2, min(8, os.cpu_count() or 2))


def setUpModule():
    problem = fi.strace_problem()
    if problem:
        raise unittest.SkipTest("holding a run needs strace: " + problem)


class OtherWriters(unittest.TestCase):
    def new_drive(self, startup=OLD, backup=OLD_BACKUP):
        drive = Drive()
        self.addCleanup(drive.close)
        drive.write(STARTUP, startup)
        if backup is not None:
            drive.write(BACKUP, backup)
        return drive

    def every_step(self, prepare, act, check, user=None):
        """For each step of a clean run: a drive made by `prepare()`, a run
        held after the step while `act(drive)` runs (an OtherProgram, or None),
        then let go; `check(drive, status, out)` gives the problems seen.
        The runs are `user`'s where one is named."""
        drive = prepare()
        plan = hr.steps(["x"], drive.path, STEP_CALLS, user)
        self.assertIn(("renameat2", 2), plan, "a clean run swaps fewer than two names")

        def one(step):
            drive = prepare()
            run = hr.HeldRun(["x"], drive.path, [step], user=user)
            other = None
            if run.held():
                other = act(drive)
                if other is not None:
                    other.wait_blocked_or_done()
            status, out = run.finish()
            if other is not None:
                code, err = other.finish()
                if code != 0:
                    return ["%s #%d: the other program failed: %r" % (step + (err,))]
            where = "held after %s #%d" % step
            return ["%s: %s" % (where, problem) for problem in check(drive, status, out)]

        with concurrent.futures.ThreadPoolExecutor(WORKERS) as pool:
            problems = [p for found in pool.map(one, plan) for p in found]
        self.assertFalse(problems, "\n".join(problems))

    @staticmethod
    def common_problems(drive, status, out):
        problems = []
        if status not in (0, 255):
            problems.append("exit %d" % status)
        left = hr.leftovers(drive.path)
        if left:
            problems.append("left %s" % left)
        return problems

    def test_a_program_that_writes_the_backup_never_writes_the_start_up_file(self):
        # It opens AUTOEXEC.ZOR for writing and writes it: whatever stands
        # there then is its own file or the run's new backup, never a second
        # name of the start-up file.
        def act(drive):
            return hr.OtherProgram(
                "fd = os.open(%r, os.O_WRONLY | os.O_TRUNC)\n"
                "os.write(fd, %r)\nos.close(fd)\n" % (drive.file(BACKUP), WRITTEN))

        def check(drive, status, out):
            problems = self.common_problems(drive, status, out)
            startup, backup = drive.read(STARTUP), drive.read(BACKUP)
            if startup not in (OLD, NEW):
                problems.append("the start-up file holds %r" % startup[:40])
            if backup not in (OLD, OLD_BACKUP, WRITTEN):
                problems.append("the backup holds %r" % backup[:40])
            if status == 0 and startup != NEW:
                problems.append("exit 0 without the new lines")
            if status == 255 and (startup != OLD or report("Permission denied") not in out):
                problems.append("a failed run (%r) changed the start-up file" % out[-60:])
            return problems

        self.every_step(self.new_drive, act, check)

    def test_a_write_that_keeps_size_and_time_is_never_lost(self):
        # A run by a user who does not own the files takes no lease: another
        # program that edits the start-up file in place, keeping its size,
        # and sets its modification time back (touch -r, cp -p, rsync -t
        # --inplace) is seen by the change time, which no one sets back.
        if os.geteuid() != 0:
            self.skipTest("running as another user needs root")

        def prepare():
            drive = self.new_drive()
            os.chmod(drive.path, 0o777)
            # Root's files, of the run's group: the run may keep the group, not
            # the owner, and gets no lease.
            for name in (STARTUP, BACKUP):
                os.chown(drive.file(name), 0, 65534)
                os.chmod(drive.file(name), 0o666)
            return drive

        def act(drive):
            return hr.OtherProgram(
                "path = %r\nbefore = os.stat(path)\nfd = os.open(path, os.O_RDWR)\n"
                "data = os.pread(fd, 4096, 0)\n"
                "os.pwrite(fd, data.replace(b'REM OLD', b'REM NEW'), 0)\n"
                "os.utime(fd, ns=(before.st_atime_ns, before.st_mtime_ns))\nos.close(fd)\n"
                % drive.file(STARTUP))

        def check(drive, status, out):
            problems = self.common_problems(drive, status, out)
            startup = drive.read(STARTUP)
            if b"REM NEW" not in startup:
                problems.append("the edit is lost (exit %d): %r" % (status, startup[:60]))
            if startup.count(b"\r\nX\r\n") > 1:
                problems.append("the word twice")
            return problems

        self.every_step(prepare, act, check, user="nobody")

    def test_an_editors_save_over_the_start_up_file_is_never_lost(self):
        # The editor writes its file beside the start-up file and renames it
        # over: the run that read the old file starts over on the edit, or the
        # edit comes after the run and stands as saved.
        def act(drive):
            return hr.OtherProgram(
                "with open(%r, 'wb') as out:\n    out.write(%r)\nos.rename(%r, %r)\n" % (
                    drive.file("edit.tmp"), EDIT, drive.file("edit.tmp"), drive.file(STARTUP)))

        def check(drive, status, out):
            problems = self.common_problems(drive, status, out)
            startup, backup = drive.read(STARTUP), drive.read(BACKUP)
            if status != 0:
                problems.append("exit %d: %r" % (status, out[-60:]))
            if (startup, backup) not in ((EDIT_WITH_WORD, EDIT), (EDIT, OLD)):
                problems.append("the start-up file holds %r, the backup %r" % (
                    startup[:40], backup[:40]))
            return problems

        self.every_step(self.new_drive, act, check)

    def test_an_editors_save_over_the_backup_never_reaches_the_start_up_file(self):
        def act(drive):
            return hr.OtherProgram(
                "with open(%r, 'wb') as out:\n    out.write(%r)\nos.rename(%r, %r)\n" % (
                    drive.file("edit.tmp"), WRITTEN, drive.file("edit.tmp"), drive.file(BACKUP)))

        def check(drive, status, out):
            problems = self.common_problems(drive, status, out)
            startup, backup = drive.read(STARTUP), drive.read(BACKUP)
            if status != 0 or startup != NEW:
                problems.append("exit %d, the start-up file holds %r" % (status, startup[:40]))
            if backup not in (OLD, WRITTEN):
                problems.append("the backup holds %r" % backup[:40])
            return problems

        self.every_step(self.new_drive, act, check)

    def test_a_link_re_pointed_out_of_the_drive_is_never_replaced_by_a_file(self):
        # AUTOEXEC.BAT is a link to SUB\REAL.BAT; another program points it at
        # a file outside the drive. The run writes the file it read through
        # the link, or, having seen the link change, finds no start-up file:
        # the link stays a link and nothing outside is touched.
        outside = tempfile.TemporaryDirectory(prefix="bootline-outside-")
        self.addCleanup(outside.cleanup)
        secret = os.path.join(outside.name, STARTUP)
        with open(secret, "wb") as out:
            out.write(SECRET)
        real = os.path.join("SUB", "REAL.BAT")

        def prepare():
            drive = Drive()
            self.addCleanup(drive.close)
            os.mkdir(drive.file("SUB"))
            drive.write(real, OLD)
            os.symlink(real, drive.file(STARTUP))
            drive.write(BACKUP, OLD_BACKUP)
            return drive

        def act(drive):
            return hr.OtherProgram("os.symlink(%r, %r)\nos.rename(%r, %r)\n" % (
                secret, drive.file("new.lnk"), drive.file("new.lnk"), drive.file(STARTUP)))

        def check(drive, status, out):
            problems = self.common_problems(drive, status, out)
            if not stat.S_ISLNK(os.lstat(drive.file(STARTUP)).st_mode):
                problems.append("the link was replaced by a file")
            with open(secret, "rb") as src:
                if src.read() != SECRET:
                    problems.append("the file outside the drive was written")
            done = (drive.read(real), drive.read(BACKUP))
            if status == 0 and done != (NEW, OLD):
                problems.append("exit 0, but SUB\\REAL.BAT and the backup are %r" % (done,))
            if status == 255 and (done != (OLD, OLD_BACKUP) or report("File not found") not in out):
                problems.append("a failed run (%r) left %r" % (out[-40:], done))
            return problems

        self.every_step(prepare, act, check)


class DoubleFault(unittest.TestCase):
    def test_a_start_up_file_that_cannot_take_its_place_nor_give_the_backup_back_loses_nothing(self):
        # The start-up file's swap fails, and so does putting the earlier
        # backup back: the earlier backup stays on the drive (under the run's
        # name for it), never removed as though it were the run's own file.
        with Drive() as drive:
            drive.write(STARTUP, OLD)
            drive.write(BACKUP, OLD_BACKUP)
            status, out, _ = rc.run_injected(["x"], drive.path, ["renameat2:error=EIO:when=2+"],
                                             trace="renameat2")
            self.assertEqual(status, 255, out)
            self.assertEqual(drive.read(STARTUP), OLD)
            contents = [drive.read(name) for name in os.listdir(drive.path)]
            self.assertIn(OLD_BACKUP, contents, "the earlier backup was removed")


if __name__ == "__main__":
    unittest.main()
