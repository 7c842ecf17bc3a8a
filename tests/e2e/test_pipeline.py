"""The request pipeline over real HTTP: retries, pauses, service errors,
transport failures and Ctrl-C, observed through tolvo-driver."""

import hashlib
import signal
import subprocess
import time

import pytest

from conftest import free_port
from processes import bound, sleeping_in, wait_for

PROBE = "/v0/probe"
OK = {"status": 200, "body": {"ok": True}}


@pytest.fixture
def drive(run, driver_bin):
    """drive(*args, **kw) -> (CompletedProcess, seconds taken)."""
    def call(*args, **kw):
        start = time.monotonic()
        proc = run("request", *args, bin=driver_bin, **kw)
        return proc, time.monotonic() - start
    return call


def host_port(url):
    return url.split("://", 1)[1].rstrip("/")


def test_503s_then_success(emu, drive):
    emu.queue(PROBE, [{"status": 503}, {"status": 503}, OK])
    proc, took = drive(emu.api_url, "GET", "/probe")
    assert (proc.returncode, proc.stderr) == (0, "")
    assert '"ok": true' in proc.stdout
    assert [r["path"] for r in emu.requests()] == [PROBE] * 3
    # Two jittered pauses, below 200 ms and 400 ms.
    assert took < bound(3)


def test_retry_after_is_obeyed(emu, drive):
    emu.queue(PROBE, [{"status": 429, "headers": {"Retry-After": "1"}}, OK])
    proc, took = drive(emu.api_url, "GET", "/probe")
    assert (proc.returncode, proc.stderr) == (0, "")
    assert len(emu.requests()) == 2
    assert took >= 1.0


def test_rate_limit_that_persists_prints_only_the_sentence(emu, drive):
    emu.queue(PROBE, [{"status": 429, "headers": {"Retry-After": "1"},
                       "body": {"error": {"code": "rate_limited", "message": "slow"}}}] * 3)
    proc, _ = drive(emu.api_url, "GET", "/probe")
    assert (proc.returncode, proc.stdout, proc.stderr) == (1, "", "rate limited by API; retry after 1\n")
    assert len(emu.requests()) == 3


@pytest.mark.parametrize("reply, once, want", [
    ({"status": 501, "body": {"error": {"code": "not_implemented", "message": "nope"}}}, False,
     "API error 501: not_implemented \u2014 nope\n"),
    ({"status": 500, "body": ""}, True, "API error 500: \n"),
    ({"status": 502, "body": "<html>bad gateway</html>"}, True, "API error 502: <html>bad gateway</html>\n"),
])
def test_statuses_that_end_after_one_request(emu, drive, reply, once, want):
    emu.queue(PROBE, [reply])
    proc, _ = drive(*(["--once"] if once else []), emu.api_url, "GET", "/probe")
    assert (proc.returncode, proc.stderr) == (1, want)
    assert len(emu.requests()) == 1


def test_unknown_route_prints_the_generic_format(emu, drive):
    proc, _ = drive(emu.api_url, "GET", "/nope")
    assert proc.returncode == 1
    assert proc.stderr == "API error 404: not_found \u2014 Route GET /v0/nope not found\n"


def test_refused_connection_fails_at_once(drive):
    port = free_port()
    proc, took = drive(f"http://127.0.0.1:{port}", "GET", "/probe")
    assert proc.returncode == 1
    assert proc.stderr == f"API request failed after 1 attempt(s): connection refused (127.0.0.1:{port})\n"
    assert took < bound(2)


def test_time_outs_are_retried_then_reported(emu, drive):
    # An attempt's deadline long enough for a loaded emulator to log the
    # request before it passes.
    emu.queue(PROBE, [{"delay_ms": 5000, "status": 200}] * 2)
    proc, _ = drive("--timeout-ms", "1500", "--attempts", "2", emu.api_url, "GET", "/probe")
    assert proc.returncode == 1
    assert proc.stderr == ("API request failed after 2 attempt(s): request timed out after 1.5s "
                           f"({host_port(emu.api_url)})\n")
    assert len(emu.requests()) == 2

    emu.reset()
    emu.queue(PROBE, [{"delay_ms": 1500, "status": 200}, OK])
    proc, _ = drive("--timeout-ms", "300", emu.api_url, "GET", "/probe")
    assert (proc.returncode, proc.stderr) == (0, "")
    assert len(emu.requests()) == 2


def test_single_attempt_time_out(emu, drive):
    emu.queue(PROBE, [{"delay_ms": 1500, "status": 200}])
    proc, _ = drive("--once", "--timeout-ms", "300", emu.api_url, "GET", "/probe")
    assert proc.stderr == f"API request failed: request timed out after 300ms ({host_port(emu.api_url)})\n"
    assert len(emu.requests()) == 1


def test_dropped_connection_is_not_retried(emu, drive):
    emu.queue(PROBE, [{"drop": True}, OK])
    proc, _ = drive(emu.api_url, "GET", "/probe")
    assert proc.returncode == 1
    assert proc.stderr.startswith("API request failed after 1 attempt(s): request failed ("), proc.stderr
    assert len(emu.requests()) == 1
    emu.reset()  # the unused OK reply


