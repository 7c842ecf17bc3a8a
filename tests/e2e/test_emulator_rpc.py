"""Self-tests of the emulator's RPC WebSocket sessions and their controls,
driven by a plain WebSocket client."""

import asyncio
import base64
import json
import subprocess
import sys
import time
import urllib.error
import urllib.request

import aiohttp
import pytest

from conftest import PYTHON, REPO

sys.path.insert(0, str(REPO))
from emulator import xlsx_model as xm  # noqa: E402

XLSX = "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"
REPORT = (REPO / "examples" / "report.xlsx").read_bytes()
LEGACY = (REPO / "examples" / "legacy.xls").read_bytes()
ORG = "/v0/orgs/org_1"
SHEETS_WS = ORG + "/gsheets/ws"
SERVICE_TOKEN = "svc-1"


class Client:
    """A blocking WebSocket client on its own event loop."""

    def __init__(self, url, protocols=(), key="test-key", close_timeout=2.0):
        self.loop = asyncio.new_event_loop()
        self.close_timeout = close_timeout
        if key:
            protocols = (f"bearer-{key}", *protocols)
        try:
            self.ws = self._run(self._open(url, protocols))
        except BaseException:
            self._run(self.http.close())
            self.loop.close()
            raise

    def _run(self, coro):
        return self.loop.run_until_complete(coro)

    async def _open(self, url, protocols):
        self.http = aiohttp.ClientSession()
        return await self.http.ws_connect(url, protocols=protocols, max_msg_size=0,
                                          timeout=self.close_timeout, receive_timeout=60)

    def send(self, message):
        self._run(self.ws.send_str(message if isinstance(message, str) else json.dumps(message)))

    def receive(self):
        return self._run(self.ws.receive())

    def answer(self, message):
        """Send one message and read the text answer as JSON."""
        self.send(message)
        msg = self.receive()
        assert msg.type == aiohttp.WSMsgType.TEXT, msg
        return json.loads(msg.data)

    def call(self, op, args=None, rid="1"):
        request = {"id": rid, "op": op}
        if args is not None:
            request["args"] = args
        return self.answer(request)

    def close(self, code=1000):
        self._run(self.ws.close(code=code))
        return self.ws.close_code

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self._run(self.ws.close())
        self._run(self.http.close())
        self.loop.close()


def upload(emu, data=REPORT, filename="report.xlsx", prefix=ORG):
    body = (f'--b0\r\nContent-Disposition: form-data; name="file"; filename="{filename}"'
            f"\r\nContent-Type: {XLSX}\r\n\r\n").encode() + data + b"\r\n--b0--\r\n"
    req = urllib.request.Request(emu.api_url + prefix + "/files", data=body, method="POST", headers={
        "Content-Type": "multipart/form-data; boundary=b0", "Authorization": "Bearer test-key"})
    with urllib.request.urlopen(req, timeout=10) as resp:
        reply = json.loads(resp.read())
    return reply["id"], reply["revision_id"]


def content(emu, file_id, revision):
    req = urllib.request.Request(f"{emu.api_url}{ORG}/files/{file_id}/content?revision={revision}",
                                 headers={"Authorization": "Bearer test-key"})
    with urllib.request.urlopen(req, timeout=10) as resp:
        return resp.read()


def files_url(emu, file_id, revision, prefix=ORG):
    return f"{emu.ws_url}{prefix}/files/{file_id}/xlsx/ws?protocol=rpc&revision={revision}"


def stateless(emu, prefix=ORG, key="test-key", init=None):
    """A stateless session past a successful init on the report workbook."""
    client = Client(emu.ws_url + prefix + "/xlsx/ws", key=key)
    reply = client.answer(init or {"type": "init", "id": "tolvo-init-1", "content_type": XLSX,
                                   "file": base64.b64encode(REPORT).decode()})
    assert reply["ok"] is True, reply
    return client


def cells(data, sheet):
    return {xm.cell_name(c.col, c.row): c.value for c in xm.Workbook(data).sheet(sheet).cells.values()}


# --- workbook sessions ---------------------------------------------------------------

