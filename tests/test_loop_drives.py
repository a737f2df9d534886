"""Drive C: on btrfs and xfs, loop-mounted: the main job, what a file carries,
and runs at once that each wait for the lock and all succeed (btrfs shows a
listing read through a handle opened before the wait without what the last
run renamed)."""

import concurrent.futures
import os
import unittest

import run_control as rc
from drive_fixture import BACKUP, STARTUP, crlf, run
from file_state import file_state, setfacl
from loop_disk import LoopDisk

OLD = crlf(b"REM OLD", b"PATH C:\\DOS", b"WIN")


def inserted(*words):
    return crlf(b"REM OLD", b"PATH C:\\DOS", *words, b"WIN")


class LoopDrive:
    """One test case per file system type; the disk lives for the case."""

    kind = None

    def setUp(self):
        disk = LoopDisk(self.kind)
        if disk.problem:
            self.skipTest("no %s drive: %s" % (self.kind, disk.problem))
        self.addCleanup(disk.close)
        self.disk = disk

    def drive(self, name, startup=OLD):
        path = self.disk.folder(name)
        with open(os.path.join(path, STARTUP), "wb") as out:
            out.write(startup)
        return path

    def read(self, drive, name):
        with open(os.path.join(drive, name), "rb") as src:
            return src.read()

    def test_the_main_job_keeps_what_the_file_carries(self):
        drive = self.drive("C")
        startup = os.path.join(drive, STARTUP)
        os.chmod(startup, 0o640)
        setfacl(startup, "u:nobody:rw-")
        os.setxattr(startup, "user.test", b"kept")
        before = file_state(startup)
        result = run(["x"], drive)
        self.assertEqual(result.returncode, 0, result.stdout)
        self.assertEqual(self.read(drive, STARTUP), inserted(b"X"))
        self.assertEqual(self.read(drive, BACKUP), OLD)
        after = file_state(startup)
        self.assertEqual((after.mode, after.acl), (before.mode, before.acl))
        self.assertEqual(after.without("user.DOSATTRIB"), before.without("user.DOSATTRIB"))
        self.assertEqual(sorted(os.listdir(drive)), [STARTUP, BACKUP])
        result = run(["y"], drive)
        self.assertEqual(result.returncode, 0, result.stdout)
        self.assertEqual(self.read(drive, STARTUP), inserted(b"X", b"Y"))
        self.assertEqual(self.read(drive, BACKUP), inserted(b"X"))

    def test_runs_at_once_all_succeed_and_keep_every_word(self):
        drive = self.drive("C")
        runs = 4 if rc.SANITIZED else 8
        for round_number in range(2 if rc.SANITIZED else 3):
            words = [b"R%dW%d" % (round_number, n) for n in range(runs)]
            with concurrent.futures.ThreadPoolExecutor(runs) as pool:
                results = list(pool.map(lambda word: (word, run([word.decode()], drive)), words))
            for word, result in results:
                self.assertEqual(result.returncode, 0, (word, result.stdout))
            lines = self.read(drive, STARTUP).split(b"\r\n")[:-1]
            self.assertEqual(lines[:2] + lines[-1:], [b"REM OLD", b"PATH C:\\DOS", b"WIN"])
            kept = [line for line in lines[2:-1] if line.startswith(b"R%dW" % round_number)]
            self.assertEqual(sorted(kept), sorted(words))
            self.assertEqual(sorted(os.listdir(drive)), [STARTUP, BACKUP])


class Btrfs(LoopDrive, unittest.TestCase):
    kind = "btrfs"


class Xfs(LoopDrive, unittest.TestCase):
    kind = "xfs"


if __name__ == "__main__":
    unittest.main()
