"""RPC sessions over WebSocket: workbooks (files-backed and stateless) and
Google spreadsheets.

GET {prefix}/files/{file}/xlsx/ws   ?revision=rev_N&protocol=rpc[&hint=..][&locale=..]
GET {prefix}/xlsx/ws                stateless: the first message is the init
GET /v0/orgs/{org}/gsheets/ws       the first message binds the spreadsheet

The credential is the offered subprotocol "bearer-<API key or service
token>"; the upgrade selects that subprotocol (Authorization and cookies are
not looked at). Refused before the upgrade, with the usual error body: an
unknown credential, or none where one is needed (files-backed, org-scoped
and spreadsheet sessions), 401 unauthorized; an organisation the credential
lacks, 403 forbidden; a files-backed URL whose protocol is not "rpc", 400
invalid_request; a plain GET, 426 upgrade_required. Only the un-scoped
stateless endpoint serves anonymous sessions. Incoming messages may be up to
80 MiB.

A request is one JSON text message {"id", "op", "args"}; each gets one text
message back, compact JSON, members in this order:
  {"id": <the request's id>, "ok": true, "type": "result", "result": {...}, "meta": {...}}
  {"id": <the request's id>, "ok": false, "type": "error", "code", "message", "meta": {...}}
meta: {"session_id": "rpc_N", "seq": <answers sent in this session so far>},
plus what a save adds. Operation names are compared ignoring letter case:
  listSheets                        -> {"sheets": [{"name", "index"}]}
  readRange {"address": "S!A1:B2"}  -> {"address", "values": [[...]], "formulas": [[...]]}
      values: numbers, text, booleans, null when empty, error codes as text
      (formulas computed where the model can); formulas: "=..." or null.
      Whole columns or rows stop at the sheet's used area.
  setCells {"cells": [{"address", "value"}]}  value: number, text, boolean,
      null (clears) or "=formula"; all cells or none -> {"updated": [addresses]}
  save    files-backed: a new revision of the bound file, to which the
          session then moves; meta gains "revision_id" and "content_type".
          Stateless: meta gains "file" (base64) and "content_type".
          Spreadsheets: ok at once ({"saved": true}); their writes persist
          as they are made.
Refusals: INVALID_REQUEST (not a JSON object, no op, a binary message; id ""
when none could be read), UNKNOWN_OPERATION, INVALID_ARGUMENT,
ADDRESS_PARSE_ERROR, SHEET_NOT_FOUND, INVALID_ADDRESS, INVALID_VALUE,
RANGE_TOO_LARGE (over a million cells), and for spreadsheets
OPERATION_NOT_ALLOWED (open, create, close, health, evaluatescript). A
legacy workbook reads as one empty sheet and saves converted to .xlsx.

Files-backed sessions load the workbook at their first request (hint and
locale are only logged). Every request first checks that the bound file,
visible in the URL's scope, and the bound revision still exist; if not, the
request is not carried out and the answer is the session-level
  {"id": "", "ok": false, "type": "error", "code": "FILE_NOT_FOUND" | "REVISION_NOT_FOUND", ...}

Stateless init: {"type": "init", "id", "file" (base64) and "content_type",
or "create": true; "hint", "locale"} -> {"id", "ok": true, "type": "init",
"meta"}. Spreadsheet init: {"type": "init", "id", "spreadsheet_id" or
"create": true with an optional "title", "locale"} -> {"id", "ok": true,
"type": "init", "spreadsheet_id", "title", "url", "meta"}; created ones are
authorized. Init refusals (ok false, type "init"): INVALID_INIT (not an
init, neither or both of file/spreadsheet_id and create, bad base64), the
workbook endpoints' invalid_mime_type and spawn_failed, and for spreadsheets
the integration state's google_auth_required (no usable Google link behind
the credential), needs_file_authorization and google_sheets_not_found. A
refused init leaves the session waiting for another init.

A client's close is answered with its own code (1000 when it sent none or one
that may not be sent), then the connection closes. Tests script faults and
read the log of sessions through /_emu/rpc (see control.py).
"""

import asyncio
import base64
import binascii
import json

from aiohttp import WSMsgType, web

