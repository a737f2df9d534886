#!/usr/bin/python3
"""Drive C: in a disk image: whole runs of bootline against the round trips
that do the same job by hand.

The image is a 2 GB FAT32 volume made by mkfs.fat (a sparse file) holding a
3-line C:\\AUTOEXEC.BAT; the same volume, made into a qcow2 image by
`qemu-img convert -O qcow2`, is the second disk. Each round times, in an order
drawn afresh for the round:

- the program on the raw image (`BOOTLINE_DRIVE_C=drive.img bootline MYPROG.EXE`);
- the program on a host folder holding the same file, for comparison;
- with --against, another build of the program (one from before a change) on
  the same raw image and the same folder;
- the mtools round trip: `mcopy` the file out, `cp` it to the backup, `sed` the
  new line in, `mcopy -o` both back (one shell command, through `sh -c`);
- the synced mtools round trip: the same followed by `sync drive.img` (the
  program puts every step on stable storage);
- the program on the qcow2 image (its run starts a qemu-nbd of its own);
- the qemu-img round trip: `qemu-img convert -f qcow2 -O raw` to a scratch
  raw file, the mtools round trip on it, `qemu-img convert -f raw -O qcow2`
  back over the image, the scratch file removed; and its synced form, with
  `sync` of the image;
- in --filled-runs of the rounds (spread evenly over them), the same three on
  a filled disk: the same 2 GB FAT32 volume holding, besides the start-up
  file, 1 GiB of files of random bytes in the folders of a DOS and Windows 9x
  installation with programs and games (a few hundred files, written with
  mcopy once per run of the script), made into a qcow2 image.

Before every timed run the raw image's start-up file is put back to its 3 lines
(mcopy, not timed) and the backup removed, the folder's likewise, the qcow2
image is copied afresh from the one made at the start, and everything is
synced; before a run on the filled disk its qcow2 image is copied afresh
likewise (1 GiB, then synced). Figures are medians of wall times over the
rounds (with quartiles for the filled disk); the program against the other
build is also given as the median of the per-round ratios, with a 95 %
bootstrap interval of the ratio of the medians.

Besides the timed rounds:
- the bytes the program reads and writes in the raw image as made (pread64 and
  pwrite64 on it, counted by strace; for the other build too) show that a run
  touches what its job needs, not the whole FAT;
- the sizes of the qcow2 images (and of the raw ones) as made, after one run of
  the program and after one qemu-img round trip;
- each step of the qemu-img round trip on the filled disk timed alone, the
  sync of the image included (--filled-runs times);
- the NBD requests of one run on each qcow2 image (the 28-byte request headers
  the run sends, seen by strace) and the stages of such a run: loading libnbd
  (timed in a fresh process), starting qemu-nbd with the connection's
  handshake, the run's requests replayed in the same order through libnbd (the
  writes of zeros, on a fresh copy of the qcow2 image), and
  the shutdown that lets qemu-nbd write back, end and be reaped; beside them
  `qemu-nbd --version` (the server's own start) and each step of the qemu-img
  round trip timed alone;
- the system calls of a run on the raw image (`strace -f -c`), for the other
  build too, and whether libnbd is mapped there: the files the run opens
  (`strace -e trace=openat`) and /proc/PID/maps while its first write to the
  image is held back (strace's delay injection), with the qcow2 run as the
  case that must show it.

Usage:
    /usr/bin/python3 bench/bench_image.py --binary build/release/bootline
        [--against OTHER-BUILD] [--runs N] [--filled-runs N] [--dir DIR] [--seed N]

Needs dosfstools, mtools, qemu-utils, libnbd0 and strace, and with the filled
disk about 4 GiB free in --dir (its raw image while it is made, the qcow2 image
as made and its working copy, and the round trip's scratch raw file). The
report (markdown) goes to standard output.
"""

import argparse
import ctypes
import os
import random
import re
import shutil
import statistics
import subprocess
import tempfile
import time

STARTUP = b"@ECHO OFF\r\nPATH C:\\DOS\r\nC:\\DOS\\SMARTDRV\r\n"
ROUND_TRIP = ("mcopy -n -i {img} ::AUTOEXEC.BAT {tmp}/A.BAT && cp {tmp}/A.BAT {tmp}/A.ZOR && "
              "sed -i '$i MYPROG.EXE\\r' {tmp}/A.BAT && mcopy -o -i {img} {tmp}/A.ZOR ::AUTOEXEC.ZOR"
              " && mcopy -o -i {img} {tmp}/A.BAT ::AUTOEXEC.BAT")
QEMU_TRIP = ("qemu-img convert -f qcow2 -O raw {qcow} {raw} && "
             + ROUND_TRIP.replace("{img}", "{raw}")
             + " && qemu-img convert -f raw -O qcow2 {raw} {qcow} && rm {raw}")
