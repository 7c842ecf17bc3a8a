"""Workbook scripts, stateless and files-backed.

POST {prefix}/xlsx/exec                 multipart: part "file" (the workbook;
     left out with create=true), then field "exec" (the ExecRequest JSON)
     query: create=true, save=true, locale
POST {prefix}/files/{file}/xlsx/exec    body: the ExecRequest JSON
     query: revision=rev_N, cache=true, save=true, locale
     -> {"ok", "stdout", "truncated", "result", "images", "writes_detected",
         "accesses", "file" | "revision_id", "error"} (empty keys left out)

Scripts are not run: a tiny deterministic language stands in for one, enough
for tests and the demo. Calls are found anywhere in the code, in order; their
arguments are `wb` or JSON literals:
  console.log(V)                 a line of stdout (text as is, else compact JSON)
  xlsx.readCell(wb, "S!A1")      a read access
  xlsx.setCell(wb, "S!A1", V)    a write: a number, text, boolean, null (clears)
                                 or "=formula"
  xlsx.addSheet(wb, "Name")      a write: a new empty sheet
  emitImage("png"|"jpeg"|"webp") an image, as a data URI
  throw new Error("message")     the script fails: ok false with that message
  sleep(MS)                      the script runs MS milliseconds longer (all of
                                 them add up), on the emulator's clock: the
                                 state's "clock_rate" emulated milliseconds pass
                                 per real one (default 1). Past the request's
                                 timeout_ms the script stops there and fails
                                 with a TimeoutError.
  pptx.addSlide, pptx.setText    presentation writes (see the pptx module); on a
                                 workbook they fail as bad calls
The result comes from the last `return EXPR`: a JSON literal is returned
exactly as written (key order and number spelling kept), `input` and
`input.key` give the input or one member, `xlsx.readCell(...)` (with or
without await) the cell's value. Any other expression, or no return at all,
gives the echo object {"code", "input", "locale"}. Arguments that are not
`wb` or JSON fail the script with a SyntaxError.

max_output_chars cuts stdout (truncated true). With save, a script that
wrote returns the new workbook: "file" (stateless; a created workbook is
always returned) or "revision_id" (a new revision in the file store).
Workbook bytes are opened as the lint and calc endpoints open them; a legacy
workbook that is written to comes back converted to the zip-based format.
"""

import asyncio
import base64
import json
import re
import struct
import zlib

from aiohttp import web

from . import multipart
from . import xlsx_model as xm
from .common import scoped, state_of
from .workbook import XLSX, Refusal, _open, _revision, _stateless_identity, refuse


class ScriptError(Exception):
    def __init__(self, type_, code, message):
        super().__init__(message)
        self.record = {"type": type_, "code": code, "message": message}


# --- images ------------------------------------------------------------------------

def _png():
    """A 1x1 RGBA PNG, the same bytes every time."""
    def chunk(kind, data):
        return (struct.pack(">I", len(data)) + kind + data
                + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF))
    header = struct.pack(">IIBBBBB", 1, 1, 8, 6, 0, 0, 0)
    pixels = zlib.compress(b"\x00\x2a\x7f\xd4\xff", 9)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", pixels)
            + chunk(b"IEND", b""))


IMAGES = {
    "png": ("image/png", _png()),
    # Only the signatures matter to a client that saves them.
    "jpeg": ("image/jpeg", b"\xff\xd8\xff\xe0\x00\x10JFIF\x00\x01\x01\x00\x00\x01\x00\x01\x00\x00\xff\xd9"),
    "webp": ("image/webp", b"RIFF\x1a\x00\x00\x00WEBPVP8L\x0d\x00\x00\x00\x2f\x00\x00\x00\x10\x07\x10\x11\x11\x88\x88\xfe\x07\x00"),
}


def image_uri(kind):
    mime, data = IMAGES[kind]
    return f"data:{mime};base64," + base64.b64encode(data).decode("ascii")


# --- the script language -----------------------------------------------------------

CALL = re.compile(r"(console\.log|xlsx\.readCell|xlsx\.setCell|xlsx\.addSheet|emitImage"
                  r"|pptx\.addSlide|pptx\.setText"
                  r"|throw\s+new\s+Error)\s*\(")