def test_stateless_session_reads_sets_and_saves_into_meta(emu):
    with stateless(emu) as c:
        assert c.call("listSheets", rid="a") == {
            "id": "a", "ok": True, "type": "result",
            "result": {"sheets": [{"name": "Sales", "index": 0}, {"name": "Notes", "index": 1}]},
            "meta": {"session_id": "rpc_1", "seq": 2}}
        read = c.call("readRange", {"address": "Sales!B2:D3"})["result"]
        assert read == {"address": "Sales!B2:D3", "values": [[10, 250, 25], [None, 180, "#DIV/0!"]],
                        "formulas": [[None, None, "=C2/B2"], [None, None, "=C3/B3"]]}
        changed = c.call("setCells", {"cells": [{"address": "Sales!B3", "value": 4},
                                                {"address": "Sales!F1", "value": "=D3*2"},
                                                {"address": "Notes!A9", "value": "<b>&"}]})
        assert changed["result"] == {"updated": ["Sales!B3", "Sales!F1", "Notes!A9"]}
        # Whole columns stop at the used area; formulas are computed after a change.
        read = c.call("readRange", {"address": "Sales!D:F"})["result"]
        assert read["address"] == "Sales!D1:F4"
        assert read["values"][0] == ["Price", None, 90] and read["values"][2][0] == 45
        # A bad cell leaves the whole call undone.
        refused = c.call("setCells", {"cells": [{"address": "Sales!A1", "value": 1},
                                                {"address": "Nope!A1", "value": 2}]}, rid="x")
        assert (refused["id"], refused["ok"], refused["code"]) == ("x", False, "SHEET_NOT_FOUND")
        assert c.call("readRange", {"address": "A1"})["result"]["values"] == [["Region"]]

        saved = c.call("SAVE", rid="s")
        assert (saved["id"], saved["ok"], saved["meta"]["content_type"]) == ("s", True, XLSX)
        data = base64.b64decode(saved["meta"]["file"], validate=True)
        assert cells(data, "Sales")["B3"] == 4.0 and cells(data, "Sales")["F1"] == 90.0
        assert cells(data, "Notes")["A9"] == "<b>&"
        # Answers are sent as written, "<" and "&" unescaped.
        c.send({"id": "r", "op": "readRange", "args": {"address": "Notes!A9"}})
        assert '"values":[["<b>&"]]' in c.receive().data


@pytest.mark.parametrize("request_, code, rid", [
    ({"id": "7", "op": "evaluateScript"}, "UNKNOWN_OPERATION", "7"),
    ({"id": "8", "op": "readRange", "args": {"address": "A1:"}}, "ADDRESS_PARSE_ERROR", "8"),
    ({"id": "9", "op": "readRange", "args": []}, "INVALID_ARGUMENT", "9"),
    ({"id": "10", "op": "setCells", "args": {"cells": [{"address": "A1", "value": [1]}]}},
     "INVALID_VALUE", "10"),
    ({"id": "11"}, "INVALID_REQUEST", "11"),
    ("not json", "INVALID_REQUEST", ""),
])
def test_refused_requests_keep_their_id_and_meta(emu, request_, code, rid):
    with stateless(emu) as c:
        reply = c.answer(request_)
    assert (reply["id"], reply["ok"], reply["type"], reply["code"]) == (rid, False, "error", code)
    assert reply["message"] and reply["meta"] == {"session_id": "rpc_1", "seq": 2}


def test_stateless_create_and_legacy_init(emu):
    with stateless(emu, prefix="/v0", key=None, init={"type": "init", "id": "i", "create": True}) as c:
        assert c.call("listSheets")["result"]["sheets"] == [{"name": "Sheet1", "index": 0}]
        saved = c.call("save")["meta"]
        assert cells(base64.b64decode(saved["file"]), "Sheet1") == {}
    legacy = {"type": "init", "id": "i", "content_type": "application/vnd.ms-excel",
              "file": base64.b64encode(LEGACY).decode()}
    with stateless(emu, init=legacy) as c:
        assert c.call("save")["meta"]["content_type"] == XLSX
    assert [s["protocol"] for s in emu.rpc_log()] == [None, "bearer-test-key"]


