"""Failures and kills injected at every file-system call of the main job.

Whatever call fails or is killed, the old lines of C:\\AUTOEXEC.BAT must stand
complete in the start-up file or in its backup C:\\AUTOEXEC.ZOR, and a failure
must end the run with the report that names it."""

import collections
import concurrent.futures
import os
import sys
import unittest

import fault_injection as fi
from drive_fixture import BACKUP, STARTUP, crlf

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

_clean = {}


def clean_run():
    """One traced run with nothing injected, shared by the tests."""
    if "run" not in _clean:
        _clean["run"] = fi.traced_run(OLD, [WORD])
    return _clean["run"]


def setUpModule():
    problem = fi.strace_problem()
    if problem:
        raise unittest.SkipTest("fault injection needs strace: " + problem)


TALLY = {"faults injected": 0, "kills": 0, "files lost": 0}


def tearDownModule():
    if TALLY["faults injected"] or TALLY["kills"]:
        print("\nfault injection: %s" % ", ".join("%s %d" % kv for kv in TALLY.items()),
              file=sys.stderr)


def describe(data):
    """A short account of a file's content for a failure message."""
    if data is None:
        return "absent"
    for name, expected in (("the old lines", OLD), ("the new lines", NEW)):
        if data == expected:
            return name
    return "%d bytes starting %r" % (len(data), data[:24])


def held(run):
    return "%s: %s, %s: %s, folder: %s" % (STARTUP, describe(run.startup), BACKUP,
                                            describe(run.backup), run.names)


def lines_survive(run):
    return OLD in (run.startup, run.backup)


# One injected run: the call's name, its count N, the clean run's call, what
# strace injects, and the errno (None for a kill).
Plan = collections.namedtuple("Plan", "name n call inject error")


def run_all(plans):
    """Runs the plans in parallel, each on its own drive; yields (plan, run)."""
    def one(plan):
        return plan, fi.traced_run(OLD, [WORD], trace=plan.name, inject=plan.inject)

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

    def check_outcome(self, problems, where, run, expected):
        """`expected` is a message, a set of allowed messages, or None for success."""
        if not lines_survive(run):
            TALLY["files lost"] += 1
            problems.append("%s: old lines lost; %s" % (where, held(run)))
        if run.returncode == 0:
            if expected is not None and not isinstance(expected, (set, frozenset)):
                problems.append("%s: exit 0, expected %r" % (where, expected))
            elif (run.startup, run.backup, run.names) != (NEW, OLD, [STARTUP, BACKUP]):
                problems.append("%s: exit 0 but not the new result; %s" % (where, held(run)))
            return None
        reports = run.reports()
        if run.returncode != 255 or not reports:
            problems.append("%s: exit %d, reports %s" % (where, run.returncode, reports))
            return None
        allowed = expected if isinstance(expected, (set, frozenset)) else {expected}
        if expected is None or reports[0] not in allowed:
            problems.append("%s: report %r, expected %r" % (where, reports[0], expected))
        return reports[0]

    def inject_errors(self, names, errors, expect):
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
            got = self.check_outcome(problems, where, run, expect(target, plan.error))
            outcomes.append((where, got or "exit 0"))
        self.assertTrue(plans, "the clean run made none of %s" % sorted(names))
        self.assertFalse(problems, "\n".join(problems))
        return outcomes


class CleanRun(InjectionCase):
    def test_the_clean_run_makes_the_new_files(self):
        self.assertEqual(self.clean.returncode, 0, self.clean.stdout)
        self.assertEqual((self.clean.startup, self.clean.backup), (NEW, OLD))
        counts = {}
        for name, _, _ in self.calls:
            counts[name] = counts.get(name, 0) + 1
        print("\nfile-system calls of a clean run: " +
              ", ".join("%s %d" % kv for kv in sorted(counts.items())), file=sys.stderr)
        for needed in ("openat", "read", "write", "fsync", "unlink"):
            self.assertIn(needed, counts)


class Kills(InjectionCase):
    def test_a_kill_at_any_file_system_call_keeps_the_old_lines(self):
        plans = [Plan(name, n, call, "%s:signal=KILL:when=%d" % (name, n), None)
                 for name, n, call in self.calls]
        problems = []
        for plan, run in run_all(plans):
            TALLY["kills"] += 1
            where = "kill at %s #%d on %s" % (plan.name, plan.n, self.target(plan.call))
            killed_at = run.calls[-1] if run.calls else None  # only that call is traced
            if not run.killed:
                problems.append("%s: not killed, exit %d" % (where, run.returncode))
            elif self.check_replay(problems, where, plan.call, killed_at, run):
                if not lines_survive(run):
                    TALLY["files lost"] += 1
                    problems.append("%s: old lines lost; %s" % (where, held(run)))
        self.assertFalse(problems, "\n".join(problems))