from . import exec as exec_
from . import sheets
from . import workbook as wbk
from . import xlsx_model as xm
from .common import error, identity_of, scoped, state_of, unauthorized

MAX_MESSAGE = 80 << 20
MAX_CELLS = 1_000_000
BLOCKED = ("open", "create", "close", "health", "evaluatescript")
# How long the server waits for the client's answer to its own close frame,
# and how long a peer that ignores the client's close keeps the connection.
CLOSE_WAIT = 10.0
IGNORE_LIMIT = 300.0
KINDS = ("files", "stateless", "gsheets")


class Refused(Exception):
    """A request or init that gets ok false with this code."""

    def __init__(self, code, message):
        super().__init__(message)
        self.code = code
        self.message = message


class Stale(Refused):
    """The bound file or revision is gone: a session-level answer."""


def _refusal(exc):
    return Refused(exc.code or "spawn_failed", exc.message or "failed to open the workbook")


# --- the workbook of a session -------------------------------------------------------

def _cell_json(value):
    if isinstance(value, xm.ErrorValue):
        return value.code
    if isinstance(value, float) and value.is_integer() and abs(value) < 1e15:
        return int(value)
    return value


class Model:
    """A session's workbook: plain sheets (exec.Book) that setCells changes,
    the parsed workbook and its evaluator for reads, and the bytes a save
    hands out (the original ones until something changes)."""

    def __init__(self, data, content_type):
        try:
            wb = wbk._open(data, content_type)
        except wbk.Refusal as exc:
            raise _refusal(exc) from None
        declared = (content_type or wbk.OCTET).split(";")[0].strip()
        self.content_type = wbk.XLSX if declared.lower() == wbk.OCTET else declared
        # A legacy workbook is served as the converting service does: one
        # empty sheet, saved in the zip-based format.
        self.converted = wb is None
        if wb is None:
            self.content_type = wbk.XLSX
            data = exec_.Book(None).build()
            wb = xm.Workbook(data)
        self.data = data
        self.wb = wb
        self.ev = xm.Evaluator(wb)
        self.book = exec_.Book(wb)

    @classmethod
    def new(cls):
        return cls(exec_.Book(None).build(), wbk.XLSX)

    def list_sheets(self, _args):
        return {"sheets": [{"name": name, "index": i} for i, (name, _) in enumerate(self.book.sheets)]}

    def read_range(self, args):
        address = args.get("address")
        if not isinstance(address, str):
            raise Refused("INVALID_ARGUMENT", "readRange needs an address")
        try:
            area = self.wb.resolve_area(xm.parse_area(address))
        except xm.AddressError:
            raise Refused("ADDRESS_PARSE_ERROR", f'invalid range "{address}"') from None
        except KeyError as exc:
            raise Refused("SHEET_NOT_FOUND", f'sheet "{exc.args[0]}" not found') from None
        sheet = self.wb.sheet(area.sheet)
        used_col = max((c for c, _ in sheet.cells), default=0)
        used_row = max((r for _, r in sheet.cells), default=0)
        c2 = min(area.c2, max(area.c1, used_col))
        r2 = min(area.r2, max(area.r1, used_row))
        if (c2 - area.c1 + 1) * (r2 - area.r1 + 1) > MAX_CELLS:
            raise Refused("RANGE_TOO_LARGE", f"{address} holds more than {MAX_CELLS} cells")
        values, formulas = [], []
        for row in range(area.r1, r2 + 1):
            vrow, frow = [], []
            for col in range(area.c1, c2 + 1):
                cell = sheet.cells.get((col, row))
                vrow.append(None if cell is None else _cell_json(self.ev.value(cell)))
                frow.append("=" + cell.formula if cell is not None and cell.formula else None)
            values.append(vrow)
            formulas.append(frow)
        text = xm.qualified(sheet.name, area.c1, area.r1)
        if (c2, r2) != (area.c1, area.r1):
            text += ":" + xm.cell_name(c2, r2)
        return {"address": text, "values": values, "formulas": formulas}

    def set_cells(self, args):
        cells = args.get("cells")
        if not isinstance(cells, list) or not cells:
            raise Refused("INVALID_ARGUMENT", "setCells needs a non-empty list of cells")
        # Checked first, written after: a bad cell leaves the workbook as it was.
        for cell in cells:
            if not isinstance(cell, dict) or not isinstance(cell.get("address"), str):
                raise Refused("INVALID_ARGUMENT", 'each cell needs an "address"')
            try:
                self.book.locate(cell["address"])
            except exec_.ScriptError as exc:
                raise Refused(exc.record["code"], exc.record["message"]) from None
            value = cell.get("value")
            if not (value is None or isinstance(value, (bool, str))
                    or (isinstance(value, (int, float)) and value == value
                        and value not in (float("inf"), float("-inf")))):
                raise Refused("INVALID_VALUE", "a cell holds a number, text, boolean or null")
        updated = [self.book.write(cell["address"], cell.get("value")) for cell in cells]
        self._rebuild()
        return {"updated": updated}

    def _rebuild(self):
        data = self.book.build()
        wb = xm.Workbook(data)
        ev = xm.Evaluator(wb)
        updates = {}
        for cell in wb.formula_cells():
            value = ev.value(cell)
            if value is not None and not xm.same_value(value, cell.value):
                updates[cell] = value
        self.data = wb.with_values(updates) if updates else data
        self.wb, self.ev = wb, ev


