"""gsheets connect, disconnect, authorize and status against the emulator's
management service. A saved session is written into config.json; the person
approving a Google consent or picking a file is played through /_emu/state.
Waits poll every 2 seconds, so the tests that wait take a few seconds each."""

import json
import os
import signal
import subprocess
import threading

import pytest

from processes import wait_for

SESSION = {"v": 1, "session_token": "session-1", "session_org_id": "org_1"}
INTEGRATION = "/v0/integrations/google-sheets"
STATUS = INTEGRATION + "/status"
SHEET_STATUS = INTEGRATION + "/authorize-sheet/status"
SHEET_START = INTEGRATION + "/authorize-sheet/start"
# An integration error code -> (its message, its hint for a sheet reference),
# as every command that reaches a sheet reports them.
AUTH = {
    "google_auth_required": ("Google Sheets requires authorization.",
                             lambda ref: "run 'tolvo gsheets connect' to reconnect"),
    "needs_file_authorization": (
        "This Google Sheet must be authorized before Tolvo can access it (it may also not exist).",
        lambda ref: f"run 'tolvo gsheets authorize {ref}'"),
}

API_KEY_REFUSED = ("Google Sheets requires user authentication.\n"
                   "Run 'tolvo auth login' and try again without --api-key or TOLVO_API_KEY.\n")
NOT_AUTHENTICATED = "not authenticated: run 'tolvo auth login' first\n"
SESSION_EXPIRED = "session expired: run 'tolvo auth login' to re-authenticate\n"
SENTINEL = "could not determine sheet authorization status; please retry"
INVALID_REF = "invalid spreadsheet reference: {}\nExpected a Google Sheets URL or gs://SPREADSHEET_ID\n"
WEB = "https://docs.google.com/spreadsheets/d/{}/edit"

# Records its arguments; with EMU_APPROVE set, also approves as the person
# in the browser would (the JSON patch goes to /_emu/state).
OPENER = """#!/usr/bin/python3
import json, os, sys, urllib.request
with open(os.environ["OPENER_LOG"], "a") as f:
    f.write(json.dumps(sys.argv[1:]) + "\\n")
patch = os.environ.get("EMU_APPROVE")
if patch:
    req = urllib.request.Request(os.environ["EMU_URL"] + "/_emu/state", data=patch.encode(),
                                 method="POST", headers={"Content-Type": "application/json"})
    urllib.request.urlopen(req, timeout=10).read()
"""


def write_config(run, record):
    run.config_dir.mkdir(mode=0o700, parents=True, exist_ok=True)
    path = run.config_dir / "config.json"
    path.write_text(record if isinstance(record, str) else json.dumps(record))
    path.chmod(0o600)
    return path.read_bytes()


def read_config(run):
    path = run.config_dir / "config.json"
    return path.read_bytes() if path.exists() else None


def link(emu, session="session-1", **record):
    emu.set_state(sessions={session: {"gsheets": record}})


def management_requests(emu, path=None):
    return [r for r in emu.requests("management") if path is None or r["path"] == path]


@pytest.fixture
def opener(run):
    """A stub desktop opener first on PATH: env for the run, and its calls."""
    stub = run.home / "stub-bin"
    stub.mkdir(exist_ok=True)
    (stub / "xdg-open").write_text(OPENER)
    (stub / "xdg-open").chmod(0o755)
    log = run.home / "opener-calls"

    class Opener:
        env = {"PATH": f"{stub}:{os.environ.get('PATH', '/usr/bin:/bin')}", "OPENER_LOG": str(log),
               "EMU_URL": run.emu.api_url}

        @staticmethod
        def calls():
            return [json.loads(x) for x in log.read_text().splitlines()] if log.exists() else []

    return Opener


@pytest.fixture
def signed_in(run):
    return write_config(run, SESSION)


# --- the credential gate ------------------------------------------------------

GATED = [["gsheets", "connect"], ["gsheets", "disconnect"], ["gsheets", "authorize", "gs://abc"],
         ["gsheets", "status", "--wait"], ["gsheets", "status", "gs://abc"]]


@pytest.mark.parametrize("args", GATED, ids=lambda a: " ".join(a[1:]))
@pytest.mark.parametrize("how", ["flag", "env"])
def test_api_key_is_refused_before_any_request(run, emu, signed_in, args, how):
    extra, env = (["--api-key", "test-key"], None) if how == "flag" else ([], {"TOLVO_API_KEY": "test-key"})
    r = run(*extra, *args, env=env)
    assert (r.returncode, r.stdout, r.stderr) == (1, "", API_KEY_REFUSED)
    assert emu.requests(None) == []


