#!/usr/bin/env python3
"""Writes the seeds of fuzz_image_reader: FAT12, FAT16 and FAT32 images made
by mkfs.fat (partitionless, behind an MBR made by sfdisk, and in a fixed VHD
made by qemu-img), with files put on them by mtools, each stored as the
chunks of its sectors that are not all zero."""

import os
import struct
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
from image_fixture import Image  # noqa: E402

import tempfile  # noqa: E402

SEEDS = [("fat12_floppy", "floppy", 12, 1440), ("fat16", "floppy", 16, 16 * 1024),
         ("fat32", "floppy", 32, 40 * 1024), ("fat16_mbr", "mbr", 16, 16 * 1024),
         ("fat16_vhd", "vhd", 16, 16 * 1024)]


def chunks(data):
    out = bytearray()
    sector = 512
    at = 0
    while at < len(data):
        if data[at:at + sector].strip(b"\0"):
            start = at
            while at < len(data) and data[at:at + sector].strip(b"\0") and at - start < 60000:
                at += sector
            out += struct.pack("<IH", start, at - start) + data[start:at]
        else:
            at += sector
    # The image's last sector (a VHD footer, or zeros) as a chunk of its
    # own: it gives the image its length.
    tail = len(data) - sector
    out += struct.pack("<IH", tail, sector) + data[tail:]
    return bytes(out)


def main():
    target = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus",
                          "fuzz_image_reader")
    os.makedirs(target, exist_ok=True)
    for name, kind, fat, kib in SEEDS:
        with tempfile.TemporaryDirectory() as folder:
            image = Image(folder, kind, fat, kib)
            image.put("AUTOEXEC.BAT", b"@ECHO OFF\r\nPATH C:\\DOS\r\n" * 40)
            image.put("AUTOEXEC.ZOR", b"OLD\r\n")
            image.put("Long File Name.txt", b"long\r\n")
            image.finish()
            with open(image.path, "rb") as src:
                data = src.read()
        with open(os.path.join(target, name), "wb") as out:
            out.write(chunks(data))


if __name__ == "__main__":
    main()
