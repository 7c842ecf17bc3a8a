"""`tolvo xlsx rpc` against the emulator, files-backed and stateless: the
relay (lock step, line shapes, redaction), save write-back (files, stateless,
--create, extension repair, metadata errors), stale-session recovery, the
init exchange, and the transport (refused upgrades, TLS, subprotocol, binary
and oversized messages, Ctrl-C, a silent peer, a closed stdout)."""

import base64
import hashlib
import json
import os
import signal
import subprocess
import time

import pytest

from processes import bound, sleeping_in, wait_for
from conftest import CheckedLines
from workbooks import EXAMPLES, MODES, sample, calls

FILES_ENV = MODES["files"][0]
XLSX = "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"
LEGACY = (EXAMPLES / "legacy.xls").read_bytes()
LIST = '{"id":"1","op":"listSheets","args":{}}'
SHEETS = {"sheets": [{"name": "Sales", "index": 0}, {"name": "Notes", "index": 1}]}


def sha(data):
    return hashlib.sha256(data).hexdigest()


def lines(out):
    return [json.loads(x) for x in out.splitlines()]


def start(run, tolvo_bin, *args, env=None, stdout=subprocess.PIPE):
    """The program with pipes on its standard streams, for tests that talk to it."""
    child_env = run.base_env()
    child_env.update({k: str(v) for k, v in (env or {}).items()})
    proc = subprocess.Popen([tolvo_bin, *map(str, args)], cwd=run.cwd, env=child_env, stdin=subprocess.PIPE,
                            stdout=stdout, stderr=subprocess.PIPE)
    if proc.stdout is not None:
        # Each answer line read is checked against the relay's schema.
        proc.stdout = CheckedLines(proc.stdout, args)
    return proc


def session(emu, index=-1):
    return emu.rpc_log()[index]


def client_closes(s):
    return [c["code"] for c in s["closes"] if c["by"] == "client"]


# ---------------------------------------------------------------- relay

def test_lock_step_relay_answers_each_line_before_the_next(emu, run, tolvo_bin, mode):
    kind, env, _ = mode
    sample(run, "report.xlsx")
    proc = start(run, tolvo_bin, "xlsx", "rpc", "report.xlsx", env=env)
    try:
        # A client that writes a line only once the previous answer is in.
        for line, rid in [(LIST, "1"), ('   {"id":"2","op":"readRange","args":{"address":"Sales!A1"}}\t\r', "2")]:
            proc.stdin.write(line.encode() + b"\n\n  \n")
            proc.stdin.flush()
            answer = json.loads(proc.stdout.readline())
            assert answer["id"] == rid and answer["ok"] is True
        proc.stdin.close()
        assert proc.wait(timeout=10) == 0
        assert proc.stderr.read() == b""
    finally:
        proc.kill()
        for f in (proc.stdout, proc.stderr):
            f.close()
    s = session(emu)
    assert s["kind"] == kind
    # Blank lines sent nothing; padded lines went out trimmed.
    assert s["messages"][-2:] == [LIST, '{"id":"2","op":"readRange","args":{"address":"Sales!A1"}}']
    assert client_closes(s) == [1000]


@pytest.mark.parametrize("given, sent, answers", [
    # No final line feed: the last line counts.
    (LIST + "\n" + LIST.replace('"1"', '"2"'), 2, [("1", True), ("2", True)]),
    # A line that is no JSON is sent all the same and its answer printed.
    ("not json\n", 1, [("", False)]),
    # Nothing at all: the session opens and closes normally.
    ("", 0, []),
    ("\n \n\t\n", 0, []),
])
def test_input_shapes(emu, run, mode, given, sent, answers):
    sample(run, "report.xlsx")
    r = run("xlsx", "rpc", "report.xlsx", env=mode[1], input=given)
    assert (r.returncode, r.stderr) == (0, "")
    assert [(x["id"], x["ok"]) for x in lines(r.stdout)] == answers
    s = session(emu)
    messages = s["messages"][1:] if mode[0] == "stateless" else s["messages"]
    assert len(messages) == sent
    assert client_closes(s) == [1000]
    assert not s["dropped"]


