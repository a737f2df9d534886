"""Names never lead outside the drive, whether the kernel resolves them beneath
the drive's handle (openat2) or, where it lacks openat2, the program walks
them itself: a link to a sibling folder whose name starts with the drive's
(/x/drive2 beside /x/drive) leads outside like any other."""

import os
import tempfile
import unittest

import fault_injection as fi
import run_control as rc
from drive_fixture import BACKUP, STARTUP, crlf, report

OLD = crlf(b"REM OLD", b"PATH C:\\DOS", b"WIN")
NEW = crlf(b"REM OLD", b"PATH C:\\DOS", b"X", b"WIN")
SIBLING = crlf(b"REM the sibling's own start-up file")

# How names are resolved: by the kernel, or by the program's own walk where
# openat2 is missing (an older kernel answers ENOSYS).
RESOLVERS = {"kernel": [], "own walk": ["openat2:error=ENOSYS"]}


class Walk(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        problem = fi.strace_problem()
        if problem:
            raise unittest.SkipTest("taking openat2 away needs strace: " + problem)

    def layout(self, target):
        """root/drive with AUTOEXEC.BAT a link to `target` (formatted with the
        root), root/drive/REAL/START.BAT, root/drive/2/AUTOEXEC.BAT (where
        root/drive2/AUTOEXEC.BAT would be, were drive2 taken for a folder of
        drive) and root/drive2/AUTOEXEC.BAT."""
        root = tempfile.TemporaryDirectory(prefix="bootline-walk-")
        self.addCleanup(root.cleanup)
        drive = os.path.join(root.name, "drive")
        os.makedirs(os.path.join(drive, "REAL"))
        os.makedirs(os.path.join(drive, "2"))
        os.makedirs(os.path.join(root.name, "drive2"))
        for path, data in ((os.path.join(drive, "REAL", "START.BAT"), OLD),
                           (os.path.join(root.name, "drive2", STARTUP), SIBLING),
                           (os.path.join(drive, "2", STARTUP), SIBLING),
                           (os.path.join(root.name, "outside.bat"), SIBLING)):
            with open(path, "wb") as out:
                out.write(data)
        os.symlink(target.format(root=root.name), os.path.join(drive, STARTUP))
        return root.name, drive

    def read(self, *parts):
        with open(os.path.join(*parts), "rb") as src:
            return src.read()

    def test_links_inside_the_drive_are_followed_by_either_resolver(self):
        for resolver, injections in RESOLVERS.items():
            for target in ("REAL/START.BAT", "./REAL/../REAL/START.BAT",
                           "{root}/drive/REAL/START.BAT"):
                with self.subTest(resolver=resolver, target=target):
                    root, drive = self.layout(target)
                    status, out, calls = rc.run_injected(["x"], drive, injections, trace="openat2")
                    if injections:
                        self.assertTrue(any(call.injected for call in calls), "openat2 unused")
                    self.assertEqual(status, 0, out)
                    self.assertEqual(self.read(drive, "REAL", "START.BAT"), NEW)
                    self.assertEqual(self.read(drive, BACKUP), OLD)
                    self.assertEqual(self.read(root, "drive2", STARTUP), SIBLING)

    def test_links_out_of_the_drive_lead_nowhere_with_either_resolver(self):
        for resolver, injections in RESOLVERS.items():
            # Up from the drive's root is out of it, even where the root
            # holds what the rest of the link names (REAL/START.BAT).
            for target in ("../drive2/" + STARTUP, "{root}/drive2/" + STARTUP, "../outside.bat",
                           "REAL/../../drive2/" + STARTUP, "{root}/drive/../drive2/" + STARTUP,
                           "../REAL/START.BAT", "REAL/../../REAL/START.BAT",
                           "{root}/drive/../REAL/START.BAT"):
                with self.subTest(resolver=resolver, target=target):
                    root, drive = self.layout(target)
                    status, out, _ = rc.run_injected(["x"], drive, injections, trace="openat2")
                    self.assertEqual(status, 255, out)
                    self.assertIn(report("File not found"), out)
                    self.assertEqual(self.read(root, "drive2", STARTUP), SIBLING)
                    self.assertEqual(self.read(root, "outside.bat"), SIBLING)
                    self.assertEqual(sorted(os.listdir(drive)), ["2", STARTUP, "REAL"])
                    self.assertEqual(self.read(drive, "2", STARTUP), SIBLING)
                    self.assertEqual(sorted(os.listdir(os.path.join(root, "drive2"))), [STARTUP])


if __name__ == "__main__":
    unittest.main()
