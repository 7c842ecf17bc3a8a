"""Credential resolution against the emulator's management service, through
tolvo-driver auth (resolveAuth then newAPIClient, as a service command runs
them): which credential wins, the API-key organisation cache, dead and
unreachable sessions, and that no secret leaks into any output."""

import hashlib
import json
import os
import stat

import pytest

from conftest import free_port

SESSION = "session-1"
DEAD = "dead-session"
LOGIN_HINT = "run 'tolvo auth login' to re-authenticate"
REMOVED = ("The saved session was rejected by the management service and removed; sign in again with "
           "'tolvo auth login'. Continuing without credentials.\n")


def sha(text):
    return hashlib.sha256(text.encode()).hexdigest()


@pytest.fixture
def auth(run, driver_bin):
    """auth(*args, env=None) -> (CompletedProcess, parsed stdout or None)."""
    def call(*args, env=None):
        proc = run("auth", *args, env=env, bin=driver_bin)
        out = json.loads(proc.stdout) if proc.returncode == 0 else None
        return proc, out
    return call


@pytest.fixture
def config(run):
    """Reads and writes the run's config.json."""
    path = run.config_dir / "config.json"

    class Config:
        def write(self, record):
            run.config_dir.mkdir(mode=0o700, parents=True, exist_ok=True)
            path.write_text(record if isinstance(record, str) else json.dumps(record))
            path.chmod(0o600)
            return path.read_bytes()

        def raw(self):
            return path.read_bytes() if path.exists() else None

        def load(self):
            return json.loads(path.read_text())

    return Config()


def mgmt_paths(emu):
    return [r["path"] for r in emu.requests(service="management")]


@pytest.mark.parametrize("args, env, key", [
    ((), {"TOLVO_API_KEY": "test-key"}, "test-key"),
    (("--api-key", "flag-key"), {"TOLVO_API_KEY": "test-key"}, "flag-key"),
])
def test_api_key_wins_over_a_saved_session(emu, auth, config, args, env, key):
    emu.set_state(api_keys={"flag-key": ["org_f"]})
    config.write({"v": 1, "session_token": SESSION, "session_org_id": "org_saved"})
    proc, out = auth(*args, env=env)
    assert (proc.returncode, proc.stderr) == (0, "")
    assert (out["authorization"], out["stateless"]) == ("Bearer " + key, False)
    assert out["org_id"] == {"test-key": "org_1", "flag-key": "org_f"}[key]
    # Only the organisation lookup, presented as an API key; never an exchange.
    [req] = emu.requests(service="management")
    assert (req["method"], req["path"]) == ("GET", "/v0/orgs")
    assert req["headers"]["authorization"] == "ApiKey " + key
    assert out["user_agent"].startswith("tolvo-cli/")
    assert req["headers"]["user-agent"] == out["user_agent"]
    # The session stays; the key's organisation is remembered beside it.
    assert config.load() == {"v": 1, "session_token": SESSION, "session_org_id": "org_saved",
                             "api_key_orgs": {sha(key): out["org_id"]}}


def test_api_key_org_is_cached_by_hash_and_reused(emu, run, auth, config):
    emu.set_state(api_keys={"fresh-key": ["org_b", "org_c"]})
    env = {"TOLVO_API_KEY": "fresh-key"}
    proc, out = auth(env=env)
    assert (proc.returncode, out["org_id"], out["authorization"]) == (0, "org_b", "Bearer fresh-key")
    assert mgmt_paths(emu) == ["/v0/orgs"]
    assert config.raw() == (
        '{\n  "v": 1,\n  "api_key_orgs": {\n    "%s": "org_b"\n  }\n}\n' % sha("fresh-key")).encode()
    assert stat.S_IMODE(os.stat(run.config_dir).st_mode) == 0o700
    assert stat.S_IMODE(os.stat(run.config_dir / "config.json").st_mode) == 0o600

    # The next run trusts the cache, even though the service now says otherwise.
    emu.reset()
    emu.set_state(api_keys={"fresh-key": ["org_c"]})
    proc, out = auth(env=env)
    assert (proc.returncode, out["org_id"]) == (0, "org_b")
    assert mgmt_paths(emu) == []