def test_responses_are_redacted_sorted_and_reencoded(emu, run, mode):
    sample(run, "report.xlsx")
    emu.rpc({"reply": '{"z":1,"id":"1","ok":true, "meta":{"seq":1},"a":"<&>","n":1.50,"meta":2}'},
            {"reply": '{"id":"2", "ok":false,"code":"X"}'})
    r = run("xlsx", "rpc", "report.xlsx", env=mode[1], input=LIST + "\n" + LIST + "\n")
    assert r.returncode == 0
    assert r.stdout == ('{"a":"\\u003c\\u0026\\u003e","id":"1","n":1.50,"ok":true,"z":1}\n'
                        '{"code":"X","id":"2","ok":false}\n')


# ---------------------------------------------------------------- write-back

SET_A1 = '{"id":"s","op":"setCells","args":{"cells":[{"address":"Sales!A1","value":"Zone"}]}}'


def saved_cell(path, sheet="Sales"):
    """A1 of a sheet of the workbook at path, as the emulator's model reads it."""
    import sys
    from conftest import REPO
    sys.path.insert(0, str(REPO))
    from emulator import xlsx_model as xm
    cells = xm.Workbook(path.read_bytes()).sheet(sheet).cells.values()
    return {xm.cell_name(c.col, c.row): c.value for c in cells}["A1"]


@pytest.mark.parametrize("op", ["save", "Save", "SAVE"])
def test_save_writes_the_workbook_back(emu, run, mode, op):
    kind, env, prefix = mode
    path = sample(run, "report.xlsx")
    os.chmod(path, 0o640)
    r = run("xlsx", "rpc", "report.xlsx", env=env,
            input=SET_A1 + "\n" + '{"id":"v","op":"%s"}\n' % op + LIST + "\n")
    assert (r.returncode, r.stderr) == (0, "")
    answers = lines(r.stdout)
    assert [a["id"] for a in answers] == ["s", "v", "1"]
    assert all("meta" not in a for a in answers)
    assert saved_cell(path) == "Zone"
    assert os.stat(path).st_mode & 0o777 == 0o640  # the file's own mode kept
    assert sorted(p.name for p in run.cwd.iterdir()) == ["report.xlsx"]
    if kind == "files":
        # The saved revision is cached: the next command uploads nothing.
        before = len(calls(emu))
        again = run("xlsx", "rpc", "report.xlsx", env=env, input=LIST + "\n")
        assert again.returncode == 0
        assert [c for c in calls(emu)[before:] if c[0] in ("POST", "PUT")] == []
        assert session(emu)["query_list"][-1] == ["revision", "rev_2"]


def test_create_writes_only_at_save_and_never_over_a_newcomer(emu, run, tolvo_bin):
    # Stateless whatever the mode: a credential and no --stateless here.
    proc = start(run, tolvo_bin, "xlsx", "rpc", "--create", "new.xlsx", env=FILES_ENV)
    try:
        proc.stdin.write((SET_A1.replace("Sales!", "Sheet1!") + "\n").encode())
        proc.stdin.flush()
        assert json.loads(proc.stdout.readline())["ok"] is True
        assert not (run.cwd / "new.xlsx").exists()
        proc.stdin.write(b'{"id":"v","op":"save"}\n')
        proc.stdin.flush()
        assert json.loads(proc.stdout.readline())["id"] == "v"
        assert saved_cell(run.cwd / "new.xlsx", "Sheet1") == "Zone"
        # Later saves replace what the first one wrote.
        proc.stdin.write(b'{"id":"w","op":"setCells","args":{"cells":[{"address":"Sheet1!A1","value":"Area"}]}}\n'
                         b'{"id":"x","op":"save"}\n')
        proc.stdin.close()
        assert proc.wait(timeout=10) == 0
    finally:
        proc.kill()
        for f in (proc.stdout, proc.stderr):
            f.close()
    assert saved_cell(run.cwd / "new.xlsx", "Sheet1") == "Area"
    s = session(emu)
    assert (s["kind"], s["path"]) == ("stateless", "/v0/orgs/org_1/xlsx/ws")
    assert json.loads(s["messages"][0]) == {"type": "init", "id": "tolvo-init-1", "create": True}

    # A file that appears before the first save is never replaced.
    proc = start(run, tolvo_bin, "xlsx", "rpc", "--create", "late.xlsx")
    try:
        proc.stdin.write((LIST + "\n").encode())
        proc.stdin.flush()
        assert json.loads(proc.stdout.readline())["ok"] is True
        (run.cwd / "late.xlsx").write_bytes(b"someone else's")
        proc.stdin.write(b'{"id":"v","op":"save"}\n')
        proc.stdin.close()
        assert proc.wait(timeout=10) == 1
        assert proc.stdout.read() == b""
        assert proc.stderr.read().decode() == "writing saved workbook: create late.xlsx: file exists\n"
    finally:
        proc.kill()
        for f in (proc.stdout, proc.stderr):
            f.close()
    assert (run.cwd / "late.xlsx").read_bytes() == b"someone else's"


