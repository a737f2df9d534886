#!/usr/bin/python3
"""Bytes the program sends a terminal: the usage screen in windows of several
sizes, and its redraw after a resize, against a plain stream of the same
screen (its colours, a clear and the 16 lines). Each figure is one real run on
a pseudo-terminal (xterm-256color unless --term says otherwise), counted from
the first byte until the prompt is drawn and the program has gone quiet; the
figures do not vary from run to run. The time at 9600 baud is the bytes at 10
bits each.

Usage:
    /usr/bin/python3 bench/terminal_bytes.py [--binary PATH] [--term TERM]

Without --binary the program of the release preset (build/release/bootline)
is measured. The report (markdown) goes to standard output.
"""

import argparse
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests"))

SIZES = ((25, 80), (12, 80), (10, 40), (50, 132))
RESIZES = (((25, 80), (50, 132)), ((50, 132), (25, 80)), ((12, 80), (25, 80)))


def baud_seconds(count):
    return count * 10 / 9600


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--binary", default=os.path.join(HERE, "..", "build", "release",
                                                         "bootline"))
    parser.add_argument("--term", default="xterm-256color")
    options = parser.parse_args()
    os.environ["BOOTLINE_BINARY"] = os.path.abspath(options.binary)
    from frame_bytes import echo_bytes, plain_echo_stream, plain_stream, usage_bytes

    plain = len(plain_stream())
    print("### Bytes to the terminal (%s)\n" % options.term)
    print("| What | Bytes | Plain stream | Ratio | At 9600 baud |")
    print("| --- | ---: | ---: | ---: | ---: |")
    first = {}
    for rows, columns in SIZES:
        drawn, _ = usage_bytes(rows, columns, options.term)
        first[(rows, columns)] = drawn
        print("| usage screen, %dx%d | %d | %d | %.2f | %.2f s |"
              % (columns, rows, drawn, plain, drawn / plain, baud_seconds(drawn)))
    print("| plain stream of it | %d | | | %.2f s |" % (plain, baud_seconds(plain)))
    plain_echo = len(plain_echo_stream())
    for rows, columns in SIZES:
        drawn = echo_bytes(rows, columns, options.term)
        print("| echo screen (whole run), %dx%d | %d | %d | %.2f | %.2f s |"
              % (columns, rows, drawn, plain_echo, drawn / plain_echo, baud_seconds(drawn)))
    print("| plain stream of it | %d | | | %.2f s |" % (plain_echo, baud_seconds(plain_echo)))
    print("\n| Resize | Redraw bytes | First draw at the new size | Ratio |")
    print("| --- | ---: | ---: | ---: |")
    for start, end in RESIZES:
        _, redrawn = usage_bytes(*start, options.term, resize_to=end)
        full = first[end]
        print("| %dx%d to %dx%d | %d | %d | %.2f |"
              % (start[1], start[0], end[1], end[0], redrawn, full, redrawn / full))


if __name__ == "__main__":
    main()
