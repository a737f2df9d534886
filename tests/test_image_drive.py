"""Drive C: inside a disk image: the real program on FAT12, FAT16 and FAT32
images made by mkfs.fat, sfdisk and qemu-img, read back by mtools and
checked by fsck.fat before and after every run."""

import concurrent.futures
import copy
import fcntl
import os
import re
import shutil
import struct
import subprocess
import tempfile
import time
import unittest

from drive_fixture import BINARY
from image_fixture import KINDS, MISSING, Image

STARTUP = b"@ECHO OFF\r\nPATH C:\\DOS\r\nC:\\DOS\\SMARTDRV\r\n"
NEW_STARTUP = b"@ECHO OFF\r\nPATH C:\\DOS\r\nMYPROG.EXE\r\nC:\\DOS\\SMARTDRV\r\n"
OTHER = bytes(range(256)) * 40
SANITIZED = os.environ.get("BOOTLINE_SANITIZED") == "1"


def run_on(image_path, *words, strace=None, timeout=30, env=None, follow_children=True):
    """The program on drive C: `image_path`, under strace with `strace`'s
    options when given (and its children too, unless not `follow_children`)."""
    env = dict(env or os.environ, BOOTLINE_DRIVE_C=image_path)
    command = [BINARY, *words]
    if strace:
        follow = ["-f"] if follow_children else []
        command = ["strace", *follow, "-o", "/dev/null", *strace, *command]
    return subprocess.run(command, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, timeout=timeout)


def error_of(result):
    match = re.search(rb"\r?\n([A-Za-z/ -]+) in module", result.stdout)
    return match.group(1).decode() if match else None


@unittest.skipIf(MISSING, "needs " + " ".join(MISSING))
class ImageCase(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="bootline-image-")
        self.addCleanup(shutil.rmtree, self.folder, True)

    def make(self, kind="floppy", fat=12, kib=1440, startup=STARTUP, backup=None,
             startup_attributes="", backup_attributes=""):
        image = Image(tempfile.mkdtemp(dir=self.folder), kind, fat, kib)
        image.put("AUTOEXEC.BAT", startup, startup_attributes)
        if backup is not None:
            image.put("AUTOEXEC.ZOR", backup, backup_attributes)
        image.put("OTHER.DAT", OTHER)
        image.put("Long File Name.txt", b"kept\r\n")
        image.finish()
        self.assertEqual(image.fsck(), "")
        return image


