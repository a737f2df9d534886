"""Runs beside other runs and beside what else stands in a folder: two routes
to one folder (the folder and a bindfs view of it, whose runs never see each
other's locks), hundreds of runs at once on one folder, folders and files the
run may not rename in or over (a sticky folder, chattr's append-only and
immutable flags), and things that are no files under the run's own names."""

import contextlib
import os
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import time
import unittest

import fault_injection as fi
import run_control as rc
from drive_fixture import BACKUP, BINARY, STARTUP, DriveCase, crlf, report
from drive_fixture import read_file as read
from file_state import folder_state
from held_run import HeldRun, process_state

OLD = crlf(b"REM OLD", b"PATH C:\\DOS", b"WIN")
OLDER = crlf(b"REM an earlier backup")
NOBODY = 65534
# Long enough for a run held or waiting on a loaded machine; only a failing
# test ever waits this long.
PATIENCE = 120 if rc.SANITIZED else 30


def with_words(*words):
    """The start-up file OLD with `words` inserted, in the order the runs did it."""
    return crlf(b"REM OLD", b"PATH C:\\DOS", *words, b"WIN")


def fill(folder):
    """Empties `folder`, then gives it the start-up file OLD and the backup OLDER."""
    for name in os.listdir(folder):
        path = os.path.join(folder, name)
        if os.path.isdir(path) and not os.path.islink(path):
            shutil.rmtree(path)
        else:
            os.remove(path)
    for name, data in ((STARTUP, OLD), (BACKUP, OLDER)):
        with open(os.path.join(folder, name), "wb") as out:
            out.write(data)


def start_runs(words, drive_of, outputs):
    """Starts a run of the program for each of `words` at once, the `n`-th
    with drive C: at `drive_of(n)`, its output kept in the folder `outputs`."""
    runs = []
    for number, word in enumerate(words):
        environment = dict(os.environ, BOOTLINE_DRIVE_C=drive_of(number))
        with open(os.path.join(outputs, str(number)), "wb") as out:
            runs.append(subprocess.Popen([BINARY, word.decode().lower()],
                                         stdin=subprocess.DEVNULL, stdout=out,
                                         stderr=subprocess.STDOUT, env=environment))
    return runs


def failed_runs(runs, outputs, deadline):
    """Waits for `runs` (until `deadline`, a monotonic time); the exit status
    and the end of the output of each that failed, by its number."""
    statuses = [run.wait(timeout=max(1, deadline - time.monotonic())) for run in runs]
    failed = {}
    for number, status in enumerate(statuses):
        if status != 0:
            with open(os.path.join(outputs, str(number)), "rb") as src:
                failed[number] = (status, src.read()[-80:])
    return failed


def run_names(folder):
    """The names in `folder` that are the program's own (.bootline-...)."""
    return sorted(name for name in os.listdir(folder) if name.startswith(".bootline-"))


def fuse_problem():
    if shutil.which("bindfs") is None:
        return "bindfs is not installed (Debian: bindfs)"
    if not os.path.exists("/dev/fuse"):
        return "there is no /dev/fuse"
    return None