@pytest.mark.parametrize("setup, want", [
    ({"state": {"api_keys": {"k": []}}}, "no organizations found for this API key"),
    ({}, "resolving org for API key: HTTP 401"),
    ({"reply": {"status": 503, "body": {"error": {"code": "busy", "message": "m"}}}},
     "resolving org for API key: HTTP 503"),
    ({"reply": {"status": 200, "body": {"data": "org_1"}}},
     "resolving org for API key: type must be array, but is string"),
])
def test_api_key_org_lookup_failures(emu, auth, config, setup, want):
    if "state" in setup:
        emu.set_state(**setup["state"])
    if "reply" in setup:
        emu.queue("/v0/orgs", [setup["reply"]], service="management")
    proc, _ = auth(env={"TOLVO_API_KEY": "k"})
    assert (proc.returncode, proc.stdout, proc.stderr) == (1, "", want + "\n")
    assert mgmt_paths(emu) == ["/v0/orgs"]  # one attempt, never retried
    assert config.raw() is None


def test_saved_session_is_exchanged_on_every_run(emu, auth, config):
    before = config.write({"v": 1, "session_token": SESSION, "session_org_id": "org_1"})
    for n in (1, 2):
        proc, out = auth()
        assert (proc.returncode, proc.stderr) == (0, "")
        # The service token, never the session token, goes to the document API.
        assert out == {**out, "authorization": f"Bearer svctok_{n}", "org_id": "org_1", "stateless": False}
    reqs = emu.requests(service="management")
    assert [r["path"] for r in reqs] == ["/v0/auth/token"] * 2
    assert {r["headers"]["authorization"] for r in reqs} == {"Bearer " + SESSION}
    assert config.raw() == before


@pytest.mark.parametrize("refusal", ["401", "403"])
def test_dead_session_is_forgotten_said_once_and_the_run_goes_on_stateless(emu, auth, config, refusal):
    keys = {sha("some-key"): "org_k"}
    if refusal == "401":
        emu.set_state(sessions={DEAD: {"orgs": ["org_1"], "alive": False}})
    else:
        emu.queue("/v0/auth/token", [{"status": 403, "body": {"error": {"code": "forbidden", "message": "no"}}}],
                  service="management")
    config.write({"v": 1, "session_token": DEAD, "session_org_id": "org_1", "api_key_orgs": keys,
                  "session_management_url": emu.management_url})
    proc, out = auth()
    assert (proc.returncode, proc.stderr) == (0, REMOVED)
    assert (out["authorization"], out["org_id"], out["stateless"]) == ("", "", True)
    assert mgmt_paths(emu) == ["/v0/auth/token"]
    assert config.raw() == ('{\n  "v": 1,\n  "api_key_orgs": {\n    "%s": "org_k"\n  }\n}\n'
                            % sha("some-key")).encode()
    # Nothing left to reject: the next run says nothing more.
    proc, out = auth()
    assert (proc.returncode, proc.stderr, out["stateless"]) == (0, "", True)
    assert mgmt_paths(emu) == ["/v0/auth/token"]


def test_a_proxy_403_keeps_the_session(emu, auth, config):
    before = config.write({"v": 1, "session_token": SESSION, "session_org_id": "org_1"})
    emu.queue("/v0/auth/token", [{"status": 403, "body": "<html><body>Request blocked</body></html>"}],
              service="management")
    proc, _ = auth()
    assert (proc.returncode, proc.stdout) == (1, "")
    assert proc.stderr == f"authentication failed (HTTP 403): {LOGIN_HINT}\n"
    assert config.raw() == before