def _no_constant(name):
    raise ValueError(f"{name} is not JSON")


# Strict JSON: NaN and Infinity are JavaScript, not JSON literals.
_DECODER = json.JSONDecoder(parse_constant=_no_constant)


def _arguments(code, pos, name):
    """(args, end) of a call whose "(" ends just before pos."""
    args = []
    while True:
        while pos < len(code) and code[pos].isspace():
            pos += 1
        if code.startswith(")", pos) and not args:
            return args, pos + 1
        if re.match(r"wb\b", code[pos:]):
            args.append("wb")
            pos += 2
        else:
            try:
                value, pos = _DECODER.raw_decode(code, pos)
            except ValueError:
                raise ScriptError("SyntaxError", "PARSE_ERROR",
                                  f"cannot read the arguments of {name}") from None
            args.append(value)
        while pos < len(code) and code[pos].isspace():
            pos += 1
        if code.startswith(",", pos):
            pos += 1
        elif code.startswith(")", pos):
            return args, pos + 1
        else:
            raise ScriptError("SyntaxError", "PARSE_ERROR", f"cannot read the arguments of {name}")


SLEEP = re.compile(r"\bsleep\s*\(\s*(\d+(?:\.\d*)?)\s*\)")


async def run_time(request, req):
    """Waits as long as the script runs (its sleep calls). The error record
    of a script stopped at its timeout_ms, else None."""
    ms = sum(float(m.group(1)) for m in SLEEP.finditer(req.get("code") or ""))
    limit = req.get("timeout_ms")
    timed_out = isinstance(limit, int) and limit > 0 and ms > limit
    if timed_out:
        ms = limit
    rate = state_of(request).data.get("clock_rate") or 1
    if ms > 0:
        await asyncio.sleep(ms / 1000.0 / rate)
    if timed_out:
        return {"type": "TimeoutError", "code": "TIMEOUT", "message": f"script timed out after {limit} ms"}
    return None


def _text(value):
    return value if isinstance(value, str) else json.dumps(value, separators=(",", ":"))


def _json_value(v):
    """A cell value as JSON text."""
    if isinstance(v, xm.ErrorValue):
        return json.dumps(v.code)
    if isinstance(v, float):
        return xm.format_number(v)
    return json.dumps(v)


class Book:
    """The workbook as sheets of plain values, changed by the script."""

    def __init__(self, wb):
        self.sheets = []  # [[name, {"A1": value or Formula}]]
        if wb is None:
            self.sheets.append(["Sheet1", {}])
            return
        for sheet in wb.sheets:
            cells = {}
            for cell in sheet.cells.values():
                ref = xm.cell_name(cell.col, cell.row)
                if cell.formula is not None:
                    cells[ref] = xm.Formula(cell.formula, cell.value)
                elif cell.value is not None:
                    cells[ref] = cell.value
            self.sheets.append([sheet.name, cells])

    def locate(self, ref):
        """(sheet entry, "A1", qualified address). Raises ScriptError."""
        try:
            area = xm.parse_area(str(ref))
        except xm.AddressError:
            raise ScriptError("Error", "INVALID_ADDRESS", f"invalid cell address {ref!r}") from None
        if not area.single():
            raise ScriptError("Error", "INVALID_ADDRESS", f"not a single cell: {ref!r}")
        name = self.sheets[0][0] if area.sheet is None else area.sheet
        for entry in self.sheets:
            if entry[0].lower() == name.lower():
                return entry, xm.cell_name(area.c1, area.r1), xm.qualified(entry[0], area.c1, area.r1)
        raise ScriptError("Error", "SHEET_NOT_FOUND", f"sheet {name!r} not found")

    def read(self, ref):
        entry, cell, address = self.locate(ref)
        value = entry[1].get(cell)
        if isinstance(value, xm.Formula):
            value = value.cached
        return address, _json_value(value)

    def write(self, ref, value):
        entry, cell, address = self.locate(ref)
        if value is None:
            entry[1].pop(cell, None)
        elif isinstance(value, str) and value.startswith("="):
            entry[1][cell] = xm.Formula(value[1:])
        elif isinstance(value, (bool, str)):
            entry[1][cell] = value
        elif isinstance(value, (int, float)):
            entry[1][cell] = float(value)
        else:
            raise ScriptError("TypeError", "INVALID_VALUE", "a cell holds a number, text or boolean")
        return address

    def add_sheet(self, name):
        if any(entry[0].lower() == str(name).lower() for entry in self.sheets):
            raise ScriptError("Error", "SHEET_EXISTS", f"sheet {name!r} already exists")
        self.sheets.append([str(name), {}])
        return str(name)

    def build(self):
        return xm.build_xlsx([(name, cells) for name, cells in self.sheets])


