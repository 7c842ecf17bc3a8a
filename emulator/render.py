"""Workbook render, stateless and files-backed.

POST {prefix}/xlsx/render                  body: the workbook bytes
GET  {prefix}/files/{file}/xlsx/render     ?revision=rev_N
     query: address (required), dpr (1-3), format (png or webp)
     -> the image, Content-Type image/png or image/webp

A PNG is columns * 64 * dpr wide and rows * 15 * dpr high: white cells with
grey grid lines, and in each non-empty cell a bar whose length follows the
length of the cell's text and whose colour follows the text itself (errors
red). An edit to a cell changes its bar and nothing else, so a diff of two
renders shows where the workbook changed. A range without a sheet name means
the first sheet. A legacy (compound-document) workbook renders as an empty
grid. WebP answers are one fixed, valid 1x1 image.

Refusals (400): a missing or malformed address (ADDRESS_PARSE_ERROR), an
unknown sheet (SHEET_NOT_FOUND), a dpr or format outside the lists above
(invalid_request), and images past 16384 pixels either way
(RANGE_TOO_LARGE). Workbook and credential checks are those of the lint and
calc endpoints.
"""

import base64
import hashlib
import struct
import zlib

from aiohttp import web

from . import workbook as wbk
from . import xlsx_model as xm
from .common import scoped

CELL_W, CELL_H = 64, 15
MAX_SIDE = 16384
WHITE = b"\xff\xff\xff"
GRID = bytes((218, 220, 224))
ERROR_RED = bytes((204, 32, 32))
# A 1x1 lossless WebP.
WEBP = base64.b64decode("UklGRhoAAABXRUJQVlA4TA0AAAAvAAAAEAcQERGIiP4HAA==")


def _chunk(kind, data):
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))


def png_rgb(width, height, rows):
    """An 8-bit RGB PNG from `rows`, an iterable of height rows of width*3 bytes."""
    raw = b"".join(b"\x00" + row for row in rows)
    return (b"\x89PNG\r\n\x1a\n"
            + _chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
            + _chunk(b"IDAT", zlib.compress(raw, 6))
            + _chunk(b"IEND", b""))


def _bar(text):
    """(colour, fraction of the cell the bar covers) for a cell's text."""
    if not text:
        return None
    digest = hashlib.sha256(text.encode()).digest()
    colour = bytes(40 + b % 150 for b in digest[:3])
    return colour, min(len(text), 12) / 12


def _cell_strip(bar, w, d):
    """One pixel row across a cell at bar height: margin, bar, white, grid."""
    inner = w - 1
    if bar is None:
        return WHITE * inner + GRID
    colour, fraction = bar
    margin = 2 * d
    length = max(d, int((inner - 2 * margin) * fraction))
    return WHITE * margin + colour * length + WHITE * (inner - margin - length) + GRID


def render_png(wb, area, dpr):
    cols, rows = area.c2 - area.c1 + 1, area.r2 - area.r1 + 1
    w, h = CELL_W * dpr, CELL_H * dpr
    sheet = wb.sheet(area.sheet) if wb is not None else None
    blank = (WHITE * (w - 1) + GRID) * cols
    grid = GRID * (w * cols)
    top, bottom = 3 * dpr, h - 3 * dpr  # bar rows within a cell
    out = []
    for r in range(area.r1, area.r2 + 1):
        strips = []
        for c in range(area.c1, area.c2 + 1):
            cell = sheet.cells.get((c, r)) if sheet is not None else None
            value = None if cell is None else cell.value
            bar = _bar(xm.value_text(value))
            if bar is not None and isinstance(value, xm.ErrorValue):
                bar = (ERROR_RED, bar[1])
            strips.append(_cell_strip(bar, w, dpr))
        barred = b"".join(strips)
        out.extend([blank] * top + [barred] * (bottom - top) + [blank] * (h - 1 - bottom) + [grid])
    return png_rgb(w * cols, h * rows, out)


def _render(data, content_type, query):
    """(body, content type). Raises workbook.Refusal."""
    address = query.get("address", "")
    if not address:
        raise wbk.refuse(400, "ADDRESS_PARSE_ERROR", "address is required")
    dpr_text, fmt = query.get("dpr", "1"), query.get("format", "png")
    if dpr_text not in ("1", "2", "3"):
        raise wbk.refuse(400, "invalid_request", f"dpr must be 1, 2 or 3, got {dpr_text!r}")
    if fmt not in ("png", "webp"):
        raise wbk.refuse(400, "invalid_request", f"format must be png or webp, got {fmt!r}")
    dpr = int(dpr_text)
    wb = wbk._open(data, content_type)
    if wb is None:
        try:
            area = xm.parse_area(address)
        except xm.AddressError:
            raise wbk.refuse(400, "ADDRESS_PARSE_ERROR", f'invalid range "{address}"') from None
    else:
        (area,) = wbk._areas(wb, [address])
    width = (area.c2 - area.c1 + 1) * CELL_W * dpr
    height = (area.r2 - area.r1 + 1) * CELL_H * dpr
    if width > MAX_SIDE or height > MAX_SIDE:
        raise wbk.refuse(400, "RANGE_TOO_LARGE",
                         f"range {address} would render {width}x{height} pixels")
    if fmt == "webp":
        return WEBP, "image/webp"
    return render_png(wb, area, dpr), "image/png"


def _image(body, content_type):
    return web.Response(body=body, headers={"Content-Type": content_type})


async def render(request):
    err = wbk._stateless_identity(request)
    if err is not None:
        return err
    try:
        body, ctype = _render(await request.read(), request.headers.get("Content-Type"),
                              request.query)
    except wbk.Refusal as exc:
        return exc.response
    return _image(body, ctype)


async def files_render(request):
    try:
        _, rev = wbk._revision(request)
        body, ctype = _render(rev.data, rev.content_type, request.query)
    except wbk.Refusal as exc:
        return exc.response
    return _image(body, ctype)


def routes():
    return (scoped("POST", "/xlsx/render", render)
            + scoped("GET", "/files/{file}/xlsx/render", files_render))
