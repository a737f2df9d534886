"""The drive is the folder a run opened: a drive path that is re-pointed or
renamed while the run waits for its turn never leads the run into a folder it
did not read, and runs that reach one file through different drives take turns."""

import concurrent.futures
import os
import tempfile
import threading
import unittest

import run_control as rc
from drive_fixture import BACKUP, STARTUP, crlf, report, run
from file_state import folder_state

PROFILE_A = crlf(b"REM profile A", b"PATH C:\\A", b"WIN")
BACKUP_A = crlf(b"REM backup of profile A")
PROFILE_B = crlf(b"REM profile B", b"PATH C:\\B", b"DOSSHELL")
BACKUP_B = crlf(b"REM backup of profile B")


def inserted(before, word):
    lines = before.split(b"\r\n")[:-1]
    return crlf(*lines[:-1], word, lines[-1])


def middle_lines(data, before):
    """The lines of `data` that `before` lacks: the words runs inserted."""
    lines = data.split(b"\r\n")[:-1]
    old = before.split(b"\r\n")[:-1]
    return lines[len(old) - 1:-1]


def repoint(link, target):
    """Points `link` at `target` in one step, as `ln -sfn` ends up doing."""
    temporary = link + ".new"
    os.symlink(target, temporary)
    os.rename(temporary, link)


class Profiles(unittest.TestCase):
    """A root with two profile folders and a link `current` to the first."""

    def setUp(self):
        self.make_profiles()

    def make_profiles(self):
        """A fresh root for this test (or for one case of it)."""
        root = tempfile.TemporaryDirectory(prefix="bootline-profiles-")
        self.addCleanup(root.cleanup)
        self.root = root.name
        for name, startup, backup in (("profA", PROFILE_A, BACKUP_A),
                                      ("profB", PROFILE_B, BACKUP_B)):
            os.mkdir(self.path(name))
            self.write(name, STARTUP, startup)
            self.write(name, BACKUP, backup)
        os.symlink("profA", self.path("current"))

    def path(self, *names):
        return os.path.join(self.root, *names)

    def write(self, folder, name, data):
        with open(self.path(folder, name), "wb") as out:
            out.write(data)

    def read(self, folder, name):
        with open(self.path(folder, name), "rb") as src:
            return src.read()


class MovedWhileWaiting(Profiles):
    def run_moved(self, drive, move):
        """Starts a run on `drive` while profA is locked, calls `move` once the run
        waits for the lock, then lets go; returns (status, output)."""
        lock = rc.FolderLock(self.path("profA"))
        try:
            process = rc.start(["x"], drive)
            waiting = rc.wait_in_syscall(process.pid, ["flock"], process=process)
            if waiting:
                move()
        finally:
            lock.release()
        status, out = rc.finish(process)
        self.assertTrue(waiting, "the run never waited for the lock on the real folder: %d %r"
                        % (status, out))
        return status, out

    def test_the_run_finishes_on_the_folder_it_opened_or_changes_nothing(self):
        if rc.syscall_number("flock") is None:
            self.skipTest("the number of flock is not known on this machine")

        def repoint_link():
            repoint(self.path("current"), "profB")

        def rename_folder():
            os.rename(self.path("profA"), self.path("profA.moved"))

        def rename_and_replace():
            os.rename(self.path("profA"), self.path("profA.moved"))
            os.mkdir(self.path("profA"))
            self.write("profA", STARTUP, PROFILE_B)

        cases = [("link re-pointed", "current", repoint_link, "profA"),
                 ("folder renamed under the link", "current", rename_folder, "profA.moved"),
                 ("folder renamed", "profA", rename_folder, "profA.moved"),
                 ("folder renamed, another in its place", "profA", rename_and_replace,
                  "profA.moved")]
        for name, drive, move, opened in cases:
            with self.subTest(name):
                self.make_profiles()
                other_before = folder_state(self.path("profB"))
                status, out = self.run_moved(self.path(drive), move)
                if status == 0:
                    self.assertNotIn(b" in module BOOTLINE", out)
                    self.assertEqual(self.read(opened, STARTUP), inserted(PROFILE_A, b"X"))
                    self.assertEqual(self.read(opened, BACKUP), PROFILE_A)
                else:
                    self.assertEqual(status, 255, out)
                    self.assertEqual(self.read(opened, STARTUP), PROFILE_A)
                    self.assertEqual(self.read(opened, BACKUP), BACKUP_A)
                self.assertEqual(sorted(os.listdir(self.path(opened))), [STARTUP, BACKUP])
                self.assertEqual(folder_state(self.path("profB")), other_before)
                self.assertEqual(self.read("profB", STARTUP), PROFILE_B)
                self.assertEqual(self.read("profB", BACKUP), BACKUP_B)
                self.assertEqual(sorted(os.listdir(self.path("profB"))), [STARTUP, BACKUP])
                if opened != "profA" and os.path.isdir(self.path("profA")):
                    self.assertEqual(sorted(os.listdir(self.path("profA"))), [STARTUP])
                    self.assertEqual(self.read("profA", STARTUP), PROFILE_B)


