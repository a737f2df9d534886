"""Failures and kills injected at every file-system call of the main job.

A run either succeeds (C:\\AUTOEXEC.BAT holds the new lines, C:\\AUTOEXEC.ZOR
the old ones) or ends with the report that names its failure and leaves both
files exactly as they were. Whatever call kills it, each file holds complete
content, and the next run on the drive succeeds and leaves no other entry."""

import collections
import concurrent.futures
import os
import sys
import unittest

import fault_injection as fi
import run_control as rc
from drive_fixture import BACKUP, STARTUP, Drive, crlf

WORD = "X"
WORKERS = min(16, os.cpu_count() or 1)


def startup_lines():
    """Forty lines, some long enough to span one or more 512-byte buffers."""
    lines = []
    for n in range(1, 41):
        if n == 20:
            lines.append(b"SET LONGEST=" + bytes(range(65, 91)) * 50)  # 1312 bytes
        elif n % 9 == 0:
            lines.append(b"SET LONG%d=" % n + bytes([64 + n % 26]) * 700)
        else:
            lines.append(b"REM line %02d C:\\DOS\\PROG%02d.EXE /Q" % (n, n))
    return lines


OLD_LINES = startup_lines()
OLD = crlf(*OLD_LINES)
NEW = crlf(*OLD_LINES[:-1], WORD.encode(), OLD_LINES[-1])
OLD_BACKUP = crlf(b"REM the backup of an earlier run")
BOTH = [STARTUP, BACKUP]

# What the drive may hold after a run: before it, after its backup's commit
# alone, and after it.
UNCHANGED = (OLD, OLD_BACKUP)
BACKUP_ONLY = (OLD, OLD)
DONE = (NEW, OLD)

_clean = {}


def traced(**options):
    return fi.traced_run(OLD, [WORD], backup_bytes=OLD_BACKUP, **options)


def clean_run():
    """One traced run with nothing injected, shared by the tests."""
    if "run" not in _clean:
        _clean["run"] = traced()
    return _clean["run"]


def setUpModule():
    problem = fi.strace_problem()
    if problem:
        raise unittest.SkipTest("fault injection needs strace: " + problem)


TALLY = {"faults injected": 0, "kills": 0, "files changed by a failed run": 0}


def tearDownModule():
    if TALLY["faults injected"] or TALLY["kills"]:
        print("\nfault injection: %s" % ", ".join("%s %d" % kv for kv in TALLY.items()),
              file=sys.stderr)


def describe(data):
    """A short account of a file's content for a failure message."""
    if data is None:
        return "absent"
    for name, expected in (("the old lines", OLD), ("the new lines", NEW),
                           ("the old backup", OLD_BACKUP)):
        if data == expected:
            return name
    return "%d bytes starting %r" % (len(data), data[:24])


def held(run):
    return "%s: %s, %s: %s, folder: %s" % (STARTUP, describe(run.startup), BACKUP,
                                            describe(run.backup), run.names)


def state(run):
    return (run.startup, run.backup)


# One injected run: the call's name, its count N, the clean run's call, what
# strace injects, and the errno (None for a kill).
Plan = collections.namedtuple("Plan", "name n call inject error")


def run_all(plans, **options):
    """Runs the plans in parallel, each on its own drive; yields (plan, run)."""
    def one(plan):
        return plan, traced(trace=plan.name, inject=plan.inject, **options)

    with concurrent.futures.ThreadPoolExecutor(WORKERS) as pool:
        yield from pool.map(one, plans)


SANITIZED = os.environ.get("BOOTLINE_SANITIZED") == "1"