class MainJobTest(ImageCase):
    def test_each_kind_of_image(self):
        for name, kind, fat, kib in KINDS:
            with self.subTest(name):
                image = self.make(kind, fat, kib, backup=b"OLD BACKUP\r\n")
                footer = image.footer()
                result = run_on(image.path, "myprog.exe")
                self.assertEqual(result.returncode, 0, result.stdout)
                self.assertEqual(image.get("AUTOEXEC.BAT"), NEW_STARTUP)
                self.assertEqual(image.get("AUTOEXEC.ZOR"), STARTUP)
                self.assertEqual(image.attributes("AUTOEXEC.BAT"), "A")
                self.assertEqual(image.attributes("AUTOEXEC.ZOR"), "A")
                self.assertEqual(image.get("OTHER.DAT"), OTHER)
                self.assertEqual(image.get("Long File Name.txt"), b"kept\r\n")
                self.assertIn("Long File Name.txt", image.listing())
                self.assertEqual(image.fsck(), "")
                if kind == "vhd":
                    self.assertEqual(image.footer(), footer)

    def test_a_new_backup_and_a_second_run(self):
        image = self.make(kind="floppy", fat=32, kib=40 * 1024)
        self.assertEqual(run_on(image.path, "FIRST").returncode, 0)
        self.assertEqual(run_on(image.path, "SECOND").returncode, 0)
        self.assertEqual(image.get("AUTOEXEC.BAT").split(b"\r\n")[2:4], [b"FIRST", b"SECOND"])
        self.assertEqual(image.get("AUTOEXEC.ZOR").split(b"\r\n")[2], b"FIRST")
        self.assertEqual(image.fsck(), "")

    def test_a_link_to_the_image_names_the_image(self):
        # As a profile's "current.img" that is re-pointed at another disk:
        # a link, a relative one from another folder, or a link to a link.
        image = self.make()
        links = os.path.join(self.folder, "links")
        os.mkdir(links)
        first = os.path.join(links, "current.img")
        os.symlink(os.path.relpath(image.path, links), first)
        chain = os.path.join(links, "chain.img")
        os.symlink(first, chain)
        for word, link in ((b"FIRST", first), (b"SECOND", chain)):
            with self.subTest(link=os.path.basename(link)):
                before = image.get("AUTOEXEC.BAT")
                result = run_on(link, word.decode())
                self.assertEqual(result.returncode, 0, result.stdout)
                lines = before.split(b"\r\n")
                self.assertEqual(image.get("AUTOEXEC.BAT"),
                                 b"\r\n".join(lines[:-2] + [word] + lines[-2:]))
                self.assertEqual(image.get("AUTOEXEC.ZOR"), before)
                self.assertTrue(os.path.islink(link))
                self.assertEqual(image.fsck(), "")

    def test_written_files_carry_the_run_date_and_keep_attributes_they_had(self):
        image = self.make(backup=b"OLD\r\n", backup_attributes="+a")
        subprocess.run(["mattrib", "-i", image.path, "-a", "::AUTOEXEC.BAT"], check=True)
        before = time.localtime()
        self.assertEqual(run_on(image.path, "X").returncode, 0)
        listing = image.listing()
        stamp = "%04d-%02d-%02d" % (before.tm_year, before.tm_mon, before.tm_mday)
        for line in listing.splitlines():
            if line.startswith("AUTOEXEC"):
                self.assertIn(stamp, line)
        self.assertEqual(image.attributes("AUTOEXEC.BAT"), "A")

    def test_a_new_entry_gets_its_creation_and_access_dates_and_a_replaced_one_keeps_its_own(self):
        # A listing that shows creation dates (a DOS 7 DIR /TC, Windows) sees
        # the backup made now, not on 00-00-1980; the start-up file, replaced,
        # keeps the creation time it had and was last accessed today.
        for fat, kind, kib in ((12, "floppy", 1440), (32, "mbr", 40 * 1024)):
            with self.subTest(fat=fat):
                image = self.make(kind=kind, fat=fat, kib=kib)
                startup_at = image.root_entry_offset(b"AUTOEXECBAT")
                created_before = image.read_at(startup_at + 13, 5)
                self.assertEqual(run_on(image.path, "X").returncode, 0)
                backup = image.read_at(image.root_entry_offset(b"AUTOEXECZOR"), 32)
                write_time, write_date = struct.unpack_from("<HH", backup, 22)
                created_time, created_date, access_date = struct.unpack_from("<HHH", backup, 14)
                self.assertNotEqual(write_date, 0)
                self.assertEqual((created_date, created_time, access_date),
                                 (write_date, write_time, write_date))
                startup = image.read_at(image.root_entry_offset(b"AUTOEXECBAT"), 32)
                self.assertEqual(startup[13:18], created_before)
                self.assertEqual(struct.unpack_from("<H", startup, 18)[0],
                                 struct.unpack_from("<H", startup, 24)[0])
                self.assertEqual(image.fsck(), "")

    def test_a_large_start_up_file_spans_many_clusters(self):
        lines = b"".join(b"REM line %05d %s\r\n" % (i, b"x" * 200) for i in range(400))
        image = self.make(kind="floppy", fat=16, kib=32 * 1024, startup=lines)
        self.assertEqual(run_on(image.path, "BIG").returncode, 0)
        self.assertEqual(image.get("AUTOEXEC.ZOR"), lines)
        new = image.get("AUTOEXEC.BAT").split(b"\r\n")
        self.assertEqual(new[399], b"BIG")
        self.assertEqual(image.fsck(), "")