class LinkInsideRepointed(unittest.TestCase):
    def test_a_start_up_link_re_pointed_while_the_run_waits_is_followed_afresh_or_nothing_changes(self):
        if rc.syscall_number("flock") is None:
            self.skipTest("the number of flock is not known on this machine")
        with tempfile.TemporaryDirectory(prefix="bootline-nest-") as root:
            nest = os.path.join(root, "nest")
            for folder, data in (("SUB", PROFILE_A), ("OTHER", PROFILE_B)):
                os.makedirs(os.path.join(nest, folder))
                with open(os.path.join(nest, folder, STARTUP), "wb") as out:
                    out.write(data)
            with open(os.path.join(nest, BACKUP), "wb") as out:
                out.write(BACKUP_A)
            link = os.path.join(nest, STARTUP)
            os.symlink("SUB/" + STARTUP, link)
            lock = rc.FolderLock(os.path.join(nest, "SUB"))
            try:
                process = rc.start(["x"], nest)
                waiting = rc.wait_in_syscall(process.pid, ["flock"], process=process)
                if waiting:
                    repoint(link, "OTHER/" + STARTUP)
            finally:
                lock.release()
            status, out = rc.finish(process)
            self.assertTrue(waiting, "the run never waited for the start-up file's folder")

            def read(*names):
                with open(os.path.join(nest, *names), "rb") as src:
                    return src.read()

            files = (read("SUB", STARTUP), read("OTHER", STARTUP), read(BACKUP))
            if status == 0:
                # The run read the file the link now leads to, and wrote it.
                self.assertEqual(files, (PROFILE_A, inserted(PROFILE_B, b"X"), PROFILE_B))
            else:
                self.assertEqual(status, 255, out)
                self.assertEqual(files, (PROFILE_A, PROFILE_B, BACKUP_A))
            self.assertEqual(os.readlink(link), "OTHER/" + STARTUP)
            for folder in ("SUB", "OTHER"):
                self.assertEqual(os.listdir(os.path.join(nest, folder)), [STARTUP])


class RepointedInALoop(Profiles):
    def test_no_word_is_lost_while_the_link_swings_between_profiles(self):
        runs = 16 if rc.SANITIZED else 64
        stop = threading.Event()

        def swing():
            targets = ("profB", "profA")
            n = 0
            while not stop.is_set():
                repoint(self.path("current"), targets[n % 2])
                n += 1

        swinger = threading.Thread(target=swing)
        swinger.start()
        try:
            words = [b"W%03d" % n for n in range(runs)]
            with concurrent.futures.ThreadPoolExecutor(8) as pool:
                results = list(pool.map(
                    lambda word: (word, run([word.decode()], self.path("current"))), words))
        finally:
            stop.set()
            swinger.join()
        succeeded = set()
        for word, result in results:
            if result.returncode == 0:
                succeeded.add(word)
            else:
                self.assertEqual(result.returncode, 255, result.stdout)
                self.assertIn(b" in module BOOTLINE at address ", result.stdout)
        landed = []
        for folder, before in (("profA", PROFILE_A), ("profB", PROFILE_B)):
            startup = self.read(folder, STARTUP)
            words_here = middle_lines(startup, before)
            self.assertEqual(startup, crlf(*before.split(b"\r\n")[:-2], *words_here,
                                           before.split(b"\r\n")[-2]), folder)
            landed += words_here
            backup = self.read(folder, BACKUP)
            if words_here:
                # The backup holds the lines before the last run: one word fewer.
                backup_words = middle_lines(backup, before)
                self.assertEqual(len(backup_words), len(words_here) - 1, folder)
                self.assertTrue(set(backup_words) <= set(words_here), folder)
            self.assertEqual(sorted(os.listdir(self.path(folder))), [STARTUP, BACKUP])
        self.assertEqual(sorted(landed), sorted(set(landed)), "a word landed twice")
        self.assertEqual(set(landed), succeeded,
                         "%d runs succeeded, %d words kept" % (len(succeeded), len(landed)))


class SharedFile(unittest.TestCase):
    """nest/AUTOEXEC.BAT is a link to nest/SUB/AUTOEXEC.BAT: C: = nest and
    C: = nest/SUB both reach one start-up file."""

    def test_runs_through_two_drives_take_turns_on_the_file_they_share(self):
        per_drive = 4 if rc.SANITIZED else 8
        with tempfile.TemporaryDirectory(prefix="bootline-nest-") as root:
            nest = os.path.join(root, "nest")
            sub = os.path.join(nest, "SUB")
            os.makedirs(sub)
            with open(os.path.join(sub, STARTUP), "wb") as out:
                out.write(PROFILE_A)
            os.symlink("SUB/" + STARTUP, os.path.join(nest, STARTUP))
            jobs = [(b"N%02d" % n, nest) for n in range(per_drive)]
            jobs += [(b"S%02d" % n, sub) for n in range(per_drive)]
            with concurrent.futures.ThreadPoolExecutor(len(jobs)) as pool:
                results = list(pool.map(lambda job: (job[0], run([job[0].decode()], job[1])),
                                        jobs))
            for word, result in results:
                self.assertEqual(result.returncode, 0, (word, result.stdout))
            with open(os.path.join(sub, STARTUP), "rb") as src:
                startup = src.read()
            words = middle_lines(startup, PROFILE_A)
            self.assertEqual(sorted(words), sorted(word for word, _ in jobs))
            self.assertEqual(startup.split(b"\r\n")[:2], PROFILE_A.split(b"\r\n")[:2])
            self.assertTrue(os.path.islink(os.path.join(nest, STARTUP)))
            self.assertEqual(sorted(os.listdir(nest)), [STARTUP, BACKUP, "SUB"])
            self.assertEqual(sorted(os.listdir(sub)), [STARTUP, BACKUP])
            for folder in (nest, sub):
                with open(os.path.join(folder, BACKUP), "rb") as src:
                    backup_words = middle_lines(src.read(), PROFILE_A)
                self.assertTrue(set(backup_words) < set(words), folder)


if __name__ == "__main__":
    unittest.main()
