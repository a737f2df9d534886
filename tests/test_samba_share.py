"""Drive C: shared by Samba: a client's open handle is never replaced under it
(its writes would vanish), with smbd's kernel oplocks on or off; and what
Samba keeps of a file (its Windows ACL, its streams) stays with it."""

import os
import unittest

import samba_server as smb
from drive_fixture import BACKUP, STARTUP, DriveCase, crlf, report, run
from file_state import xattrs

OLD = crlf(b"REM OLD", b"PATH C:\\DOS", b"WIN")
NEW = crlf(b"REM OLD", b"PATH C:\\DOS", b"X", b"WIN")
OLDER = crlf(b"REM an earlier backup")
LATE = b"REM written through the share\r\n"
STREAM = "user.DosStream.notes:$DATA"
DENIED_SID = "S-1-5-21-1111-2222-3333-1234"


class SambaCase(DriveCase):
    def setUp(self):
        problem = smb.problem()
        if problem:
            self.skipTest("no Samba: " + problem)
        super().setUp()
        self.drive.write(STARTUP, OLD)
        self.drive.write(BACKUP, OLDER)

    def serve(self, **options):
        server = smb.SambaServer(self.drive.path, **options)
        self.addCleanup(server.close)
        return server


class OpenHandle(SambaCase):
    def test_a_client_that_only_reads_under_a_batch_oplock_never_fails_a_run(self):
        # With kernel oplocks smbd holds a lease for the client's oplock: the
        # run's open breaks it and waits, as any reader's open does, until the
        # lease goes (this client of the bindings does not answer a break to
        # level II, so smbd lets the kernel's lease-break time run out, as it
        # does for `head`), and the run then succeeds; the client keeps
        # reading the text it opened. (The 45 s are waited once, in the
        # release build; the sanitizers' build meets the wait in the unit
        # test of a lease holder that answers.)
        if os.environ.get("BOOTLINE_SANITIZED") == "1":
            self.skipTest("the lease-break time is waited in the release build")
        server = self.serve(kernel_oplocks=True)
        conn = server.connect(True)
        fnum = conn.create(STARTUP, CreateFlags=smb.REQUEST_OPLOCK | smb.REQUEST_BATCH_OPLOCK,
                           DesiredAccess=smb.GENERIC_READ, ShareAccess=smb.SHARE_ALL,
                           CreateDisposition=smb.FILE_OPEN)
        result = run(["x"], self.drive, timeout=240)
        self.assertEqual(result.returncode, 0, result.stdout)
        self.assertEqual(self.drive.read(STARTUP), NEW)
        self.assertEqual(self.drive.read(BACKUP), OLD)
        self.assertEqual(conn.read(fnum, 0, 4096), OLD)
        conn.close(fnum)

    def test_a_client_holding_the_file_open_for_writing_keeps_it(self):
        # smbd's kernel oplocks take a lease of their own that the run's open
        # breaks: the SMB1 client answers the break, the SMB2 one cannot.
        for kernel_oplocks, smb1 in ((False, False), (False, True), (True, True)):
            with self.subTest(kernel_oplocks=kernel_oplocks, smb1=smb1):
                self.setUp()
                server = self.serve(kernel_oplocks=kernel_oplocks)
                before = self.drive.names()
                inode = os.stat(self.drive.file(STARTUP)).st_ino
                conn = server.connect(smb1)
                fnum = conn.create(STARTUP,
                                   CreateFlags=smb.REQUEST_OPLOCK | smb.REQUEST_BATCH_OPLOCK,
                                   DesiredAccess=smb.GENERIC_READ | smb.GENERIC_WRITE,
                                   ShareAccess=smb.SHARE_ALL, CreateDisposition=smb.FILE_OPEN)
                result = run(["x"], self.drive)
                self.assertEqual(result.returncode, 255, result.stdout)
                self.assertIn(report("Permission denied"), result.stdout)
                # Opening the file here would wait for smbd's lease: look only.
                self.assertEqual(self.drive.names(), before)
                self.assertEqual(os.stat(self.drive.file(STARTUP)).st_ino, inode)
                self.assertEqual(self.drive.read(BACKUP), OLDER)
                self.assertEqual(conn.read(fnum, 0, 4096), OLD)
                conn.write(fnum, LATE, len(OLD))
                conn.close(fnum)
                self.assertEqual(self.drive.read(STARTUP), OLD + LATE,
                                 "the client's write did not reach the file")


class WhatSambaKeeps(SambaCase):
    def test_a_windows_acl_and_a_stream_set_through_the_share_stay(self):
        problem = smb.module_problem("acl_xattr", "streams_xattr")
        if problem:
            self.skipTest(problem)
        from samba.dcerpc import security
        conn = self.serve(modules="acl_xattr streams_xattr").connect()
        stream = conn.create(STARTUP + ":notes", DesiredAccess=smb.GENERIC_READ | smb.GENERIC_WRITE,
                             ShareAccess=smb.SHARE_ALL, CreateDisposition=smb.FILE_OPEN_IF)
        conn.write(stream, b"a note kept in a stream", 0)
        conn.close(stream)
        fnum = conn.create(STARTUP, DesiredAccess=smb.READ_CONTROL | smb.WRITE_DAC,
                           ShareAccess=smb.SHARE_ALL, CreateDisposition=smb.FILE_OPEN)
        sd = security.descriptor.from_sddl("D:(D;;FA;;;%s)(A;;FA;;;WD)" % DENIED_SID,
                                           security.dom_sid("S-1-5-21-1111-2222-3333"))
        conn.set_sd(fnum, sd, security.SECINFO_DACL)
        conn.close(fnum)
        before = xattrs(self.drive.file(STARTUP))
        self.assertIn("security.NTACL", before)
        self.assertIn(STREAM, before)

        result = run(["x"], self.drive)
        self.assertEqual(result.returncode, 0, result.stdout)
        self.assertEqual(self.drive.read(STARTUP), NEW)
        after = xattrs(self.drive.file(STARTUP))
        for name in before:
            if name != "user.DOSATTRIB":
                self.assertEqual(after.get(name), before[name], name)
        # And Samba itself still reads them back.
        fnum = conn.create(STARTUP, DesiredAccess=smb.READ_CONTROL, ShareAccess=smb.SHARE_ALL,
                           CreateDisposition=smb.FILE_OPEN)
        kept = conn.get_sd(fnum, security.SECINFO_DACL).as_sddl()
        conn.close(fnum)
        self.assertIn(DENIED_SID, kept)
        stream = conn.create(STARTUP + ":notes", DesiredAccess=smb.GENERIC_READ,
                             ShareAccess=smb.SHARE_ALL, CreateDisposition=smb.FILE_OPEN)
        self.assertEqual(conn.read(stream, 0, 100), b"a note kept in a stream")
        conn.close(stream)


if __name__ == "__main__":
    unittest.main()