# What the program starts for a qcow2 image (dos/disk/nbd_disk.cpp).
QEMU_NBD = ["qemu-nbd", "--format=qcow2", "--cache=writeback", "--discard=ignore", "--"]
NBD_REQUEST_MAGIC = bytes.fromhex("25609513")
NBD_TYPES = {0: "read", 1: "write", 2: "disconnect", 3: "flush"}


def quiet(*args, **kwargs):
    subprocess.run(args, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                   **kwargs)


def timed(command, env=None):
    start = time.perf_counter()
    subprocess.run(command, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL, check=True)
    return time.perf_counter() - start


class Scene:
    """The raw image, the folder, the qcow2 image and the copies that put them back."""

    def __init__(self, work):
        self.work = work
        self.image = os.path.join(work, "drive.img")
        self.folder = os.path.join(work, "folder")
        self.qcow = os.path.join(work, "drive.qcow2")
        self.qcow_start = os.path.join(work, "start.qcow2")
        self.scratch_raw = os.path.join(work, "scratch.img")
        self.source = os.path.join(work, "AUTOEXEC.BAT")
        os.mkdir(self.folder)
        with open(self.source, "wb") as out:
            out.write(STARTUP)
        quiet("mkfs.fat", "-C", "-F", "32", self.image, str(2 * 1024 * 1024))
        quiet("mcopy", "-i", self.image, self.source, "::AUTOEXEC.BAT")
        quiet("qemu-img", "convert", "-f", "raw", "-O", "qcow2", self.image, self.qcow_start)
        self.image_start = os.path.join(work, "start.img")
        quiet("cp", "--sparse=always", self.image, self.image_start)

    def reset(self):
        quiet("mcopy", "-o", "-i", self.image, self.source, "::AUTOEXEC.BAT")
        subprocess.run(["mdel", "-i", self.image, "::AUTOEXEC.ZOR"], stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
        with open(os.path.join(self.folder, "AUTOEXEC.BAT"), "wb") as out:
            out.write(STARTUP)
        for leftover in (os.path.join(self.folder, "AUTOEXEC.ZOR"), self.scratch_raw):
            if os.path.exists(leftover):
                os.unlink(leftover)
        shutil.copyfile(self.qcow_start, self.qcow)
        quiet("sync")

    def fresh(self):
        """The raw image as made, before any round: where a run's clusters fall (and so which
        FAT sectors it reads) follows the image's history."""
        quiet("cp", "--sparse=always", self.image_start, self.image)
        self.reset()

    def qcow_files(self):
        return qcow_files(self.qcow, self.scratch_raw)


# The folders of the filled disk: (folder, files, smallest and largest KiB, extensions). Sizes are
# drawn log-uniformly between the bounds; the games' data files then take what is left of 1 GiB.
FILLED_FOLDERS = [
    ("DOS", 70, 1, 120, ["COM", "EXE", "SYS", "HLP"]),
    ("WINDOWS", 90, 2, 1500, ["EXE", "HLP", "INI", "BMP", "TXT"]),
    ("WINDOWS/SYSTEM", 170, 4, 1200, ["DLL", "DRV", "VXD", "EXE", "386"]),
    ("WINDOWS/FONTS", 40, 20, 300, ["TTF", "FON"]),
    ("OFFICE", 60, 10, 6000, ["EXE", "DLL", "HLP", "DOT"]),
    ("GAMES/DOOM2", 25, 1, 500, ["EXE", "CFG", "DAT", "VOC"]),
    ("GAMES/QUAKE", 25, 1, 500, ["EXE", "CFG", "DAT", "VOC"]),
    ("GAMES/DUKE3D", 25, 1, 500, ["EXE", "CFG", "DAT", "VOC"]),
    ("GAMES/WARCRAFT", 25, 1, 500, ["EXE", "CFG", "DAT", "VOC"]),
]
FILLED_ROOT = [("COMMAND.COM", 93890), ("IO.SYS", 222390), ("MSDOS.SYS", 1676),
               ("CONFIG.SYS", 112)]
FILLED_DATA = [("GAMES/DOOM2", "DOOM2.WAD"), ("GAMES/QUAKE", "PAK0.PAK"),
               ("GAMES/QUAKE", "PAK1.PAK"), ("GAMES/DUKE3D", "DUKE3D.GRP"),
               ("GAMES/WARCRAFT", "WAR.DAT"), ("GAMES/WARCRAFT", "MOVIES.DAT")]
FILLED_BYTES = 1 << 30


def filled_layout(rng):
    """(folder, name, bytes) of every file of the filled disk but the start-up file; root files
    have the folder ""."""
    files = [("", name, size) for name, size in FILLED_ROOT]
    for folder, count, low, high, extensions in FILLED_FOLDERS:
        for number in range(count):
            size = int(1024 * low * (high / low) ** rng.random()) + rng.randrange(1024)
            name = "%s%03d.%s" % (folder.rsplit("/", 1)[-1][:5], number, rng.choice(extensions))
            files.append((folder, name, size))
    left = FILLED_BYTES - sum(size for _, _, size in files)
    weights = [rng.uniform(1, 3) for _ in FILLED_DATA]
    for (folder, name), weight in zip(FILLED_DATA, weights):
        files.append((folder, name, int(left * weight / sum(weights))))
    files[-1] = files[-1][:2] + (files[-1][2] + FILLED_BYTES - sum(f[2] for f in files),)
    return files


def write_random(path, size):
    with open(path, "wb") as out:
        while size > 0:
            chunk = min(size, 16 << 20)
            out.write(os.urandom(chunk))
            size -= chunk


class FilledDisk:
    """The same 2 GB FAT32 volume holding 1 GiB of files besides the start-up file, as a qcow2
    image (made once; the raw image it came from is removed)."""

    def __init__(self, work, rng):
        self.work = work
        self.qcow = os.path.join(work, "filled.qcow2")
        self.qcow_start = os.path.join(work, "filled-start.qcow2")
        self.scratch_raw = os.path.join(work, "filled-scratch.img")
        raw = os.path.join(work, "filled.img")
        quiet("mkfs.fat", "-C", "-F", "32", raw, str(2 * 1024 * 1024))
        quiet("mcopy", "-i", raw, os.path.join(work, "AUTOEXEC.BAT"), "::AUTOEXEC.BAT")
        self.files = filled_layout(rng)
        stage = os.path.join(work, "stage")
        for _, name, size in (f for f in self.files if f[0] == ""):
            os.mkdir(stage)
            write_random(os.path.join(stage, name), size)
            quiet("mcopy", "-i", raw, os.path.join(stage, name), "::" + name)
            shutil.rmtree(stage)
        # One top folder at a time, so that no more than one is staged on the host at once.
        for top in sorted(set(f[0].split("/")[0] for f in self.files if f[0])):
            for folder, name, size in self.files:
                if folder.split("/")[0] == top:
                    os.makedirs(os.path.join(stage, folder), exist_ok=True)
                    write_random(os.path.join(stage, folder, name), size)
            quiet("mcopy", "-s", "-i", raw, os.path.join(stage, top), "::")
            shutil.rmtree(stage)
        listed = subprocess.run(["mdir", "-/", "-b", "-i", raw, "::"], stdout=subprocess.PIPE,
                                check=True, text=True).stdout.split()
        if sum(1 for entry in listed if not entry.endswith("/")) != len(self.files) + 1:
            raise SystemExit("the filled disk does not hold the files written to it")
        self.raw_sizes = sizes(raw)
        quiet("qemu-img", "convert", "-f", "raw", "-O", "qcow2", raw, self.qcow_start)
        os.unlink(raw)
        self.folders = len(set(f[0] for f in self.files if f[0]) |
                           set(f[0].split("/")[0] for f in self.files if f[0]))

    def reset(self):
        if os.path.exists(self.scratch_raw):
            os.unlink(self.scratch_raw)
        shutil.copyfile(self.qcow_start, self.qcow)
        quiet("sync")

    def qcow_files(self):
        return qcow_files(self.qcow, self.scratch_raw)


def sizes(path):
    """(apparent bytes, bytes allocated on the host) of a file."""
    found = os.stat(path)
    return found.st_size, found.st_blocks * 512


def qcow_files(qcow, scratch_raw):
    """AUTOEXEC.BAT and AUTOEXEC.ZOR of a qcow2 image, or None where missing."""
    quiet("qemu-img", "convert", "-f", "qcow2", "-O", "raw", qcow, scratch_raw)
    found = []
    for name in ("AUTOEXEC.BAT", "AUTOEXEC.ZOR"):
        read = subprocess.run(["mtype", "-i", scratch_raw, "::" + name],
                              stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        found.append(read.stdout if read.returncode == 0 else None)
    os.unlink(scratch_raw)
    return found


def io_bytes(binary, image, work):
    trace = os.path.join(work, "trace")
    env = dict(os.environ, BOOTLINE_DRIVE_C=image)
    quiet("strace", "-f", "-e", "trace=pread64,pwrite64", "-P", image, "-o", trace, binary,
          "MYPROG.EXE", env=env, stdin=subprocess.DEVNULL)
    totals = {"pread64": [0, 0], "pwrite64": [0, 0]}
    with open(trace) as src:
        for line in src:
            match = re.search(r"(pread64|pwrite64)\(.*\) = (\d+)", line)
            if match:
                totals[match.group(1)][0] += 1
                totals[match.group(1)][1] += int(match.group(2))
    return totals


def nbd_requests(binary, qcow, work):
    """The NBD requests of one run on a qcow2 image, (type, offset, length) in order, and
    the syncs qemu-nbd made for them."""
    trace = os.path.join(work, "trace")
    env = dict(os.environ, BOOTLINE_DRIVE_C=qcow)
    quiet("strace", "-f", "-xx", "-s", "28", "-e", "trace=sendto,write,fsync,fdatasync", "-o",
          trace, binary, "MYPROG.EXE", env=env, stdin=subprocess.DEVNULL)
    requests = []
    syncs = 0
    with open(trace) as src:
        for line in src:
            if re.search(r"\b(?:fsync|fdatasync)\(", line):
                syncs += 1
            match = re.search(r'(?:sendto|write)\(\d+, "((?:\\x[0-9a-f]{2})+)"(?:\.\.\.)?, 28[,)]',
                              line)
            if not match:
                continue
            header = bytes.fromhex(match.group(1).replace("\\x", ""))
            if len(header) == 28 and header[:4] == NBD_REQUEST_MAGIC:
                requests.append((int.from_bytes(header[6:8], "big"),
                                 int.from_bytes(header[16:24], "big"),
                                 int.from_bytes(header[24:28], "big")))
    return requests, syncs


class Libnbd:
    """The few calls of libnbd that replay a run's requests, through ctypes."""

    def __init__(self):
        lib = ctypes.CDLL("libnbd.so.0")
        handle = ctypes.c_void_p
        lib.nbd_create.restype = handle
        lib.nbd_create.argtypes = []
        lib.nbd_connect_systemd_socket_activation.argtypes = [
            handle, ctypes.POINTER(ctypes.c_char_p)]
        for name in ("nbd_pread", "nbd_pwrite"):
            getattr(lib, name).argtypes = [handle, ctypes.c_void_p, ctypes.c_size_t,
                                           ctypes.c_uint64, ctypes.c_uint32]
        lib.nbd_flush.argtypes = [handle, ctypes.c_uint32]
        lib.nbd_shutdown.argtypes = [handle, ctypes.c_uint32]
        lib.nbd_close.argtypes = [handle]
        lib.nbd_get_error.restype = ctypes.c_char_p
        self.lib = lib

    def check(self, result):
        if result != 0:
            raise RuntimeError("libnbd: %s" % self.lib.nbd_get_error().decode())

    def replay(self, path, requests):
        """Seconds of: the server started and the handshake done; the requests, and of them the
        flushes; the shutdown."""
        lib = self.lib
        words = [w.encode() for w in QEMU_NBD + [path]] + [None]
        argv = (ctypes.c_char_p * len(words))(*words)
        size = max([length for _, _, length in requests] + [512])
        buffer = ctypes.create_string_buffer(size)
        stderr = os.dup(2)
        null = os.open(os.devnull, os.O_WRONLY)
        start = time.perf_counter()
        handle = lib.nbd_create()
        os.dup2(null, 2)
        try:
            connected = lib.nbd_connect_systemd_socket_activation(handle, argv)
        finally:
            os.dup2(stderr, 2)
            os.close(stderr)
            os.close(null)
        self.check(connected)
        ready = time.perf_counter()
        flushing = 0.0
        for kind, offset, length in requests:
            if kind == 0:
                self.check(lib.nbd_pread(handle, buffer, length, offset, 0))
            elif kind == 1:
                self.check(lib.nbd_pwrite(handle, buffer, length, offset, 0))
            elif kind == 3:
                before = time.perf_counter()
                self.check(lib.nbd_flush(handle, 0))
                flushing += time.perf_counter() - before
        answered = time.perf_counter()
        lib.nbd_shutdown(handle, 0)
        lib.nbd_close(handle)
        ended = time.perf_counter()
        return ready - start, answered - ready, flushing, ended - answered


def libnbd_load_time():
    """Seconds to load libnbd.so.0 in a process that never had it."""
    probe = ("import ctypes,time\nt=time.perf_counter()\nctypes.CDLL('libnbd.so.0')\n"
             "print(time.perf_counter()-t)")
    return float(subprocess.run(["/usr/bin/python3", "-c", probe], stdout=subprocess.PIPE,
                                check=True, text=True).stdout)


def syscall_counts(binary, env, scene, tries=5):
    """Calls by name of a run (strace -f -c), the loader's included: for each name the
    median over a few runs, each from the reset image."""
    summary = os.path.join(scene.work, "summary")
    seen = []
    for _ in range(tries):
        scene.fresh()
        quiet("strace", "-f", "-c", "-o", summary, binary, "MYPROG.EXE", env=env,
              stdin=subprocess.DEVNULL)
        counts = {}
        with open(summary) as src:
            for line in src:
                fields = line.split()
                if len(fields) >= 5 and fields[-1] != "total" and fields[3].isdigit():
                    counts[fields[-1]] = int(fields[3])
        seen.append(counts)
    names = set().union(*seen)
    return {name: int(statistics.median(c.get(name, 0) for c in seen)) for name in names}


def opened_files(binary, env, work):
    trace = os.path.join(work, "trace")
    quiet("strace", "-f", "-e", "trace=openat,open", "-o", trace, binary, "MYPROG.EXE", env=env,
          stdin=subprocess.DEVNULL)
    with open(trace) as src:
        return [m.group(1) for m in re.finditer(r'open(?:at)?\([^"]*"([^"]*)"', src.read())]


def maps_while_held(binary, env, call, work):
    """/proc/PID/maps of the run while its first `call` is held back by strace."""
    trace = os.path.join(work, "trace")
    tracer = subprocess.Popen(
        ["strace", "-e", "trace=" + call, "-e", "inject=%s:delay_enter=1500000:when=1" % call,
         "-o", trace, binary, "MYPROG.EXE"], env=env, stdin=subprocess.DEVNULL,
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    maps = None
    deadline = time.monotonic() + 1.0
    time.sleep(0.5)
    while maps is None and time.monotonic() < deadline:
        try:
            with open("/proc/%d/task/%d/children" % (tracer.pid, tracer.pid)) as src:
                children = src.read().split()
            if children:
                with open("/proc/%s/maps" % children[0]) as src:
                    maps = src.read()
        except OSError:
            pass
        time.sleep(0.05)
    tracer.wait()
    return maps


def describe_requests(requests):
    kinds = {}
    for kind, _, length in requests:
        count, total = kinds.get(kind, (0, 0))
        kinds[kind] = (count + 1, total + length)
    return "%d NBD requests: %s" % (len(requests), ", ".join(
        "%d %s (%d bytes)" % (kinds[k][0], NBD_TYPES.get(k, "type %d" % k), kinds[k][1])
        if k in (0, 1) else "%d %s" % (kinds[k][0], NBD_TYPES.get(k, "type %d" % k))
        for k in sorted(kinds)))


def libnbd_in(text):
    return text is not None and "libnbd" in text


def ms(seconds):
    return "%.2f" % (seconds * 1000)


def quartiles(values):
    if len(values) < 2:
        return "-"
    low, _, high = statistics.quantiles(values, n=4)
    return "%s to %s" % (ms(low), ms(high))


def ratio_interval(news, olds, rng, draws=2000):
    """95 % bootstrap interval of median(news) / median(olds), rounds drawn whole."""
    pairs = list(zip(news, olds))
    ratios = []
    for _ in range(draws):
        drawn = rng.choices(pairs, k=len(pairs))
        ratios.append(statistics.median(n for n, _ in drawn) /
                      statistics.median(o for _, o in drawn))
    ratios.sort()
    return ratios[int(draws * 0.025)], ratios[int(draws * 0.975) - 1]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True)
    parser.add_argument("--against", default=None,
                        help="another build, run on the same raw image and folder in each round")
    parser.add_argument("--runs", type=int, default=30)
    parser.add_argument("--filled-runs", type=int, default=20,
                        help="rounds (of --runs, spread over them) that also time the filled disk;"
                        " 0 leaves it out")
    parser.add_argument("--dir", default=None)
    parser.add_argument("--seed", type=int, default=1)
    args = parser.parse_args()
    binary = os.path.abspath(args.binary)
    against = os.path.abspath(args.against) if args.against else None
    rng = random.Random(args.seed)
    filled_runs = max(0, min(args.filled_runs, args.runs))
    with tempfile.TemporaryDirectory(dir=args.dir) as work:
        scene = Scene(work)
        filled = FilledDisk(work, random.Random(args.seed)) if filled_runs else None
        on_image = dict(os.environ, BOOTLINE_DRIVE_C=scene.image)
        on_folder = dict(os.environ, BOOTLINE_DRIVE_C=scene.folder)
        on_qcow = dict(os.environ, BOOTLINE_DRIVE_C=scene.qcow)
        trip = ROUND_TRIP.format(img=scene.image, tmp=work)
        qemu_trip = QEMU_TRIP.format(qcow=scene.qcow, raw=scene.scratch_raw, tmp=work)
        cases = {
            "bootline, image": ([binary, "MYPROG.EXE"], on_image),
            "bootline, host folder": ([binary, "MYPROG.EXE"], on_folder),
            "mtools round trip": (["sh", "-c", trip], None),
            "mtools round trip + sync": (["sh", "-c", trip + " && sync " + scene.image], None),
            "bootline, qcow2 image": ([binary, "MYPROG.EXE"], on_qcow),
            "qemu-img round trip": (["sh", "-c", qemu_trip], None),
            "qemu-img round trip + sync": (["sh", "-c", qemu_trip + " && sync " + scene.qcow],
                                           None),
        }
        if against:
            cases["other build, image"] = ([against, "MYPROG.EXE"], on_image)
            cases["other build, host folder"] = ([against, "MYPROG.EXE"], on_folder)
        filled_cases = []
        if filled:
            on_filled = dict(os.environ, BOOTLINE_DRIVE_C=filled.qcow)
            filled_trip = QEMU_TRIP.format(qcow=filled.qcow, raw=filled.scratch_raw, tmp=work)
            filled_cases = ["bootline, filled qcow2 image", "qemu-img round trip, filled",
                            "qemu-img round trip + sync, filled"]
            cases[filled_cases[0]] = ([binary, "MYPROG.EXE"], on_filled)
            cases[filled_cases[1]] = (["sh", "-c", filled_trip], None)
            cases[filled_cases[2]] = (["sh", "-c", filled_trip + " && sync " + filled.qcow], None)
        times = {name: [] for name in cases}
        order = list(cases)
        for number in range(args.runs):
            rng.shuffle(order)
            with_filled = ((number * filled_runs) // args.runs
                           != ((number + 1) * filled_runs) // args.runs)
            for name in order:
                if name in filled_cases and not with_filled:
                    continue
                command, env = cases[name]
                scene.reset()
                if name in filled_cases:
                    filled.reset()
                times[name].append(timed(command, env))

        # The qcow2 image after one run holds the new line and the backup.
        scene.reset()
        quiet(binary, "MYPROG.EXE", env=on_qcow, stdin=subprocess.DEVNULL)
        bat, zor = scene.qcow_files()
        expected = STARTUP.replace(b"C:\\DOS\\SMARTDRV", b"MYPROG.EXE\r\nC:\\DOS\\SMARTDRV")
        if bat != expected or zor != STARTUP:
            raise SystemExit("the run on the qcow2 image did not leave the expected files")
        qcow_sizes = {"empty": {"as made": sizes(scene.qcow_start),
                                "after a run": sizes(scene.qcow)}}
        raw_sizes = {"empty": sizes(scene.image_start)}
        scene.reset()
        quiet("sh", "-c", qemu_trip)
        qcow_sizes["empty"]["after a round trip"] = sizes(scene.qcow)
        if filled:
            raw_sizes["filled"] = filled.raw_sizes
            qcow_sizes["filled"] = {"as made": sizes(filled.qcow_start)}
            for how, command in (("after a run", [binary, "MYPROG.EXE"]),
                                 ("after a round trip", ["sh", "-c", filled_trip])):
                scene.reset()
                filled.reset()
                quiet(*command, env=on_filled if how == "after a run" else None,
                      stdin=subprocess.DEVNULL)
                qcow_sizes["filled"][how] = sizes(filled.qcow)
                bat, zor = filled.qcow_files()
                if bat != expected or zor != STARTUP:
                    raise SystemExit("%s on the filled qcow2 image did not leave the expected"
                                     " files" % ("the run" if how == "after a run" else
                                                 "the round trip"))

        builds = [("this build", binary)] + ([("other build", against)] if against else [])
        io = {}
        for label, build in builds:
            scene.fresh()
            io[label] = io_bytes(build, scene.image, work)
        fat_bytes = int(subprocess.run(
            ["python3", "-c", "import struct,sys;d=open(sys.argv[1],'rb').read(512);"
             "print(struct.unpack_from('<I',d,36)[0]*struct.unpack_from('<H',d,11)[0])",
             scene.image], stdout=subprocess.PIPE, check=True).stdout)

        scene.reset()
        requests, server_syncs = nbd_requests(binary, scene.qcow, work)
        libnbd = Libnbd()
        stages = {"load": [], "start": [], "requests": [], "end": []}
        flushes = []
        server_alone = []
        trip_steps = {"out": [], "edit": [], "back": []}
        steps = {
            "out": ["qemu-img", "convert", "-f", "qcow2", "-O", "raw", scene.qcow,
                    scene.scratch_raw],
            "edit": ["sh", "-c", ROUND_TRIP.format(img=scene.scratch_raw, tmp=work)],
            "back": ["sh", "-c", "qemu-img convert -f raw -O qcow2 {raw} {qcow} && rm {raw}".format(
                raw=scene.scratch_raw, qcow=scene.qcow)],
        }
        filled_steps = {"out": [], "edit": [], "back": [], "sync": []}
        filled_requests, filled_syncs = [], 0
        if filled:
            filled.reset()
            filled_requests, filled_syncs = nbd_requests(binary, filled.qcow, work)
            commands = {
                "out": ["qemu-img", "convert", "-f", "qcow2", "-O", "raw", filled.qcow,
                        filled.scratch_raw],
                "edit": ["sh", "-c", ROUND_TRIP.format(img=filled.scratch_raw, tmp=work)],
                "back": ["sh", "-c", "qemu-img convert -f raw -O qcow2 {raw} {qcow} && rm {raw}"
                         .format(raw=filled.scratch_raw, qcow=filled.qcow)],
                "sync": ["sync", filled.qcow],
            }
            for _ in range(filled_runs):
                scene.reset()
                filled.reset()
                for step in ("out", "edit", "back", "sync"):
                    filled_steps[step].append(timed(commands[step]))

        for _ in range(args.runs):
            scene.reset()
            for step in ("out", "edit", "back"):
                trip_steps[step].append(timed(steps[step]))
            server_alone.append(timed(["qemu-nbd", "--version"]))
            scene.reset()
            stages["load"].append(libnbd_load_time())
            scene.reset()
            start, answered, flushing, ended = libnbd.replay(scene.qcow, requests)
            stages["start"].append(start)
            stages["requests"].append(answered)
            stages["end"].append(ended)
            flushes.append(flushing)

        calls = {}
        mapped = {}
        for label, build in builds:
            calls[label] = syscall_counts(build, on_image, scene)
            scene.fresh()
            opened_image = opened_files(build, on_image, work)
            scene.fresh()
            opened_folder = opened_files(build, on_folder, work)
            scene.fresh()
            maps = maps_while_held(build, on_image, "pwrite64", work)
            mapped[label] = (libnbd_in("\n".join(opened_image)),
                             libnbd_in("\n".join(opened_folder)), maps is not None,
                             libnbd_in(maps))
        scene.reset()
        qcow_opened = libnbd_in("\n".join(opened_files(binary, on_qcow, work)))
        scene.reset()
        qcow_maps = maps_while_held(binary, on_qcow, "sendto", work)

    median = {name: statistics.median(values) for name, values in times.items()}
    print("| Run (2 GB FAT32 image, 3-line start-up file) | median ms | x bootline on the image"
          " | rounds |")
    print("| --- | ---: | ---: | ---: |")
    base = median["bootline, image"]
    for name in cases:
        print("| %s | %s | %.2f | %d |" % (name, ms(median[name]), median[name] / base,
                                          len(times[name])))
    print()

    trip_ms = median["qemu-img round trip"]
    synced_ms = median["qemu-img round trip + sync"]
    run_ms = median["bootline, qcow2 image"]
    print("| qcow2 image | median ms | bootline / round trip |")
    print("| --- | ---: | ---: |")
    print("| bootline, qcow2 image | %s | |" % ms(run_ms))
    print("| qemu-img round trip | %s | %.3f |" % (ms(trip_ms), run_ms / trip_ms))
    print("| qemu-img round trip + sync | %s | %.3f |" % (ms(synced_ms), run_ms / synced_ms))
    print()

    if filled:
        runs = times[filled_cases[0]]
        print("Filled disk: %d files besides the start-up file, %d bytes, in %d folders." % (
            len(filled.files), sum(f[2] for f in filled.files), filled.folders))
        print()
        print("| filled qcow2 image (%d rounds) | median ms | quartiles ms | bootline / round trip"
              " | median of per-round ratios |" % len(runs))
        print("| --- | ---: | ---: | ---: | ---: |")
        print("| bootline, filled qcow2 image | %s | %s | | |" % (ms(statistics.median(runs)),
                                                           quartiles(runs)))
        for name in filled_cases[1:]:
            trips = times[name]
            print("| %s | %s | %s | %.4f | %.4f |" % (
                name.replace(", filled", ""), ms(statistics.median(trips)), quartiles(trips),
                statistics.median(runs) / statistics.median(trips),
                statistics.median(r / t for r, t in zip(runs, trips))))
        print()
        print("| Step of the qemu-img round trip on the filled disk (timed alone, %d times)"
              " | median ms |" % filled_runs)
        print("| --- | ---: |")
        print("| `qemu-img convert -f qcow2 -O raw` | %s |"
              % ms(statistics.median(filled_steps["out"])))
        print("| mtools round trip on the raw file | %s |"
              % ms(statistics.median(filled_steps["edit"])))
        print("| `qemu-img convert -f raw -O qcow2`, `rm` | %s |"
              % ms(statistics.median(filled_steps["back"])))
        print("| `sync` of the qcow2 image | %s |" % ms(statistics.median(filled_steps["sync"])))
        print()

    print("| Image | raw as made: bytes, allocated | qcow2 as made | qcow2 after a run"
          " | qcow2 after a round trip |")
    print("| --- | ---: | ---: | ---: | ---: |")
    for disk in qcow_sizes:
        print("| %s | %s | %s |" % (disk, "%d, %d" % raw_sizes[disk], " | ".join(
            "%d, %d" % qcow_sizes[disk][how]
            for how in ("as made", "after a run", "after a round trip"))))
    print()

    if against:
        print("| Same rounds | this build ms | other build ms | ratio of medians | 95 % interval"
              " | median of per-round ratios |")
        print("| --- | ---: | ---: | ---: | --- | ---: |")
        for where in ("image", "host folder"):
            news = times["bootline, " + where]
            olds = times["other build, " + where]
            low, high = ratio_interval(news, olds, rng)
            print("| %s | %s | %s | %.3f | %.3f to %.3f | %.3f |" % (
                where, ms(statistics.median(news)), ms(statistics.median(olds)),
                statistics.median(news) / statistics.median(olds), low, high,
                statistics.median(n / o for n, o in zip(news, olds))))
        print()

    for label, _ in builds:
        done = io[label]
        print("One run of %s on the image as made: %d reads, %d bytes; %d writes, %d bytes"
              " (one FAT: %d bytes)." % (label, done["pread64"][0], done["pread64"][1],
                                         done["pwrite64"][0], done["pwrite64"][1], fat_bytes))
    print("One run on the qcow2 image: %s." % describe_requests(requests))
    print("qemu-nbd's syncs (fsync, fdatasync) in that run: %d." % server_syncs)
    if filled:
        print("One run on the filled qcow2 image: %s." % describe_requests(filled_requests))
        print("qemu-nbd's syncs in that run: %d." % filled_syncs)
    print()
    print("| Stage of a run on the qcow2 image (replayed through libnbd) | median ms |")
    print("| --- | ---: |")
    print("| loading libnbd.so.0 (fresh process) | %s |" % ms(statistics.median(stages["load"])))
    print("| qemu-nbd started, handshake done | %s |" % ms(statistics.median(stages["start"])))
    print("| the run's %d requests before its disconnect | %s |" % (
        sum(1 for k, _, _ in requests if k != 2), ms(statistics.median(stages["requests"]))))
    flush_count = sum(1 for k, _, _ in requests if k == 3)
    others = len(requests) - flush_count - 1
    print("| of which the %d flushes | %s |" % (flush_count, ms(statistics.median(flushes))))
    print("| the %d reads and writes, each | %s |" % (others, ms(
        (statistics.median(stages["requests"]) - statistics.median(flushes)) / others)))
    print("| shutdown (the disconnect): qemu-nbd ends and is reaped | %s |"
          % ms(statistics.median(stages["end"])))
    print("| the stages together (the flushes once) | %s |"
          % ms(sum(statistics.median(v) for v in stages.values())))
    print("| for comparison: `qemu-nbd --version` | %s |" % ms(statistics.median(server_alone)))
    print()
    print("| Step of the qemu-img round trip (timed alone) | median ms |")
    print("| --- | ---: |")
    print("| `qemu-img convert -f qcow2 -O raw` | %s |" % ms(statistics.median(trip_steps["out"])))
    print("| mtools round trip on the raw file | %s |" % ms(statistics.median(trip_steps["edit"])))
    print("| `qemu-img convert -f raw -O qcow2`, `rm` | %s |"
          % ms(statistics.median(trip_steps["back"])))
    print()

    names = sorted(set().union(*(c.keys() for c in calls.values())))
    print("| System calls, a run on the raw image as made (strace -f -c, median of 5) | %s |"
          % " | ".join(label for label, _ in builds))
    print("| --- | %s |" % " | ".join("---:" for _ in builds))
    print("| all | %s |" % " | ".join(str(sum(calls[label].values())) for label, _ in builds))
    if against:
        for name in names:
            counts = [calls[label].get(name, 0) for label, _ in builds]
            if len(set(counts)) > 1:
                print("| %s | %s |" % (name, " | ".join(str(c) for c in counts)))
    print()
    for label, _ in builds:
        image_open, folder_open, caught, image_maps = mapped[label]
        print("%s: libnbd opened on the raw image: %s; on the folder: %s; in /proc/PID/maps at the"
              " first pwrite64 on the raw image: %s." % (
                  label.capitalize(), "yes" if image_open else "no",
                  "yes" if folder_open else "no",
                  ("yes" if image_maps else "no") if caught else "not caught"))
    print("This build on the qcow2 image: libnbd opened: %s; in /proc/PID/maps at the first"
          " sendto: %s." % ("yes" if qcow_opened else "no",
                            ("yes" if libnbd_in(qcow_maps) else "no") if qcow_maps else
                            "not caught"))
    print("%d rounds." % args.runs)


if __name__ == "__main__":
    main()