@pytest.mark.parametrize("init, code", [
    ({"id": "q", "op": "listSheets"}, "INVALID_INIT"),
    ({"type": "init", "id": "q"}, "INVALID_INIT"),
    ({"type": "init", "id": "q", "create": True, "file": "UEsD"}, "INVALID_INIT"),
    ({"type": "init", "id": "q", "file": "not base64!"}, "INVALID_INIT"),
    ({"type": "init", "id": "q", "file": base64.b64encode(b"hello").decode(), "content_type": XLSX},
     "spawn_failed"),
    ({"type": "init", "id": "q", "file": base64.b64encode(REPORT).decode(), "content_type": "text/plain"},
     "invalid_mime_type"),
])
def test_refused_stateless_init_waits_for_another(emu, init, code):
    with Client(emu.ws_url + ORG + "/xlsx/ws") as c:
        reply = c.answer(init)
        assert (reply["id"], reply["ok"], reply["type"], reply["code"]) == ("q", False, "init", code)
        assert c.answer({"type": "init", "id": "r", "create": True})["ok"] is True


def test_files_session_saves_new_revisions_and_goes_stale_when_forgotten(emu):
    file_id, rev = upload(emu)
    with Client(files_url(emu, file_id, rev) + "&hint=Sales&locale=de-DE") as c:
        assert c.call("setCells", {"cells": [{"address": "Sales!A2", "value": "East"}]})["ok"]
        saved = c.call("save", rid="s")
        assert saved["meta"] == {"session_id": "rpc_1", "seq": 2, "revision_id": "rev_2",
                                 "content_type": XLSX}
        assert cells(content(emu, file_id, "rev_2"), "Sales")["A2"] == "East"
        assert cells(content(emu, file_id, rev), "Sales")["A2"] == "North"
        # The session moved to its new revision: the old one may go.
        emu._call("POST", "/_emu/forget", {"file": file_id, "revision": rev})
        assert c.call("readRange", {"address": "A2"})["result"]["values"] == [["East"]]
        emu._call("POST", "/_emu/forget", {"file": file_id})
        stale = c.call("setCells", {"cells": [{"address": "A3", "value": 1}]}, rid="9")
        assert (stale["id"], stale["ok"], stale["code"]) == ("", False, "FILE_NOT_FOUND")
    [logged] = emu.rpc_log()
    assert logged["query_list"] == [["protocol", "rpc"], ["revision", rev], ["hint", "Sales"],
                                    ["locale", "de-DE"]]
    assert json.loads(logged["messages"][1]) == {"id": "s", "op": "save"}


@pytest.mark.parametrize("case, code", [
    ("unknown revision", "REVISION_NOT_FOUND"), ("forgotten file", "FILE_NOT_FOUND"),
    ("unknown file", "FILE_NOT_FOUND"), ("file of another scope", "FILE_NOT_FOUND")])
def test_stale_binding_answers_with_empty_id_and_does_nothing(emu, case, code):
    file_id, rev = upload(emu, prefix="/v0" if case == "file of another scope" else ORG)
    if case == "unknown revision":
        rev = "rev_99"
    elif case == "forgotten file":
        emu._call("POST", "/_emu/forget", {"file": file_id})
    elif case == "unknown file":
        file_id = "file_99"
    with Client(files_url(emu, file_id, rev)) as c:
        for _ in range(2):
            stale = c.call("save", rid="3")
            assert (stale["id"], stale["ok"], stale["code"]) == ("", False, code)
    assert sum(len(f["revisions"]) for f in emu.state()["files"]) == (case != "forgotten file")


# --- spreadsheet sessions ------------------------------------------------------------

def link(emu, **record):
    """Session-1's Google link, and a service token issued for it."""
    emu.set_state(service_tokens={SERVICE_TOKEN: {"session": "session-1"}},
                  sessions={"session-1": {"gsheets": record}})


def sheet_init(**members):
    return {"type": "init", "id": "tolvo-init-1", **members}


SEEDED = {"abc": {"title": "Budget", "file": base64.b64encode(REPORT).decode()}}