class InjectionCase(unittest.TestCase):
    """Shared checks; each test collects its problems and reports them all."""

    @classmethod
    def setUpClass(cls):
        cls.clean = clean_run()
        cls.calls = fi.program_calls(cls.clean.calls)

    def target(self, call):
        return fi.call_target(call, self.clean.drive)

    def injectable(self, call):
        # A sanitizer's runtime makes calls of its own (pipes, /proc) and dies
        # when one fails; in such a build only the drive's calls are failed.
        return not SANITIZED or self.target(call) not in ("other", "stream")

    def check_replay(self, problems, where, clean_call, hit, run):
        """The injected call is the one the clean run made at that count."""
        if hit is None:
            problems.append("%s: nothing was injected (rc %d)" % (where, run.returncode))
            return False
        if fi.call_target(hit, run.drive) != self.target(clean_call):
            problems.append("%s: hit %s, the clean run had %s" % (
                where, fi.call_target(hit, run.drive), self.target(clean_call)))
            return False
        return True

    def check_outcome(self, problems, where, run, expected, allowed_states=(UNCHANGED,)):
        """`expected` is a message, a set of allowed messages, or None for success.

        A run that reports an error must leave one of `allowed_states` (both
        files as they were, unless told otherwise) and no other entry."""
        if run.returncode == 0:
            if expected is not None and not isinstance(expected, (set, frozenset)):
                problems.append("%s: exit 0, expected %r" % (where, expected))
            elif (state(run), run.names) != (DONE, BOTH):
                problems.append("%s: exit 0 but not the new result; %s" % (where, held(run)))
            return None
        if state(run) not in allowed_states or run.names != BOTH:
            TALLY["files changed by a failed run"] += 1
            problems.append("%s: failed run changed the drive; %s" % (where, held(run)))
        reports = run.reports()
        if run.returncode != 255 or not reports:
            problems.append("%s: exit %d, reports %s" % (where, run.returncode, reports))
            return None
        allowed = expected if isinstance(expected, (set, frozenset)) else {expected}
        if expected is None or reports[0] not in allowed:
            problems.append("%s: report %r, expected %r" % (where, reports[0], expected))
        return reports[0]

    def inject_errors(self, names, errors, expect, allowed_states=(UNCHANGED,)):
        """Fails each call of `names` in turn with each errno; returns what ran."""
        plans = [Plan(name, n, call, "%s:error=%s:when=%d" % (name, error, n), error)
                 for name, n, call in self.calls if name in names and self.injectable(call)
                 for error in errors]
        problems, outcomes = [], []
        for plan, run in run_all(plans):
            TALLY["faults injected"] += 1
            target = self.target(plan.call)
            where = "%s #%d on %s with %s" % (plan.name, plan.n, target, plan.error)
            if not self.check_replay(problems, where, plan.call, fi.injected_call(run), run):
                continue
            got = self.check_outcome(problems, where, run, expect(target, plan.error),
                                     allowed_states)
            outcomes.append((where, got or "exit 0"))
        self.assertTrue(plans, "the clean run made none of %s" % sorted(names))
        self.assertFalse(problems, "\n".join(problems))
        return outcomes


class CleanRun(InjectionCase):
    def test_the_clean_run_makes_the_new_files(self):
        self.assertEqual(self.clean.returncode, 0, self.clean.stdout)
        self.assertEqual((state(self.clean), self.clean.names), (DONE, BOTH))
        counts = {}
        for name, _, _ in self.calls:
            counts[name] = counts.get(name, 0) + 1
        print("\nfile-system calls of a clean run: " +
              ", ".join("%s %d" % kv for kv in sorted(counts.items())), file=sys.stderr)
        for needed in ("openat", "read", "write", "fsync", "flock"):
            self.assertIn(needed, counts)
        self.assertTrue({"renameat", "renameat2"} & set(counts), counts)
        for unwanted in ("ftruncate", "truncate", "unlink"):
            self.assertNotIn(unwanted, counts, "a clean run cuts or removes a file")
        # What a run removes is only ever a file of its own: the old file that
        # a swap of names left under a replacement's name.
        for call in self.clean.calls:
            if call.name == "unlinkat":
                self.assertTrue(fi.is_replacement(os.path.basename(call.quoted_paths[-1])),
                                call)


class Kills(InjectionCase):
    def test_a_kill_at_any_file_system_call_leaves_whole_files_and_the_next_run_mends(self):
        plans = [Plan(name, n, call, "%s:signal=KILL:when=%d" % (name, n), None)
                 for name, n, call in self.calls]
        problems = []
        for plan, run in run_all(plans, then=["Y"]):
            TALLY["kills"] += 1
            where = "kill at %s #%d on %s" % (plan.name, plan.n, self.target(plan.call))
            killed_at = run.calls[-1] if run.calls else None  # only that call is traced
            if not run.killed:
                problems.append("%s: not killed, exit %d" % (where, run.returncode))
                continue
            if not self.check_replay(problems, where, plan.call, killed_at, run):
                continue
            if state(run) not in (UNCHANGED, BACKUP_ONLY, DONE):
                problems.append("%s: a file is not whole; %s" % (where, held(run)))
                continue
            second = run.second
            before = run.startup
            lines = before.split(b"\r\n")[:-1]
            expected = crlf(*lines[:-1], b"Y", lines[-1])
            if second.returncode != 0 or (second.startup, second.backup) != (expected, before):
                problems.append("%s: the next run did not mend it (exit %d); %s" % (
                    where, second.returncode, held(second)))
            elif second.names != BOTH:
                problems.append("%s: the next run left %s" % (where, second.names))
        self.assertFalse(problems, "\n".join(problems))


