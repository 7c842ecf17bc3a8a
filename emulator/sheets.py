"""Google spreadsheets, kept as workbooks of the emulator's model.

POST {org}/gsheets                      body: {"title"} or nothing
     -> 201 {"spreadsheet_id", "title", "url"}
POST {org}/gsheets/{id}/exec            body: the ExecRequest JSON; id "new"
     creates a spreadsheet (titled by the request) and runs on it
     -> the exec answer plus "spreadsheet_id" and "url"
GET  {org}/gsheets/{id}/lint            query: range, skipRule, onlyRule
GET  {org}/gsheets/{id}/render          query: address, dpr, format

Only the org-scoped form exists, and only for a service token whose session
has Google Sheets linked. The session's "gsheets" record (State.gsheets_of)
decides: not linked, or status needs_reauth -> 401 google_auth_required; an
id missing from "authorized" -> 403 needs_file_authorization; authorized but
not in "sheets" -> 404 google_sheets_not_found. "sheets" maps an id to
{"title", "file": base64 of the workbook}; tests may seed it through
/_emu/state. Spreadsheets made here are stored and authorized at once. A
script's writes persist as soon as it succeeds: there is no save step.
"""

import base64
import json

from aiohttp import web

from . import exec as exec_
from . import render as render_
from . import workbook as wbk
from .common import error, require_api_identity, state_of

DOCS = "https://docs.google.com/spreadsheets/d/"


def sheet_url(sheet_id):
    return DOCS + sheet_id + "/edit"


NOT_LINKED = "Google Sheets is not connected for this user"


def linked_session(state, ident):
    """The session record behind a credential when its Google link is usable,
    else None (an API key never has one)."""
    session = state.service_token_session(ident.credential) if ident.kind == "service_token" else None
    if session is None or not state.gsheets_connected(session) \
            or state.gsheets_of(session).get("status") == "needs_reauth":
        return None
    return session


def _session(request):
    """(session, None) or (None, error response)."""
    ident, err = require_api_identity(request)
    if err is not None:
        return None, err
    session = linked_session(state_of(request), ident)
    if session is None:
        return None, error(401, "google_auth_required", NOT_LINKED)
    return session, None


def _record(session):
    return session.setdefault("gsheets", {})


def create_sheet(state, session, title):
    """(id, title) of a new, authorized spreadsheet."""
    rec = _record(session)
    sheet_id = state.next_id("sheet")
    title = title or "Untitled spreadsheet"
    rec.setdefault("sheets", {})[sheet_id] = {
        "title": title,
        "file": base64.b64encode(exec_.Book(None).build()).decode("ascii"),
    }
    rec.setdefault("authorized", []).append(sheet_id)
    return sheet_id, title


def _sheet(request, session):
    """(id, stored record) of the path's spreadsheet. Raises workbook.Refusal."""
    sheet_id = request.match_info["id"]
    return sheet_id, stored_sheet(session, sheet_id)


def stored_sheet(session, sheet_id):
    """The stored record of an authorized spreadsheet. Raises workbook.Refusal."""
    rec = _record(session)
    if sheet_id not in (rec.get("authorized") or []):
        raise wbk.refuse(403, "needs_file_authorization",
                         f"spreadsheet {sheet_id} has not been authorized for Tolvo")
    stored = (rec.get("sheets") or {}).get(sheet_id)
    if not isinstance(stored, dict):
        raise wbk.refuse(404, "google_sheets_not_found", f"spreadsheet {sheet_id} not found")
    return stored


def sheet_bytes(stored):
    return base64.b64decode(stored.get("file", ""))


async def create(request):
    session, err = _session(request)
    if err is not None:
        return err
    raw = await request.read()
    title = ""
    if raw:
        try:
            body = json.loads(raw)
        except ValueError:
            return error(400, "invalid_request", "the create request is not valid JSON")
        title = body.get("title", "") if isinstance(body, dict) else ""
    sheet_id, title = create_sheet(state_of(request), session, title)
    return web.json_response({"spreadsheet_id": sheet_id, "title": title, "url": sheet_url(sheet_id)},
                             status=201)


async def run(request):
    session, err = _session(request)
    if err is not None:
        return err
    try:
        req = exec_._exec_request(await request.read())
        if request.match_info["id"] == "new":
            sheet_id, _ = create_sheet(state_of(request), session, req.get("title", ""))
            stored = _record(session)["sheets"][sheet_id]
        else:
            sheet_id, stored = _sheet(request, session)
        wb = wbk._open(sheet_bytes(stored), wbk.XLSX)
    except wbk.Refusal as exc:
        return exc.response
    answer, result, updated = exec_.run_script(req, wb, req.get("locale") or "")
    if answer["ok"] and updated is not None:
        stored["file"] = base64.b64encode(updated).decode("ascii")
    # Named whether or not the script succeeded: a created one exists anyway.
    answer["spreadsheet_id"] = sheet_id
    answer["url"] = sheet_url(sheet_id)
    return exec_.respond(answer, result)


async def lint(request):
    session, err = _session(request)
    if err is not None:
        return err
    try:
        _, stored = _sheet(request, session)
        answer = wbk.lint_answer(sheet_bytes(stored), wbk.XLSX, request.query)
    except wbk.Refusal as exc:
        return exc.response
    return web.json_response(answer)


async def render(request):
    session, err = _session(request)
    if err is not None:
        return err
    try:
        _, stored = _sheet(request, session)
        body, ctype = render_._render(sheet_bytes(stored), wbk.XLSX, request.query)
    except wbk.Refusal as exc:
        return exc.response
    return render_._image(body, ctype)


def routes():
    prefix = "/v0/orgs/{org}/gsheets"
    return [
        web.post(prefix, create),
        web.post(prefix + "/{id}/exec", run),
        web.get(prefix + "/{id}/lint", lint),
        web.get(prefix + "/{id}/render", render),
    ]