class RefusalTest(ImageCase):
    def check_refused(self, image, message, *words):
        digest = image.sha256()
        result = run_on(image.path, *(words or ("MYPROG.EXE",)))
        self.assertEqual(result.returncode, 255, result.stdout)
        self.assertEqual(error_of(result), message)
        self.assertEqual(image.sha256(), digest)

    def test_attributes_of_the_entries(self):
        cases = [
            ("hidden backup", {"backup": b"B\r\n", "backup_attributes": "+h"}, "File not found"),
            ("system backup", {"backup": b"B\r\n", "backup_attributes": "+s"}, "File not found"),
            ("read-only backup", {"backup": b"B\r\n", "backup_attributes": "+r"},
             "Path/File access error"),
            ("read-only start-up file", {"startup_attributes": "+r"}, "Path/File access error"),
            ("hidden start-up file", {"startup_attributes": "+h"}, "File not found"),
        ]
        for name, options, message in cases:
            with self.subTest(name):
                self.check_refused(self.make(**options), message)

    def test_too_many_lines(self):
        image = self.make(kind="floppy", fat=16, kib=32 * 1024, startup=b"REM\r\n" * 500)
        self.check_refused(image, "Out of memory")

    def test_a_full_volume(self):
        image = self.make(backup=b"B\r\n")
        free = 1457664 - len(OTHER) - 4 * 512
        # Fill every free cluster, so that no new file finds room.
        image.put("FILLER.DAT", b"\0" * free)
        while True:
            result = subprocess.run(["mcopy", "-i", image.path, "-", "::F%d" % time.time_ns()],
                                    input=b"\0" * 512, stderr=subprocess.PIPE)
            if result.returncode != 0:
                break
        self.check_refused(image, "Disk full")

    def test_a_read_only_image_file(self):
        image = self.make(backup=b"B\r\n")
        mount = tempfile.mkdtemp(prefix="bootline-ro-")
        self.addCleanup(os.rmdir, mount)
        if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=4m", "tmpfs", mount]).returncode:
            self.skipTest("no tmpfs mount (needs root)")
        self.addCleanup(subprocess.run, ["umount", mount])
        shutil.copy(image.path, mount)
        subprocess.run(["mount", "-o", "remount,ro", mount], check=True)
        image.path = os.path.join(mount, os.path.basename(image.path))
        self.check_refused(image, "Permission denied")

    def test_refused_kinds_of_image(self):
        with self.subTest("extended partition only"):
            path = os.path.join(self.folder, "extended.img")
            with open(path, "wb") as out:
                out.truncate(8 * 1024 * 1024)
            subprocess.run(["sfdisk", "-q", path], input=b"label: dos\nstart=2048, type=05\n",
                           check=True)
            image = Image.__new__(Image)
            image.path = path
            self.check_refused(image, "Disk-media error")