def test_save_that_repairs_the_extension_moves_later_saves(emu, run, mode):
    # The legacy workbook comes back converted to the zip-based format.
    (run.cwd / "old.xls").write_bytes(LEGACY)
    r = run("xlsx", "rpc", "old.xls", env=mode[1],
            input='{"id":"a","op":"save"}\n' + SET_A1.replace("Sales!", "Sheet1!") + '\n{"id":"b","op":"save"}\n')
    assert r.returncode == 0, r.stderr
    assert r.stderr == "note: converted output saved as old.xlsx\n"
    assert sorted(p.name for p in run.cwd.iterdir()) == ["old.xlsx"]
    assert saved_cell(run.cwd / "old.xlsx", "Sheet1") == "Zone"


def reply_save(meta):
    body = {"id": "v", "ok": True, "type": "result", "result": {"saved": True}}
    if meta is not None:
        body["meta"] = meta
    return {"reply": json.dumps(body)}


FAILED_SAVES = [
    ("files", {"reply": '{"id":"v","ok":false,"code":"SAVE_FAILED","message":"no"}'}, None),
    ("stateless", {"reply": '{"id":"v","ok":false,"code":"SAVE_FAILED","message":"no"}'}, None),
    ("files", reply_save(None), "save response missing transport metadata"),
    ("stateless", {"reply": '{"id":"v","ok":true,"meta":null}'}, "save response missing transport metadata"),
    ("files", reply_save(5), "parsing save metadata: "),
    ("stateless", reply_save({"file": 5}),
     "parsing save metadata: json: cannot unmarshal number into rpcResponseMeta.file of type string"),
    ("files", reply_save({"file": "UEsD"}), "save response missing revision_id metadata"),
    ("files", reply_save({"revision_id": "rev_404"}), "downloading saved workbook: "),
    ("stateless", reply_save({"revision_id": "rev_2"}), "save response missing file metadata"),
    ("stateless", reply_save({"file": "UEsD!"}), "decoding saved workbook: illegal base64 data at input byte 4"),
    ("stateless", reply_save({"file": base64.b64encode(b"not a workbook").decode()}),
     "writing saved workbook: the returned content is not a workbook (no workbook signature); "),
    # Only its first bytes are a workbook's.
    ("stateless", reply_save({"file": base64.b64encode(b"PK\x03\x04junk").decode()}),
     "writing saved workbook: the returned content is not a workbook (not a whole zip archive: no end of central "
     "directory record); "),
]


@pytest.mark.parametrize("kind, action, error", FAILED_SAVES)
def test_failed_saves_leave_the_workbook_untouched(emu, run, kind, action, error):
    env = MODES[kind][0]
    path = sample(run, "report.xlsx")
    before = path.read_bytes()
    emu.rpc(action)
    r = run("xlsx", "rpc", "report.xlsx", env=env, input='{"id":"v","op":"save"}\n' + LIST + "\n")
    assert path.read_bytes() == before
    if error is None:
        assert (r.returncode, r.stderr) == (0, "")
        assert [a["id"] for a in lines(r.stdout)] == ["v", "1"]
    else:
        # The failed exchange prints nothing, and nothing after it is read.
        assert (r.returncode, r.stdout) == (1, "")
        assert r.stderr.startswith(error), r.stderr
        assert client_closes(session(emu)) == [1000]
    # Bytes that are no workbook are kept beside it, nothing else appears.
    aside = ["report.xlsx.not-a-workbook"] if "not a workbook" in (error or "") else []
    assert sorted(p.name for p in run.cwd.iterdir()) == ["report.xlsx"] + aside


# ---------------------------------------------------------------- recovery

