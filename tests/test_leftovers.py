"""What a dead run left never blocks a later one, whatever process id the later
run has (in a container every run may be pid 1), and clean-up takes only the
names the program itself makes for the files it writes."""

import concurrent.futures
import os
import stat
import tempfile
import unittest

import fault_injection as fi
import run_control as rc
from drive_fixture import BACKUP, BINARY, STARTUP, Drive, DriveCase, crlf, run
from file_state import folder_state

OLD = crlf(b"REM OLD", b"PATH C:\\DOS", b"WIN")
OLDER = crlf(b"REM an earlier backup")

# Dead runs' replacements: each of the exact form `.bootline-<pid>.<target>`.
DEAD = [".bootline-1." + STARTUP, ".bootline-1." + BACKUP, ".bootline-4." + STARTUP,
        ".bootline-4194303." + BACKUP]
# Names that only look like them: a user's files, never the program's.
USERS = [".bootline-16.notes.txt", ".bootline-x." + STARTUP, ".bootline-." + STARTUP,
         ".bootline-4." + STARTUP + ".orig", ".bootline-4.autoexec.bat", "bootline-4." + STARTUP,
         ".bootline-4.CONFIG.SYS"]
# Entries of the exact form that are no files: the program never makes one.
NOT_FILES = {".bootline-7." + STARTUP: stat.S_ISLNK, ".bootline-8.old." + BACKUP: stat.S_ISFIFO}


def lines(*words):
    return crlf(b"REM OLD", b"PATH C:\\DOS", *words, b"WIN")


class Leftovers(DriveCase):
    def plant(self):
        self.drive.write(STARTUP, OLD)
        self.drive.write(BACKUP, OLDER)
        for name in DEAD:
            self.drive.write(name, b"junk of a dead run\r\n" * 40)
        for name in USERS:
            self.drive.write(name, b"a user's own file\r\n")
        os.symlink(BACKUP, self.drive.file(".bootline-7." + STARTUP))
        os.mkfifo(self.drive.file(".bootline-8.old." + BACKUP))
        return {name: state for name, state in folder_state(self.drive.path).items()
                if name in USERS}

    def assert_cleaned(self, users_before):
        self.assertEqual(self.drive.read(STARTUP), lines(b"X"))
        self.assertEqual(self.drive.read(BACKUP), OLD)
        self.assertEqual(self.drive.names(), sorted([STARTUP, BACKUP] + USERS + list(NOT_FILES)))
        for name, is_kind in NOT_FILES.items():
            self.assertTrue(is_kind(os.lstat(self.drive.file(name)).st_mode), name)
        after = folder_state(self.drive.path)
        self.assertEqual({name: after[name] for name in USERS}, users_before)

    def test_clean_up_takes_dead_runs_replacements_and_nothing_else(self):
        users = self.plant()
        result = run(["x"], self.drive)
        self.assertEqual(result.returncode, 0, result.stdout)
        self.assert_cleaned(users)

    def test_a_run_that_is_pid_1_removes_its_own_numbers_leftovers_and_succeeds(self):
        problem = rc.pid_namespace_problem()
        if problem:
            self.skipTest("no pid namespace: " + problem)
        users = self.plant()
        status, out = rc.finish(rc.start(["x"], self.drive.path, ["unshare", "-fp", BINARY]))
        self.assertEqual(status, 0, out)
        self.assert_cleaned(users)


    def test_a_leftover_link_out_of_the_drive_is_never_written_through(self):
        problem = rc.pid_namespace_problem()
        if problem:
            self.skipTest("no pid namespace: " + problem)
        self.drive.write(STARTUP, OLD)
        self.drive.write(BACKUP, OLDER)
        with tempfile.TemporaryDirectory(prefix="bootline-outside-") as outside:
            secrets = {}
            for name in (STARTUP, BACKUP):
                secret = os.path.join(outside, "secret-" + name)
                with open(secret, "wb") as out:
                    out.write(b"root's own file, longer than any start-up file here\r\n" * 4)
                secrets[secret] = os.stat(secret)
                os.symlink(secret, self.drive.file(".bootline-1." + name))
            status, out = rc.finish(rc.start(["x"], self.drive.path, ["unshare", "-fp", BINARY]))
            self.assertEqual(status, 0, out)
            for secret, st in secrets.items():
                with open(secret, "rb") as src:
                    self.assertEqual(src.read(), b"root's own file, longer than any start-up "
                                     b"file here\r\n" * 4)
                self.assertEqual(os.stat(secret).st_mtime_ns, st.st_mtime_ns)
        self.assertEqual(self.drive.read(STARTUP), lines(b"X"))
        self.assertEqual(self.drive.read(BACKUP), OLD)


