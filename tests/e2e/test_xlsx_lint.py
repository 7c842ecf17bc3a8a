"""`tolvo xlsx lint` against the emulator, stateless and files-backed: the
grouped report and its exit status, the JSON record, the query, the upload
cache, stale revisions, extension repair and service errors."""

import hashlib

import pytest

from workbooks import MODES, sample, calls, cache_entries

XLSX = "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"
XLS = "application/vnd.ms-excel"
# Stateless without credentials; files-backed with the emulator's API key,
# whose organisation scopes every path.

REPORT_HUMAN = (
    "Error (1):\n"
    "  D004   Sales!D3             Cell value is an Excel calculation error: #DIV/0!\n"
    "\n"
    "Warning (1):\n"
    "  D003   Sales!D3             Formula references empty cell Sales!B3, which is treated as 0\n"
    "\n"
    "Info (1):\n"
    "  I001                        Sheet Notes holds no formulas\n"
    "\n"
    "3 issues (1 error, 1 warning, 1 info)\n"
)
CLEAN_HUMAN = "0 issues (0 errors, 0 warnings, 0 info)\n"
REPORT_JSON = (
    '{\n'
    '  "diagnostics": [\n'
    '    {\n'
    '      "severity": "Warning",\n'
    '      "ruleId": "D003",\n'
    '      "message": "Formula references empty cell Sales!B3, which is treated as 0",\n'
    '      "location": "Sales!D3"\n'
    '    },\n'
    '    {\n'
    '      "severity": "Error",\n'
    '      "ruleId": "D004",\n'
    '      "message": "Cell value is an Excel calculation error: #DIV/0!",\n'
    '      "location": "Sales!D3"\n'
    '    },\n'
    '    {\n'
    '      "severity": "Info",\n'
    '      "ruleId": "I001",\n'
    '      "message": "Sheet Notes holds no formulas",\n'
    '      "location": null,\n'
    '      "object": {\n'
    '        "kind": "sheet",\n'
    '        "name": "Notes"\n'
    '      }\n'
    '    }\n'
    '  ],\n'
    '  "total": 3\n'
    '}\n'
)
XLSX_DISABLED = "XLSX commands are not enabled on this Tolvo deployment. Contact your administrator."


def op_requests(emu, suffix):
    return [r for r in emu.requests() if r["path"].endswith(suffix)]


@pytest.mark.parametrize("name, want_out, want_rc", [
    ("report.xlsx", REPORT_HUMAN, 2),
    ("budget.xlsx", CLEAN_HUMAN, 0),
])
def test_report_and_exit_status(emu, run, mode, name, want_out, want_rc):
    kind, env, prefix = mode
    book = sample(run, name)
    r = run("xlsx", "lint", name, env=env)
    assert (r.returncode, r.stdout, r.stderr) == (want_rc, want_out, "")
    if kind == "stateless":
        (req,) = emu.requests()
        assert (req["method"], req["path"], req["query"]) == ("POST", "/v0/xlsx/lint", "")
        assert req["headers"]["content-type"] == XLSX
        assert req["body_sha256"] == hashlib.sha256(book.read_bytes()).hexdigest()
        assert "authorization" not in req["headers"]
    else:
        assert calls(emu) == [("POST", prefix + "/files"),
                              ("GET", prefix + "/files/file_1/xlsx/lint")]
        assert emu.requests()[1]["query"] == "revision=rev_1"


@pytest.mark.parametrize("args", [
    ("xlsx", "--json", "lint", "report.xlsx"),
    ("xlsx", "lint", "report.xlsx", "--json"),
])
def test_json_record(emu, run, mode, args):
    sample(run, "report.xlsx")
    r = run(*args, env=mode[1])
    assert (r.returncode, r.stdout, r.stderr) == (2, REPORT_JSON, "")


def test_query_carries_ranges_and_rules_in_order(emu, run, mode):
    kind, env, prefix = mode
    sample(run, "report.xlsx")
    r = run("xlsx", "lint", "report.xlsx", "-r", "Sales!A1:D3", "--only-rule", "D004",
            "--only-rule", "D999", "-s", "D003", "--skip-rule", "X1", "--range", "Notes!A1", env=env)
    assert r.returncode == 2, r.stderr
    assert r.stdout == ("Error (1):\n"
                        "  D004   Sales!D3             Cell value is an Excel calculation error: #DIV/0!\n"
                        "\n"
                        "1 issue (1 error, 0 warnings, 0 info)\n")
    (req,) = op_requests(emu, "/xlsx/lint")
    want = [["onlyRule", "D004"], ["onlyRule", "D999"], ["range", "Sales!A1:D3"],
            ["range", "Notes!A1"], ["skipRule", "D003"], ["skipRule", "X1"]]
    if kind == "files":
        want.insert(4, ["revision", "rev_1"])
    assert req["query_list"] == want


def test_cached_revision_is_reused_without_upload(emu, run):
    sample(run, "report.xlsx")
    env = MODES["files"][0]
    assert run("xlsx", "lint", "report.xlsx", env=env).returncode == 2
    entries = cache_entries(run)
    key = f"{run.cwd / 'report.xlsx'}@{emu.api_url}@org_1"
    assert entries[key]["file_id"] == "file_1" and entries[key]["revision_id"] == "rev_1"
    before = len(emu.requests())

    r = run("xlsx", "lint", "./report.xlsx", env=env)
    assert (r.returncode, r.stdout) == (2, REPORT_HUMAN)
    assert calls(emu)[before:] == [("GET", "/v0/orgs/org_1/files/file_1/xlsx/lint")]