class FailedWrites(InjectionCase):
    def test_every_write_fails_with_a_full_disk_then_a_device_fault(self):
        messages = {"ENOSPC": "Disk full", "EIO": "Device fault"}

        def expect(target, error):
            # Screen lines to a redirected output are not the program's data.
            return None if target == "stream" else messages[error]

        self.inject_errors(fi.WRITE_CALLS, list(messages), expect)

    def test_a_failed_sync_or_rename_is_reported_and_changes_nothing(self):
        # Data that may not have reached the disk must never pass as success;
        # and a start-up file that cannot take its place takes the backup's
        # back with it.
        outcomes = self.inject_errors(
            fi.SYNC_CALLS | {"rename", "renameat", "renameat2"}, ["EIO"],
            lambda target, error: "Device fault")
        print("\nfailed syncs and renames:\n  " + "\n  ".join("%s -> %s" % o for o in outcomes),
              file=sys.stderr)

    def test_a_refused_rename_is_an_access_error_and_changes_nothing(self):
        # An immutable file, a sticky folder, a file mounted over: the name
        # cannot be replaced, and the backup already in its place goes back.
        self.inject_errors({"rename", "renameat", "renameat2"}, ["EPERM", "EACCES", "EBUSY"],
                           lambda target, error: "Path/File access error")

    def test_a_full_disk_at_a_sync_is_a_full_disk(self):
        self.inject_errors(fi.SYNC_CALLS, ["ENOSPC", "EDQUOT"], lambda target, error: "Disk full")


class FailedOpens(InjectionCase):
    def test_every_open_fails_with_a_report_and_changes_nothing(self):
        def expect(target, error):
            # No descriptor left is said so, whichever open meets it.
            return {"Too many files"} if error == "EMFILE" else fi.REPORT_MESSAGES

        outcomes = self.inject_errors({"open", "openat"}, ["EACCES", "ENOENT", "EMFILE"], expect)
        print("\nfailed opens:\n  " + "\n  ".join("%s -> %s" % o for o in outcomes),
              file=sys.stderr)

    def test_attributes_that_cannot_be_read_are_a_report_or_read_again(self):
        if SANITIZED:
            self.skipTest("the sanitizer build's traced calls leave out the attribute reads, which go "
                          "through /proc/self/fd")
        # A failing disk under a hidden file must not make it an ordinary one.
        # (A run may still succeed where a later look at the same file reads
        # it: the result is then the whole new one.)
        self.inject_errors({"getxattr", "lgetxattr", "fgetxattr"}, ["EIO"],
                           lambda target, error: {"Device I/O error", "File not found"})

    def test_a_lock_that_cannot_be_had_changes_nothing(self):
        self.inject_errors({"flock"}, ["ENOLCK", "EINVAL"], lambda target, error: fi.REPORT_MESSAGES)


class FailedCloses(InjectionCase):
    def test_a_close_that_fails_after_both_files_stand_is_no_failure(self):
        # Once both files stand and their folder is synced the job is done: a
        # close that fails after that (a network file system's late error)
        # must not tell the user to run it again, which would insert the word
        # twice. Before that point a failing close may end the run, with
        # nothing changed.
        calls = self.clean.calls
        done = max(i for i, call in enumerate(calls)
                   if call.name in fi.SYNC_CALLS and self.target(call) == "folder")
        closes = [i for i, call in enumerate(calls) if call.name == "close"]
        plans = []
        for n, index in enumerate(closes, 1):
            # The loader's and the runtime's own closes are not the run's.
            if self.target(calls[index]) in ("other", "stream"):
                continue
            for error in ("EIO", "ENOSPC", "EDQUOT", "EINTR"):
                plans.append(Plan("close", n, calls[index],
                                  "close:error=%s:when=%d" % (error, n), error))
        after = 0
        problems = []
        for plan, run in run_all(plans):
            TALLY["faults injected"] += 1
            where = "close #%d on %s with %s" % (plan.n, self.target(plan.call), plan.error)
            if not self.check_replay(problems, where, plan.call, fi.injected_call(run), run):
                continue
            past_done = closes[plan.n - 1] > done
            after += past_done
            self.check_outcome(problems, where, run, None if past_done else fi.REPORT_MESSAGES)
        self.assertTrue(after, "the clean run closes nothing after its commit")
        self.assertFalse(problems, "\n".join(problems))


def written_count(call):
    """The byte count a write call gave back."""
    return int(call.result.split()[0])