@pytest.mark.parametrize("actions, answers, sessions", [
    # Empty-id stale answers in any letter case: re-upload, reconnect, send again.
    ([{"stale": "revision_not_found"}], [("1", True)], 2),
    ([{"stale": "File_Not_Found"}], [("1", True)], 2),
    # The second answer is printed whatever it says.
    ([{"stale": "REVISION_NOT_FOUND", "count": 2}], [("", False)], 2),
    # The service closing with 4404 recovers the same way.
    ([{"close": 4404, "reason": "gone"}], [("1", True)], 2),
])
def test_stale_files_session_recovers_once(emu, run, actions, answers, sessions):
    sample(run, "report.xlsx")
    emu.rpc(*actions)
    r = run("xlsx", "rpc", "report.xlsx", env=FILES_ENV, input=LIST + "\n")
    assert (r.returncode, r.stderr) == (0, "")
    assert [(a["id"], a["ok"]) for a in lines(r.stdout)] == answers
    log = emu.rpc_log()
    assert len(log) == sessions
    assert [s["messages"] for s in log] == [[LIST], [LIST]]
    assert log[0]["query_list"] != log[1]["query_list"]  # the new upload's ids
    assert [c for c in calls(emu) if c[0] == "POST"] == [("POST", "/v0/orgs/org_1/files")] * 2


@pytest.mark.parametrize("kind, action, code", [
    ("files", {"reply": '{"id":"1","ok":false,"code":"FILE_NOT_FOUND","message":"gone"}'}, 0),
    ("stateless", {"stale": "FILE_NOT_FOUND"}, 0),
    ("files", {"close": 1011, "reason": "oops"}, 1),
    ("stateless", {"close": 4404}, 1),
])
def test_no_recovery_outside_its_rule(emu, run, kind, action, code):
    sample(run, "report.xlsx")
    emu.rpc(action)
    r = run("xlsx", "rpc", "report.xlsx", env=MODES[kind][0], input=LIST + "\n")
    assert r.returncode == code
    assert len(emu.rpc_log()) == 1
    if code == 0:
        assert lines(r.stdout)[0]["code"] == "FILE_NOT_FOUND"
    else:
        status = action["close"]
        assert r.stdout == ""
        assert r.stderr.startswith(f"reading RPC response: connection closed by the server (status {status}")


# ---------------------------------------------------------------- session setup

def test_session_setup_carries_hint_locale_and_credential(emu, run, mode):
    kind, env, prefix = mode
    sample(run, "report.xlsx")
    r = run("xlsx", "rpc", "report.xlsx", "--hint", "Sales!A1:B2", "--locale", "de_DE.UTF-8", env=env, input="")
    assert r.returncode == 0
    s = session(emu)
    if kind == "files":
        assert s["path"] == prefix + "/files/file_1/xlsx/ws"
        assert s["query"] == "hint=Sales%21A1%3AB2&locale=de-DE&protocol=rpc&revision=rev_1"
        assert s["protocols"] == ["bearer-test-key"]
    else:
        assert s["path"] == prefix + "/xlsx/ws"
        assert s["protocols"] == []  # no credential, no subprotocol
        init = json.loads(s["messages"][0])
        assert list(init) == ["type", "id", "content_type", "file", "hint", "locale"]
        assert (init["content_type"], init["hint"], init["locale"]) == (XLSX, "Sales!A1:B2", "de-DE")
        assert base64.b64decode(init["file"]) == (EXAMPLES / "report.xlsx").read_bytes()
    upgrade = [q for q in emu.requests() if q["path"].endswith("/xlsx/ws")][-1]
    assert upgrade["headers"]["user-agent"] == "tolvo-cli/0.14.0"
    assert "authorization" not in upgrade["headers"] and "cookie" not in upgrade["headers"]


@pytest.mark.parametrize("args, env, error", [
    (["--locale", "C"], {}, 'invalid --locale "C"'),
    ([], {"TOLVO_LOCALE": "*"}, 'invalid TOLVO_LOCALE "*"'),
    (["--create"], {}, "--create requires a target path that does not already exist"),
])
def test_checks_before_any_connection(emu, run, args, env, error):
    sample(run, "report.xlsx")
    r = run("xlsx", "rpc", "report.xlsx", *args, env=env, input=LIST + "\n")
    assert (r.returncode, r.stdout) == (1, "")
    assert r.stderr.startswith(error), r.stderr
    assert emu.rpc_log() == []