@pytest.mark.parametrize("key, record, init, code", [
    (SERVICE_TOKEN, {}, sheet_init(spreadsheet_id="abc"), "google_auth_required"),
    (SERVICE_TOKEN, {}, sheet_init(create=True), "google_auth_required"),
    (SERVICE_TOKEN, {"status": "needs_reauth", "authorized": ["abc"], "sheets": SEEDED},
     sheet_init(spreadsheet_id="abc"), "google_auth_required"),
    ("test-key", {"status": "active"}, sheet_init(create=True), "google_auth_required"),
    (SERVICE_TOKEN, {"status": "active", "sheets": SEEDED}, sheet_init(spreadsheet_id="abc"),
     "needs_file_authorization"),
    (SERVICE_TOKEN, {"status": "active", "authorized": ["abc"]}, sheet_init(spreadsheet_id="abc"),
     "google_sheets_not_found"),
    (SERVICE_TOKEN, {"status": "active"}, sheet_init(), "INVALID_INIT"),
    (SERVICE_TOKEN, {"status": "active"}, {"id": "tolvo-init-1", "op": "listSheets"}, "INVALID_INIT"),
])
def test_spreadsheet_init_refusals_come_from_the_integration_state(emu, key, record, init, code):
    link(emu, **record)
    with Client(emu.ws_url + SHEETS_WS, key=key) as c:
        reply = c.answer(init)
    assert (reply["id"], reply["ok"], reply["type"], reply["code"]) == ("tolvo-init-1", False, "init", code)
    assert "spreadsheet_id" not in reply and reply["message"]


def test_spreadsheet_session_binds_or_creates_and_persists_writes_at_once(emu):
    link(emu, status="active", authorized=["abc"], sheets=SEEDED)
    with Client(emu.ws_url + SHEETS_WS, key=SERVICE_TOKEN) as c:
        assert c.answer(sheet_init(spreadsheet_id="abc", locale="fr-FR")) == {
            "id": "tolvo-init-1", "ok": True, "type": "init", "spreadsheet_id": "abc", "title": "Budget",
            "url": "https://docs.google.com/spreadsheets/d/abc/edit",
            "meta": {"session_id": "rpc_1", "seq": 1}}
        assert c.call("readRange", {"address": "Sales!A2"})["result"]["values"] == [["North"]]
    with Client(emu.ws_url + SHEETS_WS, key=SERVICE_TOKEN) as c:
        created = c.answer(sheet_init(create=True, title="Q4 Model"))
        assert (created["spreadsheet_id"], created["title"]) == ("sheet_1", "Q4 Model")
        assert c.call("setCells", {"cells": [{"address": "A1", "value": "Hi"}]})["ok"]
        stored = emu.state()["sessions"]["session-1"]["gsheets"]
        assert "sheet_1" in stored["authorized"]
        assert cells(base64.b64decode(stored["sheets"]["sheet_1"]["file"]), "Sheet1") == {"A1": "Hi"}
        saved = c.call("save", rid="s")
        assert (saved["id"], saved["ok"], saved["result"]) == ("s", True, {"saved": True})
        assert set(saved["meta"]) == {"session_id", "seq"}
        for op in ("open", "Create", "close", "HEALTH", "evaluateScript"):
            refused = c.call(op, rid=op)
            assert (refused["id"], refused["ok"], refused["code"]) == (op, False, "OPERATION_NOT_ALLOWED")
        # A change made behind the session (a script, say) is what it reads next.
        emu.set_state(sessions={"session-1": {"gsheets": {"sheets": {"sheet_1": SEEDED["abc"]}}}})
        assert [s["name"] for s in c.call("listSheets")["result"]["sheets"]] == ["Sales", "Notes"]


# --- the upgrade -------------------------------------------------------------------

@pytest.mark.parametrize("path, key, status", [
    ("/v0/orgs/org_1/files/file_1/xlsx/ws?protocol=rpc&revision=rev_1", None, 401),
    ("/v0/orgs/org_1/xlsx/ws", None, 401),
    ("/v0/xlsx/ws", "wrong-key", 401),
    (SHEETS_WS, None, 401),
    ("/v0/orgs/org_2/xlsx/ws", "test-key", 403),
    ("/v0/orgs/org_1/files/file_1/xlsx/ws?revision=rev_1", "test-key", 400),
])
def test_refused_upgrades(emu, path, key, status):
    with pytest.raises(aiohttp.WSServerHandshakeError) as refused:
        Client(emu.ws_url + path, key=key)
    assert refused.value.status == status
    assert emu.rpc_log() == []


