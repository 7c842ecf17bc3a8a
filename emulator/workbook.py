"""Workbook lint and recalculation, stateless and files-backed.

POST {prefix}/xlsx/lint                    body: the workbook bytes
GET  {prefix}/files/{file}/xlsx/lint       ?revision=rev_N
     query: range, skipRule, onlyRule (each repeatable)
     -> {"diagnostics": [...], "total": N}
POST {prefix}/xlsx/calc                    body: the workbook bytes
GET  {prefix}/files/{file}/xlsx/calc       ?revision=rev_N
     query: address (repeatable), verify=true
     -> {"touched", "changed", "errors"} and, unless verify, "file" (base64
        of the updated workbook; stateless) or "revision_id" (a new revision
        in the file store; files-backed)

Answers are computed from the workbook itself (see xlsx_model):
  D003 Warning  a formula refers to an empty cell
  D004 Error    a cell's stored value is an error such as #DIV/0!
  I001 Info     a sheet holds no formulas (location null, object = the sheet)
Calc evaluates simple formulas; others keep their cached value. A legacy
(compound-document) workbook lints clean and recalculates into a new,
zip-based workbook with one empty sheet, as a converting service would.

Bytes that do not match their declared type, or are no readable workbook,
get 400 spawn_failed; a non-workbook content type gets 422
invalid_mime_type. Stateless calls may come without credentials; a
credential that is sent must be valid, and org-scoped paths need one.
"""

import base64

from aiohttp import web

from . import xlsx_model as xm
from .common import error, require_api_identity, scoped, state_of

XLSX = "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"
XLSM = "application/vnd.ms-excel.sheet.macroEnabled.12"
XLS = "application/vnd.ms-excel"
OCTET = "application/octet-stream"
# The format each declared type must hold; None: decided by the bytes.
EXPECTED_FORMAT = {XLSX.lower(): "OOXML", XLSM.lower(): "OOXML", XLS: "OLE2", OCTET: None}


class Refusal(Exception):
    """Ends a handler with this error response; code and message stay
    readable for answers that are no HTTP response (RPC sessions)."""

    def __init__(self, response, code=None, message=None):
        super().__init__("refused")
        self.response = response
        self.code = code
        self.message = message


def refuse(status, code, message):
    return Refusal(error(status, code, message), code, message)


# --- reading the request ---------------------------------------------------------

def _open(data, content_type):
    """A Workbook, or None for a legacy workbook. Raises Refusal."""
    declared = (content_type or OCTET).split(";")[0].strip().lower()
    if declared not in EXPECTED_FORMAT:
        raise refuse(422, "invalid_mime_type", f"unsupported content type {declared}")
    found = xm.sniff(data)
    expected = EXPECTED_FORMAT[declared]
    if found is None or (expected is not None and found != expected):
        raise refuse(400, "spawn_failed", "failed to open the workbook: the file is "
                      f"not a valid {expected or 'workbook'} document")
    if found == "OLE2":
        return None
    try:
        return xm.Workbook(data)
    except xm.NotAWorkbook as exc:
        raise refuse(400, "spawn_failed", f"failed to open the workbook: {exc}") from None


def _areas(wb, texts):
    """Resolved areas for the query's ranges. Raises Refusal."""
    out = []
    for text in texts:
        try:
            area = xm.parse_area(text)
        except xm.AddressError:
            raise refuse(400, "ADDRESS_PARSE_ERROR", f'invalid range "{text}"') from None
        try:
            out.append(wb.resolve_area(area))
        except KeyError as exc:
            raise refuse(400, "SHEET_NOT_FOUND", f'sheet "{exc.args[0]}" not found') from None
    return out


def _is_true(value):
    return value is not None and value.lower() in ("true", "1")


# --- lint ------------------------------------------------------------------------

def _diagnostic(severity, rule, message, cell=None, obj=None):
    d = {"severity": severity, "ruleId": rule, "message": message,
         "location": cell.address if cell else None}
    if obj is not None:
        d["object"] = obj
    return d, cell


def _lint_findings(wb):
    """[(diagnostic, cell or None)] in workbook order."""
    found = []
    for sheet in wb.sheets:
        for cell in sheet.cells.values():
            if cell.formula is not None:
                empties = _empty_references(wb, cell)
                if empties:
                    found.append(_diagnostic(
                        "Warning", "D003",
                        f"Formula references empty cell{'s' if len(empties) > 1 else ''} "
                        f"{', '.join(empties)}, which is treated as 0", cell))
            if isinstance(cell.value, xm.ErrorValue):
                found.append(_diagnostic(
                    "Error", "D004",
                    f"Cell value is an Excel calculation error: {cell.value.code}", cell))
    for sheet in wb.sheets:
        if not sheet.has_formulas():
            found.append(_diagnostic("Info", "I001", f"Sheet {sheet.name} holds no formulas",
                                     obj={"kind": "sheet", "name": sheet.name}))
    return found


def _references(wb, cell):
    """(area, is_single_cell_reference) for each reference of a formula cell,
    sheet names spelled as the workbook does; references to missing sheets
    are left out."""
    try:
        refs = xm.ref_areas(cell.formula, cell.sheet)
    except xm.Unsupported:
        return []
    out = []
    for area, single in refs:
        try:
            out.append((wb.resolve_area(area), single))
        except KeyError:
            pass
    return out


def _empty_references(wb, cell):
    empties = []
    for area, single in _references(wb, cell):
        target = wb.sheet(area.sheet).cells.get((area.c1, area.r1)) if single else None
        if single and (target is None or target.empty):
            name = xm.qualified(area.sheet, area.c1, area.r1)
            if name not in empties:
                empties.append(name)
    return empties


