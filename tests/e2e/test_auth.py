"""auth login, logout and status against the emulator's management service.

The client waits at least 5 seconds before each token poll, so the sign-ins
that must poll run side by side in one batch (the `batch` fixture) and share
that wait; the tests below check what each of them did. Interactive runs get a
pseudo-terminal as standard input (and controlling terminal, so a written
Ctrl-C is a real one) and a stub desktop opener first on PATH that records
its arguments."""

import hashlib
import json
import os
import re
import signal
import stat
import subprocess
import threading
import time
import urllib.error
import urllib.request
from pathlib import Path

import pytest

from conftest import Runner, check_json_output, free_port

LOGIN_HINT = "run `tolvo auth login` or set `TOLVO_API_KEY`"
EXPIRED = "code expired, please run 'tolvo auth login' again"
WAIT_LIMIT = 30.0
OPENER = """#!/usr/bin/python3
import json, sys
with open(%r, "a") as f:
    f.write(json.dumps(sys.argv[1:]) + "\\n")
"""


def sha(text):
    return hashlib.sha256(text.encode()).hexdigest()


def write_config(runner, record):
    runner.config_dir.mkdir(mode=0o700, parents=True, exist_ok=True)
    path = runner.config_dir / "config.json"
    path.write_text(record if isinstance(record, str) else json.dumps(record))
    path.chmod(0o600)
    return path.read_bytes()


def read_config(runner):
    path = runner.config_dir / "config.json"
    return path.read_bytes() if path.exists() else None


def decide(emu, action, user_code=None, **extra):
    """Approve, deny or expire a device code as the person in the browser would."""
    payload = {"action": action, **extra}
    if user_code is not None:
        payload["user_code"] = user_code
    return emu._call("POST", "/_emu/device", payload)