class KilledInANamespace(unittest.TestCase):
    """Each run is pid 1 of a pid namespace of its own, as in a container."""

    def new_drive(self):
        drive = Drive()
        self.addCleanup(drive.close)
        drive.write(STARTUP, OLD)
        drive.write(BACKUP, OLDER)
        return drive

    def kill_and_rerun(self, sync):
        """Kills a run at the call `sync` (name, N), then runs again; what the drive shows."""
        name, n = sync
        drive = self.new_drive()
        killed = rc.start(["first"], drive.path,
                          rc.strace_command(["%s:signal=KILL:when=%d" % (name, n)], name) +
                          ["unshare", "-fp", BINARY])
        killed_status, _ = rc.finish(killed)
        second = rc.finish(rc.start(["second"], drive.path, ["unshare", "-fp", BINARY]))
        return (sync, killed_status, second, drive.read(STARTUP), drive.read(BACKUP),
                drive.names())

    def test_a_run_killed_at_any_sync_is_followed_by_one_that_succeeds(self):
        problem = rc.pid_namespace_problem() or fi.strace_problem()
        if problem:
            self.skipTest("needs pid namespaces and strace: " + problem)
        drive = self.new_drive()
        with tempfile.TemporaryDirectory(prefix="bootline-trace-") as tmp:
            trace = os.path.join(tmp, "trace.txt")
            rc.finish(rc.start(["first"], drive.path,
                               rc.strace_command([], "fsync,fdatasync", trace) +
                               ["unshare", "-fp", BINARY]))
            with open(trace) as src:
                calls = fi.parse_trace(src.read())
        syncs = [(name, n) for name in ("fsync", "fdatasync")
                 for n in range(1, rc.count_calls(calls, name) + 1)]
        self.assertTrue(syncs, "a run that syncs nothing")
        with concurrent.futures.ThreadPoolExecutor(4) as pool:
            results = list(pool.map(self.kill_and_rerun, syncs))
        for sync, killed_status, second, startup, backup, names in results:
            with self.subTest(sync=sync):
                self.assertNotEqual(killed_status, 0, "the injected kill did not happen")
                self.assertEqual(second[0], 0, second[1])
                self.assertIn((startup, backup), [(lines(b"SECOND"), OLD),
                                                  (lines(b"FIRST", b"SECOND"), lines(b"FIRST"))])
                self.assertEqual(names, [STARTUP, BACKUP])

    def test_a_killed_runs_names_tell_it_by_the_number_proc_knows(self):
        # In a pid namespace that kept the /proc above it, getpid() is 1,
        # which names the machine's first process there: a name of the run
        # that told 1 and that process's start would stand for a process
        # that lives, and, once the namespace's number is given to the next
        # one's, for the next run itself, which would never take it away.
        problem = rc.pid_namespace_problem() or fi.strace_problem()
        if problem:
            self.skipTest("needs pid namespaces and strace: " + problem)
        drive = self.new_drive()
        killed = rc.start(["first"], drive.path,
                          rc.strace_command(["fsync:signal=KILL:when=1"], "fsync") +
                          ["unshare", "-fp", BINARY])
        rc.finish(killed)
        left = [name for name in drive.names() if name.startswith(".bootline-")]
        self.assertTrue(left, drive.names())
        with open("/proc/1/stat") as src:
            first_start = src.read().rsplit(")", 1)[1].split()[19]
        for name in left:
            pid, _, _, start = name[len(".bootline-"):].split(".", 1)[0].split("-")
            self.assertNotEqual(pid, "1", name)
            self.assertNotEqual(start, first_start, name)


if __name__ == "__main__":
    unittest.main()