def lint_answer(data, content_type, query):
    wb = _open(data, content_type)
    if wb is None:
        return {"diagnostics": [], "total": 0}
    areas = _areas(wb, query.getall("range", []))
    skip = set(query.getall("skipRule", []))
    only = set(query.getall("onlyRule", []))
    diagnostics = []
    for diag, cell in _lint_findings(wb):
        if diag["ruleId"] in skip or (only and diag["ruleId"] not in only):
            continue
        if areas and (cell is None or not any(
                a.contains(cell.sheet, cell.col, cell.row) for a in areas)):
            continue
        diagnostics.append(diag)
    return {"diagnostics": diagnostics, "total": len(diagnostics)}


# --- calc ------------------------------------------------------------------------

def _seeded(wb, seeds):
    """Formula cells inside the seed areas and everything downstream of them,
    in workbook order."""
    cells = wb.formula_cells()
    refs = {id(cell): [a for a, _ in _references(wb, cell)] for cell in cells}
    picked = {id(c) for c in cells if any(a.contains(c.sheet, c.col, c.row) for a in seeds)}

    def overlaps(a, b):
        return (a.sheet == b.sheet and a.c1 <= b.c2 and b.c1 <= a.c2
                and a.r1 <= b.r2 and b.r1 <= a.r2)

    sources = list(seeds)
    grew = True
    while grew:
        grew = False
        for cell in cells:
            if id(cell) in picked:
                continue
            if any(overlaps(r, s) for r in refs[id(cell)] for s in sources):
                picked.add(id(cell))
                sources.append(xm.Area(cell.sheet, cell.col, cell.row, cell.col, cell.row))
                grew = True
    return [c for c in cells if id(c) in picked]


def calc_answer(data, content_type, query):
    """(answer without file/revision, updated workbook bytes or None)."""
    wb = _open(data, content_type)
    verify = _is_true(query.get("verify"))
    if wb is None:
        answer = {"touched": {}, "changed": [], "errors": []}
        return answer, None if verify else xm.build_xlsx([("Sheet1", {})])
    seeds = _areas(wb, query.getall("address", []))
    cells = _seeded(wb, seeds) if seeds else wb.formula_cells()
    ev = xm.Evaluator(wb)
    touched, changed, errors, updates = {}, [], [], {}
    for cell in cells:
        value = ev.value(cell)
        formula = "=" + cell.formula
        touched[cell.address] = {"value": xm.value_text(value), "formula": formula}
        if value is not None and not xm.same_value(value, cell.value):
            changed.append(cell.address)
            updates[cell] = value
        if isinstance(value, xm.ErrorValue):
            errors.append({"address": cell.address, "code": value.code, "formula": formula,
                           "detail": value.detail})
    answer = {"touched": touched, "changed": changed, "errors": errors}
    return answer, None if verify else wb.with_values(updates)


# --- handlers --------------------------------------------------------------------

def _stateless_identity(request):
    """None when the call may go on (anonymous stateless use is allowed),
    else the error response."""
    if "Authorization" not in request.headers and "org" not in request.match_info:
        return None
    _, err = require_api_identity(request)
    return err


def _revision(request):
    """(stored file, revision) named by the path and query. Raises Refusal."""
    _, err = require_api_identity(request)
    if err is not None:
        raise Refusal(err)
    file_id = request.match_info["file"]
    stored = state_of(request).files.get(file_id)
    # A file is visible only in the scope it was uploaded through.
    if stored is None or stored.org != request.match_info.get("org"):
        raise refuse(404, "not_found", f"file {file_id} not found")
    rev_id = request.query.get("revision")
    rev = stored.latest if rev_id is None else stored.revision(rev_id)
    if rev is None:
        raise refuse(404, "not_found", f"revision {rev_id} not found")
    return stored, rev


async def lint(request):
    err = _stateless_identity(request)
    if err is not None:
        return err
    try:
        answer = lint_answer(await request.read(), request.headers.get("Content-Type"),
                             request.query)
    except Refusal as exc:
        return exc.response
    return web.json_response(answer)


async def files_lint(request):
    try:
        _, rev = _revision(request)
        answer = lint_answer(rev.data, rev.content_type, request.query)
    except Refusal as exc:
        return exc.response
    return web.json_response(answer)


async def calc(request):
    err = _stateless_identity(request)
    if err is not None:
        return err
    try:
        answer, updated = calc_answer(await request.read(), request.headers.get("Content-Type"),
                                      request.query)
    except Refusal as exc:
        return exc.response
    if updated is not None:
        answer["file"] = base64.b64encode(updated).decode("ascii")
    return web.json_response(answer)


async def files_calc(request):
    try:
        stored, rev = _revision(request)
        answer, updated = calc_answer(rev.data, rev.content_type, request.query)
    except Refusal as exc:
        return exc.response
    if updated is not None:
        filename, content_type = rev.filename, rev.content_type
        if xm.sniff(rev.data) == "OLE2":
            # Converted to the zip-based format: name and type follow.
            if filename.lower().endswith(".xls"):
                filename += "x"
            content_type = XLSX
        new = state_of(request).add_revision(stored, updated, filename, content_type)
        answer["revision_id"] = new.id
    return web.json_response(answer)


def routes():
    return (scoped("POST", "/xlsx/lint", lint)
            + scoped("GET", "/files/{file}/xlsx/lint", files_lint)
            + scoped("POST", "/xlsx/calc", calc)
            + scoped("GET", "/files/{file}/xlsx/calc", files_calc))
