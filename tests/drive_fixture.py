"""Runs the real program on temporary drive folders, without a terminal."""

import os
import subprocess
import tempfile

BINARY = os.environ.get("BOOTLINE_BINARY", os.path.join(
    os.path.dirname(__file__), "..", "build", "bootline"))

STARTUP = "AUTOEXEC.BAT"
BACKUP = "AUTOEXEC.ZOR"


class Drive:
    """A temporary folder that stands for drive C:."""

    def __init__(self):
        self._tmp = tempfile.TemporaryDirectory(prefix="bootline-drive-")
        self.path = self._tmp.name

    def close(self):
        os.system("chmod -R u+w " + self.path + " 2>/dev/null")
        self._tmp.cleanup()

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

    def names(self):
        return sorted(os.listdir(self.path))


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
