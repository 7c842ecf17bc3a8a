"""`read` against the emulator: content and outline in both modes, the query
values, the --json records, a stale revision, and URLs: how a download is
named, what it sends, and that its temporary file goes on every way out
(Ctrl-C during the download and during the service call included)."""

import json
import os
import resource
import signal
import stat
import subprocess
import threading

import pytest

import stalling
from processes import wait_for
from workbooks import MODES, cache_entries, calls

NOTES = "# Notes\n\nintro\n\n## Costs\nrent\r\n## Plans\nmore\n"
NOTES_LINES = ("     1\t# Notes\n     2\t\n     3\tintro\n     4\t\n     5\t## Costs\n"
               "     6\trent\r\n     7\t## Plans\n     8\tmore\n")
NOTES_OUTLINE = "Notes  [line 1]\n  Costs  [line 5]\n  Plans  [line 7]\n"
FILES_ENV = MODES["files"][0]
AGENT = "tolvo-cli/0.14.0"


@pytest.fixture
def notes(run):
    path = run.cwd / "notes.md"
    path.write_bytes(NOTES.encode())
    return path


def read_requests(emu):
    return [r for r in emu.requests() if r["path"].endswith("/read")]


def leftovers(run):
    return sorted(p.name for p in run.tmp.iterdir() if p.name.startswith("tolvo-read-"))


# --- local files ---------------------------------------------------------------

def test_content_and_outline_in_both_modes(emu, run, notes, mode):
    name, env, prefix = mode
    r = run("read", "notes.md", env=env)
    assert (r.returncode, r.stdout, r.stderr) == (0, NOTES_LINES, "markdown  [8 lines total, showing 1\u20138]\n")
    r = run("read", "notes.md", "--outline", env=env)
    assert (r.returncode, r.stdout, r.stderr) == (0, NOTES_OUTLINE, "[8 lines]\n")

    first, second = read_requests(emu)
    if name == "stateless":
        assert [(q["method"], q["path"]) for q in (first, second)] == [("POST", "/v0/read")] * 2
        assert first["headers"]["content-type"] == "text/markdown"
        assert first["body_size"] == len(NOTES.encode())
        assert (first["query"], second["query"]) == ("", "outline=true")
        assert "authorization" not in first["headers"]
    else:
        # One upload serves both reads; the read itself carries no body.
        assert calls(emu) == [("POST", prefix + "/files"), ("GET", prefix + "/files/file_1/read"),
                              ("GET", prefix + "/files/file_1/read")]
        assert (first["query"], second["query"]) == ("revision=rev_1", "outline=true&revision=rev_1")
        assert first["body_size"] == 0
    assert first["headers"]["user-agent"] == AGENT


@pytest.mark.parametrize("flags, query", [
    (["--pages", "1-5, 7", "--slides", "2", "--offset", "3", "--limit", "4"],
     [["limit", "4"], ["offset", "3"], ["pages", "1-5, 7"], ["slides", "2"]]),
    # Zero and negative counts are not sent, and are no error.
    (["--offset", "0", "--limit", "-5"], []),
    (["--outline", "--pages", "2"], [["outline", "true"], ["pages", "2"]]),
])
def test_query_values(emu, run, notes, flags, query):
    r = run("read", "notes.md", *flags)
    assert r.returncode == 0, r.stderr
    (req,) = read_requests(emu)
    assert req["query_list"] == query


def test_a_window_numbers_lines_from_the_offset(emu, run, notes):
    r = run("read", "notes.md", "--offset", "5", "--limit", "2")
    assert (r.returncode, r.stdout) == (0, "     5\t## Costs\n     6\trent\r\n")
    assert r.stderr == "markdown  [8 lines total, showing 5\u20136]\n"


def test_a_non_integer_offset_is_refused_by_the_parser(emu, run, notes):
    r = run("read", "notes.md", "--offset", "x")
    assert r.returncode == 1
    assert 'invalid argument "x" for "--offset" flag' in r.stderr
    assert emu.requests() == []


@pytest.mark.parametrize("outline, want", [
    (False, {"content": "intro\n", "format": "markdown",
             "metadata": {"total_lines": 8, "offset": 3, "limit": 2}}),
    (True, {"outline": [{"title": "Costs", "level": 1, "offset": 5}], "metadata": {"total_lines": 8}}),
])
def test_json_records(emu, run, notes, mode, outline, want):
    flags = ["--outline"] if outline else []
    r = run("read", "notes.md", "--json", "--offset", "3", "--limit", "3" if outline else "2", *flags, env=mode[1])
    assert (r.returncode, r.stderr) == (0, "")
    assert json.loads(r.stdout) == want