def unmount(path):
    for command in (["fusermount", "-u", path], ["umount", path], ["umount", "-l", path]):
        if shutil.which(command[0]) and subprocess.run(
                command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode == 0:
            return


class TwoRoutes(unittest.TestCase):
    """A folder and a bindfs view of it: a lock taken through one is not seen
    through the other, so only each run's check of what it takes out of a
    name keeps the other's word."""

    def setUp(self):
        problem = fuse_problem() or fi.strace_problem()
        if problem:
            self.skipTest(problem)
        tmp = tempfile.TemporaryDirectory(prefix="bootline-routes-")
        self.addCleanup(tmp.cleanup)
        self.folder = os.path.join(tmp.name, "C")
        self.view = os.path.join(tmp.name, "view")
        os.mkdir(self.folder)
        os.mkdir(self.view)
        mounted = subprocess.run(["bindfs", self.folder, self.view], stdout=subprocess.PIPE,
                                 stderr=subprocess.STDOUT)
        if mounted.returncode != 0 or not os.path.ismount(self.view):
            self.skipTest("bindfs cannot mount here: " +
                          mounted.stdout.decode(errors="replace").strip())
        self.addCleanup(unmount, self.view)
        self.routes = {"view": self.view, "folder": self.folder}
        self.words = {"view": b"VIEW.EXE", "folder": b"FOLDER.EXE"}
        self.holds = {route: self.hold_points(drive) for route, drive in self.routes.items()}

    def hold_points(self, drive):
        """Where a run through `drive` is held, as a clean run's calls tell:
        (openat, N) just after the last open before it makes its first new
        file, so after its look under the lock; (fsync, N) just after the last
        sync before its first rename or link, when both new files are written
        and synced and nothing has taken a place yet."""
        fill(self.folder)
        status, out, calls = rc.run_injected(
            ["x"], drive, [], trace="openat,fsync,fdatasync,renameat2,renameat,linkat")
        self.assertEqual(status, 0, out)
        names = [call.name for call in calls]
        first_place = min(names.index(name) for name in ("renameat2", "renameat", "linkat")
                          if name in names)
        first_made = next(i for i, call in enumerate(calls)
                          if call.name == "openat" and "O_CREAT" in call.args)
        self.assertNotIn("fdatasync", names[:first_place])
        syncs = names[:first_place].count("fsync")
        self.assertGreaterEqual(syncs, 2, "%s: both new files synced before any place" % drive)
        fill(self.folder)
        return {"looked": ("openat", names[:first_made].count("openat")),
                "written": ("fsync", syncs)}

    def start(self, cleanups, route, *holds):
        word = self.words[route]
        return cleanups.enter_context(HeldRun([word.decode().lower()], self.routes[route],
                                              [self.holds[route][hold] for hold in holds]))

    def assert_held(self, run, route):
        self.assertTrue(run.held(),
                        "the run through the %s never stood at its hold: %s" % (route, run.story()))

    def assert_only_the_files(self):
        """The folder holds the two files alone, once libfuse has removed what
        it hid: an open file renamed over through the view stands under a
        .fuse_hidden name until the view has seen it closed, which comes
        after the run has ended."""
        def unhidden():
            return not any(name.startswith(".fuse_hidden") for name in os.listdir(self.folder))
        deadline = time.monotonic() + PATIENCE
        while not unhidden() and time.monotonic() < deadline:
            time.sleep(0.005)
        self.assertEqual(sorted(os.listdir(self.folder)), [STARTUP, BACKUP])

    def assert_written(self, run, route):
        """Both new files of `run` stand whole beside their targets."""
        for name, data in ((BACKUP, OLD), (STARTUP, with_words(self.words[route]))):
            names = fi.own_names(self.folder, run.pid, name)
            self.assertEqual(len(names), 1, "the run through the %s, held: %r" % (route, names))
            self.assertEqual(read(self.folder, names[0]), data,
                             "the run through the %s, held" % route)

    def both_written(self, cleanups, first, second):
        """Starts a run through `first`, held after its look under its lock,
        then one through `second`, and holds both where their new files are
        written: neither saw the other's files at its look, so all four
        stand."""
        runs = {first: self.start(cleanups, first, "looked", "written")}
        self.assert_held(runs[first], first)
        runs[second] = self.start(cleanups, second, "written")
        self.assert_held(runs[second], second)
        self.assert_written(runs[second], second)
        runs[first].let_go()
        self.assert_held(runs[first], first)
        for route, run in runs.items():
            self.assert_written(run, route)
        return runs

    def test_runs_through_the_view_and_the_folder_each_keep_their_word(self):
        for started_first in self.routes:
            for first_going in self.routes:
                with self.subTest(started_first=started_first, first_going=first_going), \
                        contextlib.ExitStack() as runs:
                    self.check_both_land(runs, started_first, first_going)

    def check_both_land(self, cleanups, started_first, first_going):
        fill(self.folder)
        started_second = next(r for r in self.routes if r != started_first)
        runs = self.both_written(cleanups, started_first, started_second)
        going_second = next(r for r in self.routes if r != first_going)
        ends = {}
        for route in (first_going, going_second):
            runs[route].let_go()
            ends[route] = runs[route].finish()
        for route, (status, out) in ends.items():
            self.assertEqual(status, 0, "through the %s: %r" % (route, out))
        first, second = self.words[first_going], self.words[going_second]
        self.assertEqual(read(self.folder, STARTUP), with_words(first, second))
        self.assertEqual(read(self.folder, BACKUP), with_words(first))
        self.assert_only_the_files()

    def test_a_run_that_finds_a_live_run_of_another_route_waits_its_turn(self):
        # The first run's new files stand when the second looks: the second
        # neither takes them for a dead run's nor goes on beside it, but waits
        # (asleep, holding nothing the first needs) until the first is done,
        # then works on what the first left.
        for started_first in self.routes:
            with self.subTest(started_first=started_first), contextlib.ExitStack() as cleanups:
                fill(self.folder)
                second_route = next(r for r in self.routes if r != started_first)
                first = self.start(cleanups, started_first, "written")
                self.assert_held(first, started_first)
                self.assert_written(first, started_first)
                second = self.start(cleanups, second_route, "written")
                self.assertTrue(rc.wait_in_syscall(second.pid, ["nanosleep", "clock_nanosleep"],
                                                   timeout=PATIENCE, process=second.process),
                                "the second run never waited: " + second.story())
                self.assert_written(first, started_first)
                first.let_go()
                self.assertEqual(first.finish()[0], 0)
                self.assert_held(second, second_route)
                second.let_go()
                status, out = second.finish()
                self.assertEqual(status, 0, out)
                self.assertEqual(read(self.folder, STARTUP),
                                 with_words(self.words[started_first], self.words[second_route]))
                self.assertEqual(read(self.folder, BACKUP), with_words(self.words[started_first]))
                self.assert_only_the_files()

    def test_a_refused_run_through_the_view_whose_new_files_were_taken_keeps_the_backup(self):
        # A run through the folder itself takes the view's run's new files
        # for a dead run's (it holds the folder; the view's run holds only the
        # view); here that is done by hand, and the start-up file is made
        # read-only by its DOS attribute, so that the next round of the view's
        # run is refused. Through the view the backup is open (the run holds
        # it), and libfuse moves an open file out of the way before renaming
        # over it.
        fill(self.folder)
        before = os.stat(os.path.join(self.folder, BACKUP))
        cleanups = contextlib.ExitStack()
        self.addCleanup(cleanups.close)
        run = self.start(cleanups, "view", "written")
        self.assert_held(run, "view")
        self.assert_written(run, "view")
        for name in (STARTUP, BACKUP):
            os.remove(os.path.join(self.folder, fi.own_names(self.folder, run.pid, name)[0]))
        os.setxattr(os.path.join(self.folder, STARTUP), "user.DOSATTRIB", b"0x1")
        run.let_go()
        status, out = run.finish()
        self.assertEqual(status, 255, out)
        self.assertIn(report("Path/File access error"), out)
        self.assertEqual(read(self.folder, STARTUP), OLD)
        self.assertEqual(read(self.folder, BACKUP), OLDER)
        self.assertEqual(os.stat(os.path.join(self.folder, BACKUP)).st_ino, before.st_ino)
        self.assert_only_the_files()


class FourRoutes(unittest.TestCase):
    """Runs at once on one folder by four routes: the folder itself, a bindfs
    view of it (whose locks the others never see), a bind mount and a path
    through a link (which share the folder's locks). Each word lands exactly
    once and no run is refused: a run waits for a live run that it sees by
    its names, and never takes that run's files for a dead one's."""

    # A start-up file holds at most 499 lines, so 480 runs in all (about 1.2 s
    # on 15 cores); fewer under the sanitizers.
    COUNT = 40 if rc.SANITIZED else 120

    def setUp(self):
        problem = fuse_problem()
        if problem:
            self.skipTest(problem)
        tmp = tempfile.TemporaryDirectory(prefix="bootline-routes-")
        self.addCleanup(tmp.cleanup)
        folder = os.path.join(tmp.name, "C")
        view, bound = os.path.join(tmp.name, "view"), os.path.join(tmp.name, "bound")
        for path in (folder, view, bound):
            os.mkdir(path)
        linked = os.path.join(tmp.name, "linked")
        os.symlink(folder, linked)
        for command, mount in ((["bindfs", folder, view], view),
                               (["mount", "--bind", folder, bound], bound)):
            done = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
            if done.returncode != 0:
                self.skipTest("%s cannot mount here: %s" % (
                    command[0], done.stdout.decode(errors="replace").strip()))
            self.addCleanup(unmount, mount)
        self.folder = folder
        self.routes = [folder, view, bound, linked]

    def test_runs_by_four_routes_at_once_each_add_their_word_exactly_once(self):
        with open(os.path.join(self.folder, STARTUP), "wb") as out:
            out.write(b"")
        words = [b"R%d.EXE" % i for i in range(self.COUNT * len(self.routes))]
        with tempfile.TemporaryDirectory(prefix="bootline-outputs-") as outputs:
            started = time.monotonic()
            runs = start_runs(words, lambda n: self.routes[n % len(self.routes)], outputs)
            failed = failed_runs(runs, outputs, started + PATIENCE * 4)
            ended = time.monotonic()
        print("\n%d runs by four routes at once: %.2f s" % (len(words), ended - started),
              file=sys.stderr)
        self.assertFalse(failed, "%d of %d runs failed, the first of them: %r"
                         % (len(failed), len(words), sorted(failed.items())[:3]))
        with open(os.path.join(self.folder, STARTUP), "rb") as src:
            lines = src.read().split(b"\r\n")
        self.assertEqual(lines.pop(), b"")
        self.assertEqual(sorted(lines), sorted(words))
        def unhidden():
            return not any(name.startswith(".fuse_hidden") for name in os.listdir(self.folder))
        rc.wait_until(unhidden, timeout=PATIENCE)
        self.assertEqual(sorted(os.listdir(self.folder)), [STARTUP, BACKUP])


class ManyRuns(DriveCase):
    # Runs on one folder take turns at its lock and never start over, so each
    # must get its turn. A sanitized run starts several times slower: on two
    # cores 500 of them take some 12 s (2 s without the sanitizers), 150 about
    # 2 s, and 150 runs waiting at one lock still try every turn.
    COUNT = 150 if rc.SANITIZED else 500

    def test_runs_at_once_each_add_their_word_exactly_once(self):
        # An empty start-up file: each run adds one line, up to the 500 that
        # the file may hold.
        self.drive.write(STARTUP, b"")
        words = [b"W%d.EXE" % i for i in range(self.COUNT)]
        # The folder is held while the runs start, so that every one of them
        # has looked at the files and waits at the lock when it is let go:
        # each then finds the files changed by the runs before it.
        gate = rc.FolderLock(self.drive.path)
        self.addCleanup(gate.release)
        with tempfile.TemporaryDirectory(prefix="bootline-outputs-") as outputs:
            started = time.monotonic()
            runs = start_runs(words, lambda _: self.drive.path, outputs)
            if rc.syscall_number("flock") is not None:
                for run in runs:
                    self.assertTrue(rc.wait_in_syscall(run.pid, ["flock"], PATIENCE, run),
                                    "run %d never waited at the lock" % run.pid)
            let_go = time.monotonic()
            gate.release()
            failed = failed_runs(runs, outputs, let_go + PATIENCE * 4)
            ended = time.monotonic()
        print("\n%d runs at once: %.2f s from the first start, %.2f s from the lock's release"
              % (self.COUNT, ended - started, ended - let_go), file=sys.stderr)
        self.assertFalse(failed, "%d of %d runs failed, the first of them: %r"
                         % (len(failed), self.COUNT, sorted(failed.items())[:3]))
        lines = self.drive.read(STARTUP).split(b"\r\n")
        self.assertEqual(lines.pop(), b"")
        self.assertEqual(sorted(lines), sorted(words))
        # The backup is the file before the last run, which put its word just
        # before the last line.
        self.assertEqual(self.drive.read(BACKUP), crlf(*(lines[:-2] + lines[-1:])))
        self.assertEqual(self.drive.names(), [STARTUP, BACKUP])


    def test_a_run_whose_start_up_file_is_replaced_while_it_waits_for_its_lock_reads_it_anew(self):
        # What the runs before it do to a run that waits at the lock, done
        # here at each of its locks, each time by a new file renamed over the
        # start-up file: the folders are the same, so the run goes on with the
        # file as it now is, where it never looks twice.
        problem = fi.strace_problem()
        if problem:
            self.skipTest(problem)
        fill(self.drive.path)
        with contextlib.ExitStack() as cleanups:
            run = cleanups.enter_context(HeldRun(["x"], self.drive.path, [("flock", "1+")]))
            changes = 0
            while changes <= 16 and run.held():
                changes += 1
                self.drive.write("new.tmp", crlf(b"REM changed %d" % changes, b"WIN"))
                os.rename(self.drive.file("new.tmp"), self.drive.file(STARTUP))
                run.let_go()
            status, out = run.finish()
        self.assertEqual(status, 0, out)
        self.assertEqual(changes, 1, "the run locked its folder %d times" % changes)
        self.assertEqual(self.drive.read(STARTUP), crlf(b"REM changed 1", b"X", b"WIN"))
        self.assertEqual(self.drive.read(BACKUP), crlf(b"REM changed 1", b"WIN"))


def chattr(flag, path):
    return subprocess.run(["chattr", flag, path], stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT).returncode == 0


class RefusedPlaces(DriveCase):
    """Where the run may not rename in a folder or over a file, it fails with
    "Path/File access error" and leaves the folder as it was."""

    def setUp(self):
        super().setUp()
        fill(self.drive.path)

    def run_as(self, uid=None):
        def become():
            os.setgroups([])
            os.setgid(uid)
            os.setuid(uid)
        return subprocess.run([BINARY, "x"], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE,
                              env=dict(os.environ, BOOTLINE_DRIVE_C=self.drive.path),
                              preexec_fn=become if uid is not None else None,
                              timeout=PATIENCE)

    def snapshot(self):
        folder = os.stat(self.drive.path)
        files = {name: os.stat(self.drive.file(name)).st_ino for name in (STARTUP, BACKUP)}
        return folder_state(self.drive.path), files, folder.st_mtime_ns

    def assert_refused(self, result, before, made_nothing):
        self.assertEqual(result.returncode, 255, result.stdout)
        self.assertIn(report("Path/File access error"), result.stdout)
        after = self.snapshot()
        self.assertEqual(run_names(self.drive.path), [])
        self.assertEqual(after[0], before[0], "the folder's names and files")
        self.assertEqual(after[1], before[1], "the files' inodes")
        if made_nothing:
            self.assertEqual(after[2], before[2], "the folder changed: something was made")

    def test_a_sticky_folder_where_a_file_is_another_users(self):
        if os.geteuid() != 0:
            self.skipTest("files of two users need root")
        os.chmod(self.drive.path, 0o1777)
        # (start-up file's owner, backup's owner, refused, nothing made first)
        cases = {"both root's": (0, 0, True, True),
                 "the backup root's": (NOBODY, 0, True, True),
                 # Both files are looked at before the backup's new file
                 # is made: nothing is made for the start-up file's refusal.
                 "the start-up file root's": (0, NOBODY, True, True),
                 "both the user's": (NOBODY, NOBODY, False, False)}
        for label, (startup_owner, backup_owner, refused, made_nothing) in cases.items():
            with self.subTest(label):
                fill(self.drive.path)
                for name, owner in ((STARTUP, startup_owner), (BACKUP, backup_owner)):
                    os.chown(self.drive.file(name), owner, owner)
                    os.chmod(self.drive.file(name), 0o666)
                before = self.snapshot()
                result = self.run_as(NOBODY)
                if refused:
                    self.assert_refused(result, before, made_nothing)
                else:
                    self.assertEqual(result.returncode, 0, result.stdout)
                    self.assertEqual(self.drive.read(STARTUP), with_words(b"X"))
                    self.assertEqual(self.drive.read(BACKUP), OLD)
                    self.assertEqual(self.drive.names(), [STARTUP, BACKUP])

    def flagged(self, flag, name):
        """Sets chattr's `flag` on `name` (the folder for "."), taken off again
        at the end; skips where the file system has no such flags."""
        path = os.path.normpath(self.drive.file(name))
        if shutil.which("chattr") is None:
            self.skipTest("chattr is not installed (Debian: e2fsprogs)")
        if not chattr("+" + flag, path):
            self.skipTest("the file system of %s takes no chattr +%s" % (self.drive.path, flag))
        self.addCleanup(chattr, "-" + flag, path)
        return lambda: chattr("-" + flag, path)

    def test_a_folder_or_file_with_chattr_flags_is_left_as_it_was(self):
        # (flag, on what, nothing made at all: a flagged folder is refused
        # before any new file; a flagged file only when its rename fails,
        # after the backup has been put back)
        cases = [("a", ".", True), ("i", ".", True),
                 ("i", STARTUP, False), ("a", STARTUP, False),
                 ("i", BACKUP, False), ("a", BACKUP, False)]
        for flag, name, made_nothing in cases:
            with self.subTest(flag="+" + flag, on=name):
                fill(self.drive.path)
                before = self.snapshot()
                unflag = self.flagged(flag, name)
                result = self.run_as()
                unflag()
                self.assert_refused(result, before, made_nothing)


class OwnNamesTaken(DriveCase):
    """A run that is pid 1 of a pid namespace knows its own names beforehand:
    whatever that is no regular file stands under them stays, untouched, and
    the run takes the next names."""

    NAMES = [".bootline-1." + STARTUP, ".bootline-1." + BACKUP,
             ".bootline-1.old." + STARTUP, ".bootline-1.old." + BACKUP]

    def plant(self, name, kind):
        path = self.drive.file(name)
        if kind == "fifo":
            os.mkfifo(path)
        elif kind == "folder":
            os.mkdir(path)
            with open(os.path.join(path, "inside"), "wb") as out:
                out.write(b"a file in a folder of that name\r\n")
        elif kind == "link to the start-up file":
            os.symlink(STARTUP, path)
        elif kind == "dangling link":
            os.symlink("NOWHERE.BAT", path)

    def looks(self, name):
        path = self.drive.file(name)
        st = os.lstat(path)
        look = (stat.S_IFMT(st.st_mode), st.st_mode, st.st_ino, st.st_mtime_ns)
        if stat.S_ISLNK(st.st_mode):
            return look + (os.readlink(path),)
        if stat.S_ISDIR(st.st_mode):
            return look + (folder_state(path),)
        return look

    def test_things_that_are_no_files_under_the_runs_own_names_stay(self):
        problem = rc.pid_namespace_problem()
        if problem:
            self.skipTest("no pid namespace: " + problem)
        kinds = ["fifo", "folder", "link to the start-up file", "dangling link"]
        cases = {kind: [kind] * len(self.NAMES) for kind in kinds}
        cases["one of each"] = kinds
        for label, planted in cases.items():
            with self.subTest(label):
                fill(self.drive.path)
                for name, kind in zip(self.NAMES, planted):
                    self.plant(name, kind)
                before = {name: self.looks(name) for name in self.NAMES}
                status, out = rc.finish(rc.start(["x"], self.drive.path,
                                                 ["unshare", "-fp", BINARY]))
                self.assertEqual(status, 0, out)
                self.assertEqual(self.drive.read(STARTUP), with_words(b"X"))
                self.assertEqual(self.drive.read(BACKUP), OLD)
                self.assertEqual(self.drive.names(), sorted([STARTUP, BACKUP] + self.NAMES))
                self.assertEqual({name: self.looks(name) for name in self.NAMES}, before)


if __name__ == "__main__":
    unittest.main()