class DurabilityOrder(InjectionCase):
    """What a power cut may lose: nothing that the next step relies on."""

    def index_where(self, test, after=-1, before=None, last=False):
        end = len(self.clean.calls) if before is None else before
        found = [i for i, call in enumerate(self.clean.calls[:end]) if i > after and test(call)]
        if not found:
            return None
        return found[-1] if last else found[0]

    def renamed_to(self, target):
        def test(call):
            paths = call.quoted_paths
            return (call.name.startswith("rename") and bool(paths) and
                    fi.label(paths[-1], self.clean.drive) == target and
                    fi.is_replacement(os.path.basename(paths[0])) and
                    not fi.is_replacement(os.path.basename(paths[-1])))
        return test

    def created(self, target):
        return lambda c: (c.name in ("open", "openat") and self.target(c) == target and
                          "O_CREAT" in c.args)

    def synced(self, target, after, before):
        return any(call.name in fi.SYNC_CALLS and self.target(call) == target
                   for call in self.clean.calls[after + 1:before])

    def check_file(self, target, content):
        """The new file is created, written whole and synced before its rename,
        and the folder is synced after it. Returns the rename's index."""
        renamed = self.index_where(self.renamed_to(target))
        self.assertIsNotNone(renamed, "%s never takes its place by a rename" % target)
        created = self.index_where(self.created(target), before=renamed, last=True)
        self.assertIsNotNone(created, "no new %s made before its rename" % target)
        written = sum(written_count(call) for call in self.clean.calls[created:renamed]
                      if call.name in fi.WRITE_CALLS and self.target(call) == target)
        self.assertEqual(written, len(content), "%s is not complete before its rename" % target)
        last_write = self.index_where(
            lambda c: c.name in fi.WRITE_CALLS and self.target(c) == target, created, renamed,
            last=True)
        self.assertTrue(self.synced(target, last_write, renamed),
                        "%s not synced between its last write and its rename" % target)
        return renamed

    def test_what_a_new_file_carries_is_given_before_its_sync(self):
        # Owner, mode, attributes and ACL reach stable storage with the bytes,
        # before the name changes: none is given after the file's last sync.
        carrying = {"fchown", "fchmod", "fsetxattr", "fremovexattr"}
        for target in (BACKUP, STARTUP):
            with self.subTest(target=target):
                renamed = self.index_where(self.renamed_to(target))
                created = self.index_where(self.created(target), before=renamed, last=True)
                given = [i for i in range(created, renamed)
                         if self.clean.calls[i].name in carrying and
                         self.target(self.clean.calls[i]) == target]
                self.assertTrue(given, "%s is given nothing it carries" % target)
                last_sync = self.index_where(
                    lambda c: c.name in fi.SYNC_CALLS and self.target(c) == target, created,
                    renamed, last=True)
                self.assertIsNotNone(last_sync, "%s is not synced before its rename" % target)
                self.assertLess(max(given), last_sync,
                                "%s is given %s after its last sync" % (
                                    target, self.clean.calls[max(given)].name))

    def test_the_backup_is_whole_and_lasting_before_the_start_up_file_is_replaced(self):
        # The backup is a new file of its own, the old lines copied into it.
        backup_renamed = self.check_file(BACKUP, OLD)
        startup_renamed = self.check_file(STARTUP, NEW)
        self.assertLess(backup_renamed, startup_renamed)
        self.assertTrue(self.synced("folder", backup_renamed, startup_renamed),
                        "folder not synced between the backup's rename and the start-up file's")
        self.assertTrue(self.synced("folder", startup_renamed, len(self.clean.calls)),
                        "folder not synced after the start-up file's rename")

    def test_the_drive_is_held_for_the_file_work(self):
        locked = self.index_where(lambda c: c.name == "flock" and "LOCK_EX" in c.args)
        self.assertIsNotNone(locked)
        first_create = self.index_where(self.created(BACKUP))
        self.assertLess(locked, first_create)


class ReadOnlyDrive(unittest.TestCase):
    def test_a_drive_that_refuses_writing_syncs_its_own_file_system_only(self):
        problem = fi.strace_problem()
        if problem:
            self.skipTest(problem)
        with Drive() as drive:
            drive.write(STARTUP, OLD)
            # Every rename refused as a read-only file system refuses it.
            status, out, calls = rc.run_injected([WORD], drive.path, ["renameat2:error=EROFS"],
                                                 trace="sync,syncfs,renameat2")
            self.assertEqual(status, 255, out)
            self.assertEqual(drive.read(STARTUP), OLD)
            names = [call.name for call in calls]
            self.assertNotIn("sync", names, "the whole machine was synced")
            self.assertIn("syncfs", names)


if __name__ == "__main__":
    unittest.main()
