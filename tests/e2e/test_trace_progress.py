"""Diagnostics on standard error: the request trace of TOLVO_DEBUG=api (one
line per HTTP attempt, retry decision and WebSocket event, never a
credential) and the progress line of long transfers (only at a terminal,
never with --json, erased before anything else, Ctrl-C still immediate)."""
import os
import re
import select
import shutil
import signal
import subprocess
import time

import pytest

import stalling
from conftest import check_json_output
from processes import bound
from workbooks import EXAMPLES

KEY = "key-SECRET-7f3a91c2"
COOKIE = "cookie-SECRET-51d0e4"
TOKEN = "tok-SECRET-90ab77"
FILES = "/v0/orgs/org_1/files"


def trace_lines(stderr):
    return [line for line in stderr.splitlines() if line.startswith("[api] ")]


def test_trace_of_a_retried_upload_never_shows_a_credential(emu, run):
    emu.set_state(api_keys={KEY: ["org_1"]})
    # The document is fetched from a URL whose query carries a token; the
    # upload meets a 503 that sets a cookie and asks for a one-second pause.
    emu.queue("/docs/notes.txt", [{"body": "one\ntwo\n", "headers": {"Content-Type": "text/plain"}}])
    emu.queue(FILES, [{"status": 503, "body": f"busy {KEY}",
                       "headers": {"Retry-After": "1", "Set-Cookie": f"sid={COOKIE}; Path=/"}}], method="POST")
    url = f"{emu.api_url}/docs/notes.txt?lang=en&access_token={TOKEN}"
    r = run("read", url, env={"TOLVO_API_KEY": KEY, "TOLVO_DEBUG": "verbose,api"})
    assert (r.returncode, r.stdout) == (0, "     1\tone\n     2\ttwo\n"), r.stderr

    api, mgmt = re.escape(emu.api_url), re.escape(emu.management_url)
    http = r" time=\d+(us|ms|s) sent=\d+ received=\d+"
    want = [
        rf"http GET {api}/docs/notes\.txt\?lang=en&access_token=\[redacted\] status=200{http}",
        rf"http GET {mgmt}/v0/orgs status=200{http} authorization=\[redacted\]",
        rf"http POST {api}{FILES} status=503{http} authorization=\[redacted\] set-cookie=\[redacted\]",
        r'retry attempt=1/3 reason="status 503, Retry-After 1" wait=1s',
        rf"http POST {api}{FILES} status=200{http} authorization=\[redacted\] cookie=\[redacted\]",
        rf"http GET {api}{FILES}/file_1/read\?revision=rev_1 status=200{http} authorization=\[redacted\] cookie=\[redacted\]",
    ]
    lines = trace_lines(r.stderr)
    assert len(lines) == len(want), r.stderr
    for line, pattern in zip(lines, want):
        assert re.fullmatch(r"\[api\] " + pattern, line), (line, pattern, lines)
    # What the trace tells is what went over the wire.
    posts = [q for q in emu.requests() if q["path"] == FILES]
    sent = int(re.search(r" sent=(\d+)", lines[2]).group(1))
    assert sent > posts[0]["body_size"]
    for secret in (KEY, COOKIE, TOKEN, "SECRET"):
        assert secret not in r.stdout and secret not in r.stderr


@pytest.mark.parametrize("value", ["", "API", "apis", "http,verbose"])
def test_without_api_in_tolvo_debug_nothing_is_traced(emu, run, value):
    (run.cwd / "notes.txt").write_text("one\n")
    plain = run("read", "notes.txt")
    r = run("read", "notes.txt", env={"TOLVO_DEBUG": value})
    assert (r.returncode, r.stdout, r.stderr) == (0, plain.stdout, plain.stderr)


def test_trace_of_a_failure_that_is_not_retried(emu, run, unused_port):
    (run.cwd / "notes.txt").write_text("one\n")
    r = run("read", "notes.txt", "--api-url", f"http://127.0.0.1:{unused_port}", env={"TOLVO_DEBUG": "api"})
    assert r.returncode == 1
    lines = trace_lines(r.stderr)
    assert re.fullmatch(rf'\[api\] http POST http://127\.0\.0\.1:{unused_port}/v0/read '
                        rf'error="connection refused \(127\.0\.0\.1:{unused_port}\)" time=\S+ sent=0 received=0',
                        lines[0]), lines
    assert lines[1] == (f'[api] no-retry attempt=1/3 reason="connection refused (127.0.0.1:{unused_port})" '
                        'why="not retryable"')


def test_trace_of_websocket_events(emu, run, driver_bin):
    """Dial, a message each way, the close handshake: sizes and codes, and
    neither the bearer subprotocol, the Authorization header nor a token in
    the query."""
    emu.set_state(api_keys={KEY: ["org_1"]})
    proc = subprocess.run(
        [driver_bin, "ws", "--subprotocol", f"bearer-{KEY}", "--header", f"Authorization: Bearer {KEY}",
         emu.ws_url + f"/v0/xlsx/ws?token={TOKEN}"],
        input='send {"id":1}\nread\nclose\n', capture_output=True, text=True, timeout=30,
        env={**run.base_env(), "TOLVO_DEBUG": "api"})
    lines = trace_lines(proc.stderr)
    assert len(lines) == 4, (proc.stdout, proc.stderr)
    assert re.fullmatch(
        rf"\[api\] ws dial {re.escape(emu.ws_url)}/v0/xlsx/ws\?token=\[redacted\] status=101 "
        r"time=\S+ sent=\d+ received=\d+ subprotocol=\[redacted\] authorization=\[redacted\]", lines[0]), lines
    assert lines[1] == "[api] ws send type=text bytes=8"
    assert re.fullmatch(r"\[api\] ws receive type=text bytes=\d+", lines[2]), lines
    assert re.fullmatch(r"\[api\] ws close code=1000 sent=yes peer=1000 time=\S+", lines[3]), lines
    for secret in (KEY, TOKEN, "SECRET"):
        assert secret not in proc.stdout + proc.stderr


