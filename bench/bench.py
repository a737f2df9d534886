#!/usr/bin/python3
"""Whole runs of bootline against a shell peer doing the same job.

Each round runs, in turn, the program (`bootline MYPROG.EXE`), the peer

    cp AUTOEXEC.BAT AUTOEXEC.ZOR && sed -i '$i MYPROG.EXE' AUTOEXEC.BAT

and the synced peer, the same followed by `sync AUTOEXEC.BAT AUTOEXEC.ZOR`
(which puts both files on stable storage, as the program's closes do), both
through `sh -c`. Before every run the start-up file is written afresh from the
case's bytes and synced, and any backup is removed, so that every run starts
from the same state; standard input and output are /dev/null. A case's figure is the median
of its per-round ratios program / peer. Peak memory is the child's ru_maxrss.

Three diagnostic runs follow in each round (leave them out with
--no-breakdown): /bin/true (the cost of starting any process), the program
with no word (its start-up, the probe and the usage screen, no file written),
and the program with fsync and fdatasync made no-ops by an LD_PRELOAD shim (what
the syncs cost; never a way to run the program; the shim reaches the program
because it loads the system's C library). The size series (about 1 to 16 MB,
by line count and by line length) times the program with and without its
syncs. With --against, another build of the program (one from before a
change) runs in the same rounds of both cases, next to the program.

Usage:
    /usr/bin/python3 bench/bench.py [--binary PATH] [--against PATH] [--runs N] [--dir DIR]

Without --binary the program is built first, as a release build in
build-bench/ at the top of the repository:

    cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release
    cmake --build build-bench --target bootline

Needs a C compiler (`cc`) for the launcher and the shim. The report (markdown)
goes to standard output, progress to standard error.
"""

import argparse
import collections
import datetime
import os
import platform
import re
import shutil
import statistics
import subprocess
import sys
import tempfile

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DEFAULT_BUILD = os.path.join(REPO, "build-bench")
WORD = "MYPROG.EXE"
STARTUP = "AUTOEXEC.BAT"
BACKUP = "AUTOEXEC.ZOR"
PEER = "cp AUTOEXEC.BAT AUTOEXEC.ZOR && sed -i '$i MYPROG.EXE' AUTOEXEC.BAT"
SYNCED_PEER = PEER + " && sync AUTOEXEC.BAT AUTOEXEC.ZOR"
MIB = 1024 * 1024
LONG_LINE = 32000
MOST_LINES = 499
LONGEST_LINE = 32766

# Targets: the small run against the unsynced peer, the large run against
# the synced peer, the peak memory above the file's size.
SMALL_TARGET = 0.5
LARGE_TARGET = 0.9
MEMORY_MARGIN = 8 * MIB

# The runs are started by this small launcher, not by Python itself: a child
# that Python forks (or vforks) carries Python's resident size into its own
# peak (Linux folds the old address space's high-water mark into ru_maxrss at
# exec), so the program's peak would read as Python's. The launcher forks
# from a tiny address space, times fork to reap, and prints
# "nanoseconds maxrss_kib status user_us system_us".
LAUNCHER_SOURCE = r"""
#include <fcntl.h>
#include <stdio.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static long long micros(struct timeval t) { return t.tv_sec * 1000000LL + t.tv_usec; }

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  int in = open("/dev/null", O_RDONLY), out = open("/dev/null", O_WRONLY);
  if (in < 0 || out < 0) return 2;
  struct timespec start, end;
  clock_gettime(CLOCK_MONOTONIC, &start);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(in, 0);
    dup2(out, 1);
    close(in);
    close(out);
    execv(argv[1], argv + 1);
    _exit(127);
  }
  if (pid < 0) return 2;
  int status = 0;
  struct rusage usage;
  if (wait4(pid, &status, 0, &usage) != pid) return 2;
  clock_gettime(CLOCK_MONOTONIC, &end);
  long long ns = (end.tv_sec - start.tv_sec) * 1000000000LL + (end.tv_nsec - start.tv_nsec);
  printf("%lld %ld %d %lld %lld\n", ns, usage.ru_maxrss, status, micros(usage.ru_utime),
         micros(usage.ru_stime));
  return 0;
}
"""

