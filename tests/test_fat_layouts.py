"""Drive C: on FAT volumes at the edges of their layout: cluster counts on
each side of the FAT12/FAT16 and FAT16/FAT32 borders, chains ended by any
end mark, records in free slots that come before other entries, a first
backup killed at each write, and FAT32 files past cluster 65,535. The
images are made by mkfs.fat, read back by mtools and checked by fsck.fat."""

import concurrent.futures
import copy
import os
import shutil
import struct
import subprocess
import tempfile
import unittest

from image_fixture import MISSING, SECTOR, Image, run
from test_image_drive import NEW_STARTUP, OTHER, SANITIZED, STARTUP, error_of, run_on

OLD_BACKUP = b"OLD BACKUP\r\n"
LONG_NAME = "Long File Name.txt"


def formatted(folder, fat, sectors, *options, sector_bytes=SECTOR):
    """A volume without a partition table that mkfs.fat makes on an image of
    `sectors` sectors, without aligning its regions (so that the counts
    below hold)."""
    image = Image.__new__(Image)
    image.kind, image.fat, image.offset = "floppy", fat, 0
    image.path = os.path.join(folder, "drive.img")
    with open(image.path, "wb") as out:
        out.truncate(sectors * sector_bytes)
    run("mkfs.fat", "-a", "-F", str(fat), "-S", str(sector_bytes), *options, image.path)
    return image


def sectors_for(fat, clusters, bps=SECTOR, spc=1, fats=2, root_entries=512, reserved=1):
    """The image size, in sectors, that holds `clusters` clusters of the
    given layout with FATs no larger than they need to be."""
    fat_bytes = ((clusters + 2) * fat + 7) // 8
    fat_sectors = (fat_bytes + bps - 1) // bps
    root_sectors = (root_entries * 32 + bps - 1) // bps
    return reserved + fats * fat_sectors + root_sectors + clusters * spc


def boot_fields(image):
    boot = image.read_at(0, SECTOR)
    bps, spc, reserved, fats, root_entries, total16 = struct.unpack_from("<HBHBHH", boot, 11)
    fat16 = struct.unpack_from("<H", boot, 22)[0]
    return {"bps": bps, "spc": spc, "reserved": reserved, "fats": fats,
            "root_entries": root_entries, "total16": total16,
            "total": total16 or struct.unpack_from("<I", boot, 32)[0],
            "fat_sectors": fat16 or struct.unpack_from("<I", boot, 36)[0]}


def cluster_count(image):
    """The data clusters the boot sector gives, counted here."""
    f = boot_fields(image)
    root_sectors = (f["root_entries"] * 32 + f["bps"] - 1) // f["bps"]
    data = f["total"] - f["reserved"] - f["fats"] * f["fat_sectors"] - root_sectors
    return data // f["spc"]


def set_total_sectors(image, total):
    """The boot sector told another size, and the image cut or grown to it."""
    f = boot_fields(image)
    if f["total16"]:
        image.patch(19, struct.pack("<H", total))
    else:
        image.patch(32, struct.pack("<I", total))
    with open(image.path, "r+b") as out:
        out.truncate(total * f["bps"])


def set_type_string(image, type_string):
    """The boot sector's FAT type string (and its backup's, on FAT32)."""
    if image.fat != 32:
        image.patch(54, type_string)
        return
    f = boot_fields(image)
    backup = struct.unpack_from("<H", image.read_at(0, SECTOR), 50)[0]
    for sector in (0, backup):
        image.patch(sector * f["bps"] + 82, type_string)