def test_json_of_a_paged_document_keeps_its_counts(emu, run):
    (run.cwd / "Report.PDF").write_bytes(b"%PDF" + b"x" * 4996)
    r = run("read", "Report.PDF", "--pages", "2-3", "--json")
    assert r.returncode == 0, r.stderr
    doc = json.loads(r.stdout)
    assert doc["metadata"] == {"total_pages": 5, "read_pages": 2, "total_lines": 5, "offset": 1, "limit": 2000}
    assert doc["content"].splitlines()[0] == "## Page 2"
    assert read_requests(emu)[0]["headers"]["content-type"] == "application/pdf"
    r = run("read", "Report.PDF", "--outline")
    assert r.stdout.startswith("Section 1  [pages 1-3]\n  Page 1  [pages 1]\n")
    assert r.stderr == "[5 pages, 14 lines]\n"


@pytest.mark.parametrize("name, data, fmt, content", [
    ("t.csv", "a,b\n1,\"x, y\"\n", "csv", "| a | b |\n|---|---|\n| 1 | x, y |"),
    ("d.json", '{"k":[1]}', "json", '{\n  "k": [\n    1\n  ]\n}'),
    ("p.html", "<html><head><title>T</title><style>p{}</style></head><body><h2>Head</h2>"
     "<p>One &amp; <b>two</b></p><script>x()</script></body></html>", "html", "## Head\nOne & two"),
])
def test_emulator_extracts_text_formats(emu, run, name, data, fmt, content):
    (run.cwd / name).write_text(data)
    r = run("read", name, "--json")
    assert r.returncode == 0, r.stderr
    got = json.loads(r.stdout)
    assert (got["format"], got["content"]) == (fmt, content)


def test_stale_revision_is_uploaded_again_once(emu, run, notes):
    assert run("read", "notes.md", env=FILES_ENV).returncode == 0
    emu._call("POST", "/_emu/forget", {"file": "file_1"})
    before = len(emu.requests())
    r = run("read", "notes.md", "--outline", env=FILES_ENV)
    assert (r.returncode, r.stdout) == (0, NOTES_OUTLINE)
    assert calls(emu)[before:] == [("GET", "/v0/orgs/org_1/files/file_1/read"),
                                   ("POST", "/v0/orgs/org_1/files"),
                                   ("GET", "/v0/orgs/org_1/files/file_2/read")]


@pytest.mark.parametrize("arg, want", [
    ("missing.md", "cannot access file: stat missing.md: no such file or directory\n"),
    # The scheme test is exact: this is a (missing) local path.
    ("HTTPS://example.invalid/r.pdf",
     "cannot access file: stat HTTPS://example.invalid/r.pdf: no such file or directory\n"),
    ("http://[::1", 'invalid URL: parse "http://[::1": Bad IPv6 address\n'),
])
def test_input_failures(emu, run, arg, want):
    r = run("read", arg)
    assert (r.returncode, r.stdout, r.stderr) == (1, "", want)
    assert emu.requests(service=None) == []


@pytest.mark.parametrize("arg, kind", [
    ("/dev/zero", "character device"),
    ("/dev/null", "character device"),
    (".", "directory"),
])
def test_anything_but_a_file_or_a_fifo_is_refused_unread(emu, run, mode, arg, kind):
    """/dev/zero was read into memory without end (files-backed) or sent as
    an empty document (stateless)."""
    name, env, prefix = mode
    r = run("read", arg, env=env, timeout=20)
    assert (r.returncode, r.stdout, r.stderr) == (1, "", f"{arg}: not a regular file ({kind})\n")
    assert emu.requests(service=None) == []


def feed_fifo(path, data):
    """Writes data into the FIFO at path from a thread, once a reader opens
    it; a reader that stops early is no error."""
    os.mkfifo(path, 0o600)

    def write():
        try:
            with open(path, "wb") as f:
                f.write(data)
        except BrokenPipeError:
            pass
    writer = threading.Thread(target=write, daemon=True)
    writer.start()
    return writer


def test_a_fifo_given_explicitly_is_read_whole_in_both_modes(emu, run, mode):
    name, env, prefix = mode
    writer = feed_fifo(run.cwd / "notes.md", NOTES.encode())
    r = run("read", "notes.md", env=env)
    writer.join(timeout=10)
    assert (r.returncode, r.stdout, r.stderr) == (0, NOTES_LINES, "markdown  [8 lines total, showing 1\u20138]\n")
    if name == "stateless":
        [sent] = read_requests(emu)
        assert (sent["headers"]["content-type"], sent["body_size"]) == ("text/markdown", len(NOTES.encode()))
    else:
        upload = [q for q in emu.requests() if q["path"].endswith("/files")][0]
        assert upload["multipart"][0]["size"] == len(NOTES.encode())
        # The copy's entry goes with the copy.
        assert cache_entries(run) == {}
    assert leftovers(run) == []