# Diagnostic only: what the run costs without its syncs.
NO_SYNC_SOURCE = r"""
int fsync(int fd) { (void)fd; return 0; }
int fdatasync(int fd) { (void)fd; return 0; }
"""

Sample = collections.namedtuple("Sample", "wall peak user system")


def small_file():
    return b"@ECHO OFF\r\nPROMPT $P$G\r\nWIN\r\n"


def text_line(length, seed):
    """Printable bytes only: no CR, LF, NUL or 1Ah in the data."""
    pattern = ("SET PATH%03d=C:\\DOS;C:\\WINDOWS;C:\\UTIL\\BIN;" % (seed % 1000)).encode()
    return (pattern * (length // len(pattern) + 1))[:length]


def lines_file(count, length):
    return b"".join(text_line(length, n) + b"\r\n" for n in range(count))


def expected_result(data):
    lines = data.split(b"\r\n")[:-1]
    lines.insert(len(lines) - 1, WORD.encode())
    return b"".join(line + b"\r\n" for line in lines)


def compile_c(folder, name, source, flags):
    path = os.path.join(folder, name)
    with open(path + ".c", "w") as f:
        f.write(source)
    subprocess.run(["cc", "-O2"] + flags + ["-o", path, path + ".c"], check=True)
    return path


class Tools:
    """The program under test, the launcher, the shim and where drives go."""

    def __init__(self, binary, root, scratch, against=None):
        self.binary = binary
        # Another build of the program (before a change), timed in the same rounds.
        self.against = against
        self.root = root
        self.launcher = compile_c(scratch, "launcher", LAUNCHER_SOURCE, [])
        self.no_sync = compile_c(scratch, "no_sync.so", NO_SYNC_SOURCE, ["-shared", "-fPIC"])

    def spawn(self, argv, env):
        """One child run through the launcher."""
        done = subprocess.run([self.launcher] + argv, env=env, stdout=subprocess.PIPE,
                              check=True)
        ns, maxrss_kib, status, user_us, system_us = (int(f) for f in done.stdout.split())
        code = os.waitstatus_to_exitcode(status)
        if code != 0:
            raise RuntimeError("%s ended with status %d" % (argv, code))
        return Sample(ns / 1e9, maxrss_kib * 1024, user_us / 1e6, system_us / 1e6)


class Drive:
    """A folder standing for drive C:, reset to one start-up file per run."""

    def __init__(self, root, data):
        self.folder = tempfile.mkdtemp(prefix="bootline-bench-", dir=root)
        self.data = data

    def reset(self):
        """The start-up file alone, on stable storage as a start-up file long
        in place is: no run pays for writing back what an earlier one left."""
        for name in (STARTUP, BACKUP):
            try:
                os.unlink(os.path.join(self.folder, name))
            except FileNotFoundError:
                pass
        with open(os.path.join(self.folder, STARTUP), "wb") as f:
            f.write(self.data)
            f.flush()
            os.fsync(f.fileno())
        folder = os.open(self.folder, os.O_RDONLY | os.O_DIRECTORY)
        try:
            os.fsync(folder)
        finally:
            os.close(folder)

    def read(self, name):
        with open(os.path.join(self.folder, name), "rb") as f:
            return f.read()

    def remove(self):
        shutil.rmtree(self.folder, ignore_errors=True)


class Contenders:
    """Named runs on one drive: argv and additions to the environment."""

    def __init__(self, tools, drive, *, breakdown):
        self.tools = tools
        self.drive = drive
        self.env = {k: v for k, v in os.environ.items() if k not in ("TERM", "LD_PRELOAD")}
        self.env["BOOTLINE_DRIVE_C"] = drive.folder
        self.runs = collections.OrderedDict()
        self.runs["program"] = ([tools.binary, WORD], {})
        self.runs["peer"] = (["/bin/sh", "-c", PEER], {})
        self.runs["synced"] = (["/bin/sh", "-c", SYNCED_PEER], {})
        self.runs["true"] = (["/bin/true"], {})
        self.runs["no word"] = ([tools.binary], {})
        self.runs["no syncs"] = ([tools.binary, WORD], {"LD_PRELOAD": tools.no_sync})
        self.standard = ["program", "peer", "synced"] + (
            ["true", "no word", "no syncs"] if breakdown else [])
        if tools.against:
            self.runs["against"] = ([tools.against, WORD], {})
            self.standard.insert(1, "against")

    def run(self, name):
        """The peer works in the current folder: the drive's."""
        argv, extra = self.runs[name]
        self.drive.reset()
        here = os.getcwd()
        os.chdir(self.drive.folder)
        try:
            return self.tools.spawn(argv, dict(self.env, **extra))
        finally:
            os.chdir(here)

    def check(self):
        """One run of the program and of the peer, their files checked."""
        self.run("program")
        if (self.drive.read(STARTUP), self.drive.read(BACKUP)) != (
                expected_result(self.drive.data), self.drive.data):
            raise RuntimeError("the program's files are not the expected ones")
        self.run("peer")
        if self.drive.read(BACKUP) != self.drive.data:
            raise RuntimeError("the peer's backup is not the start-up file")

    def rounds(self, count, names=None):
        """Samples by name, one of each name per round, in turn."""
        names = names or self.standard
        self.check()
        samples = {name: [] for name in names}
        for _ in range(count):
            for name in names:
                samples[name].append(self.run(name))
        return samples


def median(samples, field="wall"):
    return statistics.median(getattr(s, field) for s in samples)


def ratio_median(numerators, denominators):
    return statistics.median(n.wall / d.wall for n, d in zip(numerators, denominators))


def compare_case(name, tools, data, runs, breakdown):
    drive = Drive(tools.root, data)
    try:
        samples = Contenders(tools, drive, breakdown=breakdown).rounds(runs)
    finally:
        drive.remove()
    return {
        "name": name,
        "size": len(data),
        "runs": runs,
        "samples": samples,
        "vs_peer": ratio_median(samples["program"], samples["peer"]),
        "vs_synced": ratio_median(samples["program"], samples["synced"]),
        "peak": max(s.peak for s in samples["program"]),
    }


def series_shapes():
    """The 3-line file, then files of about 1, 2, 4, 8 and 16 MB, by line count
    and by line length."""
    yield "3 lines", small_file()
    for megabytes in (1, 2, 4, 8, 16):
        target = megabytes * 1000 * 1000
        count = min(MOST_LINES, max(1, target // (LONG_LINE + 2)))
        yield "%d lines x %d B" % (count, LONG_LINE), lines_file(count, LONG_LINE)
        length = min(LONGEST_LINE, target // MOST_LINES - 2)
        yield "%d lines x %d B" % (MOST_LINES, length), lines_file(MOST_LINES, length)


def scaling_series(tools, runs):
    """Rows of file, size, then for the full run and the run without syncs:
    wall, wall per MB, marginal per MB over the 3-line file; then the peak."""
    rows = []
    base = {}
    for shape, data in series_shapes():
        drive = Drive(tools.root, data)
        try:
            contenders = Contenders(tools, drive, breakdown=True)
            samples = contenders.rounds(runs, ["program", "no syncs"])
        finally:
            drive.remove()
        size_mb = len(data) / 1e6
        row = [shape, len(data)]
        for name in ("program", "no syncs"):
            wall = median(samples[name])
            base.setdefault(name, wall)
            row += [wall, wall / size_mb, (wall - base[name]) / size_mb]
        rows.append(row + [max(s.peak for s in samples["program"])])
    return rows


def cmake_cache(binary):
    values = {}
    try:
        with open(os.path.join(os.path.dirname(binary), "CMakeCache.txt")) as f:
            for line in f:
                m = re.match(r"^([A-Za-z_]+):[A-Z]+=(.*)$", line.strip())
                if m:
                    values[m.group(1)] = m.group(2)
    except OSError:
        pass
    return values


def first_line(argv):
    try:
        return subprocess.run(argv, capture_output=True, text=True).stdout.splitlines()[0]
    except (OSError, IndexError):
        return "unknown"


def machine(binary, root):
    cpu = "unknown"
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                cpu = line.split(":", 1)[1].strip()
                break
    cache = cmake_cache(binary)
    compiler = cache.get("CMAKE_CXX_COMPILER", "c++")
    fs = " ".join(first_line(["findmnt", "-n", "-o", "FSTYPE,SOURCE,OPTIONS", "-T", root]).split())
    return [
        ("Date", datetime.datetime.now().strftime("%Y-%m-%d %H:%M")),
        ("CPU", "%s, %d cores" % (cpu, os.cpu_count())),
        ("Kernel", platform.release()),
        ("Temp folder", "%s: %s" % (root, fs)),
        ("Compiler", first_line([compiler, "--version"])),
        ("Build type", "%s (flags %r)" % (cache.get("CMAKE_BUILD_TYPE", "unknown"),
                                          cache.get("CMAKE_CXX_FLAGS_RELEASE", ""))),
        ("Binary", binary),
        ("Peer", "%s, %s, %s" % (os.path.realpath("/bin/sh"), first_line(["cp", "--version"]),
                                 first_line(["sed", "--version"]))),
    ]


def ms(seconds):
    return "%.2f ms" % (seconds * 1000)


def mib(size):
    return "%.2f MiB" % (size / MIB)


def verdict(ok):
    return "met" if ok else "NOT met"


def report_machine(facts):
    print("## Machine\n")
    for key, value in facts:
        print("- %s: %s" % (key, value))


def report_cases(cases):
    print("\n## Whole runs against the peer\n")
    print("Median wall time over the rounds; ratios are medians of the per-round ratios.\n")
    print("| Case | Size | Rounds | Program | Peer | Synced peer | Program/peer |"
          " Program/synced | Peak memory |")
    print("| --- | --- | --- | --- | --- | --- | --- | --- | --- |")
    for c in cases:
        s = c["samples"]
        print("| %s | %d B | %d | %s | %s | %s | %.3f | %.3f | %s |" % (
            c["name"], c["size"], c["runs"], ms(median(s["program"])), ms(median(s["peer"])),
            ms(median(s["synced"])), c["vs_peer"], c["vs_synced"], mib(c["peak"])))


def report_targets(small, large):
    print("\n## Targets\n")
    print("| Target | Figure | Verdict |")
    print("| --- | --- | --- |")
    print("| small run <= %.1f x peer | %.3f | %s |" % (
        SMALL_TARGET, small["vs_peer"], verdict(small["vs_peer"] <= SMALL_TARGET)))
    print("| large run <= %.1f x synced peer | %.3f | %s |" % (
        LARGE_TARGET, large["vs_synced"], verdict(large["vs_synced"] <= LARGE_TARGET)))
    for c in (small, large):
        limit = c["size"] + MEMORY_MARGIN
        print("| peak memory, %s, <= size + 8 MiB = %s | %s | %s |" % (
            c["name"], mib(limit), mib(c["peak"]), verdict(c["peak"] <= limit)))


def report_against(cases, against):
    if "against" not in cases[0]["samples"]:
        return
    print("\n## Against another build\n")
    print("`%s`, run in the same rounds as the program.\n" % against)
    print("| Case | Program | Other build | Program/other | Program/peer | Other/peer |")
    print("| --- | --- | --- | --- | --- | --- |")
    for c in cases:
        s = c["samples"]
        print("| %s | %s | %s | %.3f | %.3f | %.3f |" % (
            c["name"], ms(median(s["program"])), ms(median(s["against"])),
            ratio_median(s["program"], s["against"]), c["vs_peer"],
            ratio_median(s["against"], s["peer"])))


def report_breakdown(cases):
    if "true" not in cases[0]["samples"]:
        return
    print("\n## Where the time goes (medians of the same rounds)\n")
    print("`no word`: the program's start-up, probe and usage screen; `no syncs`: the full run"
          " with fsync and fdatasync made no-ops by an LD_PRELOAD shim (diagnostic only).\n")
    print("CPU times come from the kernel's tick-based accounting: coarse for runs of a few"
          " ms.\n")
    print("| Case | Run | Wall | User CPU | System CPU | Peak memory |")
    print("| --- | --- | --- | --- | --- | --- |")
    for c in cases:
        for name, samples in c["samples"].items():
            print("| %s | %s | %s | %s | %s | %s |" % (
                c["name"], name, ms(median(samples)), ms(median(samples, "user")),
                ms(median(samples, "system")), mib(max(s.peak for s in samples))))


def report_series(rows, runs):
    print("\n## Program time against file size (%d rounds each, median)\n" % runs)
    print("Marginal: (time - the 3-line file's time) / size. The syncs wait for the disk;"
          " the run without them shows the program's own work.\n")
    print("| File | Size | Wall | per MB | Marginal per MB | Wall, no syncs | per MB |"
          " Marginal per MB | Peak memory |")
    print("| --- | --- | --- | --- | --- | --- | --- | --- | --- |")
    for row in rows:
        shape, size, peak = row[0], row[1], row[-1]
        figures = " | ".join(ms(value) if size >= 1000 or n % 3 == 0 else "-"
                             for n, value in enumerate(row[2:-1]))
        print("| %s | %.2f MB | %s | %s |" % (shape, size / 1e6, figures, mib(peak)))


def build_default(folder=DEFAULT_BUILD):
    subprocess.run(["cmake", "-S", REPO, "-B", folder, "-G", "Ninja",
                    "-DCMAKE_BUILD_TYPE=Release"],
                   check=True, stdout=sys.stderr)
    subprocess.run(["cmake", "--build", folder, "--target", "bootline"],
                   check=True, stdout=sys.stderr)
    return os.path.join(folder, "bootline")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--binary", help="the program to time (default: build it)")
    parser.add_argument("--runs", type=int, default=200,
                        help="rounds of the small case (default 200); the large case takes"
                        " 30/200 as many, the size series half that, at least 5 each")
    parser.add_argument("--dir", default=tempfile.gettempdir(),
                        help="folder in which the drives are made (default: the temp folder)")
    parser.add_argument("--no-breakdown", action="store_true",
                        help="leave out the diagnostic runs")
    parser.add_argument("--against",
                        help="another build of the program (one before a change) to time in"
                        " the same rounds")
    args = parser.parse_args()
    binary = os.path.abspath(args.binary) if args.binary else build_default()
    large_runs = max(5, args.runs * 30 // 200)
    series_runs = max(5, large_runs // 2)
    breakdown = not args.no_breakdown
    with tempfile.TemporaryDirectory(prefix="bootline-bench-tools-") as scratch:
        against = os.path.abspath(args.against) if args.against else None
        tools = Tools(binary, os.path.abspath(args.dir), scratch, against)
        print("timing the small case...", file=sys.stderr)
        small = compare_case("3 lines", tools, small_file(), args.runs, breakdown)
        print("timing the large case...", file=sys.stderr)
        large = compare_case("499 lines x 32,000 B", tools, lines_file(MOST_LINES, LONG_LINE),
                             large_runs, breakdown)
        print("timing the size series...", file=sys.stderr)
        rows = scaling_series(tools, series_runs)
    report_machine(machine(binary, tools.root))
    report_cases([small, large])
    report_targets(small, large)
    report_against([small, large], tools.against)
    report_breakdown([small, large])
    report_series(rows, series_runs)


if __name__ == "__main__":
    main()