def fat_entries(image, first, count):
    """Entries `first` to `first + count - 1` of the first FAT."""
    g = image.geometry()
    base = g["reserved"] * g["bps"]
    if image.fat == 32:
        data = image.read_at(base + first * 4, count * 4)
        return [value & 0x0FFFFFFF for value in struct.unpack("<%dI" % count, data)]
    if image.fat == 16:
        return list(struct.unpack("<%dH" % count, image.read_at(base + first * 2, count * 2)))
    data = image.read_at(base + first + first // 2, (count + 1) * 3 // 2 + 1)
    entries = []
    for cluster in range(first, first + count):
        at = cluster + cluster // 2 - (first + first // 2)
        word = data[at] | data[at + 1] << 8
        entries.append(word >> 4 if cluster & 1 else word & 0xFFF)
    return entries


def fat_entry(image, cluster):
    return fat_entries(image, cluster, 1)[0]


def free_clusters(image, clusters):
    entries = fat_entries(image, 2, clusters)
    return [cluster for cluster, value in enumerate(entries, 2) if value == 0]


def first_cluster(image, fcb_name):
    entry = image.read_at(image.root_entry_offset(fcb_name), 32)
    high = struct.unpack_from("<H", entry, 20)[0] if image.fat == 32 else 0
    return high << 16 | struct.unpack_from("<H", entry, 26)[0]


def chain(image, first):
    end = {12: 0xFF8, 16: 0xFFF8, 32: 0x0FFFFFF8}[image.fat]
    clusters = [first]
    while fat_entry(image, clusters[-1]) < end:
        clusters.append(fat_entry(image, clusters[-1]))
    return clusters


def root_slots(image):
    """The slots of the root folder (on FAT32, of its first cluster)."""
    g = image.geometry()
    if image.fat == 32:
        start = (g["first_data"] + (g["root_cluster"] - 2) * g["spc"]) * g["bps"]
        count = g["spc"] * g["bps"] // 32
    else:
        start = g["first_root"] * g["bps"]
        count = boot_fields(image)["root_entries"]
    data = image.read_at(start, count * 32)
    return [data[i:i + 32] for i in range(0, len(data), 32)]


def get_or_none(image, name):
    try:
        return image.get(name)
    except subprocess.CalledProcessError:
        return None


def inserted(startup, word):
    lines = startup.split(b"\r\n")
    return b"\r\n".join(lines[:-2] + [word] + lines[-2:])


def writes_of_a_run(image, folder):
    """The pwrite64 calls of a run on a copy of `image`."""
    scratch = copy.copy(image)
    scratch.path = os.path.join(folder, "count.img")
    shutil.copy(image.path, scratch.path)
    trace = os.path.join(folder, "trace")
    result = run_on(scratch.path, "COUNT", strace=["-e", "trace=pwrite64", "-o", trace])
    assert result.returncode == 0, result.stdout
    os.unlink(scratch.path)
    with open(trace) as src:
        return sum(1 for line in src if "pwrite64(" in line)


@unittest.skipIf(MISSING, "needs " + " ".join(MISSING))
class LayoutCase(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="bootline-layout-")
        self.addCleanup(shutil.rmtree, self.folder, True)

    def new_folder(self):
        return tempfile.mkdtemp(dir=self.folder)

    def put_files(self, image, startup=STARTUP, backup=OLD_BACKUP):
        image.put("AUTOEXEC.BAT", startup)
        if backup is not None:
            image.put("AUTOEXEC.ZOR", backup)
        image.put("OTHER.DAT", OTHER)
        image.put(LONG_NAME, b"kept\r\n")

    def read(self, image, name):
        """What mtype reads of file `name`: a failure of the test where it
        cannot."""
        try:
            return image.get(name)
        except subprocess.CalledProcessError as error:
            self.fail("mtype %s: %s" % (name, error.stderr.decode(errors="replace").strip()))

    def check_run(self, image, startup=STARTUP, word="MYPROG.EXE"):
        """A run that inserts `word` into `startup`, and what the tools read
        back after it."""
        self.assertEqual(image.fsck(), "")
        result = run_on(image.path, word)
        self.assertEqual(result.returncode, 0, result.stdout)
        self.assertEqual(self.read(image, "AUTOEXEC.BAT"), inserted(startup, word.encode()))
        self.assertEqual(self.read(image, "AUTOEXEC.ZOR"), startup)
        self.assertEqual(self.read(image, "OTHER.DAT"), OTHER)
        self.assertEqual(self.read(image, LONG_NAME), b"kept\r\n")
        self.assertEqual(image.fsck(), "")


class TypeBorderTest(LayoutCase):
    """The FAT type follows from the cluster count alone: up to 4,084
    clusters FAT12, up to 65,524 FAT16, FAT32 from 65,525; the type string
    of the boot sector tells nothing."""

    # (name, FAT type, clusters, mkfs.fat layout, type string written over mkfs.fat's)
    BORDERS = [
        ("4,084 clusters: FAT12", 12, 4084, {}, None),
        ("4,085 clusters: FAT16", 16, 4085, {}, None),
        ("65,524 clusters: FAT16", 16, 65524, {}, None),
        ("65,525 clusters: FAT32", 32, 65525, {"reserved": 32}, None),
        ("4,084 clusters named FAT16", 12, 4084, {}, b"FAT16   "),
        ("4,085 clusters named FAT12", 16, 4085, {}, b"FAT12   "),
        ("65,524 clusters named FAT32", 16, 65524, {}, b"FAT32   "),
        ("65,525 clusters named FAT16", 32, 65525, {"reserved": 32}, b"FAT16   "),
        ("4,084 clusters of 2,048-byte sectors", 12, 4084, {"bps": 2048, "root_entries": 256},
         None),
        ("4,085 clusters of 4 sectors, one FAT", 16, 4085, {"spc": 4, "fats": 1}, None),
        ("65,524 clusters of 2 sectors, 224 root entries", 16, 65524,
         {"spc": 2, "root_entries": 224}, None),
        ("65,525 clusters, one FAT", 32, 65525, {"reserved": 32, "fats": 1}, None),
    ]

    def bordering(self, fat, clusters, layout):
        """A volume of exactly `clusters` clusters. mkfs.fat makes no FAT16
        volume of fewer than 4,087: one of 4,087 is made and its last two
        clusters cut off (the FAT keeps room for them)."""
        made = max(clusters, 4087) if fat == 16 else clusters
        layout = dict(layout)
        if fat == 32:
            layout["root_entries"] = 0
        sectors = sectors_for(fat, made, **layout)
        options = ["-s", str(layout.get("spc", 1)), "-f", str(layout.get("fats", 2)),
                   "-R", str(layout.get("reserved", 1))]
        if fat != 32:
            options += ["-r", str(layout.get("root_entries", 512))]
        image = formatted(self.new_folder(), fat, sectors, *options,
                          sector_bytes=layout.get("bps", SECTOR))
        if made != clusters:
            set_total_sectors(image, sectors - (made - clusters) * layout.get("spc", 1))
        self.assertEqual(cluster_count(image), clusters)
        return image

    def test_volumes_on_each_side_of_both_borders(self):
        # Full but for two clusters at the very end of the volume, which the
        # new files take: the highest cluster's FAT entry is the last the
        # FAT has room for.
        for name, fat, clusters, layout, type_string in self.BORDERS:
            with self.subTest(name):
                image = self.bordering(fat, clusters, layout)
                if type_string:
                    set_type_string(image, type_string)
                self.put_files(image)
                free = free_clusters(image, clusters)
                cluster_bytes = image.geometry()["bps"] * image.geometry()["spc"]
                image.put("FILLER.DAT", b"\xf6" * (cluster_bytes * (len(free) - 2)))
                last = [clusters, clusters + 1]
                self.assertEqual(free_clusters(image, clusters), last)
                self.check_run(image)
                self.assertEqual(sorted([first_cluster(image, b"AUTOEXECBAT"),
                                         first_cluster(image, b"AUTOEXECZOR")]), last)

    def test_a_layout_its_cluster_count_belies_is_refused(self):
        # A volume made at a border, its files put, then one cluster more or
        # less: the count sets another FAT type than the layout was made
        # for, which asks for a larger FAT or for FAT32's own fields.
        cases = [
            ("FAT12 layout of 4,085 clusters", 12, 4084, {}, +1),
            ("FAT16 layout of 65,525 clusters", 16, 65524, {}, +1),
            ("FAT32 layout of 65,524 clusters", 32, 65525, {"reserved": 32}, -1),
        ]
        for name, fat, clusters, layout, change in cases:
            with self.subTest(name):
                image = self.bordering(fat, clusters, layout)
                self.put_files(image)
                set_total_sectors(image, boot_fields(image)["total"] + change)
                self.assertEqual(cluster_count(image), clusters + change)
                digest = image.sha256()
                result = run_on(image.path, "MYPROG.EXE")
                self.assertEqual(result.returncode, 255, result.stdout)
                self.assertEqual(error_of(result), "Disk-media error")
                self.assertEqual(image.sha256(), digest)


class EndMarkTest(LayoutCase):
    def test_chains_ended_by_any_end_mark(self):
        # Every value from the first end mark up ends a chain: mtools ends
        # its chains with the last, a volume another system wrote may hold
        # any of them.
        startup = b"".join(b"REM line %03d of a start-up file of two clusters\r\n" % n
                           for n in range(60)) + STARTUP
        backup = b"".join(b"REM backup line %03d\r\n" % n for n in range(120))
        cases = [(16, 32 * 1024, mark) for mark in range(0xFFF8, 0x10000)]
        cases += [(12, 1440, 0xFF8), (12, 1440, 0xFFE),
                  (32, 40 * 1024, 0x0FFFFFF8), (32, 40 * 1024, 0x0FFFFFFE)]
        for fat, kib, mark in cases:
            with self.subTest(fat=fat, mark=hex(mark)):
                image = Image(self.new_folder(), "floppy", fat, kib)
                self.put_files(image, startup=startup, backup=backup)
                for name in (b"AUTOEXECBAT", b"AUTOEXECZOR"):
                    clusters = chain(image, first_cluster(image, name))
                    self.assertGreater(len(clusters), 1)
                    image.set_fat_entry(clusters[-1], mark)
                self.check_run(image, startup=startup)


class RecordSlotTest(LayoutCase):
    """A run's records take the first free slots of the folder, which may
    come before other entries: once cleared, a slot so placed is a deleted
    entry (E5h), never an end mark, else every entry after it drops out of
    the folder's listing."""

    KINDS = [("floppy-fat12", 12, 1440), ("superfloppy-fat32", 32, 40 * 1024)]

    def with_early_gaps(self, fat, kib, backup):
        """Two files deleted from the head of the root folder, before the
        start-up file and the others."""
        image = Image(self.new_folder(), "floppy", fat, kib)
        image.put("EARLY1.TXT", b"gone\r\n")
        image.put("EARLY2.TXT", b"gone\r\n")
        self.put_files(image, backup=backup)
        image.put("LATE.TXT", b"late\r\n")
        for name in ("EARLY1.TXT", "EARLY2.TXT"):
            run("mdel", "-i", image.path, "::" + name)
        slots = root_slots(image)
        self.assertEqual([slot[0] for slot in slots[:2]], [0xE5, 0xE5])
        return image

    def check_folder(self, image, gaps):
        """Every entry still listed, and the slots deleted before the run
        deleted entries still or a file's now: none an end mark."""
        listing = image.listing()
        for name in ("AUTOEXEC BAT", "AUTOEXEC ZOR", "OTHER    DAT", LONG_NAME, "LATE     TXT"):
            self.assertIn(name, listing)
        self.assertEqual(self.read(image, "LATE.TXT"), b"late\r\n")
        slots = root_slots(image)
        for index in gaps:
            self.assertNotEqual(slots[index][0], 0x00, "slot %d: %r" % (index, slots[index]))

    def test_a_cleared_record_before_other_entries(self):
        for name, fat, kib in self.KINDS:
            for backup in (OLD_BACKUP, None):
                with self.subTest(name, backup=backup is not None):
                    image = self.with_early_gaps(fat, kib, backup)
                    self.check_run(image)
                    self.check_folder(image, [0, 1])
                    # The folder as it is now serves the next run as well.
                    startup = self.read(image, "AUTOEXEC.BAT")
                    self.check_run(image, startup=startup, word="SECOND.EXE")
                    self.check_folder(image, [0, 1])

    @unittest.skipIf(SANITIZED, "the sanitizer runtime makes system calls of its own")
    def test_records_a_killed_run_left_are_cleared_to_deleted_entries(self):
        # The run that mends what the kill left clears those records too.
        image = self.with_early_gaps(12, 1440, OLD_BACKUP)
        pristine = os.path.join(self.folder, "pristine")
        shutil.copy(image.path, pristine)
        before = root_slots(image)[:2]
        writes = writes_of_a_run(image, self.folder)
        # The two slots as a run that is not killed leaves them.
        self.check_run(image)
        cleared = root_slots(image)[:2]
        recorded = 0
        for n in range(1, writes + 1):
            with self.subTest(write=n):
                shutil.copy(pristine, image.path)
                killed = run_on(image.path, "MYPROG.EXE",
                                strace=["-e", "inject=pwrite64:signal=KILL:when=%d" % n])
                self.assertNotEqual(killed.returncode, 0)
                left = root_slots(image)[:2]
                startup = self.read(image, "AUTOEXEC.BAT")
                second = run_on(image.path, "SECOND.EXE")
                self.assertEqual(second.returncode, 0, second.stdout)
                self.assertEqual(self.read(image, "AUTOEXEC.BAT"), inserted(startup, b"SECOND.EXE"))
                self.assertEqual(image.fsck(), "")
                self.check_folder(image, [0, 1])
                after = root_slots(image)[:2]
                for index in range(2):
                    if left[index] not in (before[index], cleared[index]):
                        # The killed run's record, gone now.
                        recorded += 1
                        self.assertEqual(after[index], cleared[index])
        self.assertGreater(recorded, 0, "no kill left a record")

    def test_room_after_an_end_mark_at_the_end_of_a_sector(self):
        # A root folder whose end mark is the last slot or the one before in
        # a sector (16 slots of 512 bytes) has room in the sectors after it.
        for used, backup in ((15, OLD_BACKUP), (14, None), (15, None), (31, OLD_BACKUP)):
            with self.subTest(entries=used, backup=backup is not None):
                image = Image(self.new_folder(), "floppy", 12, 1440)
                self.put_files(image, backup=backup)
                listed = 4 if backup is not None else 3
                # The long name takes two slots besides its own.
                for n in range(used - listed - 2):
                    image.put("F%02d.TXT" % n, b"%d\r\n" % n)
                slots = root_slots(image)
                self.assertEqual([slot[0] == 0 for slot in slots[used - 1:used + 1]],
                                 [False, True])
                self.check_run(image)
                listing = image.listing()
                for n in range(used - listed - 2):
                    self.assertIn("F%02d      TXT" % n, listing)


class FirstBackupKillTest(LayoutCase):
    """A run that makes the backup new, killed at each of its writes, then a
    second run: each file old or new after the kill, the backup there whole
    or not at all, and a clean volume after the second run."""

    @unittest.skipIf(SANITIZED, "the sanitizer runtime makes system calls of its own")
    def test_kill_at_each_write_of_a_first_backup(self):
        for name, fat, kib in [("floppy-fat12", 12, 1440), ("superfloppy-fat32", 32, 40 * 1024)]:
            image = Image(self.new_folder(), "floppy", fat, kib)
            self.put_files(image, backup=None)
            self.assertEqual(image.fsck(), "")
            pristine = os.path.join(self.folder, "pristine-%d" % fat)
            shutil.copy(image.path, pristine)
            writes = writes_of_a_run(image, self.folder)
            self.assertGreater(writes, 5)

            def kill_at(n):
                # Each on a copy of its own, so that the runs go side by side.
                own = copy.copy(image)
                own.path = os.path.join(self.folder, "killed-%d-%d.img" % (fat, n))
                shutil.copy(pristine, own.path)
                killed = run_on(own.path, "MYPROG.EXE",
                                strace=["-e", "inject=pwrite64:signal=KILL:when=%d" % n])
                left = (get_or_none(own, "AUTOEXEC.BAT"), get_or_none(own, "AUTOEXEC.ZOR"))
                second = run_on(own.path, "SECOND.EXE")
                outcome = {"killed": killed.returncode, "left": left,
                           "second": (second.returncode, second.stdout),
                           "problems": own.fsck(), "listing": own.listing(),
                           "files": {f: get_or_none(own, f) for f in
                                     ("AUTOEXEC.BAT", "AUTOEXEC.ZOR", "OTHER.DAT", LONG_NAME)}}
                os.unlink(own.path)
                return n, outcome

            with concurrent.futures.ThreadPoolExecutor(4) as pool:
                outcomes = list(pool.map(kill_at, range(1, writes + 1)))
            # The kills fall before the backup stands, between the two
            # entries and after both.
            self.assertEqual({o["left"] for n, o in outcomes},
                             {(STARTUP, None), (STARTUP, STARTUP), (NEW_STARTUP, STARTUP)})
            for n, o in outcomes:
                with self.subTest(name, write=n):
                    self.assertNotEqual(o["killed"], 0)
                    startup, backup = o["left"]
                    self.assertIn(startup, (STARTUP, NEW_STARTUP))
                    self.assertIn(backup, (None, STARTUP))
                    if startup == NEW_STARTUP:
                        self.assertEqual(backup, STARTUP)
                    self.assertEqual(o["second"][0], 0, o["second"][1])
                    self.assertEqual(o["problems"], "")
                    files = o["files"]
                    self.assertEqual(files["AUTOEXEC.BAT"], inserted(startup, b"SECOND.EXE"))
                    self.assertEqual(files["AUTOEXEC.ZOR"], startup)
                    self.assertEqual(files["OTHER.DAT"], OTHER)
                    self.assertEqual(files[LONG_NAME], b"kept\r\n")
                    self.assertEqual(o["listing"].count("AUTOEXEC ZOR"), 1)


class HighClusterTest(LayoutCase):
    """A FAT32 entry holds the high word of its first cluster apart from the
    low one (bytes 20 and 26): a file past cluster 65,535 is found where it
    is, and an entry switched to a chain on the other side of that line, or
    on the same side, tells the whole number."""

    FILLER = b"\xf6" * (65536 * SECTOR)

    def test_files_past_cluster_65535(self):
        # 70,000 clusters of one sector; a filler of 65,536 clusters comes
        # before the files (which go past 65,535) or after them (and the new
        # chains go past it).
        startup = b"".join(b"REM line %02d\r\n" % n for n in range(40)) + STARTUP
        # (name, files past 65,535, new chains past 65,535, filler kept)
        cases = [
            ("files above, new chains below", True, False, False),
            ("files above, new chains above", True, True, True),
            ("files below, new chains above", False, True, True),
        ]
        for name, files_high, chains_high, filler_kept in cases:
            with self.subTest(name):
                image = formatted(self.new_folder(), 32,
                                  sectors_for(32, 70000, root_entries=0, reserved=32),
                                  "-s", "1", "-R", "32")
                if files_high:
                    image.put("FILLER.DAT", self.FILLER)
                self.put_files(image, startup=startup)
                if not files_high:
                    image.put("FILLER.DAT", self.FILLER)
                for fcb in (b"AUTOEXECBAT", b"AUTOEXECZOR"):
                    entry = image.read_at(image.root_entry_offset(fcb), 32)
                    self.assertEqual(struct.unpack_from("<H", entry, 20)[0] > 0, files_high)
                    self.assertEqual(first_cluster(image, fcb) > 0xFFFF, files_high)
                self.assertGreater(len(chain(image, first_cluster(image, b"AUTOEXECBAT"))), 1)
                if not filler_kept:
                    run("mdel", "-i", image.path, "::FILLER.DAT")
                    # No hint of where free clusters are: the run looks from the start.
                    fsinfo = image.geometry()["bps"] * struct.unpack_from(
                        "<H", image.read_at(0, SECTOR), 48)[0]
                    image.patch(fsinfo + 492, b"\xff\xff\xff\xff")
                self.check_run(image, startup=startup)
                for fcb in (b"AUTOEXECBAT", b"AUTOEXECZOR"):
                    self.assertEqual(first_cluster(image, fcb) > 0xFFFF, chains_high)
                if filler_kept:
                    self.assertEqual(self.read(image, "FILLER.DAT"), self.FILLER)


if __name__ == "__main__":
    unittest.main()
