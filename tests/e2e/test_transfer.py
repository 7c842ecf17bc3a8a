"""Deadlines that fit the transfer, and what a download may hold.

The attempt deadline bounds connecting and each silence, not a transfer that
keeps moving; a script run waits as long as it was given. The tests shorten
the 60-second deadline (TOLVO_TEST_DEADLINE_MS) and run the emulator's
script clock fast, so a minute passes in a second.

A download is decoded as the server encoded it and held to the largest
document the service accepts, counted after decoding."""

import base64
import gzip
import hashlib
import json
import time
import zlib

import pytest

import stalling
from processes import wait_for
from workbooks import MODES, sample

DEADLINE = {"TOLVO_TEST_DEADLINE_MS": "1000"}
NOTES = b"# Notes\n\nintro\n\n## Costs\nrent\n"
LIMIT_MIB = 25


def leftovers(run):
    return sorted(p.name for p in run.tmp.iterdir() if p.name.startswith("tolvo-read-"))


def peer(emu):
    return emu.api_url.split("://", 1)[1]


def read_calls(emu):
    return [r for r in emu.requests() if r["path"].endswith("/read")]


# --- deadlines ---------------------------------------------------------------------

def test_a_download_that_keeps_moving_outlasts_the_deadline(emu, run):
    # 390 bytes, 13 every 100 ms: three times the deadline.
    line = "a line of it\n"
    emu.queue("/docs/slow.md", [{"headers": {"Content-Type": "text/markdown"},
                                 "stream": {"chunk": line, "count": 30, "length": True, "interval_ms": 100}}])
    started = time.monotonic()
    r = run("read", emu.api_url + "/docs/slow.md", env=DEADLINE)
    assert r.returncode == 0, r.stderr
    assert time.monotonic() - started >= 2.5
    (sent,) = read_calls(emu)
    assert sent["body_sha256"] == hashlib.sha256(line.encode() * 30).hexdigest()


def test_a_download_that_stops_moving_fails_at_the_deadline(emu, run):
    with stalling.stalling_server("/big.pdf", "application/pdf", b"%PDF" + b"x" * 1000) as url:
        started = time.monotonic()
        r = run("read", url, env=DEADLINE)
        took = time.monotonic() - started
    host = url.split("://", 1)[1].split("/", 1)[0]
    assert (r.returncode, r.stdout, r.stderr) == (1, "", f"downloading URL: request timed out after 1s ({host})\n")
    assert took < 10
    assert leftovers(run) == []


@pytest.mark.parametrize("kind", ["files", "stateless"])
def test_a_script_given_more_than_a_minute_is_waited_for(emu, run, kind):
    env = {**MODES[kind][0], **DEADLINE}
    sample(run, "report.xlsx")
    # 75 emulated seconds take 1.5 real ones: past the deadline of 1 s.
    emu.set_state(clock_rate=50)
    code = "sleep(75000); return 7"

    def execs():
        return [q for q in emu.requests() if q["path"].endswith("/xlsx/exec")]

    r = run("xlsx", "--json", "exec", "report.xlsx", "--code", code, "--timeout-ms", "90000", env=env)
    assert (r.returncode, r.stderr) == (0, "")
    assert json.loads(r.stdout)["result"] == 7
    assert len(execs()) == 1

    # Given nothing, the script's silence is bounded by the deadline: a
    # run on the same document may be repeated, and is, to the last attempt.
    r = run("xlsx", "--json", "exec", "report.xlsx", "--code", code, env=env)
    want = f"API request failed after 3 attempt(s): request timed out after 1s ({peer(emu)})"
    assert (r.returncode, r.stderr) == (1, want + "\n")
    assert json.loads(r.stdout) == {"ok": False, "error": {"code": "timeout", "message": want}}
    assert len(execs()) == 1 + 3


# --- what a download may hold -----------------------------------------------------------