def test_queued_reply_refuses_the_upgrade_and_plain_gets_are_refused(emu):
    emu.queue(ORG + "/xlsx/ws", [{"status": 503, "body": "busy", "headers": {"Retry-After": "1"}}])
    with pytest.raises(aiohttp.WSServerHandshakeError) as refused:
        Client(emu.ws_url + ORG + "/xlsx/ws")
    assert refused.value.status == 503
    assert emu.rpc_log() == []
    with stateless(emu):
        pass
    with pytest.raises(urllib.error.HTTPError) as plain:
        urllib.request.urlopen(emu.api_url + "/v0/xlsx/ws", timeout=10)
    assert plain.value.code == 426


def in_child(name, *args):
    """Run one of the functions below in a child process: messages of many
    MiB must not raise this process's peak memory, which every program the
    later tests start inherits in its measured peak."""
    code = f"import sys; sys.path.insert(0, {str(REPO / 'tests' / 'e2e')!r}); " \
           f"import test_emulator_rpc as t; t.{name}(*sys.argv[1:])"
    out = subprocess.run([PYTHON, "-c", code, *map(str, args)], capture_output=True, text=True,
                         timeout=60, cwd=REPO)
    assert out.returncode == 0, out.stderr
    return json.loads(out.stdout)


def child_big_request(ws_url):
    with Client(ws_url + ORG + "/xlsx/ws") as c:
        c.answer({"type": "init", "id": "i", "create": True})
        request = '{"id": "big", "op": "listSheets", "pad": "%s"}'
        print(json.dumps(c.answer(request % ("x" * ((64 << 20) + 1 - len(request % ""))))))


def child_padded_answer(ws_url):
    with Client(ws_url + ORG + "/xlsx/ws") as c:
        c.answer({"type": "init", "id": "i", "create": True})
        c.send({"id": "p", "op": "listSheets"})
        data = c.receive().data
        reply = json.loads(data)
        print(json.dumps({"size": len(data.encode()), "id": reply["id"], "ok": reply["ok"],
                          "padding": "".join(sorted(set(reply["padding"])))}))


def test_messages_above_64_mib_are_accepted_and_binary_ones_refused(emu):
    reply = in_child("child_big_request", emu.ws_url)
    assert (reply["id"], reply["ok"]) == ("big", True)
    with stateless(emu) as c:
        c._run(c.ws.send_bytes(b"\x00\x01"))
        binary = json.loads(c.receive().data)
        assert (binary["id"], binary["code"]) == ("", "INVALID_REQUEST")
    first, second = emu.rpc_log(max_text=20)
    assert first["messages"][1] == {"cut": '{"id": "big", "op": ', "size": (64 << 20) + 1}
    assert second["messages"][1] == {"binary_base64": "AAE="}


# --- controls ------------------------------------------------------------------------

def test_stale_answers_for_the_next_requests_leave_them_undone(emu):
    file_id, rev = upload(emu)
    emu.rpc({"stale": "revision_not_found", "count": 2, "session": "files"})
    with Client(files_url(emu, file_id, rev)) as c:
        for rid in ("1", "2"):
            stale = c.call("setCells", {"cells": [{"address": "A2", "value": "x"}]}, rid=rid)
            assert (stale["id"], stale["ok"], stale["code"]) == ("", False, "revision_not_found")
        assert c.call("readRange", {"address": "A2"})["result"]["values"] == [["North"]]


