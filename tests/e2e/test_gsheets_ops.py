"""gsheets create, exec, lint and render against the emulator's spreadsheets.
A saved session is written into config.json and the session's Google Sheets
record set through /_emu/state; service failures are scripted with queued
replies."""

import json

import pytest

from test_gsheets_account import AUTH, SESSION, link, write_config

ORG = "/v0/orgs/org_1/gsheets"
WEB = "https://docs.google.com/spreadsheets/d/{}/edit"
ORG_REQUIRED = ("Google Sheets operations require a selected organization: "
                "run 'tolvo auth login --org <id>' (or set TOLVO_ORG)\n")


@pytest.fixture
def linked(run):
    write_config(run, SESSION)
    link(run.emu, status="active", authorized=[])
    return run


def api_calls(emu):
    return [(r["method"], r["path"]) for r in emu.requests() if r["path"].startswith(ORG)]


# --- create -----------------------------------------------------------------------

def test_create_human_and_json(linked):
    run = linked
    r = run("gsheets", "create", "--title", "Q1 Model")
    assert (r.returncode, r.stdout) == (0, WEB.format("sheet_1") + "\n")
    assert r.stderr == ("Created new Google Sheet: Q1 Model\n\nUse with gsheets commands:\n"
                        "  tolvo gsheets exec gs://sheet_1 --expr '...'\n")
    assert run.emu.request_body(len(run.emu.requests()) - 1) == b'{"title":"Q1 Model"}'

    r = run("gsheets", "create", "--json")
    assert r.returncode == 0, r.stderr
    assert json.loads(r.stdout) == {"spreadsheet_id": "sheet_2", "title": "Untitled spreadsheet",
                                    "url": WEB.format("sheet_2"), "gs_url": "gs://sheet_2"}
    last = run.emu.requests()[-1]
    assert last["path"] == ORG and run.emu.request_body(len(run.emu.requests()) - 1) == b""
    assert "Content-Type" not in last["headers"] and "content-type" not in last["headers"]


@pytest.mark.parametrize("title, ok", [("\u00e9" * 1000, True), ("\u00e9" * 1001, False)], ids=["1000", "1001"])
def test_title_limit_counts_code_points(linked, title, ok):
    for args in (["create"], ["exec", "--create", "--expr", "1"], ["rpc", "--create"]):
        r = linked("gsheets", *args, "--title", title)
        if ok:
            assert r.returncode == 0, r.stderr
        else:
            assert (r.returncode, r.stderr) == (1, "--title must be at most 1000 characters\n")


def test_title_outside_create_mode_refused_before_any_request(linked):
    r = linked("gsheets", "exec", "gs://abc", "--title", "x", "--expr", "1")
    assert r.returncode == 1
    assert r.stderr == "--title can only be used with --create or spreadsheet reference new\n"
    assert api_calls(linked.emu) == []


# --- exec ---------------------------------------------------------------------------

@pytest.mark.parametrize("ref", ["new", "gs://new", WEB.format("new")])
def test_exec_create_mode_and_persistence(linked, ref):
    run = linked
    r = run("gsheets", "exec", ref, "--title", "T", "--code", 'xlsx.setCell(wb, "Sheet1!A1", 41); return 5')
    assert (r.returncode, r.stdout) == (0, "5\n"), r.stderr
    assert r.stderr == ("Created Google Sheet: T\nURL: " + WEB.format("sheet_1") + "\n\n"
                        "Use with gsheets commands:\n  tolvo gsheets exec gs://sheet_1 --expr '...'\n"
                        "  tolvo gsheets rpc gs://sheet_1\n")
    assert api_calls(run.emu) == [("POST", ORG + "/new/exec")]
    # The write persisted: a second script reads it back from the same sheet.
    r = run("gsheets", "exec", "gs://sheet_1", "--expr", 'await xlsx.readCell(wb, "Sheet1!A1")')
    assert (r.returncode, r.stdout, r.stderr) == (0, "41\n", "")


