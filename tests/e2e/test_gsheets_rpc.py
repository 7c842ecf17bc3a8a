"""`tolvo gsheets rpc` against the emulator's spreadsheet sessions: the init
record, create mode and its hints, the relay that prints every answer as it
came, the init failures (exit status 3 for the two authorization codes),
locale rules, and the close."""

import json
import os
import select
import subprocess
import time

import pytest

from test_gsheets_account import AUTH, SESSION, link, write_config

WEB = "https://docs.google.com/spreadsheets/d/{}/edit"
LIST = '{"id":"1","op":"listSheets","args":{}}'
INIT_ID = "tolvo-init-1"


@pytest.fixture
def linked(run):
    write_config(run, SESSION)
    link(run.emu, status="active", authorized=["abc"])
    return run


@pytest.fixture
def sheet(linked):
    """An existing spreadsheet, sheet_1 (created, so authorized)."""
    assert linked("gsheets", "create", "--title", "Existing").returncode == 0
    return "gs://sheet_1"


def sessions(emu):
    return [s for s in emu.rpc_log() if s["kind"] == "gsheets"]


def init_of(emu):
    return json.loads(sessions(emu)[-1]["messages"][0])


def client_closes(s):
    return [c["code"] for c in s["closes"] if c["by"] == "client"]


def start(run, tolvo_bin, *args):
    return subprocess.Popen([tolvo_bin, *args], cwd=run.cwd, env=run.base_env(), stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)


def test_open_relays_answers_byte_for_byte(linked, sheet):
    run = linked
    raw = '{"z":1,  "id":"2","a":"<b>&</b>","meta":{"seq":9}}'
    run.emu.rpc({"session": "gsheets", "count": 1}, {"session": "gsheets", "reply": raw})
    r = run("gsheets", "rpc", sheet, input=f"  {LIST}  \n\n{LIST}\n" + '{"id":"3","op":"save"}')
    assert (r.returncode, r.stderr) == (0, "")
    first, second, third = r.stdout.split("\n")[:3]
    assert r.stdout.count("\n") == 3
    assert json.loads(first)["result"] == {"sheets": [{"name": "Sheet1", "index": 0}]}
    assert '"meta":' in first  # nothing removed
    assert second == raw  # nothing re-encoded, re-ordered or removed
    assert json.loads(third)["ok"] is True
    assert os.listdir(run.cwd) == []  # a save touches no local file
    s = sessions(run.emu)[-1]
    assert json.loads(s["messages"][0]) == {"type": "init", "id": INIT_ID, "spreadsheet_id": "sheet_1"}
    assert s["messages"][1:] == [LIST, LIST, '{"id":"3","op":"save"}']
    assert s["path"] == "/v0/orgs/org_1/gsheets/ws"
    assert s["protocols"] == [s["protocol"]] and s["protocol"].startswith("bearer-")
    assert client_closes(s) == [1000]


def test_lock_step_client_is_never_stuck(linked, sheet, tolvo_bin):
    proc = start(linked, tolvo_bin, "gsheets", "rpc", sheet)
    try:
        for i in range(3):
            proc.stdin.write(LIST.replace('"1"', f'"{i}"').encode() + b"\n")
            proc.stdin.flush()
            assert json.loads(proc.stdout.readline())["id"] == str(i)
        proc.stdin.close()
        assert proc.wait(timeout=10) == 0
    finally:
        proc.kill()
        for f in (proc.stdout, proc.stderr):
            f.close()


@pytest.mark.parametrize("args", [["--create"], ["new"], ["gs://new"], [WEB.format("new")]])
def test_create_mode_prints_hints_before_any_answer(linked, tolvo_bin, args):
    run = linked
    proc = start(run, tolvo_bin, "gsheets", "rpc", *args, "--title", "Q4 Model")
    try:
        # The hints are complete before a single line has been sent.
        err = b""
        deadline = time.monotonic() + 10
        while not err.endswith(b"rpc gs://sheet_1\n") and time.monotonic() < deadline:
            if select.select([proc.stderr], [], [], 0.2)[0]:
                err += os.read(proc.stderr.fileno(), 4096)
        assert err.decode() == ("Created Google Sheet: Q4 Model\nURL: " + WEB.format("sheet_1") + "\n\n"
                                "Use with gsheets commands:\n  tolvo gsheets exec gs://sheet_1 --expr '...'\n"
                                "  tolvo gsheets rpc gs://sheet_1\n")
        out, rest = proc.communicate(input=(LIST + "\n").encode(), timeout=10)
    finally:
        proc.kill()
    assert (proc.returncode, rest) == (0, b"")
    assert json.loads(out)["ok"] is True
    assert init_of(run.emu) == {"type": "init", "id": INIT_ID, "create": True, "title": "Q4 Model"}

    # --json: no hints; the init leaves out an empty title.
    r = run("gsheets", "--json", "rpc", *args, input=LIST + "\n")
    assert (r.returncode, r.stderr) == (0, "")
    assert json.loads(r.stdout)["ok"] is True
    assert init_of(run.emu) == {"type": "init", "id": INIT_ID, "create": True}


def test_hint_title_falls_back_to_the_flag(linked):
    linked.emu.rpc({"on": "init", "session": "gsheets",
                    "reply": {"id": INIT_ID, "ok": True, "spreadsheet_id": "s9", "url": "https://x.test/s9"}})
    r = linked("gsheets", "rpc", "--create", "--title", "Mine", input="")
    assert r.returncode == 0
    assert r.stderr.startswith("Created Google Sheet: Mine\nURL: https://x.test/s9\n")