class DamagedImageTest(ImageCase):
    """Damaged images: an error quickly, and not a byte written."""

    def check_damaged(self, image, messages):
        digest = image.sha256()
        start = time.monotonic()
        result = run_on(image.path, "MYPROG.EXE", timeout=10)
        elapsed = time.monotonic() - start
        self.assertEqual(result.returncode, 255, result.stdout)
        self.assertIn(error_of(result), messages)
        self.assertLess(elapsed, 0.5 if not SANITIZED else 5)
        self.assertEqual(image.sha256(), digest)

    def first_cluster(self, image, entry):
        low = int.from_bytes(image.read_at(entry + 26, 2), "little")
        high = int.from_bytes(image.read_at(entry + 20, 2), "little") if image.fat == 32 else 0
        return high << 16 | low

    def test_damage(self):
        media = ("Disk-media error",)
        data = ("Device I/O error",)
        for fat, kib in [(12, 1440), (16, 32 * 1024), (32, 40 * 1024)]:
            with self.subTest("no FAT boot sector", fat=fat):
                image = self.make("floppy", fat, kib)
                image.patch(11, b"\0\0")
                self.check_damaged(image, media)
            with self.subTest("image shorter than its volume", fat=fat):
                image = self.make("floppy", fat, kib)
                with open(image.path, "r+b") as out:
                    out.truncate(kib * 1024 // 2)
                self.check_damaged(image, media)
            with self.subTest("start-up chain loops", fat=fat):
                image = self.make("floppy", fat, kib, startup=b"REM\r\n" * 2000)
                entry = image.root_entry_offset(b"AUTOEXECBAT")
                first = self.first_cluster(image, entry)
                image.set_fat_entry(first + 1, first)
                self.check_damaged(image, data)
            with self.subTest("start-up chain leaves the volume", fat=fat):
                image = self.make("floppy", fat, kib)
                entry = image.root_entry_offset(b"AUTOEXECBAT")
                image.set_fat_entry(self.first_cluster(image, entry), 0xFF0 if fat == 12 else
                                    0xFFF0 if fat == 16 else 0x0FFFFFF0)
                self.check_damaged(image, data)
            with self.subTest("chain shorter than the size", fat=fat):
                image = self.make("floppy", fat, kib)
                entry = image.root_entry_offset(b"AUTOEXECBAT")
                image.patch(entry + 28, (200000).to_bytes(4, "little"))
                self.check_damaged(image, data)
        with self.subTest("a FAT32 root folder without an end"):
            image = self.make("floppy", 32, 40 * 1024)
            root = image.geometry()["root_cluster"]
            g = image.geometry()
            start = (g["first_data"] + (root - 2) * g["spc"]) * g["bps"]
            entries = image.read_at(start, g["spc"] * g["bps"])
            image.patch(start, entries.replace(b"\0" * 32, b"\xe5" + b"\0" * 31))
            image.set_fat_entry(root, root)
            self.check_damaged(image, data)


class KillTest(ImageCase):
    """A run killed at each of its writes, then a second run: each file old
    or new after the kill, and a clean volume after the second run."""

    def writes_of_a_run(self, image, backup_path):
        trace = os.path.join(self.folder, "trace")
        result = run_on(image.path, "COUNT", strace=["-e", "trace=pwrite64,fdatasync", "-o",
                                                      trace])
        self.assertEqual(result.returncode, 0)
        with open(trace) as src:
            writes = sum(1 for line in src if "pwrite64(" in line)
        shutil.copy(backup_path, image.path)
        return writes

    @unittest.skipIf(SANITIZED, "the sanitizer runtime makes system calls of its own")
    def test_kill_at_each_write(self):
        for name, kind, fat, kib in [KINDS[0], KINDS[2], KINDS[3], KINDS[5]]:
            image = self.make(kind, fat, kib, backup=b"OLD BACKUP\r\n")
            pristine = os.path.join(self.folder, "pristine")
            shutil.copy(image.path, pristine)
            writes = self.writes_of_a_run(image, pristine)
            self.assertGreater(writes, 5)
            for n in range(1, writes + 1):
                with self.subTest(name, write=n):
                    shutil.copy(pristine, image.path)
                    killed = run_on(image.path, "MYPROG.EXE",
                                    strace=["-e", "inject=pwrite64:signal=KILL:when=%d" % n])
                    self.assertNotEqual(killed.returncode, 0)
                    startup = image.get("AUTOEXEC.BAT")
                    backup = image.get("AUTOEXEC.ZOR")
                    self.assertIn(startup, (STARTUP, NEW_STARTUP))
                    self.assertIn(backup, (b"OLD BACKUP\r\n", STARTUP))
                    if startup == NEW_STARTUP:
                        self.assertEqual(backup, STARTUP)
                    second = run_on(image.path, "SECOND.EXE")
                    self.assertEqual(second.returncode, 0, second.stdout)
                    self.assertEqual(image.fsck(), "")
                    self.assertEqual(image.get("AUTOEXEC.BAT").split(b"\r\n")[-3], b"SECOND.EXE")
                    self.assertEqual(image.get("OTHER.DAT"), OTHER)

    @unittest.skipIf(SANITIZED, "the sanitizer runtime makes system calls of its own")
    def test_a_mending_run_killed_in_turn_leaves_no_wrong_free_count(self):
        # FAT32's FSInfo keeps a count of free clusters. A run killed while
        # its replacements stand half done is mended by the next run, which
        # frees clusters: should that run be killed too, the count may not be
        # left telling a number that is no longer true (fsck.fat: "Free
        # cluster summary wrong"), whatever run comes after.
        # A start-up file of several clusters and a backup of one: the run
        # takes more clusters than it frees, so a stale count shows.
        startup = b"".join(b"REM line %04d of a longer start-up file\r\n" % n for n in range(80))
        image = self.make("floppy", 32, 40 * 1024, startup=startup, backup=b"OLD BACKUP\r\n")
        pristine = os.path.join(self.folder, "pristine")
        shutil.copy(image.path, pristine)
        writes = self.writes_of_a_run(image, pristine)
        killed_state = os.path.join(self.folder, "killed")
        mended_pairs = 0

        def mend_killed_at(m):
            # Each on a copy of its own, so that the mending runs go side by side.
            own = copy.copy(image)
            own.path = os.path.join(self.folder, "mending-%d.img" % m)
            shutil.copy(killed_state, own.path)
            run_on(own.path, "SECOND.EXE", strace=["-e", "inject=pwrite64:signal=KILL:when=%d" % m])
            third = run_on(own.path, "THIRD.EXE")
            outcome = (m, third.returncode, third.stdout, own.fsck())
            os.unlink(own.path)
            return outcome

        for n in range(1, writes + 1):
            shutil.copy(pristine, image.path)
            run_on(image.path, "FIRST.EXE",
                   strace=["-e", "inject=pwrite64:signal=KILL:when=%d" % n])
            shutil.copy(image.path, killed_state)
            mending_writes = self.writes_of_a_run(image, killed_state)
            with concurrent.futures.ThreadPoolExecutor(4) as pool:
                outcomes = list(pool.map(mend_killed_at, range(1, mending_writes + 1)))
            for m, status, out, problems in outcomes:
                with self.subTest(first_killed_at=n, mending_killed_at=m):
                    self.assertEqual(status, 0, out)
                    self.assertEqual(problems, "")
                    mended_pairs += 1
        self.assertGreater(mended_pairs, writes, "no mending run was ever killed")

    @unittest.skipIf(SANITIZED, "the sanitizer runtime makes system calls of its own")
    def test_an_io_error_at_each_write_or_sync_changes_no_byte(self):
        image = self.make("floppy", 32, 40 * 1024, backup=b"OLD BACKUP\r\n")
        pristine = os.path.join(self.folder, "pristine")
        shutil.copy(image.path, pristine)
        digest = image.sha256()
        trace = os.path.join(self.folder, "trace")
        run_on(image.path, "COUNT", strace=["-e", "trace=pwrite64,fdatasync", "-o", trace])
        with open(trace) as src:
            calls = [line for line in src if "pwrite64(" in line or "fdatasync(" in line]
        counts = {name: sum(1 for line in calls if name + "(" in line)
                  for name in ("pwrite64", "fdatasync")}
        for name, count in counts.items():
            for n in range(1, count + 1):
                with self.subTest(call=name, n=n):
                    shutil.copy(pristine, image.path)
                    failed = run_on(image.path, "MYPROG.EXE",
                                    strace=["-e", "inject=%s:error=EIO:when=%d" % (name, n)])
                    if failed.returncode == 0:
                        # A failure once both files stand in their places, while
                        # the old chains are freed: the next run mends it.
                        self.assertEqual(image.get("AUTOEXEC.BAT"), NEW_STARTUP)
                        self.assertEqual(run_on(image.path, "AGAIN").returncode, 0)
                        self.assertEqual(image.fsck(), "")
                        continue
                    self.assertIn(error_of(failed), ("Device fault", "Device I/O error"))
                    self.assertEqual(image.sha256(), digest)


class StepOrderTest(ImageCase):
    @unittest.skipIf(SANITIZED, "the sanitizer runtime makes system calls of its own")
    def test_each_step_is_synced_before_the_next(self):
        image = self.make("floppy", 16, 32 * 1024, backup=b"OLD BACKUP\r\n")
        g = image.geometry()
        trace = os.path.join(self.folder, "trace")
        result = run_on(image.path, "MYPROG.EXE",
                        strace=["-e", "trace=pwrite64,fdatasync", "-o", trace])
        self.assertEqual(result.returncode, 0)

        def region(offset):
            sector = offset // g["bps"]
            if sector >= g["first_data"]:
                return "data"
            return "folder" if sector >= g["first_root"] else "fat"

        steps, step = [], set()
        with open(trace) as src:
            for line in src:
                line = re.sub(r"^\d+ +", "", line)  # the process id strace -f puts first
                if line.startswith("fdatasync("):
                    steps.append(sorted(step))
                    step = set()
                match = re.match(r"pwrite64\(\d+, .*, (\d+), (\d+)\) = ", line)
                if match:
                    step.add(region(int(match.group(2))))
        self.assertEqual(step, set(), "a write after the last sync")
        # The data, the records, the chains, the backup's entry, the start-up
        # file's entry, the old chains freed, the records cleared.
        self.assertEqual(steps, [["data"], ["folder"], ["fat"], ["folder"], ["folder"], ["fat"],
                                 ["folder"]])
        self.assertEqual(image.fsck(), "")


class RunningMachineTest(ImageCase):
    """An image that QEMU's block layer holds (a running machine, qemu-nbd,
    qemu-io) is never written under it: QEMU's own byte-range locks on the
    image tell the run so."""

    def held_by_qemu(self, image, *options):
        """qemu-io with the image open (until its standard input closes), once
        its locks stand."""
        qemu = subprocess.Popen(["qemu-io", *options, "-f", "raw", image.path],
                                stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)
        self.addCleanup(qemu.wait)
        self.addCleanup(qemu.stdin.close)
        inode = ":%d " % os.stat(image.path).st_ino
        deadline = time.monotonic() + 60
        while True:
            with open("/proc/locks") as src:
                if any("OFDLCK" in line and inode in line for line in src):
                    return qemu
            self.assertIsNone(qemu.poll(), "qemu-io ended before it locked the image")
            self.assertLess(time.monotonic(), deadline, "qemu-io never locked the image")
            time.sleep(0.01)

    @unittest.skipIf(shutil.which("qemu-io") is None, "qemu-io (qemu-utils) is not installed")
    def test_an_image_that_qemu_has_open_is_refused_with_nothing_written(self):
        for options in ((), ("-r",)):
            with self.subTest(options=options):
                image = self.make()
                digest = image.sha256()
                qemu = self.held_by_qemu(image, *options)
                refused = run_on(image.path, "X")
                self.assertEqual(refused.returncode, 255, refused.stdout)
                self.assertEqual(error_of(refused), "Permission denied")
                self.assertEqual(image.sha256(), digest)
                qemu.stdin.close()
                qemu.wait(timeout=60)
                # Once it has let go the image is the run's.
                done = run_on(image.path, "X")
                self.assertEqual(done.returncode, 0, done.stdout)
                self.assertEqual(image.fsck(), "")

    def test_an_image_whose_user_lets_nobody_write_is_refused(self):
        # QEMU's lock of a permission shared with no one, alone: a machine's
        # disk that lets no other writer in (byte 201), taken here as QEMU
        # takes it, since no tool here holds that one byte without others.
        image = self.make()
        digest = image.sha256()
        fd = os.open(image.path, os.O_RDONLY)
        try:
            fcntl.fcntl(fd, fcntl.F_OFD_SETLK, struct.pack("hhqqi", fcntl.F_RDLCK, 0, 201, 1, 0))
            refused = run_on(image.path, "X")
        finally:
            os.close(fd)
        self.assertEqual(refused.returncode, 255, refused.stdout)
        self.assertEqual(error_of(refused), "Permission denied")
        self.assertEqual(image.sha256(), digest)


class BlockDeviceTest(ImageCase):
    """A disk that is a block device (a card or stick, here an image attached
    as /dev/loopN) is a drive as an image file is; one that the kernel has
    mounted, or another program holds exclusively, is never written."""

    def attached(self, image):
        if shutil.which("losetup") is None:
            self.skipTest("losetup is not installed")
        found = subprocess.run(["losetup", "--find", "--show", image.path], stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE)
        if found.returncode != 0:
            self.skipTest("no loop device here: " + found.stderr.decode(errors="replace").strip())
        device = found.stdout.decode().strip()
        self.addCleanup(subprocess.run, ["losetup", "-d", device])
        return device

    def test_a_loop_device_is_a_drive_and_one_held_exclusively_is_refused(self):
        image = self.make(kind="mbr", fat=16, kib=32 * 1024)
        device = self.attached(image)
        done = run_on(device, "X")
        self.assertEqual(done.returncode, 0, done.stdout)
        digest = image.sha256()
        # What a mount does to the device, done by a program: an exclusive open.
        holder = os.open(device, os.O_RDONLY | os.O_EXCL)
        try:
            refused = run_on(device, "Y")
        finally:
            os.close(holder)
        self.assertEqual(refused.returncode, 255, refused.stdout)
        self.assertEqual(error_of(refused), "Permission denied")
        self.assertEqual(image.sha256(), digest)
        lines = image.get("AUTOEXEC.BAT").split(b"\r\n")
        self.assertEqual(lines[-3], b"X")
        self.assertEqual(image.get("AUTOEXEC.ZOR"), STARTUP)
        self.assertEqual(image.fsck(), "")


class ConcurrentRunsTest(ImageCase):
    def test_runs_at_once_take_turns(self):
        image = self.make("floppy", 16, 32 * 1024)
        env = dict(os.environ, BOOTLINE_DRIVE_C=image.path)
        words = ["WORD%d" % i for i in range(8)]
        runs = [subprocess.Popen([BINARY, word], env=env, stdin=subprocess.DEVNULL,
                                 stdout=subprocess.DEVNULL) for word in words]
        self.assertEqual([run.wait(timeout=60) for run in runs], [0] * len(words))
        lines = image.get("AUTOEXEC.BAT").split(b"\r\n")
        self.assertEqual(sorted(lines[2:10]), sorted(word.encode() for word in words))
        self.assertEqual(image.fsck(), "")


if __name__ == "__main__":
    unittest.main()
