"""A run of the real program stopped between two of its system calls while a
test does what another program would do there, then let go.

strace stops the program with SIGSTOP right after its N-th call of one name
(`inject=NAME:signal=SIGSTOP:when=N`: the call is made, then the signal comes).
The test waits for the stop itself, as strace reports it, never for a time,
so a busy machine only makes it slower."""

import os
import platform
import signal
import subprocess
import tempfile
import time

import fault_injection as fi
import run_control as rc
from drive_fixture import BINARY

# How long a step may take to be reached on the slowest build; only a hang
# waits this long.
_PATIENCE = 240 if rc.SANITIZED else 60


def process_state(pid):
    """The state letter /proc gives `pid` ('R', 'S', 't', 'T', 'Z'...), or None once it has gone."""
    try:
        with open("/proc/%d/stat" % pid) as src:
            return src.read().rsplit(")", 1)[1].split()[0]
    except (OSError, IndexError):
        return None


def wait_for(condition, what):
    """Waits until `condition()` holds; raises after the patience runs out."""
    deadline = time.monotonic() + _PATIENCE
    while not condition():
        if time.monotonic() > deadline:
            raise AssertionError("gave up waiting for " + what)
        time.sleep(0.002)


def step_counts(args, drive, names, user=None):
    """How many calls of each of `names` a clean traced run on `drive` makes:
    the steps a held run can stop after."""
    status, out, calls = rc.run_injected(args, drive, [], trace=",".join(names), user=user)
    if status != 0:
        raise AssertionError("the clean run failed (exit %d): %r" % (status, out))
    return {name: rc.count_calls(calls, name) for name in names}


def steps(args, drive, names, user=None):
    """(name, number) for every call of `names` a clean run on `drive` makes."""
    counts = step_counts(args, drive, names, user)
    return [(name, n) for name in names for n in range(1, counts[name] + 1)]


class HeldRun:
    """The program on `drive` with `args`, stopped after its `number`-th call
    `name` until `go_on()`; `finish()` gives (exit status, standard output)."""

    def __init__(self, args, drive, name, number, injections=(), user=None):
        """The program runs as `user` where one is named."""
        self._tmp = tempfile.TemporaryDirectory(prefix="bootline-held-")
        injection = "%s:signal=SIGSTOP:when=%d" % (name, number)
        self._trace = os.path.join(self._tmp.name, "trace.txt")
        command = rc.strace_command([injection] + list(injections), name, self._trace,
                                    user) + [BINARY]
        self.process = rc.start(args, drive, command)
        self.program = rc.wait_for_child(self.process.pid, timeout=_PATIENCE)
        if self.program is None:
            raise AssertionError("strace started no program")

    def wait_held(self):
        """True once the program is stopped at its step; False when it ended
        without reaching it. strace writes its line for the stop once the
        program is in it for good (before that, it passes through stops of
        strace's own)."""
        held = []

        def stopped_or_gone():
            try:
                with open(self._trace, encoding="utf-8", errors="replace") as src:
                    if "--- stopped by SIGSTOP ---" in src.read():
                        held.append(True)
                        return True
            except FileNotFoundError:
                pass
            return self.process.poll() is not None

        wait_for(stopped_or_gone, "the run to reach its step")
        return bool(held)

    def go_on(self):
        try:
            os.kill(self.program, signal.SIGCONT)
        except ProcessLookupError:
            pass

    def finish(self):
        self.go_on()
        status, out = rc.finish(self.process, timeout=_PATIENCE)
        self._tmp.cleanup()
        return status, out


class OtherProgram:
    """Another program that does `code` (Python) now: it may be kept waiting
    in an open by a lease the held run has, or be done at once;
    `wait_blocked_or_done()` waits for either."""

    # open and openat, by number, as /proc shows the call a process is in.
    _OPENS = {"x86_64": {2, 257}, "aarch64": {56}}.get(platform.machine(), set())

    def __init__(self, code):
        self.process = subprocess.Popen(
            ["/usr/bin/python3", "-c", "import os, sys\nprint('ready', flush=True)\n" + code],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE)

    def wait_blocked_or_done(self):
        # Past its start-up it does its one thing next.
        self.process.stdout.readline()

        def blocked_or_done():
            if self.process.poll() is not None:
                return True
            return (process_state(self.process.pid) == "S" and
                    rc.current_syscall(self.process.pid) in self._OPENS)

        wait_for(blocked_or_done, "the other program to be kept waiting or to end")

    def finish(self):
        _, err = self.process.communicate(timeout=_PATIENCE)
        return self.process.returncode, err


def leftovers(folder):
    """The program's dot names left in `folder`."""
    return sorted(name for name in os.listdir(folder) if fi.is_replacement(name))
