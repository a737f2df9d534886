"""Runs the real program on temporary drive folders, without a terminal."""

import os
import subprocess
import tempfile
import unittest

BINARY = os.environ.get("BOOTLINE_BINARY", os.path.join(
    os.path.dirname(__file__), "..", "build", "bootline"))

STARTUP = "AUTOEXEC.BAT"
BACKUP = "AUTOEXEC.ZOR"


class Closing:
    """A fixture that a `with` block closes when it ends, however it ends."""

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def read_file(folder, name):
    """The bytes of `name` in `folder`, or None where there is no such file."""
    try:
        with open(os.path.join(folder, name), "rb") as src:
            return src.read()
    except FileNotFoundError:
        return None


class FolderFiles:
    """The files of a drive's folder, `self.path`, by name."""

    def file(self, name):
        return os.path.join(self.path, name)

    def write(self, name, data):
        with open(self.file(name), "wb") as out:
            out.write(data)

    def read(self, name):
        with open(self.file(name), "rb") as src:
            return src.read()

    def exists(self, name):
        return os.path.lexists(self.file(name))


class Drive(Closing, FolderFiles):
    """A temporary folder that stands for drive C:.

        with Drive() as drive:
            drive.write(STARTUP, crlf(b"PATH C:\\DOS", b"WIN"))
    """

    def __init__(self):
        self._tmp = tempfile.TemporaryDirectory(prefix="bootline-drive-")
        self.path = self._tmp.name

    def close(self):
        os.system("chmod -R u+w " + self.path + " 2>/dev/null")
        self._tmp.cleanup()

    def names(self):
        return sorted(os.listdir(self.path))

    def set_attributes(self, name, value):
        """Sets the DOS attributes of a file as user.DOSATTRIB holds them (b"0x2")."""
        set_attributes(self.file(name), value)


class DriveCase(unittest.TestCase):
    """A test with a fresh drive C: of its own in self.drive."""

    def setUp(self):
        self.drive = Drive()
        self.addCleanup(self.drive.close)


def set_attributes(path, value):
    """Sets user.DOSATTRIB of `path` to `value` (bytes such as b"0x1")."""
    os.setxattr(path, "user.DOSATTRIB", value)


PAGE = 4096


class TinyDisk(Closing):
    """A tmpfs of a few pages mounted on a temporary folder."""

    def __init__(self, pages):
        self.path = tempfile.mkdtemp(prefix="bootline-tmpfs-")
        result = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=%d" % (pages * PAGE),
                                 "tmpfs", self.path], stderr=subprocess.PIPE)
        self.mounted = result.returncode == 0
        self.error = result.stderr.decode(errors="replace")

    @classmethod
    def for_test(cls, case, pages):
        """One for the test `case`, unmounted at its end; the test is skipped
        where no tmpfs can be mounted (it needs root)."""
        disk = cls(pages)
        if not disk.mounted:
            os.rmdir(disk.path)
            case.skipTest("cannot mount a tmpfs here (needs root): " + disk.error)
        case.addCleanup(disk.close)
        return disk

    def file(self, name):
        return os.path.join(self.path, name)

    def leave_free(self, pages):
        """Fills the disk, then frees exactly `pages` pages."""
        filler = self.file("FILLER")
        fd = os.open(filler, os.O_WRONLY | os.O_CREAT, 0o644)
        try:
            while os.write(fd, b"\0" * PAGE) == PAGE:
                pass
        except OSError:
            pass
        finally:
            os.close(fd)
        size = os.path.getsize(filler) // PAGE * PAGE
        os.truncate(filler, max(0, size - pages * PAGE))

    def close(self):
        subprocess.run(["umount", self.path])
        os.rmdir(self.path)


def run(args, drive=None, env=None, stdin=subprocess.DEVNULL, timeout=60, extra_env=None):
    """Runs the program with stdout and stderr captured (so redirected).

    Returns the CompletedProcess; stdout holds raw bytes."""
    environment = dict(os.environ if env is None else env)
    if drive is not None:
        environment["BOOTLINE_DRIVE_C"] = drive.path if isinstance(drive, Drive) else drive
    if extra_env:
        environment.update(extra_env)
    return subprocess.run([BINARY] + list(args), stdin=stdin, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, env=environment, timeout=timeout)


def run_to_file(args, drive, stdin=subprocess.DEVNULL):
    """Runs the program with standard output sent to a real file.

    Returns the exit status and the bytes written."""
    environment = dict(os.environ, BOOTLINE_DRIVE_C=drive.path)
    with tempfile.TemporaryFile() as out:
        status = subprocess.run([BINARY] + list(args), stdin=stdin, stdout=out,
                                stderr=subprocess.PIPE, env=environment, timeout=60).returncode
        out.seek(0)
        return status, out.read()


def crlf(*lines):
    """The bytes of lines each ended by CR LF."""
    return b"".join(line + b"\r\n" for line in lines)


def report(message):
    """The start of an error report for `message`, up to the address."""
    return b"\r\n" + message.encode() + b" in module BOOTLINE at address "