@pytest.mark.parametrize("args", GATED, ids=lambda a: " ".join(a[1:]))
def test_gate_without_session(run, emu, args):
    r = run(*args)
    assert (r.returncode, r.stdout, r.stderr) == (1, "", NOT_AUTHENTICATED)
    assert emu.requests(None) == []


@pytest.mark.parametrize("dead", ["refused session", "unreachable service"])
def test_failed_exchange_is_session_expired_and_keeps_config(run, emu, unused_port, dead):
    before = write_config(run, {"v": 1, "session_token": "dead-session", "session_org_id": "org_1",
                                "api_key_orgs": {"x" * 64: "org_9"}})
    env = {"TOLVO_MANAGEMENT_API_URL": f"http://127.0.0.1:{unused_port}"} if dead == "unreachable service" else None
    emu.set_state(sessions={"dead-session": {"orgs": ["org_1"], "alive": False}})
    r = run("gsheets", "connect", env=env)
    assert (r.returncode, r.stdout, r.stderr) == (1, "", SESSION_EXPIRED)
    assert read_config(run) == before


# --- gsheets status (the connection report) -------------------------------------

API_KEY_ROW = ("unavailable", None, "API key authentication does not support Google Sheets",
               "run 'tolvo auth login' and remove --api-key or TOLVO_API_KEY")
EXPIRED_ROW = ("unavailable", None, "session expired", "run 'tolvo auth login' to re-authenticate")
CONNECT_HINT = "run 'tolvo gsheets connect' to enable Google Sheets access"

REPORT_ROWS = {
    # name: (config, state patch, queued status replies, env, (status, expires_at, error, hint))
    "api key": (SESSION, None, None, {"TOLVO_API_KEY": "test-key"}, API_KEY_ROW),
    "config unreadable": ("{", None, None, None, None),
    "no session": (None, None, None, None, ("unavailable", None, "not authenticated", "run 'tolvo auth login'")),
    "exchange fails": ({"v": 1, "session_token": "nobody"}, None, None, None, EXPIRED_ROW),
    "status forbidden": (SESSION, None, [{"status": 403, "body": {"error": {"code": "forbidden", "message": "x"}}}],
                         None, API_KEY_ROW),
    "status unauthorized": (SESSION, None,
                            [{"status": 401, "body": {"error": {"code": "unauthorized", "message": "x"}}}],
                            None, EXPIRED_ROW),
    "status fails otherwise": (SESSION, None, [{"status": 500, "body": "boom"}], None,
                               ("unknown", None, "boom", None)),
    "needs reauth": (SESSION, {"status": "needs_reauth", "expires_at": "2030-01-02T03:04:05Z"}, None, None,
                     ("expired", "2030-01-02T03:04:05Z", "Google authorization has expired or been revoked",
                      "run 'tolvo gsheets connect' to reconnect")),
    "active": (SESSION, {"status": "active", "expires_at": "2030-01-02T03:04:05Z"}, None, None,
               ("connected", "2030-01-02T03:04:05Z", None, None)),
    "active without expiry": (SESSION, {"status": "active"}, None, None, ("connected", None, None, None)),
    "not connected": (SESSION, None, None, None, ("not_connected", None, None, CONNECT_HINT)),
    "connected in another state": (SESSION, {"status": "suspended", "connected": True}, None, None,
                                   ("not_connected", None, None, CONNECT_HINT)),
}


def human_report(status, expires, error, hint):
    shown = status.replace("not_connected", "not connected")
    # Only a live connection shows its expiry in the human form.
    out = f"Google Sheets: {shown}\n" + (f"Token expires: {expires}\n" if expires and status == "connected" else "")
    err = (f"Error: {error}\n" if error else "") + (f"Hint: {hint}\n" if hint else "")
    return out, err


@pytest.mark.parametrize("name", list(REPORT_ROWS))
@pytest.mark.parametrize("as_json", [False, True], ids=["human", "json"])
def test_status_report_rows(run, emu, name, as_json):
    config, patch, queued, env, row = REPORT_ROWS[name]
    if config is not None:
        write_config(run, config)
    if patch is not None:
        link(emu, **patch)
    if queued is not None:
        emu.queue(STATUS, queued, service="management")
    r = run("gsheets", *(["--json"] if as_json else []), "status", env=env)
    assert r.returncode == 0, r.stderr
    if row is None:  # config unreadable: the loader's words follow the phrase
        row = ("unavailable", None, None, "run 'tolvo auth login'")
        doc = json.loads(r.stdout) if as_json else None
        error = doc["error"] if as_json else r.stderr.split("\n")[0][len("Error: "):]
        assert error.startswith("loading auth config: ")
        row = row[:2] + (error,) + row[3:]
    status, expires, error, hint = row
    if as_json:
        want = {"status": status}
        want.update({k: v for k, v in (("expires_at", expires), ("error", error), ("hint", hint)) if v})
        assert json.loads(r.stdout) == want
        assert r.stderr == ""
    else:
        assert (r.stdout, r.stderr) == human_report(status, expires, error, hint)


