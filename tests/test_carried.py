"""A replaced file keeps what it carried: mode, set-id bits, owner and group, the
POSIX ACL, every extended attribute (Samba's records among them), the Samba
record's form with the archive bit set. Where that cannot be given to the new
file the run fails with nothing changed: a run never widens who may read or
write a file."""

import os
import subprocess
import time
import unittest

import fault_injection as fi
import run_control as rc
from drive_fixture import BACKUP, STARTUP, Drive, DriveCase, crlf, report, run
from file_state import ACL_ACCESS, acl_problem, file_state, folder_state, getfacl, setfacl

OLD = crlf(b"REM OLD", b"PATH C:\\DOS", b"WIN")
NEW = crlf(b"REM OLD", b"PATH C:\\DOS", b"X", b"WIN")
OLDER = crlf(b"REM an earlier backup")
DOSATTRIB = "user.DOSATTRIB"
ATTRIBUTE_FIELD = slice(12, 16)  # of a version 5 record: the DOS attributes, little-endian


def samba_record(label):
    """A user.DOSATTRIB value as Samba wrote it (dos/host/testdata/samba_dosattrib.txt)."""
    path = os.path.join(os.path.dirname(__file__), "..", "dos", "host", "testdata",
                        "samba_dosattrib.txt")
    with open(path) as src:
        for line in src:
            if line.startswith(label + " "):
                return bytes.fromhex(line.split()[1][2:])
    raise KeyError(label)


def with_archive_bit(record):
    return record[:ATTRIBUTE_FIELD.start] + b"\x20\0\0\0" + record[ATTRIBUTE_FIELD.stop:]


# What a file may carry beside its DOS attributes: a user's, a trusted
# program's, Samba's Windows ACL and one of its streams.
EXTRA = {"user.test": b"kept by the user", "trusted.test": b"kept by root",
         "security.NTACL": bytes(range(64)), "user.DosStream.notes:$DATA": b"stream\0"}


def needs_root(case):
    if os.geteuid() != 0:
        case.skipTest("trusted.* and security.* attributes and other owners need root")
    needs_acl(case)


def needs_acl(case):
    problem = acl_problem()
    if problem:
        case.skipTest(problem)


def dress(path, record=None):
    """Gives `path` mode 0640, an ACL entry for nobody, EXTRA and a Samba record."""
    os.chmod(path, 0o640)
    setfacl(path, "u:nobody:rw-")
    for name, value in EXTRA.items():
        os.setxattr(path, name, value)
    if record is not None:
        os.setxattr(path, DOSATTRIB, record)