def test_trace_of_an_rpc_session(emu, run):
    """The relay's WebSocket events beside its HTTP requests; the session's
    bearer subprotocol carries the key, which never shows."""
    emu.set_state(api_keys={KEY: ["org_1"]})
    shutil.copyfile(EXAMPLES / "report.xlsx", run.cwd / "report.xlsx")
    r = run("xlsx", "rpc", "report.xlsx", input='{"id":"1","op":"listSheets","args":{}}\n',
            env={"TOLVO_API_KEY": KEY, "TOLVO_DEBUG": "api"})
    assert r.returncode == 0, r.stderr
    ws = [line for line in trace_lines(r.stderr) if line.startswith("[api] ws ")]
    assert re.fullmatch(rf"\[api\] ws dial {re.escape(emu.ws_url)}{FILES}/file_1/xlsx/ws\?\S+ status=101 .*"
                        r"subprotocol=\[redacted\]", ws[0]), ws
    assert any(re.fullmatch(r"\[api\] ws send type=text bytes=\d+", line) for line in ws), ws
    assert any(re.fullmatch(r"\[api\] ws receive type=text bytes=\d+", line) for line in ws), ws
    assert ws[-1].startswith("[api] ws close code=1000 "), ws
    for secret in (KEY, "SECRET"):
        assert secret not in r.stdout and secret not in r.stderr


# --- progress ---------------------------------------------------------------

BIG = 6 << 20


def big_document(emu):
    emu.queue("/docs/big.txt", [{"stream": {"chunk": "line of text\n" * 512, "count": BIG // (13 * 512) + 1,
                                            "length": True},
                                 "headers": {"Content-Type": "text/plain"}}])
    return emu.api_url + "/docs/big.txt"


def screen(raw):
    """The lines a terminal is left showing for this output: a carriage
    return goes back to the start of the line, later text overwrites."""
    lines, current, col = [], [], 0
    for ch in raw:
        if ch == "\r":
            col = 0
        elif ch == "\n":
            lines.append("".join(current).rstrip(" "))
            current, col = [], 0
        else:
            if col < len(current):
                current[col] = ch
            else:
                current.append(ch)
            col += 1
    if current:
        lines.append("".join(current).rstrip(" "))
    return lines


def run_with_terminal_stderr(run, *args, env=None, interrupt_on=None):
    """Runs tolvo with standard error on a pseudo-terminal; returns
    (status, stdout, what the terminal received)."""
    master, slave = os.openpty()
    proc = subprocess.Popen([run.default_bin, *args], cwd=run.cwd, env={**run.base_env(), **(env or {})},
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=slave)
    os.close(slave)
    received, interrupted_at = b"", None
    deadline = time.monotonic() + 60
    try:
        while time.monotonic() < deadline:
            if select.select([master], [], [], 0.1)[0]:
                try:
                    chunk = os.read(master, 65536)
                except OSError:  # the terminal's other side closed
                    chunk = b""
                if not chunk:
                    break
                received += chunk
                if interrupt_on and interrupted_at is None and interrupt_on.encode() in received:
                    proc.send_signal(signal.SIGINT)
                    interrupted_at = time.monotonic()
            elif proc.poll() is not None:
                break
        out = proc.stdout.read()
        proc.wait(timeout=10)
    finally:
        if proc.poll() is None:
            proc.kill()
        os.close(master)
    ended = time.monotonic()
    text = received.decode(errors="replace").replace("\r\n", "\n")
    if interrupted_at is None:
        check_json_output(args, out.decode())
    return proc.returncode, out.decode(), text, (ended - interrupted_at if interrupted_at else None)


def test_progress_at_a_terminal_is_drawn_then_erased(emu, run):
    plain = run("read", big_document(emu), "--limit", "1")
    assert plain.returncode == 0, plain.stderr
    # A pipe, as agents and CI have: not a byte of progress.
    assert "\r" not in plain.stderr and "Downloading" not in plain.stderr

    rc, out, shown, _ = run_with_terminal_stderr(run, "read", big_document(emu), "--limit", "1")
    assert (rc, out) == (0, plain.stdout)
    assert re.search(r"\rDownloading [\d.]+ MiB of 6\.0 MiB \(\d+%\)", shown), shown
    assert re.search(r"\rUploading [\d.]+ MiB of 6\.0 MiB \(\d+%\)", shown), shown
    # Erased before anything else: the terminal is left with exactly the
    # lines a pipe gets.
    assert screen(shown) == plain.stderr.splitlines()


def test_no_progress_with_json(emu, run):
    rc, out, shown, _ = run_with_terminal_stderr(run, "read", big_document(emu), "--limit", "1", "--json")
    assert rc == 0
    assert "\r" not in shown and "Downloading" not in shown and "Uploading" not in shown


@pytest.fixture
def stalling_server():
    """Sends 5 MiB of a 100 MB text body, then stalls."""
    with stalling.stalling_server("/big.txt", "text/plain", b"x" * (5 << 20)) as url:
        yield url


def test_ctrl_c_during_a_shown_transfer_ends_it_at_once(emu, run, stalling_server):
    rc, out, shown, after = run_with_terminal_stderr(run, "read", stalling_server, interrupt_on="Downloading")
    assert (rc, out) == (1, "")
    assert after is not None and after < bound(2), after
    # Erased, and the message on a line of its own, below the ^C a terminal echoes.
    assert screen(shown) == ["", "downloading URL: interrupted"]