def test_status_wait_polls_through_a_503_then_reports_afresh(run, emu, signed_in):
    link(emu, status="active", expires_at="2031-01-01")
    emu.queue(STATUS, [{"status": 503}], service="management")
    r = run("gsheets", "status", "--wait", "--json")
    assert r.returncode == 0, r.stderr
    assert json.loads(r.stdout) == {"status": "connected", "expires_at": "2031-01-01"}
    # Two checks in the wait (the 503, then active), one for the report.
    assert len(management_requests(emu, STATUS)) == 3


def test_status_wait_is_interrupted_during_a_check(run, emu, signed_in, tolvo_bin):
    emu.queue(STATUS, [{"delay_ms": 3000, "passthrough": True}], service="management")
    env = run.base_env()
    proc = subprocess.Popen([tolvo_bin, "gsheets", "status", "--wait"], cwd=run.cwd, env=env,
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        wait_for(lambda: management_requests(emu, STATUS), "the check to start")
        proc.send_signal(signal.SIGINT)
        out, err = proc.communicate(timeout=10)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    assert (proc.returncode, out, err) == (1, b"", b"interrupted\n")


# --- gsheets connect --------------------------------------------------------------

@pytest.mark.parametrize("as_json", [False, True], ids=["redirected", "json"])
def test_connect_agent_mode_prints_the_address(run, emu, signed_in, opener, as_json):
    r = run("gsheets", *(["--json"] if as_json else []), "connect", env=opener.env)
    assert r.returncode == 0, r.stderr
    assert r.stderr == ""
    assert "\\u0026" in r.stdout and "&" not in r.stdout
    doc = json.loads(r.stdout)
    assert list(doc) == ["connected", "authorization_url"]
    assert doc["connected"] is False
    assert doc["authorization_url"].startswith(emu.management_url + "/google/consent?")
    sent = management_requests(emu, INTEGRATION + "/connect")[0]
    assert sent["json"] == {"redirect_url": "https://app.tolvo.dev/integrations/google-sheets/cli-callback"}
    assert sent["headers"]["authorization"].startswith("Bearer svctok_")
    assert "cookie" not in sent["headers"]
    assert opener.calls() == []


@pytest.mark.parametrize("mode", ["terminal", "redirected", "json"])
def test_connect_when_already_connected(run, emu, signed_in, opener, mode):
    link(emu, status="active")
    if mode == "terminal":
        rc, out, err = run_on_terminal(run, opener, "gsheets", "connect", approve=None)
        assert (rc, out, err) == (0, "", "Google Sheets is already connected.\n"
                                         "Run 'tolvo gsheets disconnect' first if you want to reconnect.\n")
    else:
        r = run("gsheets", *(["--json"] if mode == "json" else []), "connect")
        assert (r.returncode, json.loads(r.stdout), r.stderr) == (0, {"connected": True}, "")
    assert management_requests(emu, INTEGRATION + "/connect") == []
    assert opener.calls() == []


def test_connect_needing_reauth_starts_again(run, emu, signed_in):
    link(emu, status="needs_reauth")
    r = run("gsheets", "--json", "connect")
    assert r.returncode == 0, r.stderr
    assert json.loads(r.stdout)["connected"] is False


def test_connect_status_failure_uses_the_mapping(run, emu, signed_in):
    emu.queue(STATUS, [{"status": 403, "body": {"error": {"code": "forbidden", "message": "no"}}}],
              service="management")
    r = run("gsheets", "connect")
    assert (r.returncode, r.stdout) == (1, "")
    assert r.stderr == ("Google Sheets integration requires user authentication.\n"
                        "Run 'tolvo auth login' and try again without --api-key or TOLVO_API_KEY.\n")


def run_on_terminal(run, opener, *args, approve):
    """Runs with a pseudo-terminal as standard input and output (so a person
    is at the terminal); standard error is collected."""
    master, slave = os.openpty()
    env = run.base_env()
    env.update(opener.env)
    env["EMU_APPROVE"] = json.dumps(approve)
    got = bytearray()

    def drain():
        while True:
            try:
                chunk = os.read(master, 4096)
            except OSError:
                return
            if not chunk:
                return
            got.extend(chunk)

    reader = threading.Thread(target=drain, daemon=True)
    reader.start()
    try:
        proc = subprocess.run([run.default_bin, *args], cwd=run.cwd, env=env, stdin=slave, stdout=slave,
                              stderr=subprocess.PIPE, timeout=60)
    finally:
        os.close(slave)
        reader.join(timeout=5)
        os.close(master)
    return proc.returncode, bytes(got).decode(errors="replace"), proc.stderr.decode(errors="replace")


def test_connect_interactive_opens_the_browser_and_waits(run, emu, signed_in, opener):
    rc, terminal, err = run_on_terminal(run, opener, "gsheets", "connect",
                                        approve={"sessions": {"session-1": {"gsheets": {"status": "active"}}}})
    assert rc == 0, err
    calls = opener.calls()
    assert len(calls) == 1 and len(calls[0]) == 1
    address = calls[0][0]
    assert address.startswith(emu.management_url + "/google/consent?")
    assert err == ("Opening browser to authorize Google Sheets access...\n"
                   f"If the browser doesn't open, visit:\n  {address}\n\n"
                   "Waiting for authorization...\n"
                   "\u2713 Google Sheets connected successfully\n"
                   "Note: connecting does not grant access to existing sheets.\n"
                   "Authorize each sheet you didn't create with:\n"
                   "  tolvo gsheets authorize gs://SHEET_ID\n")
    assert terminal == ""


# --- gsheets disconnect -----------------------------------------------------------

# name: (linked, queued reply, exit status, stderr, the --json document's
# "disconnected" on success or its error code on failure)
DISCONNECT_CASES = {
    "connected": (True, None, 0, "\u2713 Google Sheets disconnected\n", True),
    "not connected": (False, None, 0, "Google Sheets is not connected.\n", False),
    "forbidden": (True, {"status": 403, "body": {"error": {"code": "forbidden", "message": "m"}}}, 1,
                  "Google Sheets integration requires user authentication.\n"
                  "Remove --api-key or TOLVO_API_KEY and try again.\n", "forbidden"),
    "unauthorized": (True, {"status": 401, "body": {"error": {"code": "unauthorized", "message": "m"}}}, 1,
                     SESSION_EXPIRED, "unauthenticated"),
    "body text": (True, {"status": 500, "body": "server fell over"}, 1, "server fell over\n", "service_error"),
    "empty body": (True, {"status": 502}, 1, "API error 502\n", "service_error"),
}


@pytest.mark.parametrize("name", list(DISCONNECT_CASES))
@pytest.mark.parametrize("as_json", [False, True])
def test_disconnect(run, emu, signed_in, name, as_json):
    linked, queued, rc, err, outcome = DISCONNECT_CASES[name]
    if linked:
        link(emu, status="active")
    if queued:
        emu.queue(INTEGRATION, [queued], method="DELETE", service="management")
    r = run("gsheets", *(["--json"] if as_json else []), "disconnect")
    assert (r.returncode, r.stderr) == (rc, err)
    if not as_json:
        assert r.stdout == ""
    elif rc == 0:
        assert json.loads(r.stdout) == {"integration": "google_sheets", "disconnected": outcome}
    else:
        assert json.loads(r.stdout) == {"ok": False, "error": {"code": outcome, "message": err[:-1]}}
    if name == "connected":
        assert emu.state()["sessions"]["session-1"].get("gsheets") is None


# --- gsheets authorize -------------------------------------------------------------

@pytest.mark.parametrize("ref", ["new", "gs://new", WEB.format("new")])
def test_authorize_new_is_refused_first(run, emu, ref):
    r = run("gsheets", "authorize", ref)
    assert (r.returncode, r.stdout) == (1, "")
    assert r.stderr == "'new' is not authorizable; sheets you create are authorized automatically\n"
    assert emu.requests(None) == []


@pytest.mark.parametrize("cmd", ["authorize", "status"])
@pytest.mark.parametrize("ref", ["abc", "gs://", "GS://abc"])
def test_invalid_references(run, emu, signed_in, cmd, ref):
    r = run("gsheets", cmd, ref)
    assert (r.returncode, r.stdout, r.stderr) == (1, "", INVALID_REF.format(ref))
    assert emu.requests(None) == []


@pytest.mark.parametrize("first", ["not authorized", "503"])
def test_authorize_agent_mode_prints_the_picker(run, emu, signed_in, opener, first):
    link(emu, status="active")
    if first == "503":
        emu.queue(SHEET_STATUS, [{"status": 503}], service="management")
    r = run("gsheets", "authorize", "--json", WEB.format("sheet-1"), env=opener.env)
    assert r.returncode == 0, r.stderr
    assert "\\u0026" in r.stdout and "&" not in r.stdout
    doc = json.loads(r.stdout)
    assert list(doc) == ["authorized", "picker_url", "expires_in_seconds"]
    assert doc["authorized"] is False and doc["expires_in_seconds"] == 600
    assert doc["picker_url"].startswith(emu.management_url + "/google/picker?spreadsheet=sheet-1")
    start = management_requests(emu, SHEET_START)[0]
    assert start["json"] == {"spreadsheet": "sheet-1",
                             "redirect_url": "https://app.tolvo.dev/integrations/google-sheets/cli-callback"}
    assert opener.calls() == []


def test_authorize_already_authorized(run, emu, signed_in, opener):
    link(emu, status="active", authorized=["sheet-1"])
    r = run("gsheets", "authorize", "--json", "gs://sheet-1", env=opener.env)
    assert (r.returncode, json.loads(r.stdout), r.stderr) == (0, {"authorized": True}, "")
    assert management_requests(emu, SHEET_START) == []


@pytest.mark.parametrize("message,shown", [
    ("spreadsheet id is malformed", "could not parse spreadsheet reference: spreadsheet id is malformed\n"),
    ("", "could not parse spreadsheet reference\n"),
])
def test_authorize_bad_request(run, emu, signed_in, message, shown):
    link(emu, status="active")
    emu.queue(SHEET_START, [{"status": 400, "body": {"error": {"code": "bad_request", "message": message}}}],
              service="management")
    r = run("gsheets", "authorize", "--json", "gs://x")
    assert (r.returncode, r.stderr) == (1, shown)
    assert json.loads(r.stdout) == {"ok": False, "error": {"code": "invalid_request", "message": shown[:-1]}}


def test_authorize_interactive_opens_the_picker_and_waits(run, emu, signed_in, opener):
    link(emu, status="active")
    rc, terminal, err = run_on_terminal(
        run, opener, "gsheets", "authorize", "gs://sheet-2",
        approve={"sessions": {"session-1": {"gsheets": {"authorized": ["sheet-2"]}}}})
    assert rc == 0, err
    [[address]] = opener.calls()
    assert address.startswith(emu.management_url + "/google/picker?spreadsheet=sheet-2")
    assert err == ("Opening browser to pick the file...\n"
                   f"If the browser doesn't open, visit:\n  {address}\n\n"
                   "Waiting for you to pick the file...\n"
                   "\u2713 Sheet authorized\n")
    assert terminal == ""


# --- gsheets status <spreadsheet> -----------------------------------------------------

def test_sheet_status_not_authorized_names_the_reference_as_typed(run, emu, signed_in):
    link(emu, status="active")
    ref = WEB.format("sheet-3") + "#gid=0"
    r = run("gsheets", "status", ref)
    assert (r.returncode, r.stdout, r.stderr) == (
        0, "Sheet: not authorized\n", f"Hint: run 'tolvo gsheets authorize {ref}'\n")


def test_sheet_status_authorized(run, emu, signed_in):
    link(emu, status="active", authorized=["sheet-3"])
    r = run("gsheets", "status", "gs://sheet-3")
    assert (r.returncode, r.stdout, r.stderr) == (0, "Sheet: authorized\n", "")
    r = run("gsheets", "--json", "status", "gs://sheet-3")
    assert (r.returncode, json.loads(r.stdout)) == (0, {"authorized": True})


def test_sheet_status_503_fails_without_wait_and_polls_on_with_it(run, emu, signed_in):
    link(emu, status="active", authorized=["sheet-4"])
    emu.queue(SHEET_STATUS, [{"status": 503}], service="management")
    r = run("gsheets", "status", "gs://sheet-4")
    assert (r.returncode, r.stdout, r.stderr) == (1, "", SENTINEL + "\n")

    emu.queue(SHEET_STATUS, [{"status": 503}], service="management")
    r = run("gsheets", "status", "gs://sheet-4", "--wait", "--json")
    assert (r.returncode, json.loads(r.stdout)) == (0, {"authorized": True}), r.stderr
    assert len(management_requests(emu, SHEET_STATUS)) == 3


def test_sheet_status_new_and_space_escaping(run, emu, signed_in):
    r = run("gsheets", "status", "gs://new")
    assert (r.returncode, r.stderr) == (1, "'new' is not a real spreadsheet reference\n")
    link(emu, status="active")
    r = run("gsheets", "status", "gs://a b")
    assert r.returncode == 0, r.stderr
    assert management_requests(emu, SHEET_STATUS)[0]["query"] == "spreadsheet=a+b"