class Carried(DriveCase):
    def test_a_replaced_start_up_file_keeps_its_acl_attributes_and_samba_record(self):
        needs_root(self)
        record = samba_record("smbd-hidden-then-cleared-bat")
        self.assertEqual(record[ATTRIBUTE_FIELD], b"\0\0\0\0")
        self.drive.write(STARTUP, OLD)
        self.drive.write(BACKUP, OLDER)
        dress(self.drive.file(STARTUP), record)
        before = file_state(self.drive.file(STARTUP))
        self.assertIn(ACL_ACCESS, dict(before.attributes))
        result = run(["x"], self.drive)
        self.assertEqual(result.returncode, 0, result.stdout)
        after = file_state(self.drive.file(STARTUP))
        self.assertEqual(after.data, NEW)
        self.assertEqual((after.mode, after.uid, after.gid), (before.mode, before.uid, before.gid))
        self.assertEqual(after.acl, before.acl)
        self.assertEqual(after.without(DOSATTRIB), before.without(DOSATTRIB))
        # The same record, only the archive bit set: the creation time as it was.
        self.assertEqual(dict(after.attributes)[DOSATTRIB], with_archive_bit(record))
        self.assertEqual(self.drive.names(), [STARTUP, BACKUP])

    def test_the_backup_is_a_new_file_that_keeps_what_the_old_backup_carried(self):
        # Never the old start-up file itself under a second name, which a
        # program writing the backup would write through: a new file made from
        # the old lines, as DOS makes one, with the archive bit and the time of
        # the run, and what the old backup carried (a private mode, its owner,
        # ACL and Samba record) kept.
        needs_root(self)
        record = samba_record("smbd-hidden-then-cleared-zor")
        self.drive.write(STARTUP, OLD)
        self.drive.write(BACKUP, OLDER)
        dress(self.drive.file(STARTUP), samba_record("smbd-hidden-then-cleared-bat"))
        dress(self.drive.file(BACKUP), record)
        # One owner and group for both: the backup's access shows the lines
        # to no one the start-up file shuts out.
        for name in (STARTUP, BACKUP):
            os.chown(self.drive.file(name), 4321, 5432)
            os.chmod(self.drive.file(name), 0o600)
        long_ago = 946684800  # 2000-01-01
        os.utime(self.drive.file(STARTUP), (long_ago, long_ago))
        startup_before = file_state(self.drive.file(STARTUP))
        backup_before = file_state(self.drive.file(BACKUP))
        started = time.time()
        result = run(["x"], self.drive)
        self.assertEqual(result.returncode, 0, result.stdout)
        backup = file_state(self.drive.file(BACKUP))
        self.assertEqual(backup.data, OLD)
        self.assertNotEqual(backup.inode, startup_before.inode, "the backup is the old file")
        self.assertEqual((backup.mode, backup.uid, backup.gid), (0o600, 4321, 5432))
        self.assertEqual(backup.acl, backup_before.acl)
        self.assertEqual(backup.without(DOSATTRIB), backup_before.without(DOSATTRIB))
        self.assertEqual(dict(backup.attributes)[DOSATTRIB], with_archive_bit(record))
        # Written now: DOS's directory shows the date and time of the run.
        written = os.stat(self.drive.file(BACKUP)).st_mtime
        self.assertGreaterEqual(written, started - 2)
        self.assertLessEqual(written, time.time() + 2)

    def test_the_backup_never_lets_anyone_read_what_the_start_up_file_does_not(self):
        # Where the old backup's owner, mode or ACL would show the start-up
        # file's lines to someone the start-up file shuts out, the new backup
        # takes the start-up file's access (keeping no group or other bit the
        # old backup lacked); otherwise the old backup's, narrower or not.
        needs_root(self)
        cases = [
            # (what, start-up file (mode, owner, acl), old backup (mode, owner, acl),
            #  new backup (mode, owner, acl entry for nobody))
            ("others read the backup", (0o600, 0, None), (0o644, 0, None), (0o600, 0, None)),
            ("another owner", (0o600, 0, None), (0o600, 4321, None), (0o600, 0, None)),
            ("an ACL lets nobody read", (0o600, 0, None), (0o600, 0, "u:nobody:r--"),
             (0o600, 0, None)),
            ("a narrower backup", (0o644, 0, None), (0o600, 0, None), (0o600, 0, None)),
            ("everyone reads both", (0o644, 0, None), (0o604, 4321, None), (0o604, 4321, None)),
            ("no bit gained", (0o660, 0, None), (0o604, 0, None), (0o600, 0, None)),
        ]
        for what, startup, backup, expected in cases:
            with self.subTest(what):
                for name, (mode, owner, acl) in ((STARTUP, startup), (BACKUP, backup)):
                    self.drive.write(name, OLD if name == STARTUP else OLDER)
                    os.chown(self.drive.file(name), owner, 0)
                    os.chmod(self.drive.file(name), mode)
                    subprocess.run(["setfacl", "-b", self.drive.file(name)], check=True)
                    if acl is not None:
                        setfacl(self.drive.file(name), acl)
                result = run(["x"], self.drive)
                self.assertEqual(result.returncode, 0, result.stdout)
                st = os.stat(self.drive.file(BACKUP))
                acl = getfacl(self.drive.file(BACKUP))
                self.assertEqual((st.st_mode & 0o7777, st.st_uid), expected[:2])
                named = any(line.startswith("user:") and not line.startswith("user::")
                            for line in acl)
                self.assertEqual(named, expected[2] is not None, acl)

    def test_set_id_bits_owner_and_group_are_kept(self):
        needs_root(self)
        for mode, uid, gid in ((0o2750, 0, 2345), (0o4755, 1234, 0), (0o6710, 1234, 2345),
                               (0o1644, 0, 0), (0o640, 0, 2345)):
            with self.subTest(mode=oct(mode), uid=uid, gid=gid):
                with Drive() as drive:
                    drive.write(STARTUP, OLD)
                    os.chown(drive.file(STARTUP), uid, gid)
                    os.chmod(drive.file(STARTUP), mode)
                    result = run(["x"], drive)
                    self.assertEqual(result.returncode, 0, result.stdout)
                    st = os.stat(drive.file(STARTUP))
                    self.assertEqual((oct(st.st_mode & 0o7777), st.st_uid, st.st_gid),
                                     (oct(mode), uid, gid))
                    self.assertEqual(drive.read(STARTUP), NEW)