@pytest.mark.parametrize("args, want_path, want_auth, want_ua", [
    ([], PROBE, None, "tolvo-cli/dev"),
    (["--key", "sk-test-1", "--org", "org_7", "--ua", "tolvo-cli/0.14.0"],
     "/v0/orgs/org_7/probe", "Bearer sk-test-1", "tolvo-cli/0.14.0"),
    (["--ua", "   "], PROBE, None, "tolvo-cli/dev"),
])
def test_identity_headers(emu, drive, args, want_path, want_auth, want_ua):
    emu.queue(want_path, [OK])
    proc, _ = drive(*args, emu.api_url + "/", "GET", "/probe")
    assert (proc.returncode, proc.stderr) == (0, "")
    (req,) = emu.requests()
    assert req["path"] == want_path
    assert req["headers"].get("authorization") == want_auth
    assert req["headers"]["user-agent"] == want_ua


def test_json_body_survives_retries_and_redirects(emu, drive):
    emu.queue(PROBE, [{"status": 503}, {"status": 307, "headers": {"Location": "/v0/moved"}}])
    emu.queue("/v0/moved", [{"status": 201, "body": {"id": "x"}}])
    proc, _ = drive("--json-body", '{"range": "A1", "n": [1, 2]}', emu.api_url, "POST", "/probe")
    assert (proc.returncode, proc.stderr) == (0, "")
    assert '"id": "x"' in proc.stdout
    reqs = emu.requests()
    assert [(r["method"], r["path"]) for r in reqs] == [("POST", PROBE), ("POST", PROBE), ("POST", "/v0/moved")]
    for r in reqs:
        assert r["json"] == {"range": "A1", "n": [1, 2]}
        assert r["headers"]["content-type"] == "application/json"
        assert "expect" not in r["headers"]


@pytest.mark.parametrize("method, redirect", [("PUT", 307), ("POST", 308)])
def test_file_body_is_streamed_again_for_retries_and_redirects(emu, drive, run, method, redirect):
    data = hashlib.sha256(b"seed").digest() * (80 * 1024 + 3)  # ~2.5 MB: curl would ask for 100-continue
    book = run.cwd / "book.xlsx"
    book.write_bytes(data)
    emu.queue(PROBE, [{"status": 503}, {"status": redirect, "headers": {"Location": "/v0/final"}}])
    emu.queue("/v0/final", [OK])
    proc, _ = drive("--file-body", book, emu.api_url, method, "/probe")
    assert (proc.returncode, proc.stderr) == (0, "")
    reqs = emu.requests()
    assert [(r["method"], r["path"]) for r in reqs] == [(method, PROBE), (method, PROBE), (method, "/v0/final")]
    for r in reqs:
        assert (r["body_size"], r["body_sha256"]) == (len(data), hashlib.sha256(data).hexdigest())
        assert r["headers"]["content-type"] == "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"
        assert "expect" not in r["headers"]


def test_retry_after_of_a_redirect_hop_does_not_count(emu, drive):
    # Only the final hop's Retry-After may set the pause: 30 s here would time out the test.
    hop = {"status": 307, "headers": {"Location": "/v0/final", "Retry-After": "30"}}
    emu.queue(PROBE, [hop, hop])
    emu.queue("/v0/final", [{"status": 503}, OK])
    proc, took = drive(emu.api_url, "GET", "/probe", timeout=20)
    assert (proc.returncode, proc.stderr) == (0, "")
    assert took < 5


def test_tls_roots_come_from_ssl_cert_file(spawn_emulator, tls_files, run, driver_bin):
    secure = spawn_emulator("--tls-cert", tls_files.cert, "--tls-key", tls_files.key, cafile=tls_files.ca)
    ok = run("request", secure.api_url, "GET", "!/health", bin=driver_bin,
             env={"SSL_CERT_FILE": tls_files.ca})
    assert (ok.returncode, ok.stderr) == (0, "")
    assert '"status": "ok"' in ok.stdout

    bad = run("request", secure.api_url, "GET", "!/health", bin=driver_bin)
    assert bad.returncode == 1
    assert bad.stderr.startswith("API request failed after 1 attempt(s): TLS failure ("), bad.stderr


@pytest.mark.parametrize("reply, want", [
    ({"delay_ms": 20000, "status": 200}, "API request failed after 1 attempt(s): interrupted\n"),
    ({"status": 429, "headers": {"Retry-After": "30"}}, "interrupted\n"),
], ids=["during-request", "during-pause"])
def test_ctrl_c_ends_at_once(emu, run, driver_bin, reply, want):
    emu.queue(PROBE, [reply])
    proc = subprocess.Popen([driver_bin, "request", emu.api_url, "GET", "/probe"], env=run.base_env(),
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            text=True)
    try:
        wait_for(lambda: emu.requests(), "the request")
        if "Retry-After" in reply.get("headers", {}):
            # The answer read, the pause waits on the interrupt pipe in ppoll
            # (a transfer waits in curl's poll).
            wait_for(lambda: sleeping_in(proc, "ppoll"), "the pause")
        start = time.monotonic()
        proc.send_signal(signal.SIGINT)
        out, err = proc.communicate(timeout=10)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    assert (proc.returncode, out, err) == (1, "", want)
    assert time.monotonic() - start < bound(2)
    assert len(emu.requests()) == 1
