#!/usr/bin/python3
"""Whole runs of bootline against a shell peer doing the same job.

Each round runs, in turn, the program, the peer

    cp AUTOEXEC.BAT AUTOEXEC.ZOR && sed -i '$i MYPROG.EXE' AUTOEXEC.BAT

and the peer followed by `sync AUTOEXEC.BAT AUTOEXEC.ZOR` (which puts both
files on stable storage, as the program's closes do). Before every run the
start-up file is written afresh from the case's bytes and any backup is
removed, so every run starts from the same state. Standard input and output
are /dev/null. The figure of a case is the median of the per-round ratios
program / peer.

Usage:
    /usr/bin/python3 bench/bench.py [--binary PATH] [--runs N] [--dir DIR]

Without --binary the program is built first, as a release build in
build-bench/ at the top of the repository:

    cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release
    cmake --build build-bench --target bootline

The report (markdown) goes to standard output.
"""

import argparse
import datetime
import os
import platform
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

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

# Targets: small run against the unsynced peer, large run against the
# synced peer, peak memory above the file's size.
SMALL_TARGET = 0.4
LARGE_TARGET = 1.0
MEMORY_MARGIN = 8 * MIB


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


class Drive:
    """A folder standing for drive C:, reset to one start-up file per run."""

    def __init__(self, root, data):
        self.folder = tempfile.mkdtemp(prefix="bootline-bench-", dir=root)
        self.data = data

    def reset(self):
        for name in (STARTUP, BACKUP):
            try:
                os.unlink(os.path.join(self.folder, name))
            except FileNotFoundError:
                pass
        with open(os.path.join(self.folder, STARTUP), "wb") as f:
            f.write(self.data)

    def read(self, name):
        with open(os.path.join(self.folder, name), "rb") as f:
            return f.read()

    def remove(self):
        shutil.rmtree(self.folder, ignore_errors=True)


# The runs are started by this small launcher, not by Python itself: a child
# that Python forks (or vforks) carries Python's resident size into its own
# peak (Linux folds the old address space's high-water mark into ru_maxrss at
# exec), so the program's peak would read as Python's. The launcher forks
# from a tiny address space, times fork to reap in C, and prints
# "nanoseconds maxrss_kib status".
LAUNCHER_SOURCE = r"""
#include <fcntl.h>
#include <stdio.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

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
  printf("%lld %ld %d\n", ns, usage.ru_maxrss, status);
  return 0;
}
"""


def build_launcher(folder):
    source = os.path.join(folder, "launcher.c")
    binary = os.path.join(folder, "launcher")
    with open(source, "w") as f:
        f.write(LAUNCHER_SOURCE)
    subprocess.run(["cc", "-O2", "-o", binary, source], check=True)
    return binary


def spawn_timed(launcher, argv, env):
    """Wall time (s) and peak resident size (bytes) of one child run."""
    done = subprocess.run([launcher] + argv, env=env, stdout=subprocess.PIPE, check=True)
    ns, maxrss_kib, status = (int(field) for field in done.stdout.split())
    code = os.waitstatus_to_exitcode(status)
    if code != 0:
        raise RuntimeError("%s ended with status %d" % (argv, code))
    return ns / 1e9, maxrss_kib * 1024


class Contenders:
    def __init__(self, launcher, binary, drive):
        self.launcher = launcher
        env = dict(os.environ)
        env["BOOTLINE_DRIVE_C"] = drive.folder
        env.pop("TERM", None)
        self.env = env
        self.drive = drive
        self.program = [binary, WORD]
        self.peer = ["/bin/sh", "-c", PEER]
        self.synced_peer = ["/bin/sh", "-c", SYNCED_PEER]

    def run(self, argv):
        """The peer works in the current folder: the drive's."""
        self.drive.reset()
        here = os.getcwd()
        os.chdir(self.drive.folder)
        try:
            return spawn_timed(self.launcher, argv, self.env)
        finally:
            os.chdir(here)

    def check(self):
        """One run of each, checked against the expected files."""
        want = expected_result(self.drive.data)
        self.run(self.program)
        if self.drive.read(STARTUP) != want or self.drive.read(BACKUP) != self.drive.data:
            raise RuntimeError("the program's files are not the expected ones")
        self.run(self.peer)
        if self.drive.read(BACKUP) != self.drive.data:
            raise RuntimeError("the peer's backup is not the start-up file")


