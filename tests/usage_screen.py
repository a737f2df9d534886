"""The usage screen's 16 lines, read from bootline/usage_screen.txt: the file
the program's own copy is built from (each line ended by LF, in code page
437)."""

import os

PATH = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "bootline",
                    "usage_screen.txt")


def _read_lines():
    with open(PATH, "rb") as src:
        text = src.read()
    if not text.endswith(b"\n"):
        raise ValueError(PATH + ": the last line has no LF")
    return tuple(text[:-1].split(b"\n"))


# Each line's bytes, as redirected output writes them before its CR LF.
USAGE_BYTES = _read_lines()
# Each line as rows 1 to 16 show it (the bytes as their code page 437 glyphs).
USAGE_LINES = tuple(line.decode("cp437") for line in USAGE_BYTES)
# The last line: the prompt the screen waits at for a key.
USAGE_PROMPT = USAGE_LINES[-1]