def _result(code, book, request_input, locale):
    """The raw JSON text of the script's result."""
    at = [m.end() for m in re.finditer(r"\breturn\b", code)]
    expr = code[at[-1]:].strip() if at else None
    if expr is not None:
        expr = expr.rstrip(";").strip()
        if expr.startswith("(") and expr.endswith(")"):
            expr = expr[1:-1].strip()
        try:
            _DECODER.decode(expr)
            return expr
        except ValueError:
            pass
        if expr == "input":
            return json.dumps(request_input)
        m = re.fullmatch(r"input\.([A-Za-z_$][\w$]*)", expr)
        if m:
            member = request_input.get(m.group(1)) if isinstance(request_input, dict) else None
            return json.dumps(member)
        m = re.fullmatch(r"(?:await\s+)?xlsx\.readCell\s*\(\s*wb\s*,\s*(\"(?:[^\"\\]|\\.)*\")\s*\)", expr)
        if m:
            return book.read(json.loads(m.group(1)))[1]
    return json.dumps({"code": code, "input": request_input, "locale": locale or None})


def run_script(req, wb, locale, book=None):
    """(answer dict without file/revision, raw result text or None, new
    document bytes or None when nothing was written). book: the document the
    calls change (a Book of wb when not given; the pptx module passes its Deck)."""
    code = req.get("code") or ""
    book = Book(wb) if book is None else book
    stdout, images, accesses = [], [], []
    wrote = False
    failure = None
    try:
        pos = 0
        while True:
            m = CALL.search(code, pos)
            if m is None:
                break
            name = re.sub(r"\s+", " ", m.group(1))
            args, pos = _arguments(code, m.end(), name)
            values = [a for a in args if a != "wb"]
            if name == "console.log":
                stdout.append(" ".join(_text(v) for v in values) + "\n")
            elif name == "xlsx.readCell" and values:
                accesses.append({"operation": "read", "address": book.read(values[0])[0]})
            elif name == "xlsx.setCell" and len(values) == 2:
                accesses.append({"operation": "write", "address": book.write(*values)})
                wrote = True
            elif name == "xlsx.addSheet" and values:
                accesses.append({"operation": "write", "address": book.add_sheet(values[0])})
                wrote = True
            elif name == "pptx.addSlide" and len(values) == 1 and hasattr(book, "add_slide"):
                accesses.append({"operation": "write", "address": book.add_slide(values[0])})
                wrote = True
            elif name == "pptx.setText" and len(values) == 3 and hasattr(book, "set_text"):
                accesses.append({"operation": "write", "address": book.set_text(*values)})
                wrote = True
            elif name == "emitImage" and values and values[0] in IMAGES:
                images.append(image_uri(values[0]))
            elif name == "throw new Error":
                raise ScriptError("Error", "SCRIPT_ERROR", _text(values[0]) if values else "Error")
            else:
                raise ScriptError("TypeError", "INVALID_CALL", f"bad arguments to {name}")
        result = _result(code, book, req.get("input", {}), locale)
    except ScriptError as exc:
        failure = exc.record
        result = None

    out = "".join(stdout)
    cap = req.get("max_output_chars")
    truncated = isinstance(cap, int) and cap > 0 and len(out) > cap
    if truncated:
        out = out[:cap]
    answer = {"ok": failure is None, "stdout": out}
    if truncated:
        answer["truncated"] = True
    if images:
        answer["images"] = images
    if wrote:
        answer["writes_detected"] = True
    if accesses:
        answer["accesses"] = accesses
    if failure is not None:
        answer["error"] = failure
        return answer, None, None
    return answer, result, book.build() if wrote else None