@pytest.mark.parametrize("action, error", [
    ({"reply": '{"id":"tolvo-init-1","ok":false,"code":"INVALID_INIT","message":"bad file"}'},
     "INVALID_INIT: bad file"),
    ({"reply": '{"ok":false,"message":"no room"}'}, "initializing RPC session: no room"),
    ({"reply": '{"ok":false}'}, "initializing RPC session failed"),
    ({"reply": "[1]"}, "parsing init response: "),
    ({"binary": True}, "reading init response: expected text frame, got MessageBinary"),
    ({"close": 1008, "reason": "policy"}, "reading init response: connection closed by the server (status 1008: policy)"),
])
def test_refused_init_drops_the_connection(emu, run, action, error):
    sample(run, "report.xlsx")
    emu.rpc({"on": "init", **action})
    r = run("xlsx", "rpc", "report.xlsx", input=LIST + "\n")
    assert (r.returncode, r.stdout) == (1, "")
    assert r.stderr.startswith(error) and r.stderr.count("\n") == 1, r.stderr
    s = session(emu)
    assert len(s["messages"]) == 1  # the init alone
    assert client_closes(s) in ([], [1008])  # no closing handshake of ours


# ---------------------------------------------------------------- transport

def test_refused_upgrade(emu, run, mode):
    kind, env, prefix = mode
    sample(run, "report.xlsx")
    path = prefix + ("/files/file_1/xlsx/ws" if kind == "files" else "/xlsx/ws")
    emu.queue(path, [{"status": 403, "body": {"error": {"code": "forbidden", "message": "no"}}}])
    r = run("xlsx", "rpc", "report.xlsx", env=env, input=LIST + "\n")
    assert (r.returncode, r.stdout) == (1, "")
    assert r.stderr == "opening RPC websocket: HTTP 403: the server refused the upgrade\n"


@pytest.fixture
def tls_emulator(spawn_emulator, tls_files):
    return spawn_emulator("--tls-cert", tls_files.cert, "--tls-key", tls_files.key, cafile=tls_files.ca)


def test_wss_sessions_trust_the_https_roots(emu, run, mode, tls_emulator, tls_files):
    kind, env, _ = mode
    path = sample(run, "report.xlsx")
    tls_env = {**env, "TOLVO_API_URL": tls_emulator.api_url, "TOLVO_MANAGEMENT_API_URL": tls_emulator.management_url,
               "SSL_CERT_FILE": tls_files.ca}
    r = run("xlsx", "rpc", "report.xlsx", env=tls_env, input=SET_A1 + '\n{"id":"v","op":"save"}\n')
    assert (r.returncode, r.stderr) == (0, "")
    assert saved_cell(path) == "Zone"
    assert tls_emulator.rpc_log()[0]["kind"] == kind
    # The same session against roots that do not hold the test CA.
    r = run("xlsx", "rpc", "report.xlsx", env={**tls_env, "SSL_CERT_FILE": "/dev/null", "TOLVO_STATELESS": "1"},
            input=LIST + "\n")
    assert r.returncode == 1
    assert r.stderr.startswith("opening RPC websocket: TLS failure (127.0.0.1:"), r.stderr


def test_wss_checks_the_host_name(emu, run, spawn_emulator, tls_files, tmp_path):
    ca_dir = tls_files.ca.parent

    def openssl(*args):
        subprocess.run(["openssl", *map(str, args)], cwd=tmp_path, check=True, capture_output=True)

    openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", "k.pem",
            "-out", "r.csr", "-subj", "/CN=other.invalid")
    (tmp_path / "ext.cnf").write_text("subjectAltName=DNS:other.invalid\nextendedKeyUsage=serverAuth\n")
    openssl("x509", "-req", "-in", "r.csr", "-CA", ca_dir / "ca.pem", "-CAkey", ca_dir / "ca.key",
            "-CAcreateserial", "-out", "c.pem", "-days", "2", "-extfile", "ext.cnf")
    other = spawn_emulator("--tls-cert", tmp_path / "c.pem", "--tls-key", tmp_path / "k.pem")
    sample(run, "report.xlsx")
    r = run("xlsx", "rpc", "report.xlsx", input=LIST + "\n",
            env={"TOLVO_API_URL": other.api_url, "SSL_CERT_FILE": tls_files.ca})
    assert r.returncode == 1
    assert r.stderr.startswith("opening RPC websocket: TLS failure (127.0.0.1:"), r.stderr