def round_robin(tools, drive, runs):
    """Per-round times of the three contenders and the program's peaks."""
    contenders = Contenders(tools.launcher, tools.binary, drive)
    contenders.check()
    times = {"program": [], "peer": [], "synced": []}
    peaks = []
    for _ in range(runs):
        elapsed, peak = contenders.run(contenders.program)
        times["program"].append(elapsed)
        peaks.append(peak)
        times["peer"].append(contenders.run(contenders.peer)[0])
        times["synced"].append(contenders.run(contenders.synced_peer)[0])
    return times, peaks


def ratio_median(numerators, denominators):
    return statistics.median(n / d for n, d in zip(numerators, denominators))


def program_only(tools, drive, runs):
    contenders = Contenders(tools.launcher, tools.binary, drive)
    contenders.check()
    times, peaks = [], []
    for _ in range(runs):
        elapsed, peak = contenders.run(contenders.program)
        times.append(elapsed)
        peaks.append(peak)
    return statistics.median(times), max(peaks)


def ms(seconds):
    return "%.2f ms" % (seconds * 1000)


def mib(size):
    return "%.2f MiB" % (size / MIB)


def verdict(ok):
    return "met" if ok else "NOT met"


def compare_case(name, tools, data, runs, out):
    drive = Drive(tools.root, data)
    try:
        times, peaks = round_robin(tools, drive, runs)
    finally:
        drive.remove()
    result = {
        "name": name,
        "size": len(data),
        "runs": runs,
        "program": statistics.median(times["program"]),
        "peer": statistics.median(times["peer"]),
        "synced": statistics.median(times["synced"]),
        "vs_peer": ratio_median(times["program"], times["peer"]),
        "vs_synced": ratio_median(times["program"], times["synced"]),
        "peak": max(peaks),
    }
    out.append(result)
    return result


