#!/usr/bin/python3
"""Writes the line-reader seeds that reach the edges of its fast path.

Each seed puts one byte that is not plain (1Ah, a lone LF, NUL) or the
32,767th byte of a line at an edge of the channel's 512-byte buffer, of the
host's 64 KiB reads, or inside a long run of plain bytes, so that the fuzzer's
mutations start from there. Run from anywhere; the seeds land in
fuzz/corpus/fuzz_line_reader/ beside the hand-written ones.
"""

import os

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "corpus", "fuzz_line_reader")
LONGEST = 32766


def plain(length):
    pattern = b"ABCDEFGHIJ KLMNOPQRSTUVWXYZ0123456789\x10\x1b\x1f\x80\xff"
    return (pattern * (length // len(pattern) + 1))[:length]


def with_byte_at(offset, special):
    """Lines of at most 20,000 bytes up to `offset`, then `special` in a long run."""
    body = bytearray(plain(offset))
    for end in range(19999, offset, 20000):
        body[end] = 0x0D
    return bytes(body) + special + plain(600) + b"\r\nLAST\r\n"


def line_at(start, line):
    body = bytearray(plain(start))
    for end in range(19999, start, 20000):
        body[end] = 0x0D
    return bytes(body) + line + b"\r\nNEXT\r\n"


SEEDS = {
    "edge_1a_at_511": with_byte_at(511, b"\x1a"),
    "edge_1a_in_run_65536": with_byte_at(65536, b"\x1a"),
    "edge_lf_at_512": with_byte_at(512, b"\nAB\r\n"),
    "edge_lf_cr_at_65535": with_byte_at(65535, b"\n\r"),
    "edge_nul_at_1023": with_byte_at(1023, b"\x00"),
    "edge_nul_at_65537": with_byte_at(65537, b"\x00\x00"),
    "longest_line_to_buffer_edge": line_at(512 - LONGEST % 512, plain(LONGEST)),
    "one_byte_too_long_at_buffer_edge": line_at(512 - LONGEST % 512 - 1, plain(LONGEST + 1)),
    "one_byte_too_long_as_lf": line_at(7, plain(LONGEST) + b"\n"),
    "longest_line_across_65536": line_at(65536 - LONGEST + 1, plain(LONGEST)),
}


def main():
    os.makedirs(OUT, exist_ok=True)
    for name, data in SEEDS.items():
        with open(os.path.join(OUT, name), "wb") as seed:
            seed.write(data)


if __name__ == "__main__":
    main()