OPS = {"listsheets": Model.list_sheets, "readrange": Model.read_range,
       "setcells": Model.set_cells}


# --- one session ------------------------------------------------------------------

def _take_action(state, event, kind):
    """The first scripted action waiting for this event, or {}."""
    for action in state.rpc_actions:
        if action["on"] == event and action.get("session") in (None, kind):
            action["left"] -= 1
            if action["left"] <= 0:
                state.rpc_actions.remove(action)
            return action
    return {}


# Blocks that padding is made of: a message of many MiB is sent as views of
# them, never built whole.
BLOCK = 1 << 20
FILLERS = {b"x": b"x" * BLOCK, b" ": b" " * BLOCK}


def _filler(n, char):
    block = memoryview(FILLERS[char])
    return [block] * (n // BLOCK) + ([block[:n % BLOCK]] if n % BLOCK else [])


def _padded(data, size):
    """The answer's pieces, grown to size bytes by a last "padding" member
    (by trailing spaces when it is no JSON object); unchanged when already
    that big."""
    stripped = data.strip()
    if stripped[:1] == b"{" and stripped[-1:] == b"}":
        body = stripped[:-1].rstrip()
        head = body + (b"" if body.endswith(b"{") else b",") + b'"padding":"'
        filler = size - len(head) - 2
        if filler >= 0:
            return [head, *_filler(filler, b"x"), b'"}']
    missing = size - len(data)
    return [data, *_filler(missing, b" ")] if missing > 0 else [data]


def _close_code(code):
    """The code to answer a client's close with: its own when it may be sent."""
    if isinstance(code, int) and (1000 <= code <= 1003 or 1007 <= code <= 1014
                                  or 3000 <= code <= 4999):
        return code
    return 1000


class Session:
    def __init__(self, request, ws, kind, ident, offered):
        self.request = request
        self.state = state_of(request)
        self.ws = ws
        self.kind = kind
        self.ident = ident
        self.id = self.state.next_id("rpc")
        self.seq = 0
        self.ready = kind == "files"
        self.ignore_close = False
        self.model = None
        self.org = request.match_info.get("org")
        self.file_id = request.match_info.get("file")
        self.revision = request.query.get("revision")
        self.stored_sheet = None
        self.stored_file = None
        self.log = {
            "id": self.id,
            "kind": kind,
            "path": request.rel_url.raw_path,
            "query": request.rel_url.raw_query_string,
            "query_list": [[k, v] for k, v in request.rel_url.query.items()],
            "protocols": offered,
            "protocol": ws.ws_protocol,
            "messages": [],
            "closes": [],
            "dropped": False,
            "active": True,
        }
        self.state.rpc_sessions.append(self.log)

    # --- the connection ---------------------------------------------------------

    async def run(self):
        try:
            if await self._event("open", None):
                await self._serve()
        finally:
            self.log["active"] = False

    async def _serve(self):
        while True:
            msg = await self.ws.receive()
            if msg.type in (WSMsgType.TEXT, WSMsgType.BINARY):
                self._note(msg)
                text = msg.data if msg.type == WSMsgType.TEXT else None
                if not await self._event("request" if self.ready else "init", text):
                    return
            elif msg.type == WSMsgType.CLOSE:
                self._client_closed(msg)
                if self.ignore_close:
                    await self._hold()
                    return
                code = _close_code(msg.data)
                self.log["closes"].append({"by": "server", "code": code, "reason": ""})
                await self.ws.close(code=code)
                return
            else:
                self._ended(msg)
                return

    def _note(self, msg):
        if msg.type == WSMsgType.TEXT:
            self.log["messages"].append(msg.data)
        else:
            self.log["messages"].append({"binary_base64": base64.b64encode(msg.data).decode("ascii")})

    def _client_closed(self, msg):
        # A close frame without a status comes as code 0: logged as null.
        self.log["closes"].append({"by": "client", "code": msg.data or None,
                                   "reason": msg.extra or ""})

    def _ended(self, msg):
        """The connection ended without a close frame from the client, or on
        a protocol error the library answered with a close of its own."""
        exc = msg.data if msg.type == WSMsgType.ERROR else None
        code = getattr(exc, "code", None)
        if isinstance(code, int):
            self.log["closes"].append({"by": "server", "code": code, "reason": str(exc)})
        else:
            self.log["dropped"] = True

    async def _send(self, pieces, binary):
        """One message made of pieces. A large one is framed here and written
        block by block, waiting for the socket: no copy of it is made."""
        total = sum(len(p) for p in pieces)
        if total <= BLOCK:
            await self.ws._writer.send(b"".join(pieces), binary=binary)
            return
        transport = self.request.transport
        if transport is None or transport.is_closing():
            raise ConnectionResetError("the connection is gone")
        # FIN and the opcode, then the 64-bit length; servers do not mask.
        transport.write(bytes([0x82 if binary else 0x81, 127]) + total.to_bytes(8, "big"))
        for piece in pieces:
            transport.write(piece)
            await self.request.protocol._drain_helper()

    async def _close(self, code, reason):
        """Close from this side: send the frame, take what still arrives until
        the client's close or a drop, then end the TCP connection."""
        self.log["closes"].append({"by": "server", "code": code, "reason": reason})
        try:
            await self.ws._writer.close(code, reason.encode("utf-8"))
        except ConnectionError:
            self.log["dropped"] = True
            return
        loop = asyncio.get_running_loop()
        deadline = loop.time() + CLOSE_WAIT
        while True:
            left = deadline - loop.time()
            try:
                msg = await self.ws.receive(timeout=max(left, 0.001))
            except asyncio.TimeoutError:
                self.log["dropped"] = True
                break
            if msg.type in (WSMsgType.TEXT, WSMsgType.BINARY):
                self._note(msg)
                continue
            if msg.type == WSMsgType.CLOSE:
                self._client_closed(msg)
            else:
                self._ended(msg)
            break
        transport = self.request.transport
        if transport is not None:
            transport.close()

    async def _hold(self):
        """Never answer the client's close: keep the connection until the
        client drops it."""
        loop = asyncio.get_running_loop()
        deadline = loop.time() + IGNORE_LIMIT
        while loop.time() < deadline:
            transport = self.request.transport
            if transport is None or transport.is_closing():
                self.log["dropped"] = True
                return
            await asyncio.sleep(0.02)
        transport = self.request.transport
        if transport is not None:
            transport.abort()

    async def _event(self, event, text):
        """Handle one event (open, init or request) with its scripted action;
        False when the session has ended."""
        action = _take_action(self.state, event, self.kind)
        if action.get("delay_ms"):
            await asyncio.sleep(action["delay_ms"] / 1000.0)
        if action.get("ignore_close"):
            self.ignore_close = True
        close = action.get("close")
        if close is not None and not action.get("after_answer"):
            await self._close(close, action.get("reason", ""))
            return False
        if event == "open":
            return True
        if action.get("stale") is not None:
            answer = self._send_form(self._failure("", action["stale"],
                                                   "the session's file is no longer available"))
        else:
            answer = self._send_form(self._answer(event, text))
        if "reply" in action:
            reply = action["reply"]
            answer = reply if isinstance(reply, str) else json.dumps(
                reply, separators=(",", ":"), ensure_ascii=False)
        pieces = [answer.encode("utf-8")]
        if action.get("pad_to"):
            pieces = _padded(pieces[0], action["pad_to"])
        try:
            await self._send(pieces, action.get("binary", False))
        except ConnectionError:
            self.log["dropped"] = True
            return False
        if close is not None:
            await self._close(close, action.get("reason", ""))
            return False
        return True

    # --- answers ------------------------------------------------------------------

    def _send_form(self, record):
        self.seq += 1
        meta = {"session_id": self.id, "seq": self.seq}
        meta.update(record.pop("meta", {}))
        record["meta"] = meta
        return json.dumps(record, separators=(",", ":"), ensure_ascii=False)

    @staticmethod
    def _failure(rid, code, message, type_="error"):
        return {"id": rid, "ok": False, "type": type_, "code": code, "message": message}

    def _answer(self, event, text):
        if text is None:
            return self._failure("", "INVALID_REQUEST" if self.ready else "INVALID_INIT",
                                 "expected a text message", "error" if self.ready else "init")
        try:
            req = json.loads(text)
        except ValueError:
            req = None
        if event == "init":
            return self._init(req)
        if not isinstance(req, dict):
            return self._failure("", "INVALID_REQUEST", "a request is a JSON object")
        rid = req.get("id", "")
        op = req.get("op")
        if not isinstance(op, str) or not op:
            return self._failure(rid, "INVALID_REQUEST", 'a request needs an "op"')
        args = req.get("args", {})
        if args is None:
            args = {}
        try:
            if not isinstance(args, dict):
                raise Refused("INVALID_ARGUMENT", "args must be an object")
            result, meta = self._carry_out(op, args)
        except Stale as exc:
            return self._failure("", exc.code, exc.message)
        except Refused as exc:
            return self._failure(rid, exc.code, exc.message)
        record = {"id": rid, "ok": True, "type": "result", "result": result}
        if meta:
            record["meta"] = meta
        return record

    def _carry_out(self, op, args):
        """(result, extra meta) of one operation. Raises Refused."""
        name = op.lower()
        if self.kind == "gsheets" and name in BLOCKED:
            raise Refused("OPERATION_NOT_ALLOWED",
                          f'operation "{op}" is not available in Google Sheets sessions '
                          "(use gsheets exec for scripts)")
        if name not in OPS and name != "save":
            raise Refused("UNKNOWN_OPERATION", f'unknown operation "{op}"')
        model = self._load()
        if name == "save":
            return self._save(model)
        result = OPS[name](model, args)
        if name == "setcells" and self.kind == "gsheets":
            self.stored_file = base64.b64encode(model.data).decode("ascii")
            self.stored_sheet["file"] = self.stored_file
        return result, None

    def _load(self):
        """The session's workbook. Raises Refused (Stale for a lost binding)."""
        if self.kind == "files":
            _, rev = self._bound()
            if self.model is None:
                self.model = Model(rev.data, rev.content_type)
        elif self.kind == "gsheets" and self.stored_sheet.get("file") != self.stored_file:
            # Changed behind the session (a script, the test): read it again.
            try:
                data = base64.b64decode(self.stored_sheet.get("file", ""), validate=True)
            except (binascii.Error, ValueError):
                raise Refused("spawn_failed", "the stored spreadsheet is unreadable") from None
            self.model = Model(data, wbk.XLSX)
            self.stored_file = self.stored_sheet.get("file")
        return self.model

    def _bound(self):
        stored = self.state.files.get(self.file_id)
        if stored is None or stored.org != self.org:
            raise Stale("FILE_NOT_FOUND", f"file {self.file_id} not found")
        if self.revision is None:
            self.revision = stored.latest.id
        rev = stored.revision(self.revision)
        if rev is None:
            raise Stale("REVISION_NOT_FOUND", f"revision {self.revision} not found")
        return stored, rev

    def _save(self, model):
        if self.kind == "gsheets":
            return {"saved": True}, None
        if self.kind == "stateless":
            return {"saved": True}, {"file": base64.b64encode(model.data).decode("ascii"),
                                     "content_type": model.content_type}
        stored, rev = self._bound()
        filename = rev.filename
        if model.converted and filename.lower().endswith(".xls"):
            filename += "x"
        content_type = model.content_type if model.converted else rev.content_type
        new = self.state.add_revision(stored, model.data, filename, content_type)
        self.revision = new.id
        model.converted = False
        return {"saved": True}, {"revision_id": new.id, "content_type": content_type}

    # --- init -----------------------------------------------------------------------

    def _init(self, msg):
        if not isinstance(msg, dict) or msg.get("type") != "init":
            rid = msg.get("id", "") if isinstance(msg, dict) else ""
            return self._failure(rid, "INVALID_INIT", 'the first message must be {"type": "init", ...}',
                                 "init")
        rid = msg.get("id", "")
        try:
            record = self._init_sheet(msg) if self.kind == "gsheets" else self._init_workbook(msg)
        except Refused as exc:
            return self._failure(rid, exc.code, exc.message, "init")
        self.ready = True
        return {"id": rid, "ok": True, "type": "init", **record}

    def _init_workbook(self, msg):
        create = msg.get("create") is True
        file_b64 = msg.get("file")
        if create == bool(file_b64):
            raise Refused("INVALID_INIT", "an init carries either a file or create")
        if create:
            self.model = Model.new()
            return {}
        if not isinstance(file_b64, str):
            raise Refused("INVALID_INIT", "file must be base64 text")
        try:
            data = base64.b64decode(file_b64, validate=True)
        except (binascii.Error, ValueError):
            raise Refused("INVALID_INIT", "file is not valid base64") from None
        content_type = msg.get("content_type")
        self.model = Model(data, content_type if isinstance(content_type, str) else None)
        return {}

    def _init_sheet(self, msg):
        session = sheets.linked_session(self.state, self.ident)
        if session is None:
            raise Refused("google_auth_required", sheets.NOT_LINKED)
        create = msg.get("create") is True
        sheet_id = msg.get("spreadsheet_id")
        if create == bool(sheet_id) or not (create or isinstance(sheet_id, str)):
            raise Refused("INVALID_INIT", "an init carries either a spreadsheet_id or create")
        if create:
            title = msg.get("title")
            sheet_id, _ = sheets.create_sheet(self.state, session,
                                              title if isinstance(title, str) else "")
        try:
            stored = sheets.stored_sheet(session, sheet_id)
        except wbk.Refusal as exc:
            raise _refusal(exc) from None
        self.stored_sheet = stored
        self._load()
        return {"spreadsheet_id": sheet_id, "title": stored.get("title", ""),
                "url": sheets.sheet_url(sheet_id)}


# --- the endpoints ------------------------------------------------------------------

def _offered(request):
    out = []
    for value in request.headers.getall("Sec-WebSocket-Protocol", []):
        out += [p.strip() for p in value.split(",") if p.strip()]
    return out


async def _serve(request, kind):
    offered = _offered(request)
    bearer = next((p for p in offered if p.startswith("bearer-")), None)
    cred = bearer[len("bearer-"):] if bearer else ""
    ident = identity_of(state_of(request), cred) if cred else None
    org = request.match_info.get("org")
    if (cred and ident is None) or (ident is None and (kind != "stateless" or org is not None)):
        return unauthorized()
    if org is not None and org not in ident.orgs:
        return error(403, "forbidden", f"no access to organization {org}")
    if kind == "files" and request.query.get("protocol") != "rpc":
        return error(400, "invalid_request", 'files-backed sessions need protocol=rpc')
    if request.headers.get("Upgrade", "").lower() != "websocket":
        return error(426, "upgrade_required", "this endpoint serves WebSocket sessions only")
    ws = web.WebSocketResponse(protocols=[bearer] if ident else (), autoclose=False,
                               max_msg_size=MAX_MESSAGE, compress=False)
    await ws.prepare(request)
    await Session(request, ws, kind, ident, offered).run()
    return ws


async def files_ws(request):
    return await _serve(request, "files")


async def stateless_ws(request):
    return await _serve(request, "stateless")


async def sheets_ws(request):
    return await _serve(request, "gsheets")


def routes():
    return (scoped("GET", "/files/{file}/xlsx/ws", files_ws)
            + scoped("GET", "/xlsx/ws", stateless_ws)
            + [web.get("/v0/orgs/{org}/gsheets/ws", sheets_ws)])
