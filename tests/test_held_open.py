"""A run never replaces a file under a program that has it open for writing
(an editor, Wine): it ends with "Permission denied" and nothing changed, and
that program's later writes land in the real file. Readers simply keep the
text they read."""

import os
import subprocess
import threading
import unittest

import fault_injection as fi
import held_run as hr
import run_control as rc
from drive_fixture import BACKUP, STARTUP, Drive, crlf, report, run
from file_state import folder_state

OLD = crlf(b"REM OLD", b"PATH C:\\DOS", b"WIN")
NEW = crlf(b"REM OLD", b"PATH C:\\DOS", b"X", b"WIN")
OLDER = crlf(b"REM an earlier backup")
LATE = b"REM written by the holder\r\n"


def new_drive(case):
    drive = Drive()
    case.addCleanup(drive.close)
    drive.write(STARTUP, OLD)
    drive.write(BACKUP, OLDER)
    return drive


class LeaseHolder:
    """Another program that reads `path` under a write lease (F_SETLEASE), and
    answers a break of it by setting it to `answer`, as smbd does for a
    client's oplock; `finish()` gives whether it was broken and what it reads
    through its descriptor then."""

    CODE = """
import fcntl, os, signal, sys
F_SETLEASE, F_GETLEASE = 1024, 1025
fd = os.open(sys.argv[1], os.O_RDONLY)
broken = []
signal.signal(signal.SIGIO, lambda *_: broken.append(True))
fcntl.fcntl(fd, F_SETLEASE, fcntl.F_WRLCK)
print("held", flush=True)
while not broken:
    signal.pause()
fcntl.fcntl(fd, F_SETLEASE, getattr(fcntl, sys.argv[2]))
sys.stdin.read()
print("broken" if broken else "whole", flush=True)
sys.stdout.buffer.write(os.pread(fd, 4096, 0))
"""

    def __init__(self, path, answer):
        self.process = subprocess.Popen(["/usr/bin/python3", "-c", self.CODE, path, answer],
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        assert self.process.stdout.readline() == b"held\n"

    def finish(self):
        out, _ = self.process.communicate(b"", timeout=60)
        state, _, text = out.partition(b"\n")
        return state.decode(), text

    def close(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()


class HeldOpen(unittest.TestCase):
    def assert_refused_then_written(self, drive, status, out, before, name, fd):
        """The run was refused with nothing changed; the holder's write reaches `name`."""
        self.assertEqual(status, 255, out)
        self.assertIn(report("Permission denied"), out)
        self.assertEqual(folder_state(drive.path), before)
        size = len(drive.read(name))
        os.pwrite(fd, LATE, size)
        os.close(fd)
        self.assertEqual(drive.read(name)[size:], LATE, "the holder's write went elsewhere")

    def test_a_file_open_for_writing_is_not_replaced(self):
        for name, flags in ((STARTUP, os.O_WRONLY), (STARTUP, os.O_RDWR), (BACKUP, os.O_WRONLY),
                            (STARTUP, os.O_WRONLY | os.O_APPEND)):
            with self.subTest(name=name, flags=flags):
                drive = new_drive(self)
                fd = os.open(drive.file(name), flags)
                before = folder_state(drive.path)
                inodes = [os.stat(drive.file(n)).st_ino for n in (STARTUP, BACKUP)]
                result = run(["x"], drive)
                self.assertEqual(result.returncode, 255, result.stdout)
                self.assertEqual([os.stat(drive.file(n)).st_ino for n in (STARTUP, BACKUP)],
                                 inodes)
                self.assert_refused_then_written(drive, result.returncode, result.stdout, before,
                                                 name, fd)

    def test_a_reader_keeps_its_text_and_changes_nothing(self):
        drive = new_drive(self)
        fd = os.open(drive.file(STARTUP), os.O_RDONLY)
        self.addCleanup(os.close, fd)
        result = run(["x"], drive)
        self.assertEqual(result.returncode, 0, result.stdout)
        self.assertEqual(drive.read(STARTUP), NEW)
        self.assertEqual(drive.read(BACKUP), OLD)
        self.assertEqual(os.pread(fd, 4096, 0), OLD)

    def test_a_reader_holding_a_lease_is_waited_for_and_keeps_its_text(self):
        # A reader with a lease (what smbd takes for a client's oplock with
        # kernel oplocks): the run's open breaks it, the holder answers (lets
        # go, or keeps a read lease as for a level II oplock) and the run goes
        # on, as any other reader of the file would.
        for name in (STARTUP, BACKUP):
            for answer in ("F_UNLCK", "F_RDLCK"):
                with self.subTest(name=name, answer=answer):
                    drive = new_drive(self)
                    before = drive.read(name)
                    holder = LeaseHolder(drive.file(name), answer)
                    self.addCleanup(holder.close)
                    result = run(["x"], drive)
                    self.assertEqual(result.returncode, 0, result.stdout)
                    self.assertEqual(drive.read(STARTUP), NEW)
                    self.assertEqual(drive.read(BACKUP), OLD)
                    self.assertEqual(holder.finish(), ("broken", before))

    def test_a_writer_that_opens_the_file_during_the_run_ends_it(self):
        problem = fi.strace_problem() or rc.stack_problem()
        if problem:
            self.skipTest("stopping the run at a call needs strace and /proc: " + problem)
        # The run is stopped right after its first sync (the backup's new
        # file, made under the leases) or its first rename (the backup in its
        # place, the start-up file not yet), and goes on only once a writer's
        # open waits on its lease.
        for call in ("fsync", "renameat2"):
            with self.subTest(stopped_after=call):
                self.check_writer_opening_after(call)

    def check_writer_opening_after(self, call):
        drive = new_drive(self)
        before = folder_state(drive.path)
        opened = []
        writer = threading.Thread(
            target=lambda: opened.append(os.open(drive.file(STARTUP), os.O_WRONLY)), daemon=True)

        def open_for_writing(_program):
            writer.start()
            # Either the open waits on the run's lease, or it was let in.
            self.assertTrue(rc.wait_until(
                lambda: rc.lease_breaking(drive.file(STARTUP)) or not writer.is_alive()),
                "the writer's open never began")
            self.assertTrue(writer.is_alive(), "the writer's open was let in under the run")

        stopped, status, out, _ = hr.stopped_run(["x"], drive.path, call, 1, open_for_writing)
        self.assertTrue(stopped, "the run never stopped after its first %s (exit %d): %r" % (
            call, status, out))
        writer.join(60)
        self.assertTrue(opened, "the writer's open never returned")
        self.assert_refused_then_written(drive, status, out, before, STARTUP, opened[0])


if __name__ == "__main__":
    unittest.main()
