"""A QEMU machine holding disks, stopped before its first instruction (-S):
no operating system and no CPU time, only QEMU's block layer with the disks
open and locked as a running machine has them. Driven over QMP on a socket
that the test listens on, so that every wait is for something QEMU says or
does, never for a time."""

import json
import os
import select
import shutil
import socket
import subprocess
import time

QEMU = shutil.which("qemu-system-x86_64")
# Bounds a QEMU that hangs, so that such a fault fails the test instead of
# stopping the suite: no test waits this long when all is well.
STUCK = 120


def unavailable():
    """Why no machine can run here, or None."""
    if QEMU is None:
        return "qemu-system-x86_64 (qemu-system-x86) is not installed"
    accelerators = subprocess.run([QEMU, "-accel", "help"], stdin=subprocess.DEVNULL,
                                  stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    if b"tcg" not in accelerators.stdout.split():
        return "this qemu-system-x86_64 has no TCG to run a machine without KVM"
    return None


def locked_bytes(path):
    """The bytes of the file at `path` that OFD locks cover, as /proc/locks
    tells them (whoever holds them)."""
    st = os.stat(path)
    file_id = "%02x:%02x:%d" % (os.major(st.st_dev), os.minor(st.st_dev), st.st_ino)
    held = set()
    with open("/proc/locks") as src:
        for line in src:
            fields = line.split()
            if "OFDLCK" in fields and file_id in fields:
                start, end = fields[-2:]
                held.update(range(int(start), int(end) + 1))
    return held


def settled_locks(path, expected):
    """The bytes of `path` that OFD locks cover, once they are `expected`
    (or STUCK seconds have passed: then as they are). QEMU takes a disk's
    locks in steps: those of what it shares with no one may follow its
    answers on QMP by a moment, so they are waited for as they come."""
    deadline = time.monotonic() + STUCK
    while True:
        held = locked_bytes(path)
        if held == expected or time.monotonic() > deadline:
            return held
        time.sleep(0.002)


class MachineError(Exception):
    pass


class Machine:
    """A machine started with `drive_options` (-drive, -device); its disks
    stand open and locked once the constructor returns."""

    def __init__(self, folder, *drive_options):
        self.log_path = os.path.join(folder, "qemu.log")
        self.process = None
        self._qmp = None
        path = os.path.join(folder, "qmp")
        listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            listener.bind(path)
            listener.listen(1)
            with open(self.log_path, "wb") as log:
                self.process = subprocess.Popen(
                    [QEMU, "-S", "-accel", "tcg", "-nodefaults", "-display", "none", "-serial",
                     "none", "-monitor", "none", "-qmp", "unix:" + path, *drive_options],
                    stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT)
            ended = os.pidfd_open(self.process.pid)
            try:
                ready = select.select([listener, ended], [], [], STUCK)[0]
            finally:
                os.close(ended)
            if listener not in ready:
                raise MachineError("QEMU never connected to its QMP socket" + self._said())
            self._qmp, _ = listener.accept()
        except BaseException:
            self.close()
            raise
        finally:
            listener.close()
            os.unlink(path)
        self._qmp.settimeout(STUCK)
        self._replies = self._qmp.makefile("rb")
        try:
            if "QMP" not in self._next():
                raise MachineError("no QMP greeting" + self._said())
            self.command("qmp_capabilities")
            # Commands are answered from QEMU's main loop, which it enters
            # once the machine is built and its disks are open.
            self.disks = [block["inserted"] for block in self.command("query-block")
                          if "inserted" in block]
        except BaseException:
            self.close()
            raise

    def _said(self):
        with open(self.log_path, "rb") as log:
            said = log.read().decode(errors="replace").strip()
        return ": " + said if said else ""

    def _next(self):
        line = self._replies.readline()
        if not line:
            raise MachineError("QEMU closed its QMP socket" + self._said())
        return json.loads(line)

    def command(self, name, **arguments):
        message = {"execute": name}
        if arguments:
            message["arguments"] = arguments
        self._qmp.sendall(json.dumps(message).encode() + b"\n")
        while True:
            reply = self._next()
            if "error" in reply:
                raise MachineError("%s: %s" % (name, reply["error"]))
            if "return" in reply:
                return reply["return"]

    def quit(self):
        """Ends the machine as its user would, once it is gone."""
        self.command("quit")
        self.process.wait(timeout=STUCK)
        self.close()

    def kill(self):
        """Ends the machine as a crash would, once it is gone."""
        self.process.kill()
        self.process.wait(timeout=STUCK)
        self.close()

    def close(self):
        if self._qmp is not None:
            self._replies.close()
            self._qmp.close()
            self._qmp = None
        if self.process is not None and self.process.poll() is None:
            self.process.kill()
            self.process.wait(timeout=STUCK)