class Login:
    """One running `tolvo auth login`, its output collected as it comes."""

    def __init__(self, root, emu, binary, *args, env=None, tty=False, config=None):
        self.runner = Runner(root, emu, binary)
        self.calls = self.runner.home / "opener-calls"
        stub = self.runner.home / "stub-bin"
        stub.mkdir()
        (stub / "xdg-open").write_text(OPENER % str(self.calls))
        (stub / "xdg-open").chmod(0o755)
        if config is not None:
            write_config(self.runner, config)
        child_env = self.runner.base_env()
        child_env["PATH"] = f"{stub}:{child_env['PATH']}"
        child_env.update(env or {})
        argv = [binary, "auth", "login", *args]
        self.args = argv[1:]
        self.master = None
        stdin = subprocess.DEVNULL
        if tty:
            # setsid -c: a session of its own with the terminal as its
            # controlling one, so a Ctrl-C written to it raises SIGINT.
            self.master, slave = os.openpty()
            argv = ["setsid", "-c", *argv]
            stdin = slave
        self.proc = subprocess.Popen(argv, cwd=self.runner.cwd, env=child_env, stdin=stdin,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        if tty:
            os.close(slave)
        self.out, self.err = bytearray(), bytearray()
        self._threads = [threading.Thread(target=self._drain, args=(s, b), daemon=True)
                         for s, b in ((self.proc.stdout, self.out), (self.proc.stderr, self.err))]
        for t in self._threads:
            t.start()

    @staticmethod
    def _drain(stream, buf):
        for chunk in iter(lambda: stream.read1(4096), b""):
            buf.extend(chunk)

    def wait_for(self, pattern, stream="err"):
        """The first match of pattern in the output so far, waiting for it."""
        deadline = time.monotonic() + WAIT_LIMIT
        while time.monotonic() < deadline:
            m = re.search(pattern, bytes(getattr(self, stream)).decode(errors="replace"))
            if m:
                return m
            if self.proc.poll() is not None:
                for t in self._threads:
                    t.join(timeout=5)
                m = re.search(pattern, bytes(getattr(self, stream)).decode(errors="replace"))
                if m:
                    return m
                break
            time.sleep(0.02)
        raise AssertionError(f"no {pattern!r} in {stream}: out={bytes(self.out)!r} err={bytes(self.err)!r}")

    def first_event(self):
        return json.loads(self.wait_for(r"^[^\n]*\n", "out").group(0))

    def type(self, data):
        os.write(self.master, data)

    def opener_calls(self):
        if not self.calls.exists():
            return []
        return [json.loads(line) for line in self.calls.read_text().splitlines()]

    def finish(self):
        try:
            self.proc.wait(timeout=WAIT_LIMIT)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        for t in self._threads:
            t.join(timeout=5)
        if self.master is not None:
            os.close(self.master)
        return Result(self)


class Result:
    def __init__(self, login):
        self.rc = login.proc.returncode
        self.out = bytes(login.out).decode()
        self.err = bytes(login.err).decode()
        check_json_output(login.args, self.out)
        self.config = read_config(login.runner)
        self.config_dir = login.runner.config_dir
        self.opener_calls = login.opener_calls()
        self.runner = login.runner
        self.notes = {}

    def events(self):
        return [json.loads(line) for line in self.out.splitlines()]


@pytest.fixture(scope="module")
def batch(_emulator, tolvo_bin, tmp_path_factory):
    """Runs every sign-in that has to poll at once and returns name -> Result."""
    emu = _emulator
    emu.reset()
    root = tmp_path_factory.mktemp("logins")
    started = {}

    def start(name, *args, **kw):
        started[name] = Login(root / name, emu, tolvo_bin, *args, **kw)
        return started[name]

    # A code that lives 0 seconds: expired at the first check, nothing polled.
    # Started alone, so that it is the one to take the queued reply.
    emu.queue("/v0/auth/device/code", [{"body": {
        "device_code": "dc-zero", "user_code": "ZEROZERO", "verification_uri": "http://127.0.0.1:1/d",
        "verification_uri_complete": "", "expires_in": 0, "interval": 1}}], service="management")
    start("expires_in_0", "--json").first_event()

    notes = {}
    agent = start("agent", "--json", tty=True, config={"v": 1, "api_key_orgs": {sha("k"): "org_k"}})
    multi = start("several_orgs")
    unknown = start("unknown_org", "--json", "--org", "org_x")
    denied = start("denied", "--json")
    expired = start("expired", "--json")
    stopped = start("interrupt_wait", "--json")
    stale = start("stale_resume", "--json", "--org", "org_2",
                  config={"v": 1, "session_token": "dead-session"})
    shown = start("interactive", tty=True)
    prompt = start("interrupt_prompt", "--no-browser", tty=True)

    # The agent reads the address while the process still polls; only then
    # does the person approve.
    event = agent.first_event()
    notes["agent_running_at_first_event"] = agent.proc.poll() is None
    decide(emu, "approve", event["user_code"], session="sess-agent", email="agent@example.com")

    code = multi.wait_for(r"and enter the code: (\S+)\n").group(1)
    decide(emu, "approve", code, session="sess-multi", orgs=["org_1", "org_2"])
    decide(emu, "approve", unknown.first_event()["user_code"], session="sess-unknown")
    decide(emu, "deny", denied.first_event()["user_code"])
    decide(emu, "expire", expired.first_event()["user_code"])
    decide(emu, "approve", stale.first_event()["user_code"], session="sess-stale",
           orgs=["org_1", "org_2"])
    stopped.first_event()
    stopped.proc.send_signal(signal.SIGINT)

    for login in (shown, prompt):
        login.wait_for(r"Press Enter to open \S+ in your browser\.\.\.$")
    time.sleep(0.3)
    notes["opened_before_enter"] = shown.opener_calls()
    shown.type(b"\r")
    prompt.type(b"\r")
    decide(emu, "approve", shown.wait_for(r"one-time code: (\S+)\n").group(1),
           session="sess-pty", email="pty@example.com")
    decide(emu, "approve", prompt.wait_for(r"one-time code: (\S+)\n").group(1),
           session="sess-prompt", orgs=["org_1", "org_2"])
    prompt.wait_for(r"Choice: $")
    prompt.type(b"\x03")

    results = {name: login.finish() for name, login in started.items()}
    results["agent"].notes = notes
    results["interactive"].notes = notes
    results["_requests"] = emu.requests(service="management")
    results["_state"] = emu.state()

    # The agent run that stopped at the choice resumes with TOLVO_ORG, without
    # a new code.
    before = len(emu.requests(service="management"))
    runner = results["several_orgs"].runner
    results["resume"] = subprocess.run(
        [tolvo_bin, "auth", "login"], cwd=runner.cwd, env={**runner.base_env(), "TOLVO_ORG": "org_2"},
        stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=WAIT_LIMIT)
    results["resume_requests"] = emu.requests(service="management")[before:]
    results["resume_config"] = read_config(runner)
    return results


def config_of(token, org, issuer):
    """The bytes of a saved sign-in: the session, its organisation (if any)
    and the management service that issued it."""
    text = '{\n  "v": 1,\n  "session_token": "%s"' % token
    if org:
        text += ',\n  "session_org_id": "%s"' % org
    text += ',\n  "session_management_url": "%s"' % issuer
    return (text + "\n}\n").encode()


def test_agent_json_events_come_while_it_polls(batch, _emulator):
    r = batch["agent"]
    assert r.notes["agent_running_at_first_event"]
    assert r.rc == 0, r.err
    events = r.events()
    assert [e["type"] for e in events] == ["device_authorization", "login_complete"]
    for line, event in zip(r.out.splitlines(), events):
        assert line == json.dumps(event, sort_keys=True, separators=(",", ":"))
    first = events[0]
    assert sorted(first) == ["expires_in", "type", "user_code", "verification_uri",
                             "verification_uri_complete"]
    assert first["expires_in"] == 600
    assert re.fullmatch(r"[A-Z]{8}", first["user_code"])  # undivided
    assert first["verification_uri"] == _emulator.management_url + "/device"
    assert first["verification_uri_complete"] == (first["verification_uri"] + "?user_code="
                                                  + first["user_code"])
    assert events[1] == {"type": "login_complete", "email": "agent@example.com", "org_id": "org_1"}
    assert r.err == "Waiting for authorization...\n✓ Logged in as agent@example.com\n"
    # A terminal on standard input changes nothing under --json: no browser.
    assert r.opener_calls == []
    # The record is replaced whole: the cached API-key organisation is gone.
    assert r.config == config_of("sess-agent", "org_1", _emulator.management_url)
    assert stat.S_IMODE(os.stat(r.config_dir).st_mode) == 0o700
    assert stat.S_IMODE(os.stat(r.config_dir / "config.json").st_mode) == 0o600


def test_agent_stops_at_the_organisation_choice_then_resumes_without_a_code(batch, _emulator):
    r = batch["several_orgs"]
    assert (r.rc, r.out) == (3, "")
    m = re.fullmatch(r"To sign in, open this URL in a browser:\n  (\S+)\n"
                     r"and enter the code: ([A-Z]{4})-([A-Z]{4})\n"
                     r"Waiting for authorization\.\.\.\n"
                     r"Multiple organizations available\. Re-run with --org <id> \(or set TOLVO_ORG\):\n"
                     r"  org_1  Test Org\n  org_2  org_2\n", r.err)
    assert m, r.err
    assert m.group(1).endswith("/device?user_code=" + m.group(2) + m.group(3))
    assert r.config == config_of("sess-multi", None, _emulator.management_url)

    resume = batch["resume"]
    assert (resume.returncode, resume.stdout, resume.stderr) == (0, "", "✓ Logged in as user@example.com\n")
    assert [q["path"] for q in batch["resume_requests"]] == [
        "/v0/auth/get-session", "/v0/auth/token", "/v0/orgs"]
    assert batch["resume_config"] == config_of("sess-multi", "org_2", _emulator.management_url)


def test_a_rejected_saved_session_starts_a_fresh_sign_in_silently(batch, _emulator):
    r = batch["stale_resume"]
    assert r.rc == 0, r.err
    assert [e["type"] for e in r.events()] == ["device_authorization", "login_complete"]
    assert r.err == "Waiting for authorization...\n✓ Logged in as user@example.com\n"
    assert r.config == config_of("sess-stale", "org_2", _emulator.management_url)


@pytest.mark.parametrize("name, ending", [
    ("unknown_org", 'organization "org_x" not found among your organizations\n'),
    ("denied", "Waiting for authorization...\nlogin denied by user\n"),
    ("expired", "Waiting for authorization...\n" + EXPIRED + "\n"),
    ("expires_in_0", "Waiting for authorization...\n" + EXPIRED + "\n"),
    ("interrupt_wait", "Waiting for authorization...\ninterrupted\n"),
    ("interrupt_prompt", "? Select an organization:\n  [1] Test Org\n  [2] org_2\nChoice: interrupted\n"),
])
def test_sign_ins_that_end_without_a_session(batch, name, ending):
    r = batch[name]
    assert r.rc == 1
    assert r.err.endswith(ending), r.err
    assert r.config is None  # nothing saved
    assert r.opener_calls == []
    if name == "expires_in_0":
        polled = [q["json"] for q in batch["_requests"] if q["path"] == "/v0/auth/device/token"]
        assert "dc-zero" not in [p["device_code"] for p in polled]


def test_interactive_sign_in_opens_the_address_once_after_enter(batch, _emulator):
    r = batch["interactive"]
    assert r.notes["opened_before_enter"] == []
    assert (r.rc, r.out) == (0, ""), r.err
    m = re.fullmatch(r"! First, copy your one-time code: [A-Z]{4}-[A-Z]{4}\n"
                     r"Press Enter to open (\S+) in your browser\.\.\."
                     r"Waiting for authorization\.\.\.\n"
                     r"✓ Logged in as pty@example\.com\n", r.err)
    assert m, r.err
    # One call, the address without the code as its single argument.
    assert r.opener_calls == [[_emulator.management_url + "/device"]]
    assert m.group(1) == r.opener_calls[0][0]
    assert r.config == config_of("sess-pty", "org_1", _emulator.management_url)


def test_sign_in_requests_and_secrets(batch):
    polls = [q for q in batch["_requests"] if q["path"] == "/v0/auth/device/token"]
    assert polls
    for q in polls:
        assert sorted(q["json"]) == ["client_id", "device_code", "grant_type"]
        assert q["json"]["grant_type"] == "urn:ietf:params:oauth:grant-type:device_code"
        assert "authorization" not in q["headers"] and "cookie" not in q["headers"]
        assert q["headers"]["user-agent"].startswith("tolvo-cli/")
    # Every approved code was polled once: the client waited its interval.
    grants = batch["_state"]["device_codes"]
    assert {g["polls"] for g in grants if g["session"]} == {1}

    device_codes = [g["device_code"] for g in grants] + ["dc-zero"]
    sessions = [g["session"] for g in grants if g["session"]] + ["dead-session"]
    results = [r for r in batch.values() if isinstance(r, Result)]
    texts = [t for r in results for t in (r.out, r.err)]
    texts += [batch["resume"].stdout, batch["resume"].stderr]
    for secret in device_codes + sessions:
        assert not [t for t in texts if secret in t], secret
    # No file but config.json holds a session token.
    for r in results:
        for path in Path(r.runner.home).rglob("*"):
            if path.is_file() and path.name != "config.json":
                data = path.read_bytes()
                assert not [s for s in sessions if s.encode() in data], path


@pytest.mark.parametrize("args, uri, key, middle", [
    # Only web addresses go to the desktop opener.
    ((), "file:///etc/passwd", b"\r", "Could not open browser. Please visit:\n  file:///etc/passwd\n"
                                      "Waiting for authorization...\n"),
    (("--no-browser",), "http://127.0.0.1:1/device", b"\r", "Waiting for authorization...\n"),
    # Ctrl-C while it waits for Enter.
    ((), "http://127.0.0.1:1/device", b"\x03", ""),
])
def test_interactive_handoff(emu, tmp_path, tolvo_bin, args, uri, key, middle):
    emu.queue("/v0/auth/device/code", [{"body": {
        "device_code": "dc-1", "user_code": "ABCDEFGH", "verification_uri": uri,
        "verification_uri_complete": uri + "?c", "expires_in": 600, "interval": 5}}], service="management")
    login = Login(tmp_path / "login", emu, tolvo_bin, *args, tty=True)
    login.wait_for(r"in your browser\.\.\.$")
    login.type(key)
    if key == b"\r":
        login.wait_for("Waiting for authorization")
        login.type(b"\x03")
    r = login.finish()
    assert (r.rc, r.out) == (1, "")
    assert r.err == ("! First, copy your one-time code: ABCD-EFGH\n"
                     f"Press Enter to open {uri} in your browser..." + middle + "interrupted\n")
    assert r.opener_calls == []
    assert [q["path"] for q in emu.requests(service="management")] == ["/v0/auth/device/code"]


def test_a_wait_never_outlasts_the_code(emu, run):
    # An interval of ~31,700 years and a code of one second: the code's end
    # is reported at that end, nothing polled.
    emu.queue("/v0/auth/device/code", [{"body": {
        "device_code": "dc-long-wait", "user_code": "ABCDEFGH", "verification_uri": "http://127.0.0.1:1/d",
        "verification_uri_complete": "", "expires_in": 1, "interval": 10**12}}], service="management")
    start = time.monotonic()
    r = run("auth", "login", "--json", timeout=WAIT_LIMIT)
    assert time.monotonic() - start < 10
    assert r.returncode == 1
    assert r.stderr == "Waiting for authorization...\n" + EXPIRED + "\n"
    assert [q["path"] for q in emu.requests(service="management")] == ["/v0/auth/device/code"]
    assert read_config(run) is None


def test_an_approval_without_a_token_saves_nothing(emu, run):
    emu.queue("/v0/auth/device/code", [{"body": {
        "device_code": "dc-no-token", "user_code": "ABCDEFGH", "verification_uri": "http://127.0.0.1:1/d",
        "verification_uri_complete": "", "expires_in": 600, "interval": 0}}], service="management")
    emu.queue("/v0/auth/device/token", [{"body": {"token_type": "Bearer"}}], service="management")
    r = run("auth", "login", "--json", timeout=WAIT_LIMIT)
    assert r.returncode == 1
    assert r.stderr.endswith("failed to parse token response: no access_token\n"), r.stderr
    assert "Logged in" not in r.stderr
    assert [e["type"] for e in map(json.loads, r.stdout.splitlines())] == ["device_authorization", "login_failed"]
    # Nothing after the poll: no session asked for, nothing saved.
    assert [q["path"] for q in emu.requests(service="management")] == [
        "/v0/auth/device/code", "/v0/auth/device/token"]
    assert read_config(run) is None


# ---------------------------------------------------------------- status

@pytest.fixture
def status(run):
    def call(*args, env=None):
        proc = run("auth", "status", *args, env=env)
        assert (proc.returncode, proc.stderr) == (0, "")
        return proc
    return call


FLAG_KEY = "flag-key"
SESSION_OK = {"v": 1, "session_token": "session-1", "session_org_id": "org_1"}


@pytest.mark.parametrize("name, args, env, config, want", [
    ("flag, environment and session: the flag wins, the others are listed in order",
     ("--api-key", FLAG_KEY), {"TOLVO_API_KEY": "test-key"}, SESSION_OK,
     {"status": "authenticated",
      "active_auth": {"type": "api_key", "source": "--api-key", "credential_fingerprint": sha(FLAG_KEY),
                      "org_id": "org_f", "validation": "ok"},
      "ignored_credentials": [
          {"type": "api_key", "source": "TOLVO_API_KEY", "credential_fingerprint": sha("test-key")},
          {"type": "session", "source": "saved session", "org_id": "org_1"}]}),
    ("a rejected key with a session saved", (), {"TOLVO_API_KEY": "bad-key"}, SESSION_OK,
     {"status": "unauthenticated",
      "active_auth": {"type": "api_key", "source": "TOLVO_API_KEY", "credential_fingerprint": sha("bad-key"),
                      "validation": "invalid", "validation_error": "HTTP 401"},
      "ignored_credentials": [{"type": "session", "source": "saved session", "org_id": "org_1"}],
      "hint": "remove or replace the active API key to use the saved session"}),
    ("a key without organisations", (), {"TOLVO_API_KEY": "empty-key"}, None,
     {"status": "unauthenticated",
      "active_auth": {"type": "api_key", "source": "TOLVO_API_KEY", "credential_fingerprint": sha("empty-key"),
                      "validation": "invalid",
                      "validation_error": "no organizations found for this API key"},
      "hint": "update the API key or run `tolvo auth login`"}),
    ("a key and no network: the cached organisation stays", (), {"TOLVO_API_KEY": "test-key", "_offline": 1},
     {"v": 1, "api_key_orgs": {sha("test-key"): "org_cached"}},
     {"status": "unknown",
      "active_auth": {"type": "api_key", "source": "TOLVO_API_KEY", "credential_fingerprint": sha("test-key"),
                      "org_id": "org_cached", "validation": "unknown",
                      "validation_error": "connection refused (127.0.0.1:{port})"}}),
    ("a session", (), {}, SESSION_OK,
     {"status": "authenticated",
      "active_auth": {"type": "session", "source": "saved session", "org_id": "org_1",
                      "user_email": "user@example.com", "validation": "ok"}}),
    ("a session and no network", (), {"_offline": 1}, SESSION_OK,
     {"status": "unknown",
      "active_auth": {"type": "session", "source": "saved session", "org_id": "org_1",
                      "validation": "unknown", "validation_error": "connection refused (127.0.0.1:{port})"}}),
    ("a session without organisation", (), {}, {"v": 1, "session_token": "session-1"},
     {"status": "unauthenticated",
      "active_auth": {"type": "session", "source": "saved session", "user_email": "user@example.com",
                      "validation": "ok"},
      "hint": "organization not selected: run `tolvo auth login --org <id>` (or set TOLVO_ORG) "
              "to finish signing in"}),
    ("a dead session is reported, not cleared", (), {}, {"v": 1, "session_token": "dead-session",
                                                         "session_org_id": "org_1"},
     {"status": "unauthenticated",
      "active_auth": {"type": "session", "source": "saved session", "org_id": "org_1",
                      "validation": "invalid", "validation_error": "HTTP 401"},
      "hint": "run `tolvo auth login` again"}),
    ("an unreadable config", (), {}, "{not json",
     {"status": "unauthenticated", "active_auth": {"type": "none"},
      "error": "loading auth config: parse error",  # the reader's message follows
      "hint": LOGIN_HINT}),
    ("nothing", (), {}, None,
     {"status": "unauthenticated", "active_auth": {"type": "none"}, "hint": LOGIN_HINT}),
])
def test_status(emu, run, status, name, args, env, config, want):
    emu.set_state(api_keys={FLAG_KEY: ["org_f"], "empty-key": []})
    env = dict(env)
    port = free_port()
    if env.pop("_offline", None):
        env["TOLVO_MANAGEMENT_API_URL"] = f"http://127.0.0.1:{port}"
    before = write_config(run, config) if config is not None else None
    proc = status("--json", *args, env=env)
    doc = json.loads(proc.stdout)
    if "error" in want and doc.get("error", "").startswith(want["error"]):
        doc["error"] = want["error"]
    want_text = json.dumps(want).replace("{port}", str(port))
    assert doc == json.loads(want_text)
    assert list(doc) == list(want)  # field order
    assert list(doc["active_auth"]) == list(want["active_auth"])
    # Status writes nothing and checks only the active credential.
    assert read_config(run) == before
    paths = [q["path"] for q in emu.requests(service="management")]
    assert paths in ([], ["/v0/orgs"], ["/v0/auth/token"], ["/v0/auth/token", "/v0/auth/get-session"])


def test_status_human_form_shortens_fingerprints(emu, run, status):
    emu.set_state(api_keys={FLAG_KEY: ["org_f"]})
    write_config(run, SESSION_OK)
    proc = status("--api-key", FLAG_KEY, env={"TOLVO_API_KEY": "test-key"})
    assert proc.stdout == (
        "Status: authenticated\n"
        "Active auth: api key\n"
        "Source: --api-key\n"
        f"Credential: sha256:{sha(FLAG_KEY)[:12]}\n"
        "Org: org_f\n"
        "Validation: ok\n"
        "Ignored credentials:\n"
        f"- api key (TOLVO_API_KEY, sha256:{sha('test-key')[:12]})\n"
        "- session (saved session) org=org_1\n")


# ---------------------------------------------------------------- logout

def test_logout_revokes_and_removes_the_session(emu, run):
    write_config(run, {**SESSION_OK, "api_key_orgs": {sha("k"): "org_k"}})
    cookies = run.config_dir / "cookies.json"
    cookies.write_text("[]")
    proc = run("auth", "logout")
    assert (proc.returncode, proc.stdout, proc.stderr) == (0, "", "✓ Logged out\n")
    [req] = emu.requests(service="management")
    assert (req["method"], req["path"], req["body_size"]) == ("POST", "/v0/auth/sign-out", 0)
    assert req["headers"]["authorization"] == "Bearer session-1"
    assert read_config(run) is None and cookies.read_text() == "[]"
    # The service ended the session: it no longer exchanges.
    request = urllib.request.Request(emu.management_url + "/v0/auth/token",
                                     headers={"Authorization": "Bearer session-1"})
    with pytest.raises(urllib.error.HTTPError) as refused:
        urllib.request.urlopen(request, timeout=10)
    assert refused.value.code == 401


@pytest.mark.parametrize("name, config, offline, rc, stderr, kept", [
    ("no session: nothing deleted", {"v": 1, "api_key_orgs": {sha("k"): "org_k"}}, False, 0,
     "Not logged in.\n", True),
    ("unreachable service: warned, still removed", SESSION_OK, True, 0,
     "Warning: could not revoke session: connection refused (127.0.0.1:{port})\n✓ Logged out\n", False),
    ("unreadable config", "{not json", False, 1, "failed to load config: parse error", True),
])
def test_logout(emu, run, name, config, offline, rc, stderr, kept):
    before = write_config(run, config)
    port = free_port()
    env = {"TOLVO_MANAGEMENT_API_URL": f"http://127.0.0.1:{port}"} if offline else None
    proc = run("auth", "logout", env=env)
    assert (proc.returncode, proc.stdout) == (rc, "")
    if rc == 0:
        assert proc.stderr == stderr.replace("{port}", str(port))
    else:  # the reader's message follows
        assert proc.stderr.startswith(stderr) and proc.stderr.count("\n") == 1
    assert read_config(run) == (before if kept else None)
    assert emu.requests(service="management") == []
