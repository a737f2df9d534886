"""On file systems that cannot swap two names, mounted for real (NTFS through
ntfs-3g, exFAT through exfat-fuse, a bindfs view, sshfs to 127.0.0.1), a run
moves the old file aside and puts the new one where nothing stands:

- another program's save at any step of the run, by rename or by a write in
  place, is never lost: the start-up file ends holding that save, with the
  word in it or without, never the old lines with the word (exfat-fuse, with
  neither links nor a rename that refuses to replace, keeps one window: a
  save between its look at the free name and its rename);
- a failure at any rename, link or removal leaves both files as they were,
  the old backup included;
- a run killed at any step leaves nothing the next run trips on: a file it
  had moved aside is back at its name."""

import concurrent.futures
import os
import threading
import unittest

import fault_injection as fi
import held_run
import mounted_drives as md
import run_control as rc
from drive_fixture import BACKUP, STARTUP, crlf
from drive_fixture import read_file as read

OLD = crlf(b"REM OLD", b"PATH C:\\DOS", b"WIN")
OLDER = crlf(b"REM an earlier backup")
SAVED = crlf(b"REM SAVED", b"PATH C:\\DOS", b"WIN")
# What the run makes of the old lines, and of the save.
DONE = crlf(b"REM OLD", b"PATH C:\\DOS", b"X", b"WIN")
DONE_ON_SAVED = crlf(b"REM SAVED", b"PATH C:\\DOS", b"X", b"WIN")
# The calls of the file work that a run is held after, once its new files are
# being made (the read is done by then).
STEPS = ("fsync", "renameat", "renameat2", "linkat", "unlinkat", "newfstatat", "statx")
CHANGES = ("renameat", "renameat2", "linkat", "unlinkat")
WORKERS = 6

_serial = iter(range(1 << 30))
_serial_lock = threading.Lock()


def fresh_folder(mount):
    """A new folder inside the mounted file system, with the two files."""
    with _serial_lock:
        path = os.path.join(mount.path, "d%d" % next(_serial))
    os.mkdir(path)
    for name, data in ((STARTUP, OLD), (BACKUP, OLDER)):
        with open(os.path.join(path, name), "wb") as out:
            out.write(data)
    return path


def lease_breaking(st):
    """Whether a lease on the file `st` tells of is being broken: a writer's
    open waits for its holder."""
    device = "%02x:%02x:%d" % (os.major(st.st_dev), os.minor(st.st_dev), st.st_ino)
    with open("/proc/locks") as src:
        return any("LEASE" in line and "BREAKING" in line and device in line.split()
                   for line in src)


def names(folder):
    return sorted(n for n in os.listdir(folder) if not n.startswith(".fuse_hidden"))


def save_by_rename(folder):
    """Another program that saves the start-up file as editors do."""
    return held_run.OtherProgram(
        "with open(%r, 'wb') as out:\n    out.write(%r)\nos.rename(%r, %r)\n" % (
            os.path.join(folder, "EDIT.TMP"), SAVED, os.path.join(folder, "EDIT.TMP"),
            os.path.join(folder, STARTUP)))


def write_in_place(folder):
    """Another program that writes it as a shell's `>` does: the file made
    where none stands. Its open may wait for the held run's lease."""
    return held_run.OtherProgram(
        "with open(%r, 'wb') as out:\n    out.write(%r)\n" % (os.path.join(folder, STARTUP),
                                                           SAVED))


ACTIONS = {"save by rename": save_by_rename, "write in place": write_in_place}