class FailedWrites(InjectionCase):
    def test_every_write_fails_with_a_full_disk_then_a_device_fault(self):
        messages = {"ENOSPC": "Disk full", "EIO": "Device fault"}

        def expect(target, error):
            # Screen lines to a redirected output are not the program's data.
            return None if target == "stream" else messages[error]

        self.inject_errors(fi.WRITE_CALLS, list(messages), expect)

    def test_a_failed_sync_or_cut_is_a_device_fault(self):
        # Data that may not have reached the disk must never pass as success.
        self.inject_errors(fi.SYNC_CALLS | {"ftruncate"}, ["EIO"],
                           lambda target, error: "Device fault")


class FailedOpens(InjectionCase):
    def test_every_open_fails_with_a_report_or_leaves_the_correct_files(self):
        outcomes = self.inject_errors({"open", "openat"}, ["EACCES", "ENOENT", "EMFILE"],
                                      lambda target, error: fi.REPORT_MESSAGES)
        print("\nfailed opens:\n  " + "\n  ".join("%s -> %s" % o for o in outcomes),
              file=sys.stderr)


def written_count(call):
    """The byte count a write call gave back."""
    return int(call.result.split()[0])


class DurabilityOrder(InjectionCase):
    """What a power cut may lose: nothing that the next step relies on."""

    def index_where(self, test, before=None, last=False):
        end = len(self.clean.calls) if before is None else before
        found = [i for i, call in enumerate(self.clean.calls[:end]) if test(call)]
        if not found:
            return None
        return found[-1] if last else found[0]

    def cuts_startup(self, call):
        target = self.target(call)
        if call.name.startswith("rename"):
            paths = call.quoted_paths
            return bool(paths) and fi.label(paths[-1], self.clean.drive) == STARTUP
        if call.name in ("open", "openat"):
            return target == STARTUP and "O_TRUNC" in call.args
        return target == STARTUP and call.name in ("ftruncate", "truncate", "unlink", "unlinkat")

    def creates_backup(self, call):
        if call.name.startswith("rename") or call.name.startswith("link"):
            paths = call.quoted_paths
            return bool(paths) and fi.label(paths[-1], self.clean.drive) == BACKUP
        return call.name in ("open", "openat", "creat") and self.target(call) == BACKUP and (
            "O_CREAT" in call.args or call.name == "creat")

    def synced(self, target, after, before):
        return any(call.name in fi.SYNC_CALLS and self.target(call) == target
                   for call in self.clean.calls[after + 1:before])

    def test_backup_and_its_folder_are_synced_before_the_start_up_file_is_cut(self):
        cut = self.index_where(self.cuts_startup)
        self.assertIsNotNone(cut, "the start-up file is never cut")
        last_write = self.index_where(
            lambda c: c.name in fi.WRITE_CALLS and self.target(c) == BACKUP, cut, last=True)
        created = self.index_where(self.creates_backup, cut, last=True)
        self.assertIsNotNone(last_write, "no backup written before the cut")
        self.assertIsNotNone(created, "no backup created before the cut")
        written = sum(written_count(call) for call in self.clean.calls[created:cut]
                      if call.name in fi.WRITE_CALLS and self.target(call) == BACKUP)
        self.assertEqual(written, len(OLD), "the backup is not complete before the cut")
        self.assertTrue(self.synced(BACKUP, last_write, cut),
                        "backup not synced between its last write and the cut")
        self.assertTrue(self.synced("folder", created, cut),
                        "folder not synced between the backup's creation and the cut")

    def test_the_new_start_up_file_is_synced_before_success(self):
        last_write = self.index_where(
            lambda c: c.name in fi.WRITE_CALLS and self.target(c) == STARTUP, last=True)
        created = self.index_where(
            lambda c: c.name in ("open", "openat") and self.target(c) == STARTUP and
            "O_CREAT" in c.args, last=True)
        self.assertIsNotNone(last_write)
        self.assertIsNotNone(created)
        end = len(self.clean.calls)
        self.assertTrue(self.synced(STARTUP, last_write, end))
        self.assertTrue(self.synced("folder", created, end))


if __name__ == "__main__":
    unittest.main()