@pytest.mark.parametrize("action, code, out_size, error", [
    ({"binary": True}, 1, None, "reading RPC response: expected text frame, got MessageBinary\n"),
    ({"pad_to": 32 << 20}, 0, 32 << 20, ""),
    ({"pad_to": (64 << 20) + 1}, 1, None, "reading RPC response: message larger than 64 MiB\n"),
])
def test_message_kinds_and_sizes(emu, run, tolvo_bin, tmp_path, action, code, out_size, error):
    sample(run, "report.xlsx")
    emu.rpc(action)
    # Output to a file: many MiB held by the test process would stay in its
    # memory and count in the peak of every child it starts later.
    out_path = tmp_path / "stdout"
    with open(out_path, "wb") as out:
        proc = start(run, tolvo_bin, "xlsx", "rpc", "report.xlsx", stdout=out)
        _, err = proc.communicate(input=(LIST + "\n" + LIST + "\n").encode(), timeout=60)
    assert (proc.returncode, err.decode()) == (code, error)
    if out_size:
        with open(out_path, "rb") as out:
            first = out.readline()
            assert json.loads(out.readline())["ok"] is True
        # The answer less its transport metadata, and a line feed.
        assert len(first) == out_size - len(',"meta":{"session_id":"rpc_1","seq":2}') + 1
        assert first.startswith(b'{"id":"1","ok":true,"padding":"xxx')
    else:
        assert out_path.stat().st_size == 0
        # Nothing after the failed exchange was sent.
        assert len(session(emu)["messages"]) == 2


@pytest.mark.parametrize("waiting_for", ["response", "input"])
def test_ctrl_c_ends_the_wait_after_a_normal_close(emu, run, tolvo_bin, mode, waiting_for):
    sample(run, "report.xlsx")
    if waiting_for == "response":
        emu.rpc({"delay_ms": 10000})
    proc = start(run, tolvo_bin, "xlsx", "rpc", "report.xlsx", env=mode[1])
    try:
        if waiting_for == "response":
            proc.stdin.write((LIST + "\n").encode())
            proc.stdin.flush()
            wait_for(lambda: emu.rpc_log() and LIST in session(emu)["messages"], "the request")
        else:
            wait_for(lambda: sleeping_in(proc, "ppoll", 0), "the wait on stdin")
        proc.send_signal(signal.SIGINT)
        started = time.monotonic()
        rc = proc.wait(timeout=10)
        took = time.monotonic() - started
        err = proc.stderr.read().decode()
    finally:
        proc.kill()
        for f in (proc.stdin, proc.stdout, proc.stderr):
            f.close()
    where = "reading RPC response" if waiting_for == "response" else "reading RPC stdin"
    assert (rc, err) == (1, f"{where}: interrupted\n")
    assert took < bound(1.5)
    if waiting_for == "input":
        wait_for(lambda: client_closes(session(emu)), "the close to arrive")
        assert client_closes(session(emu)) == [1000]
    # (A server busy with a slow answer reads nothing more: once it writes to
    # the connection ended here, the close frame waiting for it is gone.
    # test_websocket.py watches that close go out.)


def test_silent_peer_at_close_does_not_hold_the_exit(emu, run):
    sample(run, "report.xlsx")
    emu.rpc({"on": "open", "ignore_close": True})
    started = time.monotonic()
    r = run("xlsx", "rpc", "report.xlsx", input=LIST + "\n")
    took = time.monotonic() - started
    assert (r.returncode, r.stderr) == (0, "")
    assert lines(r.stdout)[0]["ok"] is True
    assert took < bound(5)
    wait_for(lambda: not session(emu)["active"], "the session to end")
    s = session(emu)
    assert client_closes(s) == [1000] and s["dropped"]


def test_closed_stdout_is_an_error_not_a_signal(emu, run, tolvo_bin):
    sample(run, "report.xlsx")
    read_end, write_end = os.pipe()
    os.close(read_end)
    try:
        proc = start(run, tolvo_bin, "xlsx", "rpc", "report.xlsx", stdout=write_end)
    finally:
        os.close(write_end)
    try:
        _, err = proc.communicate(input=(LIST + "\n" + LIST + "\n").encode(), timeout=10)
    finally:
        proc.kill()
    assert proc.returncode == 1
    assert err.decode() == "writing RPC response: write /dev/stdout: broken pipe\n"
    s = session(emu)
    assert len(s["messages"]) == 2  # the init and the first request only
    assert client_closes(s) == [1000]