class MountedDrives(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        problem = fi.strace_problem()
        if problem:
            raise unittest.SkipTest("holding a run needs strace: " + problem)
        cls.mounts = {}
        cls.skipped = {}
        for kind in md.KINDS:
            problem = md.problem(kind)
            if problem is None:
                try:
                    cls.mounts[kind] = md.MountedDrive(kind)
                except RuntimeError as error:
                    problem = str(error)
            if problem is not None:
                cls.skipped[kind] = problem

    @classmethod
    def tearDownClass(cls):
        for mount in cls.mounts.values():
            mount.close()

    def each_kind(self):
        if self.skipped:
            print("\nnot mounted here: %r" % self.skipped)
        if not self.mounts:
            self.skipTest("no file system could be mounted here: %r" % self.skipped)
        return self.mounts.items()

    def steps_of(self, mount):
        """(name, n) of each call of STEPS a clean run makes from its first
        sync on that changes a name, or looks at one right before a change,
        with the call that follows each."""
        folder = fresh_folder(mount)
        status, out, calls = rc.run_injected(["x"], folder, [], trace=",".join(STEPS))
        self.assertEqual(status, 0, out)
        self.assertEqual((read(folder, STARTUP), read(folder, BACKUP)), (DONE, OLD))
        first_sync = next(i for i, call in enumerate(calls) if call.name == "fsync")
        counts, found = {}, []
        for i, call in enumerate(calls):
            counts[call.name] = counts.get(call.name, 0) + 1
            following = calls[i + 1] if i + 1 < len(calls) else None
            before_change = following is not None and following.name in CHANGES
            if i >= first_sync and (call.name in CHANGES or call.name == "fsync" or
                                    before_change):
                found.append((call.name, counts[call.name], call, following))
        return found

    def test_a_save_at_any_step_is_never_lost(self):
        for kind, mount in self.each_kind():
            plans = [(step, action) for step in self.steps_of(mount) for action in ACTIONS]

            def one(plan):
                (name, n, _, _), action = plan
                folder = fresh_folder(mount)
                old = os.stat(os.path.join(folder, STARTUP))
                run = held_run.HeldRun(["x"], folder, [(name, n)])
                other = None
                try:
                    held = run.held()
                    if held:
                        other = ACTIONS[action](folder)
                        # Done, or kept waiting by the held run's lease (every
                        # call on a FUSE file system waits on its server, so
                        # the call a process sleeps in tells nothing).
                        self.assertTrue(rc.wait_until(lambda: other.process.poll() is not None or
                                                    lease_breaking(old), timeout=held_run._PATIENCE))
                finally:
                    status, out = run.finish()
                    run.close()
                if other is not None:
                    other.finish()
                return plan, held, status, out, read(folder, STARTUP), read(folder, BACKUP)

            with concurrent.futures.ThreadPoolExecutor(WORKERS) as pool:
                results = list(pool.map(one, plans))
            for ((name, n, call, following), action), held, status, out, startup, backup \
                    in results:
                with self.subTest(kind=kind, step="%s #%d" % (name, n), action=action):
                    self.assertTrue(held, "the run never stood at its step")
                    # exfat-fuse: a look that finds the name free, then a
                    # plain rename to it; a save in between is replaced.
                    window = (kind == "exfat-fuse" and following is not None and
                              following.name == "renameat" and
                              not fi.is_replacement(os.path.basename(
                                  following.quoted_paths[-1])) and
                              name in ("newfstatat", "statx"))
                    if window:
                        continue
                    self.assertIn(status, (0, 255), out)
                    self.assertIn(startup, (SAVED, DONE_ON_SAVED),
                                  "the save is lost (%s; exit %d)" % (call, status))
                    self.assertIn(backup, (OLDER, OLD, SAVED))

    def test_a_failure_at_any_change_leaves_both_files_and_the_old_backup(self):
        for kind, mount in self.each_kind():
            plans = [(name, n) for name, n, _, _ in self.steps_of(mount) if name in CHANGES]

            def one(plan):
                name, n = plan
                folder = fresh_folder(mount)
                status, out, calls = rc.run_injected(
                    ["x"], folder, ["%s:error=EIO:when=%d" % (name, n)], trace=name)
                return plan, status, out, read(folder, STARTUP), read(folder, BACKUP), \
                    names(folder), any(call.injected for call in calls)

            with concurrent.futures.ThreadPoolExecutor(WORKERS) as pool:
                results = list(pool.map(one, plans))
            for (name, n), status, out, startup, backup, left, injected in results:
                with self.subTest(kind=kind, call="%s #%d" % (name, n)):
                    self.assertTrue(injected, "nothing was injected")
                    if status == 0:
                        self.assertEqual((startup, backup), (DONE, OLD))
                    else:
                        self.assertEqual(status, 255, out)
                        self.assertEqual((startup, backup), (OLD, OLDER), out)
                    # A removal that failed leaves the run's own name, which
                    # the next run takes away.
                    if name != "unlinkat":
                        self.assertEqual(left, [STARTUP, BACKUP])
                    self.assertEqual([n for n in left if not fi.is_replacement(n)],
                                     [STARTUP, BACKUP])

    def test_a_run_killed_at_any_step_is_mended_by_the_next(self):
        for kind, mount in self.each_kind():
            plans = [(name, n) for name, n, _, _ in self.steps_of(mount) if name in CHANGES]

            def one(plan):
                name, n = plan
                folder = fresh_folder(mount)
                killed, _, _ = rc.run_injected(["first"], folder,
                                               ["%s:signal=KILL:when=%d" % (name, n)], trace=name)
                again = rc.finish(rc.start(["second"], folder))
                return plan, killed, again, read(folder, STARTUP), read(folder, BACKUP), \
                    names(folder)

            with concurrent.futures.ThreadPoolExecutor(WORKERS) as pool:
                results = list(pool.map(one, plans))
            for (name, n), killed, (status, out), startup, backup, left in results:
                with self.subTest(kind=kind, call="%s #%d" % (name, n)):
                    self.assertNotEqual(killed, 0, "the injected kill did not happen")
                    self.assertEqual(status, 0, out)
                    self.assertIn((startup, backup), [
                        (crlf(b"REM OLD", b"PATH C:\\DOS", b"SECOND", b"WIN"), OLD),
                        (crlf(b"REM OLD", b"PATH C:\\DOS", b"FIRST", b"SECOND", b"WIN"),
                         crlf(b"REM OLD", b"PATH C:\\DOS", b"FIRST", b"WIN"))])
                    self.assertEqual(left, [STARTUP, BACKUP])


if __name__ == "__main__":
    unittest.main()