def respond(answer, result):
    """The answer as JSON text, the raw result placed after stdout."""
    pieces = []
    for key, value in answer.items():
        pieces.append(f"{json.dumps(key)}: {json.dumps(value)}")
        if key == "stdout" and result is not None:
            pieces.append(f'"result": {result}')
    return web.Response(text="{" + ", ".join(pieces) + "}", content_type="application/json")


def _exec_request(data):
    try:
        req = json.loads(data)
    except ValueError:
        raise refuse(400, "invalid_request", "the exec request is not valid JSON") from None
    if not isinstance(req, dict) or not isinstance(req.get("code"), str):
        raise refuse(400, "invalid_request", "the exec request needs a code string")
    return req


def _is_true(value):
    return value is not None and value.lower() in ("true", "1")


def _locale(request, req):
    return request.query.get("locale") or req.get("locale") or ""


# --- handlers ----------------------------------------------------------------------

async def multipart_parts(request):
    """The parts of an exec body by name; "exec" is always there. Raises Refusal."""
    boundary = multipart.boundary_of(request.headers.get("Content-Type"))
    if boundary is None:
        raise refuse(400, "invalid_request", "expected a multipart/form-data body")
    try:
        parts = multipart.parse(await request.read(), boundary)
    except multipart.MultipartError as exc:
        raise refuse(400, "invalid_request", f"malformed multipart body: {exc}") from None
    by_name = {p.name: p for p in parts}
    if "exec" not in by_name:
        raise refuse(400, "invalid_request", "missing exec field")
    return by_name


async def exec_stateless(request):
    return await stateless_exec(request, lambda part: Book(_open(part.data, part.content_type)),
                                lambda: Book(None), lambda: Book(None).build())


async def stateless_exec(request, open_document, new_document, empty_bytes):
    """A script run on the document carried in the request (or on a new one
    with create=true), for any family: open_document(part) and new_document()
    give what the script's calls change, empty_bytes() a new document's bytes
    when a saved script wrote nothing."""
    err = _stateless_identity(request)
    if err is not None:
        return err
    create = _is_true(request.query.get("create"))
    save = _is_true(request.query.get("save"))
    try:
        by_name = await multipart_parts(request)
        req = _exec_request(by_name["exec"].data)
        if create:
            doc = new_document()
        elif "file" not in by_name:
            raise refuse(400, "invalid_request", "missing file part")
        else:
            doc = open_document(by_name["file"])
    except Refusal as exc:
        return exc.response
    stopped = await run_time(request, req)
    if stopped is not None:
        return respond({"ok": False, "stdout": "", "error": stopped}, None)
    answer, result, updated = run_script(req, None, _locale(request, req), doc)
    if save and answer["ok"]:
        if create and updated is None:
            updated = empty_bytes()
        if updated is not None:
            answer["file"] = base64.b64encode(updated).decode("ascii")
    return respond(answer, result)


async def exec_files(request):
    try:
        stored, rev = _revision(request)
        req = _exec_request(await request.read())
        wb = _open(rev.data, rev.content_type)
    except Refusal as exc:
        return exc.response
    stopped = await run_time(request, req)
    if stopped is not None:
        return respond({"ok": False, "stdout": "", "error": stopped}, None)
    answer, result, updated = run_script(req, wb, _locale(request, req))
    if _is_true(request.query.get("save")) and answer["ok"] and updated is not None:
        filename, content_type = rev.filename, rev.content_type
        if xm.sniff(rev.data) == "OLE2":
            # Converted to the zip-based format: name and type follow.
            if filename.lower().endswith(".xls"):
                filename += "x"
            content_type = XLSX
        new = state_of(request).add_revision(stored, updated, filename, content_type)
        answer["revision_id"] = new.id
    return respond(answer, result)


def routes():
    return (scoped("POST", "/xlsx/exec", exec_stateless)
            + scoped("POST", "/files/{file}/xlsx/exec", exec_files))
