"""A small file system of a given type, made in a sparse file and loop-mounted
on a temporary folder: a drive C: on btrfs or xfs."""

import os
import shutil
import subprocess
import tempfile

MIB = 1024 * 1024
# The smallest sizes the mkfs tools accept (mkfs.xfs 6 wants 300 MiB).
SIZES = {"btrfs": 128 * MIB, "xfs": 320 * MIB}


def _quiet(command):
    return subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)


class LoopDisk:
    """A mounted file system in self.path; self.problem says why there is none."""

    def __init__(self, kind):
        self.kind = kind
        self.problem = None
        self.device = None
        self.mounted = False
        self._image = None
        self.path = None
        try:
            self._make()
        except Exception:
            self.close()
            raise
        if self.problem:
            self.close()

    def _make(self):
        mkfs = shutil.which("mkfs." + self.kind)
        if os.geteuid() != 0:
            self.problem = "loop devices need root"
        elif shutil.which("losetup") is None:
            self.problem = "losetup is not installed"
        elif mkfs is None:
            self.problem = "mkfs.%s is not installed" % self.kind
        if self.problem:
            return
        fd, self._image = tempfile.mkstemp(prefix="bootline-%s-" % self.kind, suffix=".img")
        os.ftruncate(fd, SIZES[self.kind])  # sparse: costs what the file system writes
        os.close(fd)
        attached = _quiet(["losetup", "--find", "--show", self._image])
        if attached.returncode != 0:
            self.problem = "no loop device: " + attached.stdout.decode(errors="replace").strip()
            return
        self.device = attached.stdout.decode().strip()
        made = _quiet([mkfs, "-f" if self.kind in ("btrfs", "xfs") else "", self.device])
        if made.returncode != 0:
            self.problem = "mkfs.%s fails: %s" % (self.kind, made.stdout.decode(errors="replace")
                                                  .strip()[-300:])
            return
        self.path = tempfile.mkdtemp(prefix="bootline-mnt-")
        mounted = _quiet(["mount", "-t", self.kind, self.device, self.path])
        if mounted.returncode != 0:
            self.problem = "mounting %s fails: %s" % (self.kind, mounted.stdout.decode(
                errors="replace").strip())
            return
        self.mounted = True

    def folder(self, name):
        """A new folder on the disk, as a drive."""
        path = os.path.join(self.path, name)
        os.mkdir(path)
        return path

    def close(self):
        if self.mounted:
            if _quiet(["umount", self.path]).returncode != 0:
                _quiet(["umount", "-l", self.path])
            self.mounted = False
        if self.path:
            os.rmdir(self.path)
            self.path = None
        if self.device:
            _quiet(["losetup", "-d", self.device])
            self.device = None
        if self._image:
            os.unlink(self._image)
            self._image = None