class InheritedAcl(DriveCase):
    def test_a_folder_default_acl_never_reaches_a_file_that_had_no_acl(self):
        needs_acl(self)
        self.drive.write(STARTUP, OLD)
        self.drive.write(BACKUP, OLDER)
        os.chmod(self.drive.file(STARTUP), 0o600)
        os.chmod(self.drive.file(BACKUP), 0o600)
        # Set after the files were made: a new file in the folder inherits it.
        setfacl(self.drive.path, "d:u:nobody:rwx")
        before = {name: file_state(self.drive.file(name)) for name in (STARTUP, BACKUP)}
        for word in ("x", "y"):
            result = run([word], self.drive)
            self.assertEqual(result.returncode, 0, result.stdout)
        for name in (STARTUP, BACKUP):
            after = file_state(self.drive.file(name))
            self.assertNotIn(ACL_ACCESS, dict(after.attributes), name)
            self.assertEqual((after.mode, after.acl), (before[name].mode, before[name].acl), name)


class NeverWidened(DriveCase):
    def setUp(self):
        super().setUp()
        problem = fi.strace_problem()
        if problem:
            self.skipTest("fault injection needs strace: " + problem)

    def test_an_acl_that_cannot_be_given_to_the_new_file_fails_the_run(self):
        needs_root(self)
        # Refused, or a file system that keeps no ACL: either way the new file
        # would let in more than the old one did.
        for injection in ("fsetxattr:error=EPERM", "fsetxattr:error=EOPNOTSUPP"):
            for extra in (True, False):
                with self.subTest(injection=injection, other_attributes=extra):
                    with Drive() as drive:
                        drive.write(STARTUP, OLD)
                        drive.write(BACKUP, OLDER)
                        os.chmod(drive.file(STARTUP), 0o640)
                        setfacl(drive.file(STARTUP), "u:nobody:rw-")
                        if extra:
                            dress(drive.file(STARTUP), samba_record("smbd-archive-bat"))
                        before = folder_state(drive.path)
                        inode = os.stat(drive.file(STARTUP)).st_ino
                        status, out, calls = rc.run_injected(["x"], drive.path, [injection],
                                                             trace="fsetxattr")
                        injected = [call for call in calls if call.injected]
                        self.assertTrue(injected, "no attribute was set with fsetxattr")
                        self.assertEqual(status, 255, out)
                        self.assertIn(report("Path/File access error"), out)
                        self.assertEqual(folder_state(drive.path), before)
                        self.assertEqual(os.stat(drive.file(STARTUP)).st_ino, inode)

    def test_a_file_system_that_keeps_no_mode_or_attributes_is_no_failure(self):
        # Such as a FUSE file system: a plain file carries nothing to lose.
        for injections in (["fchmod:error=ENOSYS"], ["fsetxattr:error=EOPNOTSUPP"],
                           ["fchown:error=ENOSYS", "fchmod:error=ENOSYS",
                            "fsetxattr:error=EOPNOTSUPP"]):
            with self.subTest(injections=injections):
                with Drive() as drive:
                    drive.write(STARTUP, OLD)
                    os.chmod(drive.file(STARTUP), 0o644)
                    status, out, _ = rc.run_injected(["x"], drive.path, injections,
                                                     trace="fchmod,fchown,fsetxattr")
                    self.assertEqual(status, 0, out)
                    self.assertEqual(drive.read(STARTUP), NEW)
                    self.assertEqual(drive.read(BACKUP), OLD)
                    self.assertEqual(drive.names(), [STARTUP, BACKUP])


if __name__ == "__main__":
    unittest.main()
