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


def wait_for(condition, what, process=None):
    """Waits until `condition()` holds; raises after the patience runs out (or
    once `process`, a Popen, has ended without it)."""
    if not rc.wait_until(condition, process, timeout=_PATIENCE):
        raise AssertionError("gave up waiting for " + what)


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
    """The program on `drive` with `args` under strace, stopped (SIGSTOP) right
    after the `n`-th call `name` of each (name, n) in `holds` (`n` as
    strace's `when` takes it: 3, or "1+" for every one), and at each kept
    stopped until let_go(). `injections` go in too; the program runs as
    `user` where one is named; `trace` names further calls to record.

    The one way to see a stop: strace's line for it in the trace and the
    process in its stop. A `with` block (or close()) always ends the run, so
    that no stopped run is left holding a lock for the next test."""

    def __init__(self, args, drive, holds, injections=(), user=None, trace=()):
        self._tmp = tempfile.TemporaryDirectory(prefix="bootline-held-")
        self.trace = os.path.join(self._tmp.name, "trace.txt")
        self.errors = os.path.join(self._tmp.name, "errors.txt")
        names = []
        for name in [hold[0] for hold in holds] + list(trace):
            if name not in names:
                names.append(name)
        command = rc.strace_command(
            ["%s:signal=SIGSTOP:when=%s" % hold for hold in holds] + list(injections),
            ",".join(names), self.trace, user) + [BINARY]
        with open(self.errors, "wb") as errors:
            self.process = subprocess.Popen(command + list(args), stdin=subprocess.DEVNULL,
                                            stdout=subprocess.PIPE, stderr=errors,
                                            env=fi.traced_environment(drive))
        self.pid = rc.wait_for_child(self.process.pid, timeout=_PATIENCE)
        self.stops = 0
        if self.pid is None:
            self.close()
            raise AssertionError("strace started no program: " + self.story())

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def held(self):
        """Waits until the run stands stopped at its next hold: strace has seen
        the stop and the process is in it. False when the run ended first."""
        def stopped():
            try:
                with open(self.trace, encoding="utf-8", errors="replace") as src:
                    seen = src.read().count("--- stopped by SIGSTOP ---")
            except OSError:
                return False
            return seen > self.stops and process_state(self.pid) == "t"
        if not rc.wait_until(stopped, self.process, timeout=_PATIENCE):
            return False
        self.stops += 1
        return True

    def let_go(self):
        try:
            os.kill(self.pid, signal.SIGCONT)
        except ProcessLookupError:
            pass

    def finish(self):
        """Lets the run go and waits for its end: (exit status, standard output)."""
        self.let_go()
        return rc.finish(self.process, timeout=_PATIENCE)

    def calls(self):
        """The calls the trace recorded."""
        with open(self.trace, encoding="utf-8", errors="replace") as src:
            return fi.parse_trace(src.read())

    def story(self):
        """What the trace and /proc tell of the run, for a failure's message."""
        def tail(path):
            try:
                with open(path, encoding="utf-8", errors="replace") as src:
                    return "\n".join(src.read().splitlines()[-6:])
            except OSError:
                return "(none)"
        return "pid %s in state %s, strace's exit %s; the trace ends:\n%s\nstrace said: %s" % (
            self.pid, self.pid and process_state(self.pid), self.process.poll(),
            tail(self.trace), tail(self.errors))

    def close(self):
        """Ends the run, stopped or not, and removes its trace."""
        if self.pid is not None and process_state(self.pid) is not None:
            try:
                os.kill(self.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        if self.process.poll() is None:
            self.process.kill()
        self.process.communicate(timeout=_PATIENCE)
        self._tmp.cleanup()


def stopped_run(args, drive, call, when, while_stopped, trace=None):
    """Runs the program stopped right after its call `call` #`when` until
    `while_stopped(pid)` has returned; then it goes on. Returns (stopped,
    exit status, stdout, calls of `trace` or `call`): `stopped` is False when
    the run ended without stopping there, and `while_stopped` then never ran."""
    with HeldRun(args, drive, [(call, when)], trace=(trace or call).split(",")) as run:
        stopped = run.held()
        if stopped:
            try:
                while_stopped(run.pid)
            finally:
                run.let_go()
        status, out = run.finish()
        return stopped, status, out, run.calls()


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