def test_exec_failed_create_still_says_where_the_sheet_is(linked):
    r = linked("gsheets", "exec", "--create", "--code", 'throw new Error("boom")')
    assert (r.returncode, r.stdout) == (1, "Error (SCRIPT_ERROR): boom\n")
    assert "URL: " + WEB.format("sheet_1") + "\n" in r.stderr
    assert "  tolvo gsheets exec gs://sheet_1 --expr '...'\n" in r.stderr
    r = linked("gsheets", "--json", "exec", "--create", "--code", 'throw new Error("boom")')
    assert r.returncode == 1 and r.stderr == "" and json.loads(r.stdout)["spreadsheet_id"] == "sheet_2"


@pytest.mark.parametrize("error, text", [
    (None, "execution failed"),
    ({"code": "google_auth_required", "message": "m"},
     "Google Sheets requires authorization. Run 'tolvo gsheets connect' to enable access."),
    ({"code": "google_sheets_forbidden", "message": "m"}, "you don't have permission to access this spreadsheet"),
    ({"code": "google_sheets_not_found", "message": "m"}, "spreadsheet not found or not shared with your account"),
    ({"type": "Error", "code": "X", "message": "m"}, "Error (X): m"),
])
def test_exec_error_texts_inside_a_response_exit_1(linked, error, text):
    body = {"ok": False, "stdout": ""}
    if error is not None:
        body["error"] = error
    linked.emu.queue(ORG + "/abc/exec", [{"status": 200, "body": body}])
    r = linked("gsheets", "exec", "gs://abc", "--expr", "1")
    assert (r.returncode, r.stdout, r.stderr) == (1, text + "\n", "")


def test_exec_201_accepted_and_503_not_retried(linked):
    linked.emu.queue(ORG + "/abc/exec", [{"status": 201, "body": {"ok": True, "stdout": "", "result": 7}}])
    r = linked("gsheets", "exec", "gs://abc", "--expr", "1")
    assert (r.returncode, r.stdout) == (0, "7\n")
    linked.emu.queue(ORG + "/abc/exec", [{"status": 503, "body": "busy"}, {"status": 503, "body": "busy"}])
    r = linked("gsheets", "exec", "gs://abc", "--expr", "1")
    assert r.returncode == 1
    assert api_calls(linked.emu).count(("POST", ORG + "/abc/exec")) == 2


def test_exec_without_org_sends_nothing(run):
    write_config(run, {"v": 1, "session_token": "session-1"})
    link(run.emu, status="active", authorized=["abc"])
    r = run("gsheets", "exec", "gs://abc", "--expr", "1")
    assert (r.returncode, r.stderr) == (1, ORG_REQUIRED)
    assert api_calls(run.emu) == []


# --- the authorization failures: exit 3 -------------------------------------------

OPS = [
    (["create"], "", ORG),
    (["exec", "gs://abc", "--expr", "1"], "abc", ORG + "/abc/exec"),
    (["exec", "--create", "--expr", "1"], "", ORG + "/new/exec"),
    (["lint", "gs://abc"], "abc", ORG + "/abc/lint"),
    (["render", "gs://abc", "-r", "Sheet1!A1:B2"], "abc", ORG + "/abc/render"),
]


@pytest.mark.parametrize("args, sheet, path", OPS, ids=lambda v: " ".join(v) if isinstance(v, list) else None)
@pytest.mark.parametrize("code", sorted(AUTH))
@pytest.mark.parametrize("as_json", [False, True])
def test_authorization_failures_exit_3(linked, args, sheet, path, code, as_json):
    linked.emu.queue(path, [{"status": 403, "body": {"error": {"code": code, "message": "svc <msg>"}}}])
    text, hint = AUTH[code]
    hint = hint("gs://" + sheet if sheet else "<spreadsheet>")
    r = linked("gsheets", *(["--json"] if as_json else []), *args)
    assert r.returncode == 3
    if as_json:
        err = {"code": code, "message": "svc <msg>", "hint": hint}
        if sheet:
            err["spreadsheet_id"] = sheet
        assert r.stderr == ""
        assert json.loads(r.stdout) == {"ok": False, "error": err}
        assert list(json.loads(r.stdout)["error"]) == [k for k in ("code", "spreadsheet_id", "message", "hint")
                                                        if k in err]
    else:
        assert (r.stdout, r.stderr) == ("", f"{text}\nHint: {hint}\n")


