"""Runs of the real program that a test steers while they go: held at their
lock, slowed or killed at a call by strace, or started in a pid namespace of
their own."""

import fcntl
import os
import platform
import shutil
import signal
import subprocess
import tempfile
import time

import fault_injection as fi
from drive_fixture import BINARY

SANITIZED = os.environ.get("BOOTLINE_SANITIZED") == "1"

# System call numbers, as /proc/<pid>/syscall shows them.
_SYSCALLS = {
    "x86_64": {"flock": 73, "fsync": 74, "fdatasync": 75, "renameat2": 316, "nanosleep": 35,
               "clock_nanosleep": 230},
    "aarch64": {"flock": 32, "fsync": 82, "fdatasync": 83, "renameat2": 276, "nanosleep": 101,
                "clock_nanosleep": 115},
}


def syscall_number(name):
    """The number of a system call on this machine, or None where it is not known here."""
    return _SYSCALLS.get(platform.machine(), {}).get(name)


def current_syscall(pid):
    """The number of the call `pid` is in, or None when it runs or has gone."""
    try:
        with open("/proc/%d/syscall" % pid) as src:
            first = src.read().split()[0]
    except (OSError, IndexError):
        return None
    return int(first) if first.lstrip("-").isdigit() else None


def wait_in_syscall(pid, names, timeout=None, process=None):
    """Waits until `pid` is inside one of the calls `names`; False on a timeout or
    when `process` (its Popen) has ended first."""
    numbers = {syscall_number(name) for name in names}
    deadline = time.monotonic() + (timeout or (60 if SANITIZED else 20))
    while time.monotonic() < deadline:
        if process is not None and process.poll() is not None:
            return False
        if current_syscall(pid) in numbers:
            return True
        time.sleep(0.005)
    return False


def wait_until(condition, process=None, timeout=None):
    """Waits until `condition()` holds; False on a timeout or once `process`
    (a Popen) has ended first."""
    deadline = time.monotonic() + (timeout or (60 if SANITIZED else 20))
    while time.monotonic() < deadline and (process is None or process.poll() is None):
        if condition():
            return True
        time.sleep(0.005)
    return False


def child_pids(pid):
    """The processes `pid` started (strace's tracee)."""
    found = []
    try:
        for task in os.listdir("/proc/%d/task" % pid):
            with open("/proc/%d/task/%s/children" % (pid, task)) as src:
                found += [int(n) for n in src.read().split()]
    except OSError:
        pass
    return found


def runs_binary(pid, binary=BINARY):
    """Whether process `pid` has started `binary` (not before its exec, nor another program)."""
    try:
        return os.path.realpath("/proc/%d/exe" % pid) == os.path.realpath(binary)
    except OSError:
        return False


def wait_for_child(pid, timeout=None, binary=BINARY):
    """The process that `pid` started to run `binary`, once it runs it; None on a
    timeout. strace starts short-lived children of its own first, to learn
    what the kernel's ptrace can do: those are never the program."""
    deadline = time.monotonic() + (timeout or (60 if SANITIZED else 20))
    while time.monotonic() < deadline:
        for child in child_pids(pid):
            if runs_binary(child, binary):
                return child
        time.sleep(0.005)
    return None


def stack_problem():
    """Why a process's kernel stack cannot be read here, or None when it can."""
    try:
        with open("/proc/self/stack") as src:
            src.read()
    except OSError as error:
        return "/proc/<pid>/stack cannot be read: %s" % error
    return None


def stopped_by_signal(pid):
    """Whether `pid` stands in a stop that a signal (SIGSTOP) put it in, traced or
    not; a traced process at one of its tracer's call stops is not."""
    try:
        with open("/proc/%d/stack" % pid) as src:
            stack = src.read()
    except OSError:
        return False
    return "do_signal_stop" in stack or "do_jobctl_trap" in stack


def lease_breaking(path):
    """Whether someone has begun to break a lease on the file at `path` (an open
    for writing waits for its holder), as /proc/locks tells."""
    st = os.stat(path)
    device = "%02x:%02x:%d" % (os.major(st.st_dev), os.minor(st.st_dev), st.st_ino)
    with open("/proc/locks") as src:
        for line in src:
            fields = line.split()
            if "LEASE" in fields and "BREAKING" in fields and device in fields:
                return True
    return False


class FolderLock:
    """An exclusive flock held on a folder, as a run holds it, until release()."""

    def __init__(self, folder):
        self.fd = os.open(folder, os.O_RDONLY | os.O_DIRECTORY)
        fcntl.flock(self.fd, fcntl.LOCK_EX)

    def release(self):
        if self.fd is not None:
            os.close(self.fd)
            self.fd = None


def start(args, drive, command=None):
    """Starts the program (or `command` ending in it) with drive C: at `drive`; a Popen."""
    return subprocess.Popen((command or [BINARY]) + list(args), stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            env=fi.traced_environment(drive))


def finish(process, timeout=None):
    """Waits for a started run; returns (exit status, standard output)."""
    out, _ = process.communicate(timeout=timeout or (240 if SANITIZED else 60))
    return process.returncode, out


def strace_command(injections=(), trace=None, output=os.devnull, user=None):
    """strace's command line for the given injections ("fsync:error=EIO:when=2" ...);
    the program runs as `user` where one is named."""
    command = ["strace", "-f", "-qq", "-y", "-o", output] + (["-u", user] if user else [])
    if trace:
        # strace injects only into calls it traces.
        names = trace.split(",")
        for injection in injections:
            names += [n for n in injection.split(":")[0].split(",") if n not in names]
        command += ["-e", "trace=" + ",".join(names)]
    for injection in injections:
        command += ["-e", "inject=" + injection]
    return command


def run_injected(args, drive, injections, trace=None, prefix=(), user=None):
    """Runs the program under strace with every injection of `injections` at
    once, as `user` where one is named; `prefix` goes before strace
    (unshare...). Returns (status, stdout, calls)."""
    with tempfile.TemporaryDirectory(prefix="bootline-trace-") as tmp:
        trace_file = os.path.join(tmp, "trace.txt")
        command = list(prefix) + strace_command(injections, trace, trace_file, user) + [BINARY]
        process = start(args, drive, command)
        out, err = process.communicate(timeout=240 if SANITIZED else 60)
        status = process.returncode
        if not os.path.exists(trace_file):
            raise RuntimeError("strace did not run: " + err.decode(errors="replace"))
        with open(trace_file, encoding="utf-8", errors="replace") as src:
            calls = fi.parse_trace(src.read())
    return status, out, calls


def count_calls(calls, name):
    return sum(1 for call in calls if call.name == name)


_namespace_problem = []


def pid_namespace_problem():
    """Why `unshare -fp` cannot run a program here, or None when it can."""
    if not _namespace_problem:
        if shutil.which("unshare") is None:
            _namespace_problem.append("unshare is not installed")
        else:
            probe = subprocess.run(["unshare", "-fp", "/bin/sh", "-c", "echo $$"],
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            if probe.returncode != 0 or probe.stdout.strip() != b"1":
                _namespace_problem.append("unshare -fp fails: " +
                                          probe.stderr.decode(errors="replace").strip())
            else:
                _namespace_problem.append(None)
    return _namespace_problem[0]
