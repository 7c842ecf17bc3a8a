"""Self-tests of the emulator's workbook lint and calc endpoints and of the
sample workbooks under examples/."""

import base64
import http.client as httplib
import io
import json
import subprocess
import sys
import zipfile
from urllib.parse import urlencode, urlsplit

import pytest

from conftest import PYTHON, REPO

sys.path.insert(0, str(REPO))
from emulator import xlsx_model as xm  # noqa: E402

XLSX = "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"
XLS = "application/vnd.ms-excel"
AUTH = {"Authorization": "Bearer test-key"}
EXAMPLES = REPO / "examples"
BUDGET = (EXAMPLES / "budget.xlsx").read_bytes()
REPORT = (EXAMPLES / "report.xlsx").read_bytes()
LEGACY = (EXAMPLES / "legacy.xls").read_bytes()

REPORT_LINT = [
    {"severity": "Warning", "ruleId": "D003",
     "message": "Formula references empty cell Sales!B3, which is treated as 0",
     "location": "Sales!D3"},
    {"severity": "Error", "ruleId": "D004",
     "message": "Cell value is an Excel calculation error: #DIV/0!", "location": "Sales!D3"},
    {"severity": "Info", "ruleId": "I001", "message": "Sheet Notes holds no formulas",
     "location": None, "object": {"kind": "sheet", "name": "Notes"}},
]
REPORT_CALC = {
    "touched": {
        "Sales!D2": {"value": "25", "formula": "=C2/B2"},
        "Sales!D3": {"value": "#DIV/0!", "formula": "=C3/B3"},
        "Sales!B4": {"value": "10", "formula": "=SUM(B2:B3)"},
        "Sales!C4": {"value": "430", "formula": "=SUM(C2:C3)"},
    },
    "changed": ["Sales!C4"],
    "errors": [{"address": "Sales!D3", "code": "#DIV/0!", "formula": "=C3/B3",
                "detail": "division by zero"}],
}


def call(method, url, body=b"", headers=None, query=()):
    """(status, parsed JSON or raw bytes) of one exchange."""
    u = urlsplit(url)
    conn = httplib.HTTPConnection(u.hostname, u.port, timeout=10)
    try:
        target = u.path + ("?" + urlencode(list(query)) if query else "")
        conn.request(method, target, body=body, headers=headers or {})
        resp = conn.getresponse()
        data = resp.read()
        if resp.headers.get("Content-Type", "").startswith("application/json"):
            return resp.status, json.loads(data)
        return resp.status, data
    finally:
        conn.close()


def stateless(emu, op, data, query=(), ctype=XLSX, prefix="/v0", auth=None):
    headers = {"Content-Type": ctype, **(auth or {})}
    return call("POST", f"{emu.api_url}{prefix}/xlsx/{op}", data, headers, query)


def upload(emu, data, filename="report.xlsx", ctype=XLSX, prefix="/v0/orgs/org_1"):
    body = (f'--b0\r\nContent-Disposition: form-data; name="file"; filename="{filename}"'
            f"\r\nContent-Type: {ctype}\r\n\r\n").encode() + data + b"\r\n--b0--\r\n"
    status, reply = call("POST", f"{emu.api_url}{prefix}/files", body,
                         {"Content-Type": "multipart/form-data; boundary=b0", **AUTH})
    assert status == 200, reply
    return reply["id"], reply["revision_id"]


def files_backed(emu, op, file_id, query=(), prefix="/v0/orgs/org_1", auth=AUTH):
    return call("GET", f"{emu.api_url}{prefix}/files/{file_id}/xlsx/{op}", headers=auth,
                query=query)


