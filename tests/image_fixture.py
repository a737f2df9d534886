"""FAT disk images for the program tests, made and read back by tools no one
here wrote: mkfs.fat and fsck.fat (dosfstools), sfdisk (fdisk), mtools and
qemu-img."""

import hashlib
import os
import shutil
import struct
import subprocess
import tempfile

TOOLS = ("mkfs.fat", "fsck.fat", "mcopy", "mtype", "mattrib", "mdir", "sfdisk", "qemu-img")
MISSING = [tool for tool in TOOLS if shutil.which(tool) is None
           and not os.path.exists("/usr/sbin/" + tool) and not os.path.exists("/sbin/" + tool)]
SECTOR = 512
PARTITION_START = 2048  # sectors


def run(*args, **kwargs):
    return subprocess.run(args, check=True, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          **kwargs)


def small_clusters(fat):
    """FAT32 needs 65525 clusters: of one sector each, 33 MB hold them."""
    return ["-s", "1"] if fat == 32 else []


class Image:
    """A disk image in a temporary folder, with the offset of its FAT volume."""

    def __init__(self, folder, kind, fat, kib):
        self.kind, self.fat = kind, fat
        self.path = os.path.join(folder, "drive." + ("vhd" if kind == "vhd" else "img"))
        self.offset = 0
        if kind == "mbr":
            self.offset = PARTITION_START * SECTOR
            with open(self.path, "wb") as out:
                out.truncate(self.offset + kib * 1024)
            ptype = {12: "01", 16: "06", 32: "0c"}[fat]
            run("sfdisk", "-q", self.path,
                input=("label: dos\nstart=%d, type=%s\n" % (PARTITION_START, ptype)).encode())
            run("mkfs.fat", "-F", str(fat), *small_clusters(fat), "--offset",
                str(PARTITION_START), self.path, str(kib))
        else:
            raw = self.path if kind != "vhd" else self.path + ".raw"
            args = ["mkfs.fat", "-C", raw, str(kib)]
            if fat != 12 or kib != 1440:
                args[1:1] = ["-F", str(fat), *small_clusters(fat)]
            run(*args)
            if kind == "vhd":
                self.raw_for_vhd = raw

    def finish(self):
        """A VHD is converted from its raw volume once the files are on it."""
        if self.kind == "vhd":
            run("qemu-img", "convert", "-f", "raw", "-O", "vpc", "-o", "subformat=fixed",
                self.raw_for_vhd, self.path)
            os.unlink(self.raw_for_vhd)

    @property
    def target(self):
        if self.kind == "vhd" and os.path.exists(getattr(self, "raw_for_vhd", "")):
            return self.raw_for_vhd
        return self.path

    def mtools_image(self):
        return self.target + ("@@%d" % self.offset if self.offset else "")

    def put(self, name, data, attributes=""):
        with tempfile.NamedTemporaryFile() as src:
            src.write(data)
            src.flush()
            run("mcopy", "-o", "-i", self.mtools_image(), src.name, "::" + name)
        if attributes:
            run("mattrib", "-i", self.mtools_image(), attributes, "::" + name)

    def get(self, name):
        return run("mtype", "-i", self.mtools_image(), "::" + name).stdout

    def attributes(self, name):
        line = run("mattrib", "-i", self.mtools_image(), "::" + name).stdout.decode()
        return line.split("::")[0].strip()

    def listing(self):
        return run("mdir", "-a", "-i", self.mtools_image(), "::").stdout.decode()

    def sha256(self):
        with open(self.path, "rb") as src:
            return hashlib.sha256(src.read()).hexdigest()

    def footer(self):
        with open(self.path, "rb") as src:
            src.seek(-SECTOR, os.SEEK_END)
            return src.read()

    def volume_bytes(self):
        with open(self.path, "rb") as src:
            data = src.read()
        if self.kind == "vhd":
            data = data[:-SECTOR]
        return data[self.offset:]

    def fsck(self):
        """What fsck.fat -n says is wrong with the volume ("" when nothing)."""
        with tempfile.NamedTemporaryFile(suffix=".img") as volume:
            volume.write(self.volume_bytes())
            volume.flush()
            result = subprocess.run(["fsck.fat", "-n", volume.name], stdout=subprocess.PIPE,
                                    stderr=subprocess.STDOUT)
        lines = result.stdout.decode(errors="replace").splitlines()[1:]
        problems = [line for line in lines if not line.startswith(volume.name + ":")]
        if result.returncode != 0:
            problems.append("exit status %d" % result.returncode)
        return "\n".join(problems)

    # Direct edits that make a damaged volume (the boot sector's own numbers).
    def geometry(self):
        with open(self.path, "rb") as src:
            src.seek(self.offset)
            boot = src.read(SECTOR)
        bps, spc, reserved, fats, root_entries = struct.unpack_from("<HBHBH", boot, 11)
        fat_sectors = struct.unpack_from("<H", boot, 22)[0] or struct.unpack_from("<I", boot,
                                                                                   36)[0]
        root_sectors = (root_entries * 32 + bps - 1) // bps
        first_root = reserved + fats * fat_sectors
        return {"bps": bps, "spc": spc, "reserved": reserved, "fats": fats,
                "fat_sectors": fat_sectors, "first_root": first_root,
                "first_data": first_root + root_sectors,
                "root_cluster": struct.unpack_from("<I", boot, 44)[0]}

    def patch(self, volume_offset, data):
        with open(self.path, "r+b") as out:
            out.seek(self.offset + volume_offset)
            out.write(data)

    def read_at(self, volume_offset, count):
        with open(self.path, "rb") as src:
            src.seek(self.offset + volume_offset)
            return src.read(count)

    def root_entry_offset(self, fcb_name):
        """The volume offset of the root entry named `fcb_name` (11 bytes)."""
        g = self.geometry()
        if self.fat == 32:
            start = (g["first_data"] + (g["root_cluster"] - 2) * g["spc"]) * g["bps"]
        else:
            start = g["first_root"] * g["bps"]
        for at in range(start, start + 64 * 1024, 32):
            if self.read_at(at, 11) == fcb_name:
                return at
        raise AssertionError("no entry " + repr(fcb_name))

    def set_fat_entry(self, cluster, value):
        g = self.geometry()
        for copy in range(g["fats"]):
            base = (g["reserved"] + copy * g["fat_sectors"]) * g["bps"]
            if self.fat == 32:
                self.patch(base + cluster * 4, struct.pack("<I", value))
            elif self.fat == 16:
                self.patch(base + cluster * 2, struct.pack("<H", value))
            else:
                at = base + cluster + cluster // 2
                word = struct.unpack("<H", self.read_at(at, 2))[0]
                word = (word & 0x000F) | (value << 4) if cluster & 1 else (word & 0xF000) | value
                self.patch(at, struct.pack("<H", word))


# The kinds of image each test runs on: (name, kind, FAT type, size in KiB).
KINDS = [
    ("floppy-fat12", "floppy", 12, 1440),
    ("superfloppy-fat16", "floppy", 16, 32 * 1024),
    ("superfloppy-fat32", "floppy", 32, 40 * 1024),
    ("mbr-fat16", "mbr", 16, 40 * 1024),
    ("mbr-fat32", "mbr", 32, 40 * 1024),
    ("vhd-fat16", "vhd", 16, 32 * 1024),
]
