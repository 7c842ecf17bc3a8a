#!/usr/bin/env python3
"""Writes two spreadsheet-like RGB PNGs of the same size that differ in one
block of cells, for bench/diff.sh.

usage: make_diff_pair.py BEFORE.png AFTER.png [SIZE]   (default 4000)

Cells are 128 x 30 pixels (a render at ratio 2): white with grey grid lines
and a coloured bar of varying length. In AFTER, the bars of a block of cells
about 10 % of the width and height across change colour.
"""

import hashlib
import struct
import sys
import zlib

CELL_W, CELL_H = 128, 30
WHITE, GRID = b"\xff\xff\xff", bytes((218, 220, 224))


def bar(col, row, salt):
    digest = hashlib.sha256(f"{salt}{col},{row}".encode()).digest()
    if digest[3] < 60:
        return None  # an empty cell
    return bytes(40 + b % 150 for b in digest[:3]), 0.2 + digest[4] / 255 * 0.8


def strip(cell_bar):
    inner = CELL_W - 1
    if cell_bar is None:
        return WHITE * inner + GRID
    colour, fraction = cell_bar
    length = int((inner - 8) * fraction)
    return WHITE * 4 + colour * length + WHITE * (inner - 4 - length) + GRID


def image(size, changed):
    """changed(col, row) -> whether the cell's bar differs."""
    cols, rows = -(-size // CELL_W), -(-size // CELL_H)
    blank = ((WHITE * (CELL_W - 1) + GRID) * cols)[:size * 3]
    grid = (GRID * (CELL_W * cols))[:size * 3]
    out = []
    for r in range(rows):
        barred = b"".join(strip(bar(c, r, "after" if changed(c, r) else "")) for c in range(cols))
        barred = barred[:size * 3]
        cell = [blank] * 6 + [barred] * (CELL_H - 12) + [blank] * 5 + [grid]
        out.extend(cell)
    out = out[:size]
    raw = b"".join(b"\x00" + row for row in out)

    def chunk(kind, data):
        return (struct.pack(">I", len(data)) + kind + data
                + struct.pack(">I", zlib.crc32(kind + data)))

    return (b"\x89PNG\r\n\x1a\n"
            + chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(raw, 6)) + chunk(b"IEND", b""))


def main(argv):
    if len(argv) not in (3, 4):
        sys.exit(__doc__)
    size = int(argv[3]) if len(argv) == 4 else 4000
    cols, rows = -(-size // CELL_W), -(-size // CELL_H)
    c0, r0 = cols // 3, rows // 3
    block = lambda c, r: c0 <= c < c0 + max(1, cols // 10) and r0 <= r < r0 + max(1, rows // 10)  # noqa: E731
    with open(argv[1], "wb") as f:
        f.write(image(size, lambda c, r: False))
    with open(argv[2], "wb") as f:
        f.write(image(size, block))


if __name__ == "__main__":
    main(sys.argv)