def test_committed_examples_match_their_generator():
    done = subprocess.run([PYTHON, str(EXAMPLES / "make_examples.py"), "--check"],
                          capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    assert (BUDGET[:4], REPORT[:4], LEGACY[:4]) == (b"PK\x03\x04",) * 2 + (b"\xd0\xcf\x11\xe0",)


@pytest.mark.parametrize("prefix,auth", [("/v0", None), ("/v0", AUTH), ("/v0/orgs/org_1", AUTH)])
def test_stateless_lint_of_the_samples(emu, prefix, auth):
    assert stateless(emu, "lint", BUDGET, prefix=prefix, auth=auth) == (
        200, {"diagnostics": [], "total": 0})
    assert stateless(emu, "lint", REPORT, prefix=prefix, auth=auth) == (
        200, {"diagnostics": REPORT_LINT, "total": 3})


@pytest.mark.parametrize("query,rules", [
    ([("range", "Sales!D3")], ["D003", "D004"]),
    ([("range", "Sales!A1:C9"), ("range", "'Sales'!D3:D3")], ["D003", "D004"]),
    ([("range", "Notes!A1:Z99")], []),
    ([("range", "D:D")], ["D003", "D004"]),  # unqualified: the first sheet
    ([("skipRule", "D004"), ("skipRule", "I001")], ["D003"]),
    ([("onlyRule", "I001"), ("onlyRule", "D004")], ["D004", "I001"]),
    ([("onlyRule", "D999")], []),
    ([("range", "Sales!D3"), ("onlyRule", "D004")], ["D004"]),
])
def test_lint_query_narrows_the_findings(emu, query, rules):
    status, reply = stateless(emu, "lint", REPORT, query)
    assert status == 200
    assert [d["ruleId"] for d in reply["diagnostics"]] == rules
    assert reply["total"] == len(rules)


def test_stateless_calc_returns_the_updated_workbook(emu):
    status, reply = stateless(emu, "calc", REPORT)
    assert status == 200
    updated = base64.b64decode(reply.pop("file"), validate=True)
    assert reply == REPORT_CALC
    assert updated[:4] == b"PK\x03\x04" and updated != REPORT
    # The new cached value is in place; a second run has nothing to change.
    status, again = stateless(emu, "calc", updated)
    assert again["changed"] == [] and again["touched"] == REPORT_CALC["touched"]
    assert base64.b64decode(again["file"]) == updated
    assert stateless(emu, "lint", updated)[1]["total"] == 3  # the error value stays

    status, verified = stateless(emu, "calc", REPORT, [("verify", "true")])
    assert (status, verified) == (200, REPORT_CALC)
    status, clean = stateless(emu, "calc", BUDGET)
    assert (clean["changed"], clean["errors"], len(clean["touched"])) == ([], [], 3)
    assert base64.b64decode(clean["file"]) == BUDGET


@pytest.mark.parametrize("seeds,touched", [
    (["Sales!B2"], ["Sales!D2", "Sales!B4"]),          # dependents of a value cell
    (["Sales!C3"], ["Sales!D3", "Sales!C4"]),
    (["Sales!C4", "Sales!D2:D2"], ["Sales!D2", "Sales!C4"]),
    (["Sales!A1"], []),
])
def test_calc_seeds_pick_their_downstream_cells(emu, seeds, touched):
    status, reply = stateless(emu, "calc", REPORT, [("address", s) for s in seeds]
                              + [("verify", "true")])
    assert status == 200
    assert list(reply["touched"]) == touched
    assert reply["changed"] == [a for a in touched if a == "Sales!C4"]


def test_files_backed_lint_and_calc(emu):
    file_id, rev = upload(emu, REPORT)
    assert files_backed(emu, "lint", file_id, [("revision", rev)]) == (
        200, {"diagnostics": REPORT_LINT, "total": 3})
    assert files_backed(emu, "lint", file_id, [("onlyRule", "D003"), ("revision", rev)])[1][
        "total"] == 1

    status, verified = files_backed(emu, "calc", file_id, [("revision", rev), ("verify", "true")])
    assert (status, verified) == (200, REPORT_CALC)
    assert len(emu.state()["files"][0]["revisions"]) == 1

    status, reply = files_backed(emu, "calc", file_id, [("revision", rev)])
    assert status == 200
    assert reply.pop("revision_id") == "rev_2" and reply == REPORT_CALC
    status, content = call("GET", f"{emu.api_url}/v0/orgs/org_1/files/{file_id}/content",
                           headers=AUTH, query=[("revision", "rev_2")])
    stateless_file = base64.b64decode(stateless(emu, "calc", REPORT)[1]["file"])
    assert (status, content) == (200, stateless_file)
    stored = emu.state()["files"][0]["revisions"][1]
    assert (stored["filename"], stored["content_type"]) == ("report.xlsx", XLSX)
    assert files_backed(emu, "calc", file_id, [("revision", "rev_2")])[1]["changed"] == []


@pytest.mark.parametrize("prefix,file_id,rev,auth,status,code", [
    ("/v0/orgs/org_1", "file_1", "rev_9", AUTH, 404, "not_found"),
    ("/v0/orgs/org_1", "file_9", "rev_1", AUTH, 404, "not_found"),
    ("/v0", "file_1", "rev_1", AUTH, 404, "not_found"),   # uploaded in another scope
    ("/v0/orgs/org_1", "file_1", "rev_1", {}, 401, "unauthorized"),
    ("/v0/orgs/org_1", "file_1", "rev_1", {"Authorization": "Bearer two"}, 403, "forbidden"),
])
def test_files_backed_refusals(emu, prefix, file_id, rev, auth, status, code):
    emu.set_state(api_keys={"two": ["org_2"]})
    upload(emu, REPORT)
    for op in ("lint", "calc"):
        got, reply = files_backed(emu, op, file_id, [("revision", rev)], prefix, auth)
        assert (got, reply["error"]["code"]) == (status, code), op
        # A gone file or revision must not read as a missing feature.
        assert not reply["error"]["message"].startswith("Route ")
    assert len(emu.state()["files"][0]["revisions"]) == 1


def test_stateless_refusals(emu):
    not_a_workbook = io.BytesIO()
    with zipfile.ZipFile(not_a_workbook, "w") as zf:
        zf.writestr("hello.txt", "hi")
    cases = [
        (b"just text", XLSX, (), {}, 400, "spawn_failed"),
        (not_a_workbook.getvalue(), XLSX, (), {}, 400, "spawn_failed"),
        (LEGACY, XLSX, (), {}, 400, "spawn_failed"),    # declared type and bytes disagree
        (REPORT, XLS, (), {}, 400, "spawn_failed"),
        (REPORT, "text/csv", (), {}, 422, "invalid_mime_type"),
        (REPORT, XLSX, [("range", "Sales!A0")], {}, 400, "ADDRESS_PARSE_ERROR"),
        (REPORT, XLSX, [("range", "Nope!A1")], {}, 400, "SHEET_NOT_FOUND"),
        (REPORT, XLSX, (), {"Authorization": "Bearer nope"}, 401, "unauthorized"),
    ]
    for data, ctype, query, auth, status, code in cases:
        op_query = [("address" if k == "range" else k, v) for k, v in query]
        for op, q in (("lint", query), ("calc", op_query)):
            got, reply = stateless(emu, op, data, q, ctype, auth=auth)
            assert (got, reply["error"]["code"]) == (status, code), (op, ctype, query)
            assert "pptx" not in reply["error"]["message"].lower()
    got, reply = stateless(emu, "lint", REPORT, prefix="/v0/orgs/org_1")
    assert (got, reply["error"]["code"]) == (401, "unauthorized")


def test_legacy_workbook_lints_clean_and_converts_on_calc(emu):
    assert stateless(emu, "lint", LEGACY, ctype=XLS) == (200, {"diagnostics": [], "total": 0})
    status, reply = stateless(emu, "calc", LEGACY, ctype=XLS)
    converted = base64.b64decode(reply.pop("file"))
    assert (status, reply) == (200, {"touched": {}, "changed": [], "errors": []})
    assert converted[:4] == b"PK\x03\x04"
    assert [s.name for s in xm.Workbook(converted).sheets] == ["Sheet1"]
    assert "file" not in stateless(emu, "calc", LEGACY, [("verify", "true")], XLS)[1]

    file_id, rev = upload(emu, LEGACY, "book.xls", XLS)
    status, reply = files_backed(emu, "calc", file_id, [("revision", rev)])
    assert (status, reply["revision_id"]) == (200, "rev_2")
    stored = emu.state()["files"][0]["revisions"][1]
    assert (stored["filename"], stored["content_type"]) == ("book.xlsx", XLSX)


def _values(cells, sheets=()):
    data = xm.build_xlsx([("S", cells), *sheets])
    ev_wb = xm.Workbook(data)
    ev = xm.Evaluator(ev_wb)
    return {c.address: xm.value_text(ev.value(c)) for c in ev_wb.formula_cells()}


def test_formula_evaluation():
    f = xm.Formula
    cells = {
        "A1": 2, "A2": 3, "A3": "text", "A4": True, "A5": "4",
        "B1": f("1+2*3"), "B2": f("-2^2"), "B3": f("2^3^2"), "B4": f("(1+2)*3-4/8"),
        "B5": f("SUM(A1:A5)"), "B6": f("A1+A4+A5"), "B7": f("A1/A9"), "B8": f('A3+1'),
        "B9": f('A1&"-"&A3&A4'), "B10": f("AVERAGE(C1:C9)"), "B11": f("MIN(A1:A2,7)+MAX(A1,A2)"),
        "B12": f("COUNT(A1:A5)"), "B13": f("Other!A1*10"), "B14": f("Missing!A1"),
        "B15": f("A1>=2"), "B16": f("B7+1"), "B17": f("50%*A1"),
        "B18": f("VLOOKUP(2,A1:A2,1)", 99), "B19": f("$A$1*A$2"), "B20": f("0.1+0.2"),
        "B21": f("A9"), "B22": f('"a"="A"'), "B23": f("#N/A"),
    }
    got = _values(cells, [("Other", {"A1": 1.5})])
    assert got == {
        "S!B1": "7", "S!B2": "4", "S!B3": "64", "S!B4": "8.5", "S!B5": "5", "S!B6": "7",
        "S!B7": "#DIV/0!", "S!B8": "#VALUE!", "S!B9": "2-textTRUE", "S!B10": "#DIV/0!",
        "S!B11": "5", "S!B12": "2", "S!B13": "15", "S!B14": "#REF!", "S!B15": "TRUE",
        "S!B16": "#DIV/0!", "S!B17": "1", "S!B18": "99", "S!B19": "6",
        "S!B20": "0.30000000000000004", "S!B21": "0", "S!B22": "TRUE", "S!B23": "#N/A",
    }


def _patch_sheet(data, member, edits):
    out = io.BytesIO()
    with zipfile.ZipFile(io.BytesIO(data)) as zin, zipfile.ZipFile(out, "w") as zout:
        for info in zin.infolist():
            body = zin.read(info.filename)
            if info.filename == member:
                text = body.decode()
                for old, new in edits:
                    assert old in text
                    text = text.replace(old, new)
                body = text.encode()
            zout.writestr(info, body)
    return out.getvalue()


def test_shared_formulas_and_cells_without_positions(emu):
    data = xm.build_xlsx([("S", {
        "A1": 1, "A2": 2, "A3": 3,
        "B1": xm.Formula("A1*10", 10), "B2": xm.Formula("A2*10", 20), "B3": xm.Formula("A3*10", 0),
    })])
    data = _patch_sheet(data, "xl/worksheets/sheet1.xml", [
        ('<f>A1*10</f>', '<f t="shared" ref="B1:B3" si="0">A1*10</f>'),
        ('<f>A2*10</f>', '<f t="shared" si="0"/>'),
        ('<f>A3*10</f>', '<f t="shared" si="0"/>'),
        ('<c r="A3">', '<c>'),  # position implied by the row
    ])
    status, reply = stateless(emu, "calc", data)
    assert status == 200
    assert reply["touched"] == {
        "S!B1": {"value": "10", "formula": "=A1*10"},
        "S!B2": {"value": "20", "formula": "=A2*10"},
        "S!B3": {"value": "30", "formula": "=A3*10"},
    }
    assert reply["changed"] == ["S!B3"]
    sheet = zipfile.ZipFile(io.BytesIO(base64.b64decode(reply["file"]))).read(
        "xl/worksheets/sheet1.xml").decode()
    # Only the changed cell was rewritten, its shared-formula element kept.
    assert '<c r="B3"><f t="shared" si="0"/><v>30</v></c>' in sheet
    assert '<c r="B2"><f t="shared" si="0"/><v>20</v></c>' in sheet