def test_emulator_state_gives_the_authorization_codes(run):
    write_config(run, SESSION)
    link(run.emu, status="needs_reauth")
    assert run("gsheets", "lint", "gs://abc").returncode == 3
    link(run.emu, status="active", authorized=[])
    r = run("gsheets", "lint", "gs://abc")
    assert r.returncode == 3 and "gsheets authorize gs://abc" in r.stderr
    link(run.emu, status="active", authorized=["abc"])
    r = run("gsheets", "lint", "gs://abc")
    assert (r.returncode, r.stderr) == (
        1, "Google Sheets spreadsheet not found or not shared with your account\n")


# --- lint ---------------------------------------------------------------------------

def test_lint_findings_exit_2_and_query(linked):
    run = linked
    assert run("gsheets", "exec", "--create", "--code", 'xlsx.setCell(wb, "Sheet1!A1", "=B9")').returncode == 0
    r = run("gsheets", "lint", "gs://sheet_1", "-r", "Sheet1!A1:C3", "--skip-rule", "D004",
            "--only-rule", "D003")
    assert r.returncode == 2, r.stderr
    assert "D003" in r.stdout and "Warning" in r.stdout
    assert run.emu.requests()[-1]["query"] == "onlyRule=D003&range=Sheet1%21A1%3AC3&skipRule=D004"
    r = run("gsheets", "--json", "lint", "gs://sheet_1", "--only-rule", "D003")
    assert r.returncode == 2 and json.loads(r.stdout)["total"] == 1


def test_lint_not_implemented_and_503_retried(linked):
    linked.emu.queue(ORG + "/abc/lint", [
        {"status": 503, "body": "busy"},
        {"status": 400, "body": {"error": {"code": "NOT_IMPLEMENTED", "message": "rule D002"}}}])
    r = linked("gsheets", "lint", "gs://abc", "--only-rule", "D002")
    assert (r.returncode, r.stdout) == (1, "")
    assert r.stderr == "rule D002 (this lint rule is not supported for Google Sheets)\n"
    assert api_calls(linked.emu).count(("GET", ORG + "/abc/lint")) == 2


@pytest.mark.parametrize("ref, segment", [
    ("gs://..", "%2E%2E"), ("gs://.", "%2E"), ("gs://a%2Fb", "a%252Fb"), ("gs://a b", "a%20b"),
    ("gs://a?x#y", "a%3Fx%23y"),
])
def test_id_stays_one_escaped_segment(linked, ref, segment):
    linked("gsheets", "lint", ref)
    assert api_calls(linked.emu) == [("GET", f"{ORG}/{segment}/lint")]


# --- render -------------------------------------------------------------------------

@pytest.mark.parametrize("flags, message", [
    (["--format", "jpg", "-r", "Sheet1!A1:B2"], "--format must be 'png' or 'webp', got \"jpg\""),
    ([], "--range is required (e.g. -r \"Sheet1!A1:Z50\" or \"'My Sheet'!A1:Z50\")"),
    (["-r", "Sheet1!A1:B2", "--dpr", "4"], "--dpr must be 1-3, got 4"),
])
def test_render_flag_errors_before_any_request(linked, flags, message):
    r = linked("gsheets", "render", "gs://abc", *flags)
    assert (r.returncode, r.stderr) == (1, f"{message}\n")
    assert linked.emu.requests() == []


def test_render_writes_image_and_webp_diff_fails_after_fetch(linked):
    run = linked
    assert run("gsheets", "exec", "--create", "--expr", "1").returncode == 0
    out = run.cwd / "shot.png"
    r = run("gsheets", "render", "gs://sheet_1", "-r", "Sheet1!A1:B2", "-o", out)
    assert r.returncode == 0, r.stderr
    assert r.stdout.splitlines()[:2] == [str(out), "Sheet1!A1:B2 | ~256\u00d760px | dpr=2"]
    assert out.read_bytes().startswith(b"\x89PNG")
    assert run.emu.requests()[-1]["query"] == "address=Sheet1%21A1%3AB2&dpr=2&format=png"

    r = run("gsheets", "render", "gs://sheet_1", "-r", "Sheet1!A1:B2", "--format", "webp", "--diff", out)
    assert r.returncode == 1 and "png" in r.stderr
    assert api_calls(run.emu)[-1] == ("GET", ORG + "/sheet_1/render")
