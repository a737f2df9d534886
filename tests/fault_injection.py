"""Runs the real program under strace, injecting a failure or a kill at one call.

strace counts `when=N` per system call of the injection set (and per process),
so each run injects into a single call name: `inject=write:...:when=5` hits the
fifth write of the run and no other call. A run is replayed exactly up to the
injected call, so the N-th call of a clean traced run tells which file the
injected call was about; every injected run checks that it hit that same file.
"""

import os
import re
import shutil
import subprocess
import tempfile
from dataclasses import dataclass, field

from drive_fixture import BACKUP, BINARY, STARTUP

# The calls through which the program meets the file system.
FILE_SYSTEM_CALLS = frozenset("""
    open openat openat2 creat read pread64 readv preadv write pwrite64 writev pwritev
    copy_file_range lseek ftruncate truncate fsync fdatasync sync_file_range fallocate close close_range
    unlink unlinkat rename renameat renameat2 link linkat symlink symlinkat
    mkdir mkdirat rmdir getdents64 stat fstat lstat newfstatat statx access faccessat
    faccessat2 getxattr fgetxattr lgetxattr setxattr fsetxattr lsetxattr chmod fchmod
    fchmodat fcntl flock getcwd chdir fchdir
""".split())

# The calls that put bytes into a file: a file's bytes may also be copied into
# another in the kernel.
WRITE_CALLS = frozenset({"write", "pwrite64", "writev", "pwritev", "copy_file_range"})
SYNC_CALLS = frozenset({"fsync", "fdatasync"})

# Every message the error report can carry.
REPORT_MESSAGES = frozenset({
    "Illegal function call", "Out of memory", "Out of string space", "Device fault",
    "Out of paper", "Bad file name or number", "File not found", "Bad file mode",
    "File already open", "Device I/O error", "Disk full", "Input past end of file",
    "Bad record number", "Bad file name", "Too many files", "Device unavailable",
    "Permission denied", "Disk not ready", "Disk-media error", "Path/File access error",
    "Path not found", "Feature removed", "Unprintable error",
})

# Calls whose quoted string is what they give back, not what they are about.
_PATH_IS_AN_ANSWER = frozenset({"getcwd", "readlink", "readlinkat"})
_CALL_LINE = re.compile(r"^(?:\d+\s+)?(\w+)\((.*)\)\s+=\s+(.*)$")
_FD_ARGUMENT = re.compile(r"^(-?\d+|AT_FDCWD)<(.*?)>")
_COPY_TARGET = re.compile(r"^\d+<.*?>, [^,]*, \d+<(.*?)>")
_QUOTED = re.compile(r'"((?:[^"\\]|\\.)*)"')
_REPORT = re.compile(rb"\r\n([^\r\n]*) in module BOOTLINE at address [0-9A-F]{4}:[0-9A-F]{4}\r\n")


@dataclass
class Call:
    """One system call of a trace taken with `strace -y`."""

    name: str
    args: str
    result: str

    @property
    def fd_path(self):
        """The path behind the first argument when it is a descriptor, else None."""
        match = _FD_ARGUMENT.match(self.args)
        if not match or match.group(1) == "AT_FDCWD":
            return None
        return match.group(2)

    @property
    def named_path(self):
        """The first quoted path argument (openat, unlink, newfstatat...), else None."""
        match = _QUOTED.search(self.args)
        return match.group(1) if match else None

    @property
    def quoted_paths(self):
        """Every quoted argument, in order: rename's second one is its target."""
        return _QUOTED.findall(self.args)

    @property
    def injected(self):
        return "(INJECTED)" in self.result


def parse_trace(text):
    """The calls of a trace file, in order; signal and exit lines are left out."""
    calls = []
    for line in text.splitlines():
        match = _CALL_LINE.match(line)
        if match:
            calls.append(Call(match.group(1), match.group(2), match.group(3)))
    return calls


# The host name of a new file until it takes its target's place: a dot, the
# program, the process id, then the target's name.
# A run's names: its process id, then a serial, or a serial, its host and its
# start; ".old." before the target's name for the second name.
_REPLACEMENT = re.compile(r"^\.bootline-(\d+)(?:-\d+(?:-[0-9a-f]{16}-\d+)?)?\.(?:old\.)?(.*)$")


def label(path, drive):
    """Names what a path is to the program: BAT, ZOR, folder, a pipe, or other.

    A new file that is to replace BAT or ZOR counts as that file; a relative
    path is taken in the drive folder (the program names its files relative to
    the folder it holds open)."""
    if path is None:
        return "none"
    if path.startswith("pipe:") or path.startswith("/dev/"):
        return "stream"
    if not path.startswith("/"):
        path = os.path.join(drive, path)
    if path.rstrip("/") == drive.rstrip("/"):
        return "folder"
    base = os.path.basename(path.replace(" (deleted)", ""))
    replacement = _REPLACEMENT.match(base)
    if replacement:
        base = replacement.group(2)
    base = base.upper()
    if os.path.dirname(path) == drive.rstrip("/") and base in (STARTUP, BACKUP):
        return base
    return "other"


def traced_environment(drive):
    """The environment of a run under strace with drive C at `drive`."""
    environment = dict(os.environ, BOOTLINE_DRIVE_C=drive)
    # LeakSanitizer cannot run under a tracer; a sanitizer build would
    # otherwise end every traced run with its own failure.
    environment["ASAN_OPTIONS"] = ":".join(
        filter(None, [environment.get("ASAN_OPTIONS"), "detect_leaks=0"]))
    return environment