def test_a_fifo_past_the_bound_of_a_document_fails(emu, run):
    limit = 25 << 20
    writer = feed_fifo(run.cwd / "big.txt", b"x" * (limit + 1))
    r = run("read", "big.txt", timeout=60)
    writer.join(timeout=10)
    assert (r.returncode, r.stdout, r.stderr) == (1, "", "read big.txt: larger than 25 MiB\n")
    assert emu.requests(service=None) == []
    assert leftovers(run) == []


# --- URLs ----------------------------------------------------------------------

def doc(body, content_type):
    return {"body": body, "headers": {"Content-Type": content_type}}


@pytest.mark.parametrize("path, replies, ext", [
    ("/docs/notes", [doc("a\nb", "text/plain; charset=utf-8")], ".txt"),
    ("/files/report.PDF", [doc("%PDF-1.7", "application/octet-stream")], ".PDF"),
    ("/files/report", [doc("x", "application/octet-stream")], ".bin"),
    ("/docs/old", [{"status": 302, "headers": {"Location": "/docs/new.txt"}}], ".md"),
])
def test_url_is_downloaded_named_by_its_type_and_removed(emu, run, path, replies, ext):
    emu.queue(path, replies)
    emu.queue("/docs/new.txt", [doc("# New\n", "text/markdown")])
    r = run("read", emu.api_url + path, env=FILES_ENV)
    assert r.returncode == 0, r.stderr
    upload = next(q for q in emu.requests() if q["path"] == "/v0/orgs/org_1/files")
    (part,) = upload["multipart"]
    assert part["filename"].startswith("tolvo-read-") and part["filename"].endswith(ext)
    assert len(part["filename"]) == len("tolvo-read-") + 6 + len(ext)
    assert leftovers(run) == []
    # The random name never recurs: its cache entry went with the file.
    assert cache_entries(run) == {}


@pytest.mark.parametrize("reply, want", [
    ({"status": 404, "body": "no such page"}, "downloading URL: HTTP 404\n"),
    ({"status": 301, "body": "moved, but nowhere"}, "downloading URL: HTTP 301\n"),
    ({"drop": True}, "downloading URL: request failed (127.0.0.1:{port}: Empty reply from server)\n"),
])
def test_failed_download(emu, run, reply, want):
    emu.queue("/docs/r.pdf", [reply])
    r = run("read", emu.api_url + "/docs/r.pdf", env=FILES_ENV)
    port = emu.api_url.rsplit(":", 1)[1]
    assert (r.returncode, r.stdout, r.stderr) == (1, "", want.format(port=port))
    assert calls(emu) == [("GET", "/docs/r.pdf")]
    assert leftovers(run) == []


def test_a_download_sends_no_credential_and_no_cookie(emu, run, driver_bin):
    # A cookie for this host in the jar, as the service could have set one.
    emu.queue("/v0/probe", [{"body": {"ok": True}, "headers": {"Set-Cookie": "sid=s3cret; Path=/"}}])
    assert run("request", "--stateful", emu.api_url, "GET", "/probe", bin=driver_bin).returncode == 0
    emu.queue("/docs/a.txt", [{"status": 302, "headers": {"Location": "/docs/b.txt"}}])
    emu.queue("/docs/b.txt", [doc("text", "text/plain")])
    r = run("read", emu.api_url + "/docs/a.txt", env=FILES_ENV)
    assert r.returncode == 0, r.stderr
    by_path = {q["path"]: q["headers"] for q in emu.requests()}
    for hop in ("/docs/a.txt", "/docs/b.txt"):
        assert by_path[hop]["user-agent"] == AGENT
        assert "authorization" not in by_path[hop] and "cookie" not in by_path[hop]
    # The service's own requests do carry both.
    assert by_path["/v0/orgs/org_1/files"]["cookie"] == "sid=s3cret"
    assert by_path["/v0/orgs/org_1/files"]["authorization"] == "Bearer test-key"