def gzipped(byte, count):
    """byte repeated count times, gzip-compressed a MiB at a time: the test
    process never holds the document (its own peak would show in the peak
    of the programs the later tests measure)."""
    z = zlib.compressobj(9, zlib.DEFLATED, 16 + zlib.MAX_WBITS)
    block = byte * MIB
    parts = [z.compress(block) for _ in range(count // MIB)]
    return b"".join(parts) + z.compress(byte * (count % MIB)) + z.flush()


def repeated(byte, count):
    """(size, sha256) of byte repeated count times."""
    h = hashlib.sha256()
    for _ in range(count // MIB):
        h.update(byte * MIB)
    h.update(byte * (count % MIB))
    return count, h.hexdigest()


MIB = 1 << 20
LIMIT = LIMIT_MIB * MIB
TOO_LARGE = "downloading URL: {url} is larger than 25 MiB, the largest document the service accepts\n"
NOTES_SENT = (len(NOTES), hashlib.sha256(NOTES).hexdigest())

# name, the reply (made when the test runs), what the service is sent: (size, sha256), or None for refused
DOWNLOADS = [
    ("compressed unasked", lambda: {"body": gzip.compress(NOTES), "encoding": "gzip"}, NOTES_SENT),
    ("deflate", lambda: {"body": zlib.compress(NOTES), "encoding": "deflate"}, NOTES_SENT),
    ("as large as allowed", lambda: {"stream": {"chunk": "z" * 4096, "count": LIMIT // 4096, "length": True}},
     repeated(b"z", LIMIT)),
    ("200 MB in 200 KB", lambda: {"body": gzipped(b"\0", 200 * MIB), "encoding": "gzip"}, None),
    ("one byte too many, length announced", lambda: {"body": gzipped(b"z", LIMIT + 1), "encoding": "gzip"}, None),
    ("200 MB, length announced",
     lambda: {"stream": {"chunk": "y" * 4096, "count": 200 * 256, "length": True}}, None),
    ("200 MB, chunked", lambda: {"stream": {"chunk": "y" * 4096, "count": 200 * 256}}, None),
]


@pytest.mark.parametrize("name, make_reply, want", DOWNLOADS, ids=[d[0] for d in DOWNLOADS])
def test_a_download_is_decoded_and_bounded(emu, run, name, make_reply, want):
    reply = make_reply()
    headers = {"Content-Type": "text/markdown"}
    if "encoding" in reply:
        headers["Content-Encoding"] = reply["encoding"]
    queued = {"headers": headers}
    if "body" in reply:
        queued["body_base64"] = base64.b64encode(reply["body"]).decode()
    else:
        queued["stream"] = reply["stream"]
    emu.queue("/docs/doc.md", [queued])
    url = emu.api_url + "/docs/doc.md"
    r = run("read", url)
    if want is None:
        assert (r.returncode, r.stdout, r.stderr) == (1, "", TOO_LARGE.format(url=url))
        assert read_calls(emu) == []
    else:
        assert r.returncode == 0, r.stderr
        (sent,) = read_calls(emu)
        assert (sent["body_size"], sent["body_sha256"]) == want
        assert "accept-encoding" in next(q for q in emu.requests() if q["path"] == "/docs/doc.md")["headers"]
    assert leftovers(run) == []


# --- what is sent again ------------------------------------------------------------------

def test_a_new_file_is_not_uploaded_twice(emu, run):
    """The upload went out whole, the answer did not come in time: the
    service may have kept the file, so it is not sent again."""
    sample(run, "report.xlsx")
    emu.queue("/v0/orgs/org_1/files", [{"delay_ms": 1500, "passthrough": True}], method="POST")
    r = run("xlsx", "lint", "report.xlsx", env={**MODES["files"][0], **DEADLINE})
    want = f"API request failed after 1 attempt(s): request timed out after 1s ({peer(emu)})\n"
    assert (r.returncode, r.stdout, r.stderr) == (1, "", want)
    assert [q["method"] for q in emu.requests() if q["path"] == "/v0/orgs/org_1/files"] == ["POST"]
    # The emulator finishes that upload after its pause: let it, before the
    # next test's state.
    wait_for(lambda: emu.state()["files"], "the held upload to be stored")
