"""Makes doc/usage-screen.png: the usage screen as a real 80x25 terminal shows it.

Runs the program with no word in a pseudo-terminal, reads the screen back
through the terminal emulator of the program tests, and paints its cells with
the PC's 16 colours. Needs python3-pyte and python3-pil:

    BOOTLINE_BINARY=build/bootline /usr/bin/python3 tools/screenshot.py
"""

import os
import sys
import tempfile

from PIL import Image, ImageDraw, ImageFont

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests"))
from terminal_harness import TerminalRun  # noqa: E402
from usage_screen import USAGE_PROMPT  # noqa: E402

PALETTE = [(0, 0, 0), (0, 0, 170), (0, 170, 0), (0, 170, 170), (170, 0, 0), (170, 0, 170),
           (170, 85, 0), (170, 170, 170), (85, 85, 85), (85, 85, 255), (85, 255, 85),
           (85, 255, 255), (255, 85, 85), (255, 85, 255), (255, 255, 85), (255, 255, 255)]
FONT = "/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf"
CELL_W, CELL_H = 10, 20


def capture():
    with tempfile.TemporaryDirectory() as drive:
        with TerminalRun([], rows=25, columns=80, env={"BOOTLINE_DRIVE_C": drive}) as run:
            run.wait_for_text(USAGE_PROMPT)
            cells = [[run.cell(r, c) for c in range(1, 81)] for r in range(1, 26)]
            run.press("F1")
            run.wait()
    return cells


def paint(cells, path):
    image = Image.new("RGB", (80 * CELL_W, 25 * CELL_H))
    draw = ImageDraw.Draw(image)
    font = ImageFont.truetype(FONT, 16)
    for r, row in enumerate(cells):
        for c, cell in enumerate(row):
            fg = PALETTE[cell.pc_foreground if cell.pc_foreground is not None else 7]
            bg = PALETTE[cell.pc_background if cell.pc_background is not None else 0]
            box = (c * CELL_W, r * CELL_H, (c + 1) * CELL_W - 1, (r + 1) * CELL_H - 1)
            draw.rectangle(box, fill=bg)
            draw.text((c * CELL_W, r * CELL_H + 1), cell.char, font=font, fill=fg)
    image.save(path)


if __name__ == "__main__":
    out = os.path.join(os.path.dirname(__file__), "..", "doc", "usage-screen.png")
    paint(capture(), out)
    print("wrote", os.path.normpath(out))