@pytest.mark.parametrize("env, reply, want", [
    # Credentials are resolved after the download: it is removed again.
    ({"TOLVO_API_KEY": "wrong-key"}, None, "resolving org for API key: "),
    (FILES_ENV, {"status": 400, "body": {"error": {"code": "invalid_request", "message": "bad range"}}},
     "API error 400: invalid_request \u2014 bad range\n"),
    ({}, {"status": 400, "body": {"error": {"code": "invalid_request", "message": "bad range"}}},
     "API error 400: invalid_request \u2014 bad range\n"),
])
def test_failure_after_the_download_removes_the_file(emu, run, env, reply, want):
    emu.queue("/docs/r.txt", [doc("text", "text/plain")])
    if reply is not None:
        emu.queue("/v0/orgs/org_1/files/file_1/read" if env else "/v0/read", [reply])
    r = run("read", emu.api_url + "/docs/r.txt", env=env)
    assert (r.returncode, r.stdout) == (1, "")
    assert r.stderr.startswith(want), r.stderr
    assert ("GET", "/docs/r.txt") in calls(emu)
    assert leftovers(run) == []


def start(run, *args, env=None):
    return subprocess.Popen([run.default_bin, *map(str, args)], cwd=run.cwd,
                            env={**run.base_env(), **(env or {})}, stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


def interrupt(proc):
    proc.send_signal(signal.SIGINT)
    try:
        out, err = proc.communicate(timeout=5)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.communicate()
        pytest.fail("Ctrl-C did not end the run")
    return proc.returncode, out, err


@pytest.fixture
def slow_server():
    """A server that sends a 200 with part of a long PDF body, then stalls."""
    with stalling.stalling_server("/big.pdf", "application/pdf", b"%PDF" + b"x" * 65536) as url:
        yield url


def test_ctrl_c_during_the_download_removes_the_file(emu, run, slow_server):
    proc = start(run, "read", slow_server)
    try:
        wait_for(lambda: leftovers(run) and os.path.getsize(run.tmp / leftovers(run)[0]) > 0, "the download")
        (name,) = leftovers(run)
        assert name.endswith(".pdf")
        # A document may be private: owner only, whatever the umask.
        assert stat.S_IMODE(os.stat(run.tmp / name).st_mode) == 0o600
        rc, out, err = interrupt(proc)
    finally:
        proc.kill()
    assert (rc, out, err) == (1, "", "downloading URL: interrupted\n")
    assert leftovers(run) == []


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGHUP], ids=["TERM", "HUP"])
def test_termination_signals_clean_up_like_ctrl_c(emu, run, slow_server, sig):
    # The signal caught, even when this test runs under nohup (an ignored
    # SIGHUP is inherited, and kept ignored).
    proc = subprocess.Popen([run.default_bin, "read", slow_server], cwd=run.cwd, env=run.base_env(),
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            preexec_fn=lambda: signal.signal(sig, signal.SIG_DFL))
    try:
        wait_for(lambda: leftovers(run) and os.path.getsize(run.tmp / leftovers(run)[0]) > 0, "the download")
        proc.send_signal(sig)
        out, err = proc.communicate(timeout=5)
    finally:
        proc.kill()
    # The document is gone, and the caller sees the signal's own status.
    assert (proc.returncode, out, err) == (-sig, "", "downloading URL: interrupted\n")
    assert leftovers(run) == []


@pytest.mark.parametrize("env, path", [({}, "/v0/read"), (FILES_ENV, "/v0/orgs/org_1/files/file_1/read")])
def test_ctrl_c_during_the_service_call_removes_the_file(emu, run, env, path):
    emu.queue("/docs/r.txt", [doc("text", "text/plain")])
    emu.queue(path, [{"delay_ms": 20000, "passthrough": True}])
    proc = start(run, "read", emu.api_url + "/docs/r.txt", env=env)
    try:
        wait_for(lambda: any(q["path"] == path for q in emu.requests()), "the request")
        assert len(leftovers(run)) == 1
        rc, out, err = interrupt(proc)
    finally:
        proc.kill()
    assert (rc, out) == (1, "")
    assert err == "API request failed after 1 attempt(s): interrupted\n"
    assert leftovers(run) == []
    assert cache_entries(run) == {}


def test_a_failed_write_of_the_download_removes_the_file(emu, run):
    """Binds root too: the file-size limit, not permissions, fails the write."""
    def no_file_writes():
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (0, resource.RLIM_INFINITY))

    emu.queue("/docs/r.txt", [doc("some text", "text/plain")])
    proc = subprocess.run([run.default_bin, "read", emu.api_url + "/docs/r.txt"], cwd=run.cwd,
                          env=run.base_env(), stdin=subprocess.DEVNULL, capture_output=True, text=True,
                          preexec_fn=no_file_writes, timeout=30)
    assert (proc.returncode, proc.stdout) == (1, "")
    prefix = f"downloading URL: write {run.tmp}/tolvo-read-"
    assert proc.stderr.startswith(prefix) and proc.stderr.endswith(".txt: file too large\n"), proc.stderr
    assert leftovers(run) == []
    assert calls(emu) == [("GET", "/docs/r.txt")]