def is_replacement(name):
    """Whether a host name is that of a new file not yet in its place."""
    return _REPLACEMENT.match(name) is not None


def own_names(folder, pid, target):
    """The names in `folder` of process `pid`'s new files for `target` (not its second names)."""
    found = []
    for name in sorted(os.listdir(folder)):
        match = _REPLACEMENT.match(name)
        if match and int(match.group(1)) == pid and match.group(2) == target and \
                ".old." + target != name[-len(target) - 5:]:
            found.append(name)
    return found


def call_target(call, drive):
    """The label of the file a call works on: its descriptor, else its named path.

    A call such as openat(dirfd, "name") works on the name in that folder."""
    if call.name in _PATH_IS_AN_ANSWER:
        return "none"
    if call.name == "copy_file_range":  # about the file it writes, its third argument
        written = _COPY_TARGET.match(call.args)
        return label(written.group(1) if written else None, drive)
    path = call.fd_path
    named = call.named_path
    if path is not None and named and not named.startswith("/") and call.name.endswith("at"):
        path = os.path.join(path, named)
    if path is None:
        path = call.named_path
        if path is not None and not path.startswith("/"):
            path = os.path.join(drive, path)
    return label(path, drive)


def strace_problem():
    """Why strace cannot be used here, or None when it can."""
    if shutil.which("strace") is None:
        return "strace is not installed"
    try:
        probe = subprocess.run(["strace", "-qq", "-o", "/dev/null", "/bin/true"],
                               stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=30)
    except (OSError, subprocess.TimeoutExpired) as error:
        return "strace does not run: %s" % error
    if probe.returncode != 0:
        return "ptrace is not permitted: " + probe.stderr.decode(errors="replace").strip()
    return None


@dataclass
class TracedRun:
    """The outcome of one run under strace."""

    returncode: int
    stdout: bytes
    calls: list
    startup: bytes = None  # None when the file is absent
    backup: bytes = None
    names: list = field(default_factory=list)
    drive: str = ""
    # The untraced run made after this one on the same drive, if asked for.
    second: "TracedRun" = None
    # What the run wrote on standard error (why it failed).
    stderr: bytes = b""

    @property
    def killed(self):
        return self.returncode == -9

    def reports(self):
        """The messages of the error reports in standard output, in order."""
        return [m.decode(errors="replace") for m in _REPORT.findall(self.stdout)]


def _read(path):
    if not os.path.isfile(path):
        return None
    with open(path, "rb") as src:
        return src.read()


def _drive_state(returncode, stdout, calls, drive, stderr=b""):
    run = TracedRun(returncode, stdout, calls, drive=drive, stderr=stderr)
    run.startup = _read(os.path.join(drive, STARTUP))
    run.backup = _read(os.path.join(drive, BACKUP))
    run.names = sorted(os.listdir(drive))
    return run


def traced_run(startup_bytes, args, trace=None, inject=None, timeout=60, backup_bytes=None,
               then=None):
    """Runs the program on a fresh drive C: that holds the start-up file (and
    the backup, when `backup_bytes` is given).

    `trace` is the set of calls to record (all when None); `inject` an strace
    injection such as "write:error=EIO:when=5"; `then` the arguments of a
    second, untraced run on the same drive afterwards. The files are read back
    and the drive removed before this returns."""
    with tempfile.TemporaryDirectory(prefix="bootline-faults-") as root:
        drive = os.path.join(root, "C")
        os.mkdir(drive)
        with open(os.path.join(drive, STARTUP), "wb") as out:
            out.write(startup_bytes)
        if backup_bytes is not None:
            with open(os.path.join(drive, BACKUP), "wb") as out:
                out.write(backup_bytes)
        trace_file = os.path.join(root, "trace.txt")
        command = ["strace", "-f", "-qq", "-y", "-o", trace_file]
        if trace:
            command += ["-e", "trace=" + trace]
        if inject:
            command += ["-e", "inject=" + inject]
        result = subprocess.run(command + [BINARY] + list(args), stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                env=traced_environment(drive), timeout=timeout)
        with open(trace_file, encoding="utf-8", errors="replace") as src:
            calls = parse_trace(src.read())
        run = _drive_state(result.returncode, result.stdout, calls, drive, result.stderr)
        if then is not None:
            again = subprocess.run([BINARY] + list(then), stdin=subprocess.DEVNULL,
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                   env=traced_environment(drive), timeout=timeout)
            run.second = _drive_state(again.returncode, again.stdout, [], drive)
        return run


def program_calls(calls):
    """The file-system calls of a clean run after the loader has done its work.

    Returns a list of (name, N, call) where N counts the calls of that name
    from the start of the process, as strace's `when` does. The loader phase
    ends with the last call that touches a shared library."""
    loader_end = 0
    for index, call in enumerate(calls):
        if ".so" in call.args:
            loader_end = index + 1
    seen = {}
    chosen = []
    for index, call in enumerate(calls):
        seen[call.name] = seen.get(call.name, 0) + 1
        if index >= loader_end and call.name in FILE_SYSTEM_CALLS:
            chosen.append((call.name, seen[call.name], call))
    return chosen


def injected_call(run):
    """The call that strace tampered with in a run traced with trace=<that call>."""
    for call in run.calls:
        if call.injected:
            return call
    return None