def test_a_session_goes_only_to_the_service_that_issued_it(emu, run, auth, config):
    """Signed in at one management service, then pointed at another (a
    private deployment's API address alone falls back to the built-in one;
    here an unused loopback port stands in for it): nothing is sent."""
    elsewhere = f"http://127.0.0.1:{free_port()}"
    before = config.write({"v": 1, "session_token": SESSION, "session_org_id": "org_1",
                           "session_management_url": emu.management_url})
    proc, _ = auth(env={"TOLVO_MANAGEMENT_API_URL": elsewhere})
    assert (proc.returncode, proc.stdout) == (1, "")
    assert proc.stderr == (
        f"the saved session belongs to the management service at {emu.management_url}, not {elsewhere}: "
        f"set --management-api-url or TOLVO_MANAGEMENT_API_URL to {emu.management_url} to use it, "
        f"or run 'tolvo auth login' to sign in at {elsewhere}\n")
    assert config.raw() == before
    # The flag points the run back at the session's own service.
    proc = run("--management-api-url", emu.management_url, "auth", "status", "--json",
               env={"TOLVO_MANAGEMENT_API_URL": elsewhere})
    assert proc.returncode == 0, proc.stderr
    assert json.loads(proc.stdout)["active_auth"]["validation"] == "ok"
    assert mgmt_paths(emu) == ["/v0/auth/token", "/v0/auth/get-session"]
    # Without it, status names the session's service and validates nothing.
    proc = run("auth", "status", "--json", env={"TOLVO_MANAGEMENT_API_URL": elsewhere})
    report = json.loads(proc.stdout)
    assert (report["status"], report["active_auth"]["validation"]) == ("unknown", "unknown")
    assert report["hint"].startswith(f"set --management-api-url or TOLVO_MANAGEMENT_API_URL to {emu.management_url}")
    assert len(mgmt_paths(emu)) == 2


@pytest.mark.parametrize("where", ["flag", "env"])
def test_a_malformed_api_url_is_reported_once_before_any_sign_in_work(emu, run, config, where):
    config.write({"v": 1, "session_token": SESSION, "session_org_id": "org_1"})
    bad = "127.0.0.1:8080"
    args, env, name = (["--api-url", bad], None, "--api-url") if where == "flag" else \
        ([], {"TOLVO_API_URL": bad}, "TOLVO_API_URL")
    for command in (["gsheets", "status", "--json"], ["auth", "login", "--json"]):
        proc = run(*args, *command, env=env)
        assert proc.returncode == 1
        line = proc.stderr
        assert line.startswith(f'{name}: invalid URL "{bad}": ') and line.count("\n") == 1, line
        doc = json.loads(proc.stdout)
        error = doc["error"]
        assert (error["code"], error["message"] + "\n") == ("usage", line)
    assert mgmt_paths(emu) == []
@pytest.mark.parametrize("reply, why", [
    (None, "connection refused (127.0.0.1:{port})"),
    ({"status": 500, "body": "oops"}, "HTTP 500"),
    ({"status": 404}, "HTTP 404"),
    ({"status": 200, "body": {"token": ""}}, "empty token in response"),
    ({"status": 200, "body": {}}, "empty token in response"),
    ({"status": 200, "body": "{\"token\": 5}"}, "type must be string, but is number"),
])
def test_failed_exchange_keeps_the_session(emu, auth, config, reply, why):
    before = config.write({"v": 1, "session_token": SESSION, "session_org_id": "org_1"})
    env = None
    if reply is None:
        port = free_port()
        env = {"TOLVO_MANAGEMENT_API_URL": f"http://127.0.0.1:{port}"}
        why = why.format(port=port)
    else:
        emu.queue("/v0/auth/token", [reply], service="management")
    proc, _ = auth(env=env)
    assert (proc.returncode, proc.stdout) == (1, "")
    assert proc.stderr == f"authentication failed ({why}): {LOGIN_HINT}\n"
    assert config.raw() == before
    assert len(emu.requests(service="management")) == (0 if reply is None else 1)