def test_stale_revision_is_uploaded_again_once(emu, run):
    sample(run, "report.xlsx")
    env = MODES["files"][0]
    assert run("xlsx", "lint", "report.xlsx", env=env).returncode == 2
    emu._call("POST", "/_emu/forget", {"file": "file_1"})
    before = len(emu.requests())

    r = run("xlsx", "lint", "report.xlsx", env=env)
    assert (r.returncode, r.stdout, r.stderr) == (2, REPORT_HUMAN, "")
    assert calls(emu)[before:] == [("GET", "/v0/orgs/org_1/files/file_1/xlsx/lint"),
                                   ("POST", "/v0/orgs/org_1/files"),
                                   ("GET", "/v0/orgs/org_1/files/file_2/xlsx/lint")]
    assert list(cache_entries(run).values())[0]["file_id"] == "file_2"


def test_second_stale_answer_is_final(emu, run):
    sample(run, "report.xlsx")
    gone = {"status": 404, "body": {"error": {"code": "not_found", "message": "file gone"}}}
    emu.queue("/v0/orgs/org_1/files/file_1/xlsx/lint", [gone])
    emu.queue("/v0/orgs/org_1/files/file_2/xlsx/lint", [gone])
    r = run("xlsx", "lint", "report.xlsx", env=MODES["files"][0])
    assert (r.returncode, r.stdout) == (1, "")
    assert r.stderr == "API error 404: not_found \u2014 file gone\n"
    assert [p for m, p in calls(emu) if m == "POST"] == ["/v0/orgs/org_1/files"] * 2


@pytest.mark.parametrize("reply, want", [
    # The service's answer for an endpoint it lacks: no re-upload, the sentence.
    ({"status": 404, "body": {"error": {"code": "not_found",
                                        "message": "Route GET /v0/xlsx/lint not found"}}},
     XLSX_DISABLED + "\n"),
    # Only 200 is success.
    ({"status": 201, "body": {"diagnostics": [], "total": 0}},
     'API error 201: {"diagnostics": [], "total": 0}\n'),
    ({"status": 403, "body": {"error": {"code": "forbidden", "message": "no lint for you"}}},
     "API error 403: forbidden \u2014 no lint for you\n"),
])
def test_service_errors_reach_the_user(emu, run, mode, reply, want):
    kind, env, prefix = mode
    sample(run, "report.xlsx")
    path = prefix + ("/xlsx/lint" if kind == "stateless" else "/files/file_1/xlsx/lint")
    emu.queue(path, [reply])
    r = run("xlsx", "lint", "report.xlsx", env=env)
    assert (r.returncode, r.stdout, r.stderr) == (1, "", want)
    assert len(op_requests(emu, "/xlsx/lint")) == 1


def test_not_a_workbook_is_refused_by_the_service(emu, run, mode):
    (run.cwd / "notes.xlsx").write_text("just some text\n")
    r = run("xlsx", "lint", "notes.xlsx", env=mode[1])
    assert (r.returncode, r.stdout) == (1, "")
    assert r.stderr == "file is not a valid Excel file (.xlsx, .xls, or .xlsm)\n"


def test_misnamed_legacy_workbook_is_renamed_first(emu, run, mode):
    kind, env, prefix = mode
    sample(run, "legacy.xls", "old.xlsx")
    r = run("xlsx", "lint", "old.xlsx", env=env)
    assert (r.returncode, r.stdout) == (0, CLEAN_HUMAN)
    assert r.stderr == "note: old.xlsx is OLE2 format \u2014 renamed to old.xls\n"
    assert sorted(p.name for p in run.cwd.iterdir()) == ["old.xls"]
    if kind == "stateless":
        assert op_requests(emu, "/xlsx/lint")[0]["headers"]["content-type"] == XLS
    else:
        upload = emu.requests()[0]["multipart"][0]
        assert (upload["filename"], upload["content_type"]) == ("old.xls", XLS)


def test_rename_stays_when_the_command_then_fails(emu, run, unused_port):
    sample(run, "budget.xlsx", "book.xls")
    r = run("xlsx", "lint", "book.xls", env={"TOLVO_API_URL": f"http://127.0.0.1:{unused_port}"})
    assert r.returncode == 1
    assert r.stderr.startswith("note: book.xls is OOXML format \u2014 renamed to book.xlsx\n")
    assert sorted(p.name for p in run.cwd.iterdir()) == ["book.xlsx"]


@pytest.mark.parametrize("files, name, want", [
    ({"empty.xlsx": b""}, "empty.xlsx", "EOF\n"),
    ({}, "gone.xls", "open gone.xls: no such file or directory\n"),
    ({"book.xls": b"PK\x03\x04rest", "book.xlsx": b"x"}, "book.xls",
     "cannot rename book.xls to book.xlsx: target already exists\n"),
])
def test_local_failures_come_before_any_request(emu, run, files, name, want):
    for fname, data in files.items():
        (run.cwd / fname).write_bytes(data)
    r = run("xlsx", "lint", name, env=MODES["files"][0])
    assert (r.returncode, r.stdout, r.stderr) == (1, "", want)
    assert emu.requests(service=None) == []
    assert {p.name: p.read_bytes() for p in run.cwd.iterdir()} == files
