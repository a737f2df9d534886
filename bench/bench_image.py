#!/usr/bin/python3
"""Drive C: in a disk image: whole runs of bootline against the mtools round
trip that does the same job by hand.

The image is a 2 GB FAT32 volume made by mkfs.fat (a sparse file) holding a
3-line C:\\AUTOEXEC.BAT. Each round times, in turn:

- the program on the image (`BOOTLINE_DRIVE_C=drive.img bootline MYPROG.EXE`);
- the program on a host folder holding the same file, for comparison;
- the round trip: `mcopy` the file out, `cp` it to the backup, `sed` the new
  line in, `mcopy -o` both back (one shell command, through `sh -c`);
- the synced round trip: the same followed by `sync drive.img` (the program
  puts every step on stable storage).

Before every timed run the start-up file is put back to its 3 lines (mcopy,
not timed) and the backup removed. Figures are medians of wall times over the
rounds. The bytes the program reads and writes in the image (pread64 and
pwrite64, counted by strace) show that a run touches what its job needs, not
the whole FAT.

Usage:
    /usr/bin/python3 bench/bench_image.py --binary build/release/bootline [--runs N] [--dir DIR]

Needs dosfstools, mtools and strace. The report (markdown) goes to standard
output.
"""

import argparse
import os
import re
import statistics
import subprocess
import tempfile
import time

STARTUP = b"@ECHO OFF\r\nPATH C:\\DOS\r\nC:\\DOS\\SMARTDRV\r\n"
ROUND_TRIP = ("mcopy -n -i {img} ::AUTOEXEC.BAT {tmp}/A.BAT && cp {tmp}/A.BAT {tmp}/A.ZOR && "
              "sed -i '$i MYPROG.EXE\\r' {tmp}/A.BAT && mcopy -o -i {img} {tmp}/A.ZOR ::AUTOEXEC.ZOR"
              " && mcopy -o -i {img} {tmp}/A.BAT ::AUTOEXEC.BAT")


def quiet(*args, **kwargs):
    subprocess.run(args, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                   **kwargs)


def timed(command, env=None):
    start = time.perf_counter()
    subprocess.run(command, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL, check=True)
    return time.perf_counter() - start


def reset(image, folder, source):
    quiet("mcopy", "-o", "-i", image, source, "::AUTOEXEC.BAT")
    subprocess.run(["mdel", "-i", image, "::AUTOEXEC.ZOR"], stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)
    with open(os.path.join(folder, "AUTOEXEC.BAT"), "wb") as out:
        out.write(STARTUP)
    zor = os.path.join(folder, "AUTOEXEC.ZOR")
    if os.path.exists(zor):
        os.unlink(zor)
    quiet("sync")


def io_bytes(binary, image, work):
    trace = os.path.join(work, "trace")
    env = dict(os.environ, BOOTLINE_DRIVE_C=image)
    quiet("strace", "-f", "-e", "trace=pread64,pwrite64", "-o", trace, binary, "MYPROG.EXE",
          env=env, stdin=subprocess.DEVNULL)
    totals = {"pread64": [0, 0], "pwrite64": [0, 0]}
    with open(trace) as src:
        for line in src:
            match = re.search(r"(pread64|pwrite64)\(.*\) = (\d+)", line)
            if match:
                totals[match.group(1)][0] += 1
                totals[match.group(1)][1] += int(match.group(2))
    return totals


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True)
    parser.add_argument("--runs", type=int, default=30)
    parser.add_argument("--dir", default=None)
    args = parser.parse_args()
    binary = os.path.abspath(args.binary)
    with tempfile.TemporaryDirectory(dir=args.dir) as work:
        image = os.path.join(work, "drive.img")
        folder = os.path.join(work, "folder")
        os.mkdir(folder)
        source = os.path.join(work, "AUTOEXEC.BAT")
        with open(source, "wb") as out:
            out.write(STARTUP)
        quiet("mkfs.fat", "-C", "-F", "32", image, str(2 * 1024 * 1024))
        on_image = dict(os.environ, BOOTLINE_DRIVE_C=image)
        on_folder = dict(os.environ, BOOTLINE_DRIVE_C=folder)
        trip = ROUND_TRIP.format(img=image, tmp=work)
        cases = {
            "bootline, image": ([binary, "MYPROG.EXE"], on_image),
            "bootline, host folder": ([binary, "MYPROG.EXE"], on_folder),
            "mtools round trip": (["sh", "-c", trip], None),
            "mtools round trip + sync": (["sh", "-c", trip + " && sync " + image], None),
        }
        times = {name: [] for name in cases}
        for _ in range(args.runs):
            for name, (command, env) in cases.items():
                reset(image, folder, source)
                times[name].append(timed(command, env))
        reset(image, folder, source)
        io = io_bytes(binary, image, work)
        fat_bytes = int(subprocess.run(
            ["python3", "-c", "import struct,sys;d=open(sys.argv[1],'rb').read(512);"
             "print(struct.unpack_from('<I',d,36)[0]*struct.unpack_from('<H',d,11)[0])", image],
            stdout=subprocess.PIPE, check=True).stdout)
    print("| Run (2 GB FAT32 image, 3-line start-up file) | median ms | x bootline on the image |")
    print("| --- | ---: | ---: |")
    base = statistics.median(times["bootline, image"])
    for name, values in times.items():
        median = statistics.median(values)
        print("| %s | %.2f | %.2f |" % (name, median * 1000, median / base))
    print()
    print("One run on the image: %d reads, %d bytes; %d writes, %d bytes (one FAT: %d bytes)."
          % (io["pread64"][0], io["pread64"][1], io["pwrite64"][0], io["pwrite64"][1], fat_bytes))
    print("%d rounds." % args.runs)


if __name__ == "__main__":
    main()