@pytest.mark.parametrize("actions, sent, answered, code", [
    ([{"on": "open", "close": 4404}], 0, 0, 4404),
    ([{"count": 2}, {"close": 1011, "reason": "gone"}], 3, 2, 1011),
    ([{"count": 1}, {"close": 4000, "after_answer": True}], 2, 2, 4000),
])
def test_server_closes_with_any_code(emu, actions, sent, answered, code):
    emu.rpc(*actions)
    with Client(emu.ws_url + "/v0/xlsx/ws", key=None) as c:
        if sent:
            assert c.answer({"type": "init", "id": "i", "create": True})["ok"] is True
        for i in range(sent):
            c.send({"id": str(i), "op": "listSheets"})
            if i < answered:
                assert json.loads(c.receive().data)["id"] == str(i)
        msg = c.receive()
        assert (msg.type, msg.data) == (aiohttp.WSMsgType.CLOSE, code)
    logged = wait_ended(emu)
    assert logged["closes"] == [
        {"by": "server", "code": code, "reason": actions[-1].get("reason", "")},
        {"by": "client", "code": 1000, "reason": ""}]
    assert len(logged["messages"]) == sent + bool(sent) and not logged["dropped"]


def wait_ended(emu):
    """The first session's log once it has ended."""
    deadline = time.monotonic() + 5
    while emu.rpc_log()[0]["active"] and time.monotonic() < deadline:
        time.sleep(0.02)
    return emu.rpc_log()[0]


def test_client_close_is_echoed_and_logged(emu):
    with stateless(emu) as c:
        assert c.close(4001) == 4001
    assert emu.rpc_log()[0]["closes"] == [{"by": "client", "code": 4001, "reason": ""},
                                          {"by": "server", "code": 4001, "reason": ""}]


@pytest.mark.parametrize("size", [32 << 20, (64 << 20) + 1])
def test_padded_answer_has_the_exact_size(emu, size):
    emu.rpc({"pad_to": size})
    assert in_child("child_padded_answer", emu.ws_url) == {
        "size": size, "id": "p", "ok": True, "padding": "x"}


def test_binary_delay_and_raw_replies(emu):
    emu.rpc({"binary": True}, {"delay_ms": 300}, {"reply": "not json <>"})
    with stateless(emu) as c:
        c.send({"id": "b", "op": "listSheets"})
        msg = c.receive()
        assert msg.type == aiohttp.WSMsgType.BINARY and json.loads(msg.data)["id"] == "b"
        start = time.monotonic()
        assert c.call("listSheets")["ok"] is True
        assert time.monotonic() - start >= 0.3
        c.send({"id": "r", "op": "listSheets"})
        assert c.receive().data == "not json <>"


@pytest.mark.parametrize("action, expected", [
    ({"reply": {"ok": False, "code": "google_sheets_forbidden", "message": "no"}},
     {"ok": False, "code": "google_sheets_forbidden", "message": "no"}),
    ({"reply": {"id": "tolvo-init-1", "ok": True}}, {"id": "tolvo-init-1", "ok": True}),
    ({"binary": True}, "binary"),
])
def test_scripted_spreadsheet_init_replies(emu, action, expected):
    link(emu, status="active")
    emu.rpc({"on": "init", "session": "gsheets", **action})
    with Client(emu.ws_url + SHEETS_WS, key=SERVICE_TOKEN) as c:
        c.send(sheet_init(create=True))
        msg = c.receive()
    if expected == "binary":
        assert msg.type == aiohttp.WSMsgType.BINARY
        assert json.loads(msg.data)["spreadsheet_id"] == "sheet_1"
    else:
        assert json.loads(msg.data) == expected


def test_peer_ignoring_the_close_keeps_the_connection_until_the_client_drops(emu):
    emu.rpc({"on": "open", "ignore_close": True})
    with Client(emu.ws_url + "/v0/xlsx/ws", key=None, close_timeout=0.5) as c:
        start = time.monotonic()
        c.close()
        assert time.monotonic() - start >= 0.45
    logged = wait_ended(emu)
    assert logged["closes"] == [{"by": "client", "code": 1000, "reason": ""}] and logged["dropped"]


@pytest.mark.parametrize("action", [
    {"nope": 1}, {"on": "open", "stale": "X"}, {"close": 999}, {"after_answer": True},
    {"count": 0}, {"session": "pptx"}, {"pad_to": "big"},
])
def test_mistaken_actions_are_refused(emu, action):
    with pytest.raises(AssertionError, match="400"):
        emu.rpc(action)