def scaling_series(tools, runs, base_time):
    """Program time against file size, by line count and by line length."""
    rows = []
    for megabytes in (1, 2, 4, 8, 16):
        target = megabytes * 1000 * 1000
        count = min(MOST_LINES, max(1, target // (LONG_LINE + 2)))
        shapes = [("%d lines x %d bytes" % (count, LONG_LINE), lines_file(count, LONG_LINE))]
        length = min(32766, target // MOST_LINES - 2)
        shapes.append(("%d lines x %d bytes" % (MOST_LINES, length),
                       lines_file(MOST_LINES, length)))
        for shape, data in shapes:
            drive = Drive(tools.root, data)
            try:
                median, peak = program_only(tools, drive, runs)
            finally:
                drive.remove()
            size_mb = len(data) / 1e6
            rows.append((shape, len(data), median, median / size_mb,
                         (median - base_time) / size_mb, peak))
    return rows


def cmake_cache(binary):
    cache = os.path.join(os.path.dirname(binary), "CMakeCache.txt")
    values = {}
    try:
        with open(cache) as f:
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
    fs = first_line(["findmnt", "-n", "-o", "FSTYPE,SOURCE,OPTIONS", "-T", root])
    return [
        ("Date", datetime.datetime.now().strftime("%Y-%m-%d %H:%M")),
        ("CPU", "%s, %d cores" % (cpu, os.cpu_count())),
        ("Kernel", platform.release()),
        ("Temp folder", "%s (%s)" % (root, fs)),
        ("Compiler", first_line([compiler, "--version"])),
        ("Build type", cache.get("CMAKE_BUILD_TYPE", "unknown")),
        ("Binary", binary),
        ("sh, cp, sed", "%s, %s, %s" % (os.path.realpath("/bin/sh"),
                                         first_line(["cp", "--version"]),
                                         first_line(["sed", "--version"]))),
    ]


def report(facts, cases, rows, runs):
    print("## Machine\n")
    for key, value in facts:
        print("- %s: %s" % (key, value))
    print("\n## Whole runs against the peer\n")
    print("Medians over the rounds; ratios are medians of the per-round ratios.\n")
    print("| Case | Size | Rounds | Program | Peer | Synced peer | Program/peer |"
          " Program/synced | Peak memory |")
    print("| --- | --- | --- | --- | --- | --- | --- | --- | --- |")
    for c in cases:
        print("| %s | %d B | %d | %s | %s | %s | %.3f | %.3f | %s |" % (
            c["name"], c["size"], c["runs"], ms(c["program"]), ms(c["peer"]), ms(c["synced"]),
            c["vs_peer"], c["vs_synced"], mib(c["peak"])))
    small, large = cases
    print("\n## Targets\n")
    print("| Target | Figure | Verdict |")
    print("| --- | --- | --- |")
    print("| small run <= %.1f x peer | %.3f | %s |" % (
        SMALL_TARGET, small["vs_peer"], verdict(small["vs_peer"] <= SMALL_TARGET)))
    print("| large run <= %.1f x synced peer | %.3f | %s |" % (
        LARGE_TARGET, large["vs_synced"], verdict(large["vs_synced"] <= LARGE_TARGET)))
    for c in cases:
        limit = c["size"] + MEMORY_MARGIN
        print("| peak memory, %s, <= size + 8 MiB = %s | %s | %s |" % (
            c["name"], mib(limit), mib(c["peak"]), verdict(c["peak"] <= limit)))
    print("\n## Program time against file size (%d runs each, median)\n" % runs)
    print("Marginal cost: (time - small-file time) / size.\n")
    print("| File | Size | Time | Time per MB | Marginal per MB | Peak memory |")
    print("| --- | --- | --- | --- | --- | --- |")
    for shape, size, median, per_mb, marginal, peak in rows:
        print("| %s | %.2f MB | %s | %s | %s | %s |" % (
            shape, size / 1e6, ms(median), ms(per_mb), ms(marginal), mib(peak)))


def build_default():
    subprocess.run(["cmake", "-S", REPO, "-B", DEFAULT_BUILD, "-G", "Ninja",
                    "-DCMAKE_BUILD_TYPE=Release"], check=True, stdout=sys.stderr)
    subprocess.run(["cmake", "--build", DEFAULT_BUILD, "--target", "bootline"],
                   check=True, stdout=sys.stderr)
    return os.path.join(DEFAULT_BUILD, "bootline")


class Tools:
    """The program under test, the launcher and the folder for the drives."""

    def __init__(self, binary, root, scratch):
        self.binary = binary
        self.root = root
        self.launcher = build_launcher(scratch)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--binary", help="the program to time (default: build it)")
    parser.add_argument("--runs", type=int, help="rounds of the small case (default 200);"
                        " the large case and the size series take 30/200 as many, at least 5")
    parser.add_argument("--dir", default=tempfile.gettempdir(),
                        help="folder in which the drives are made (default: the temp folder)")
    args = parser.parse_args()
    binary = os.path.abspath(args.binary) if args.binary else build_default()
    small_runs = args.runs or 200
    large_runs = max(5, small_runs * 30 // 200)
    series_runs = max(5, large_runs // 2)
    with tempfile.TemporaryDirectory(prefix="bootline-bench-tools-") as scratch:
        tools = Tools(binary, args.dir, scratch)
        cases = []
        print("timing the small case...", file=sys.stderr)
        compare_case("3 lines", tools, small_file(), small_runs, cases)
        print("timing the large case...", file=sys.stderr)
        compare_case("499 lines x 32,000 B", tools, lines_file(MOST_LINES, LONG_LINE),
                     large_runs, cases)
        print("timing the size series...", file=sys.stderr)
        rows = scaling_series(tools, series_runs, cases[0]["program"])
    report(machine(binary, args.dir), cases, rows, series_runs)


if __name__ == "__main__":
    main()