def test_session_without_organisation_needs_the_login_to_finish(emu, auth, config):
    before = config.write({"v": 1, "session_token": SESSION})
    proc, _ = auth()
    assert (proc.returncode, proc.stdout) == (1, "")
    assert proc.stderr == ("organization not selected: run 'tolvo auth login --org <id>' "
                           "(or set TOLVO_ORG) to finish signing in\n")
    assert mgmt_paths(emu) == ["/v0/auth/token"]  # the session was checked first
    assert config.raw() == before


@pytest.mark.parametrize("text", ["{not json", '{"v": 1, "session_token": 7}', "[]"])
def test_unreadable_config_counts_as_no_session(emu, auth, config, text):
    before = config.write(text)
    proc, out = auth()
    assert (proc.returncode, proc.stderr) == (0, "")
    assert (out["authorization"], out["org_id"], out["stateless"]) == ("", "", True)
    assert mgmt_paths(emu) == []
    assert config.raw() == before


def test_old_format_config_is_dropped(emu, run, auth, config):
    config.write({"session_token": SESSION, "session_org_id": "org_1"})
    proc, out = auth()
    assert (proc.returncode, proc.stderr, out["stateless"]) == (0, "", True)
    assert config.raw() is None and mgmt_paths(emu) == []


def test_stateless_switches_keep_the_credential(emu, auth):
    for args, env, want in [((), {"TOLVO_STATELESS": "1"}, True),
                            ((), {"TOLVO_STATELESS": "yes"}, False),
                            (("--stateless",), None, True)]:
        proc, out = auth(*args, env={"TOLVO_API_KEY": "test-key", **(env or {})})
        assert proc.returncode == 0, proc.stderr
        assert (out["stateless"], out["authorization"], out["org_id"]) == (want, "Bearer test-key", "org_1")


def test_api_url_flag_and_environment(emu, auth):
    proc, out = auth("--api-url", emu.api_url + "/")
    assert (proc.returncode, out["base_url"]) == (0, emu.api_url)
    proc, out = auth(env={"TOLVO_API_URL": "http://127.0.0.1:9/x/"})
    assert (proc.returncode, out["base_url"]) == (0, "http://127.0.0.1:9/x")


def test_no_secret_in_any_output(emu, auth, config):
    """Every kind of run, with replies that echo the secrets back: neither the
    key nor the session token appears anywhere but the driver's own
    authorization field."""
    key, session = "key-SECRET-3e1f", "sess-SECRET-9c2a"
    emu.set_state(api_keys={key: ["org_1"]},
                  sessions={session: {"orgs": ["org_1"], "alive": True}})
    echo = f"bad {key} {session}"
    runs = []

    def record(env=None, queue=None):
        if queue:
            emu.queue(queue[0], [queue[1]], service="management")
        proc, out = auth(env=env)
        if out is not None:
            out.pop("authorization")
        runs.append((proc.returncode, json.dumps(out), proc.stderr))

    kenv = {"TOLVO_API_KEY": key}
    record(kenv, ("/v0/orgs", {"status": 500, "body": echo}))
    record(kenv, ("/v0/orgs", {"status": 200, "body": '{"data": ["' + key}))
    record(kenv, ("/v0/orgs", {"status": 200, "body": {"data": []}}))
    record(kenv)
    config.write({"v": 1, "session_token": session, "session_org_id": "org_1"})
    record(None, ("/v0/auth/token", {"status": 200, "body": '{"token": "' + session}))
    record(None, ("/v0/auth/token", {"status": 502, "body": echo}))
    record({"TOLVO_MANAGEMENT_API_URL": f"http://127.0.0.1:{free_port()}"})
    record(None)
    config.write({"v": 1, "session_token": session})
    record(None)
    record(None, ("/v0/auth/token", {"status": 401, "body": echo}))

    assert [r[0] for r in runs] == [1, 1, 1, 0, 1, 1, 1, 0, 1, 0]
    for code, out, err in runs:
        for secret in (key, session, "SECRET"):
            assert secret not in out and secret not in err, (code, out, err)