@pytest.mark.parametrize("args, sheet", [(["gs://abc"], "abc"), (["--create"], "")], ids=["open", "create"])
@pytest.mark.parametrize("code", sorted(AUTH))
@pytest.mark.parametrize("as_json", [False, True], ids=["human", "json"])
def test_authorization_refusals_exit_3(linked, args, sheet, code, as_json):
    linked.emu.rpc({"on": "init", "session": "gsheets",
                    "reply": {"id": INIT_ID, "ok": False, "type": "init", "code": code, "message": "svc <msg>"}})
    r = linked("gsheets", *(["--json"] if as_json else []), "rpc", *args, input=LIST + "\n")
    assert r.returncode == 3
    text, hint = AUTH[code]
    hint = hint("gs://" + sheet if sheet else "<spreadsheet>")
    if as_json:
        err = {"code": code, **({"spreadsheet_id": sheet} if sheet else {}), "message": "svc <msg>", "hint": hint}
        assert r.stderr == ""
        assert r.stdout == json.dumps({"ok": False, "error": err}, indent=2).replace("<", "\\u003c").replace(
            ">", "\\u003e") + "\n"
    else:
        assert (r.stdout, r.stderr) == ("", f"{text}\nHint: {hint}\n")
    s = sessions(linked.emu)[-1]
    assert len(s["messages"]) == 1 and client_closes(s) == []  # dropped after the init


def test_emulator_integration_state_refuses_the_init(run):
    write_config(run, SESSION)
    link(run.emu, status="active", authorized=[])
    r = run("gsheets", "rpc", "gs://abc", input=LIST + "\n")
    assert (r.returncode, r.stdout) == (3, "")
    assert "gsheets authorize gs://abc" in r.stderr


@pytest.mark.parametrize("action, error", [
    ({"reply": {"id": INIT_ID, "ok": False, "code": "INVALID_INIT", "message": "bad init"}}, "INVALID_INIT: bad init"),
    ({"reply": {"ok": False, "code": "google_sheets_forbidden", "message": "m"}},
     "you don't have permission to access this spreadsheet"),
    ({"reply": {"ok": False, "code": "google_sheets_not_found", "message": "m"}},
     "spreadsheet not found or not shared with your account"),
    ({"reply": {"ok": False, "message": "busy"}}, "initializing RPC session: busy"),
    ({"reply": {"ok": False}}, "initializing RPC session failed"),
    ({"reply": {"id": INIT_ID, "ok": True, "url": "u"}}, "init response missing spreadsheet_id"),
    ({"reply": "not json"}, "parsing init response: "),
    ({"binary": True}, "reading init response: expected text frame, got MessageBinary"),
])
def test_init_failures(linked, action, error):
    linked.emu.rpc({"on": "init", "session": "gsheets", **action})
    r = linked("gsheets", "rpc", "gs://abc", input=LIST + "\n")
    assert (r.returncode, r.stdout) == (1, "")
    assert r.stderr.startswith(error) and r.stderr.count("\n") == 1, r.stderr
    s = sessions(linked.emu)[-1]
    assert len(s["messages"]) == 1 and client_closes(s) == []


def test_locale_flag_checked_environment_tolerated(linked, sheet):
    run = linked
    r = run("gsheets", "rpc", sheet, env={"TOLVO_LOCALE": "*"}, input="")
    assert r.returncode == 0, r.stderr
    assert init_of(run.emu) == {"type": "init", "id": INIT_ID, "spreadsheet_id": "sheet_1"}
    r = run("gsheets", "rpc", sheet, "--locale", "fr_CA.UTF-8", input="")
    assert r.returncode == 0
    assert list(init_of(run.emu)) == ["type", "id", "locale", "spreadsheet_id"]
    assert init_of(run.emu)["locale"] == "fr-CA"
    before = len(sessions(run.emu))
    r = run("gsheets", "rpc", sheet, "--locale", "C", input=LIST + "\n")
    assert (r.returncode, r.stdout, r.stderr) == (1, "", 'invalid --locale "C"\n')
    assert len(sessions(run.emu)) == before


@pytest.mark.parametrize("args, error", [
    ([], "requires exactly 1 spreadsheet reference, or use --create to make a new sheet\n"),
    (["gs://abc", "--title", "T"], "--title can only be used with --create or spreadsheet reference new\n"),
    (["--create", "--title", "\u00e9" * 1001], "--title must be at most 1000 characters\n"),
])
def test_argument_errors_before_any_connection(linked, args, error):
    r = linked("gsheets", "rpc", *args, input=LIST + "\n")
    assert (r.returncode, r.stdout, r.stderr) == (1, "", error)
    assert sessions(linked.emu) == []


def test_relay_errors_close_normally(linked, sheet):
    linked.emu.rpc({"session": "gsheets", "binary": True})
    r = linked("gsheets", "rpc", sheet, input=LIST + "\n" + LIST + "\n")
    assert (r.returncode, r.stdout) == (1, "")
    assert r.stderr == "reading RPC response: expected text frame, got MessageBinary\n"
    s = sessions(linked.emu)[-1]
    assert len(s["messages"]) == 2 and client_closes(s) == [1000]


def test_no_organisation_fails_before_dialling(run):
    write_config(run, {**SESSION, "session_org_id": ""})
    link(run.emu, status="active", authorized=["abc"])
    r = run("gsheets", "rpc", "gs://abc", input=LIST + "\n")
    assert (r.returncode, r.stdout) == (1, "")
    assert r.stderr == ("Google Sheets operations require a selected organization: "
                        "run 'tolvo auth login --org <id>' (or set TOLVO_ORG)\n")
    assert sessions(run.emu) == []
