"""The fault matrix: every transport and reply fault, applied to one
representative command of each family, with the exact message, the exit
status, how many requests the fault saw, and the local files hashed before
and after (nothing may change unless the command succeeded).

Each family first runs undisturbed once (its warm-up: uploads cached, the
org of the API key cached, outputs written), so that the faulted run starts
from settled files and a fault that is recovered from must end exactly as
the undisturbed run did.

The RPC families take the reply faults as the answer to their first
request, and a WebSocket closed with 1011 or 4404 and a 70 MiB message there.

Every run's peak memory (wait4) stays under the bound of
test_hostile_pipeline, which an endless reply to each family tests: a reply
is cut at 128 MiB (1 MiB from the management service), a WebSocket message
refused past 64 MiB.

The replies slower than the 60-second attempt deadline are run against the
real deadline, not a test one, so those runs start together, on an
emulator of their own, when this module begins, and are collected by tests
that run last in the session: their minute passes while other tests run."""

import base64
import email.utils
import hashlib
import json
import subprocess
import time
from dataclasses import dataclass, field

import pytest

from conftest import Runner, check_json_output, free_port, start_emulator
from processes import check_peak, wait_with_usage
from test_gsheets_account import SESSION, link, write_config
from test_hostile_pipeline import PEAK_LIMIT_KB, endless, huge
from workbooks import EXAMPLES, cache_entries, sample

KEY = "tk_fault_matrix_5e1f0c2d9b"
FILES_ENV = {"TOLVO_API_KEY": KEY}
DEADLINE_S = 60
SLOW = {"delay_ms": (DEADLINE_S + 1) * 1000, "passthrough": True}


def snapshot(run):
    """sha256 of every file under the run's home, working and temporary folders."""
    files = {}
    for root in (run.home, run.cwd, run.tmp):
        for p in root.rglob("*"):
            if p.is_file():
                files[str(p.relative_to(run.home.parent))] = hashlib.sha256(p.read_bytes()).hexdigest()
    return files


def api_error(status, code, message):
    return {"status": status, "body": {"error": {"code": code, "message": message}}}


LIST = '{"id":"1","op":"listSheets","args":{}}'


def doc(text):
    return {"body": text, "headers": {"Content-Type": "text/markdown"}}


# --- the families ------------------------------------------------------------------

@dataclass
class Family:
    args: list
    kind: str            # "pipeline" (retrying API runner), "management" or "download" (one attempt)
    service: str
    path: str            # the request the fault hits; {file} is the cached file id
    env: dict = field(default_factory=dict)
    files: list = field(default_factory=list)  # examples copied into the working folder
    setup: object = None                       # setup(run) before the warm-up
    run_queue: dict = field(default_factory=dict)  # path -> replies queued for every run
    fault_queue: dict = field(default_factory=dict)  # fault -> {path: replies} queued with it
    stdin: str = ""      # the command's standard input
    warm_up: bool = True
    wrap: str = ""       # context phrase in front of the pipeline's messages
    parse: str = ""      # context phrase of a body that does not decode
    overrides: dict = field(default_factory=dict)  # fault -> outcome, where this family differs


def gsheets_setup(run):
    write_config(run, SESSION)
    link(run.emu, status="active", authorized=["sheet_1"])
    r = run("gsheets", "create")
    assert r.returncode == 0, r.stderr


NOT_A_WORKBOOK = ("writing updated file: the returned content is not a workbook ({why}); budget.xlsx is "
                  "unchanged, the content is in budget.xlsx.not-a-workbook\n")
KEPT_ASIDE = {"work/budget.xlsx.not-a-workbook"}
SESSION_EXPIRED = "session expired: run 'tolvo auth login' to re-authenticate\n"

FAMILIES = {
    "xlsx lint, stateless": Family(
        ["xlsx", "lint", "report.xlsx", "--stateless"], "pipeline", "api", "/v0/xlsx/lint",
        files=["report.xlsx"], parse="parsing lint response",
        # Endless replies to it are in test_hostile_pipeline.
        overrides={"endless reply": None}),
    "xlsx calc, files-backed": Family(
        ["xlsx", "calc", "budget.xlsx"], "pipeline", "api", "/v0/orgs/org_1/files/{file}/xlsx/calc",
        env=FILES_ENV, files=["budget.xlsx"], parse="parsing calc response",
        # The family's endless reply is the one to its write-back download.
        overrides={"endless reply": None}),
    "xlsx calc, its write-back download": Family(
        ["xlsx", "calc", "budget.xlsx"], "pipeline", "api", "/v0/orgs/org_1/files/{file}/content",
        env=FILES_ENV, files=["budget.xlsx"], wrap="downloading updated file: ",
        overrides={
            # curl sends a request again, once, when a reused connection
            # closes before any reply: the download follows the calc on the
            # same connection, so this drop is recovered from.
            "connection reset before the reply": ("ok", 2),
            # Not a workbook: kept beside it for inspection, the workbook untouched.
            "truncated JSON body": (1, NOT_A_WORKBOOK.format(why="no workbook signature"), 1, KEPT_ASIDE),
            "body that is not JSON": (1, NOT_A_WORKBOOK.format(why="no workbook signature"), 1, KEPT_ASIDE),
            "empty 200": (1, NOT_A_WORKBOOK.format(why="empty"), 1, KEPT_ASIDE),
            # It starts like one, but its archive ends nowhere.
            "a workbook cut short": (
                1, NOT_A_WORKBOOK.format(why="not a whole zip archive: no end of central directory record"), 1,
                KEPT_ASIDE),
        }),
    "read of a URL": Family(
        ["read", "{api}/docs/a.md"], "pipeline", "api", "/v0/read",
        run_queue={"/docs/a.md": [doc("# Notes\n\nintro\n")]}, parse="parsing read response"),
    "read of a URL, its download": Family(
        ["read", "{api}/docs/b.md"], "download", "api", "/docs/b.md",
        run_queue={"/docs/b.md": [doc("# Notes\n\nintro\n")]},
        # The body is the document: whatever it holds goes to the service as it is.
        overrides={"truncated JSON body": None, "body that is not JSON": None, "empty 200": None}),
    "auth login, agent mode": Family(
        # A sign-in stopped at the organisation choice, resumed with --org:
        # it starts with the saved session, so no code has to be approved.
        ["auth", "login", "--json", "--org", "org_1"], "management", "management", "/v0/auth/get-session",
        setup=lambda run: write_config(run, {"v": 1, "session_token": "session-1"}), warm_up=False),
    "gsheets lint": Family(
        ["gsheets", "lint", "gs://sheet_1"], "pipeline", "api", "/v0/orgs/org_1/gsheets/sheet_1/lint",
        setup=gsheets_setup, parse="parsing lint response",
        # Any failed exchange of the session reads as an expired session,
        # an unreachable management service included.
        overrides={"management service down": (1, SESSION_EXPIRED, 0)}),
    "xlsx rpc, files-backed": Family(
        ["xlsx", "rpc", "budget.xlsx"], "rpc", "api", "/v0/orgs/org_1/files/{file}/xlsx/ws",
        env=FILES_ENV, files=["budget.xlsx"], stdin=LIST + "\n",
        # The service closing with 4404 means the upload it was bound to is
        # gone: uploaded again, a new session, the same line sent again.
        overrides={"WebSocket closed with 4404": ("ok", 1)}),
    "gsheets rpc": Family(
        ["gsheets", "rpc", "gs://sheet_1"], "rpc", "api", "/v0/orgs/org_1/gsheets/ws",
        setup=gsheets_setup, stdin=LIST + "\n",
        overrides={"management service down": (1, SESSION_EXPIRED, 0),
                   # Answers are relayed as they came, unread.
                   "truncated JSON body": ("printed", '{"id":"1","ok":tr\n', 1),
                   "body that is not JSON": ("printed", "<html>hello</html>\n", 1),
                   "empty 200": ("printed", "\n", 1)}),
    "pptx render, files-backed": Family(
        ["pptx", "render", "deck.pptx", "--slide", "1", "-o", "slide.png"], "pipeline", "api",
        "/v0/orgs/org_1/files/{file}/pptx/render", env=FILES_ENV, files=["deck.pptx"],
        overrides={
            "truncated JSON body": (1, "render response is not an image (application/json, 34 bytes)\n", 1),
            "body that is not JSON": (1, "render response is not an image (text/html, 18 bytes)\n", 1),
            "empty 200": (1, "render response is not an image (application/octet-stream, 0 bytes)\n", 1),
        }),
}


# --- the faults ----------------------------------------------------------------------

def raw(data):
    return {"raw_base64": base64.b64encode(data).decode()}


def retry_after_date(seconds):
    # Whole seconds on the wire: the pause is between seconds - 1 and seconds.
    return email.utils.formatdate(int(time.time()) + seconds, usegmt=True)


JSON = {"Content-Type": "application/json"}
MB = 1 << 20
# fault -> the replies queued for the family's request (None: no reply queued)
FAULTS = {
    "503 three times": lambda: [api_error(503, "unavailable", "down for maintenance")] * 3,
    "429, Retry-After in seconds": lambda: [{"status": 429, "headers": {"Retry-After": "1"}}],
    "429, Retry-After as an HTTP date": lambda: [{"status": 429, "headers": {"Retry-After": retry_after_date(2)}}],
    "408": lambda: [{"status": 408}],
    "501": lambda: [api_error(501, "not_implemented", "nope")],
    "connection reset before the reply": lambda: [{"drop": True}],
    "connection reset in the body": lambda: [raw(
        b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 1000\r\n\r\n{\"diagn")],
    "truncated JSON body": lambda: [{"headers": JSON, "body_base64": base64.b64encode(
        b'{"diagnostics": [{"severity": "Err').decode()}],
    "body that is not JSON": lambda: [{"body": "<html>hello</html>", "headers": {"Content-Type": "text/html"}}],
    "empty 200": lambda: [{"status": 200}],
    "a workbook cut short": lambda: [{"body_base64": base64.b64encode(
        (EXAMPLES / "budget.xlsx").read_bytes()[:2000]).decode()}],
    "management service down": None,
    "endless reply": lambda: [endless()],
    # On the WebSocket of an RPC session, at the first request.
    "WebSocket closed with 1011": None,
    "WebSocket closed with 4404": None,
    "70 MiB WebSocket message": None,
    # A download goes to a file, held to the largest document the service
    # accepts: 200 MB of it are refused, and memory stays flat meanwhile.
    "200 MB download": lambda: [huge(200 * MB, length=True)],
}

# What the RPC families get instead of a queued reply: the session scripted
# (see the emulator's control module). A reply that is not the JSON expected
# is sent as the answer to the first request, not as an HTTP reply.
RPC_ACTIONS = {
    "truncated JSON body": [{"reply": '{"id":"1","ok":tr'}],
    "body that is not JSON": [{"reply": "<html>hello</html>"}],
    "empty 200": [{"reply": ""}],
    "WebSocket closed with 1011": [{"close": 1011, "reason": "internal error"}],
    "WebSocket closed with 4404": [{"close": 4404, "reason": "file gone"}],
    "70 MiB WebSocket message": [{"pad_to": 70 * MB}],
}

RESET = "request failed ({peer}: Empty reply from server)"
CUT = "request failed ({peer}: transfer closed with 993 bytes remaining to read)"

# fault -> ("ok" and requests seen) or (exit status, stderr, requests seen)
PIPELINE = {
    "503 three times": (1, "API error 503: unavailable \u2014 down for maintenance\n", 3),
    "429, Retry-After in seconds": ("ok", 2),
    "429, Retry-After as an HTTP date": ("ok", 2),
    "408": ("ok", 2),
    "501": (1, "API error 501: not_implemented \u2014 nope\n", 1),
    "connection reset before the reply": (1, f"API request failed after 1 attempt(s): {RESET}\n", 1),
    "connection reset in the body": (1, f"reading response after 1 attempt(s): {CUT}\n", 1),
    "truncated JSON body": (1, "{parse}: unexpected end of JSON input\n", 1),
    "body that is not JSON": (1, "{parse}: invalid character '<' looking for beginning of value\n", 1),
    "empty 200": (1, "{parse}: unexpected end of JSON input\n", 1),
    "management service down": ("ok", 1),
    "endless reply": (1, "reading response after 1 attempt(s): response body larger than 128 MiB ({peer})\n", 1),
    "reply slower than the deadline": ("ok", 2),
}
# One attempt, no pipeline: auth login's exchanges with the management service.
MANAGEMENT = {
    "503 three times": (1, "failed to get session: HTTP 503\n", 1),
    "429, Retry-After in seconds": (1, "failed to get session: HTTP 429\n", 1),
    "429, Retry-After as an HTTP date": (1, "failed to get session: HTTP 429\n", 1),
    "408": (1, "failed to get session: HTTP 408\n", 1),
    "501": (1, "failed to get session: HTTP 501\n", 1),
    "connection reset before the reply": (1, f"failed to get session: {RESET}\n", 1),
    "connection reset in the body": (1, f"failed to get session: {CUT}\n", 1),
    "truncated JSON body": (1, "failed to get session: parse error at line 1, column 35: syntax error while "
                               "parsing value - invalid string: missing closing quote\n", 1),
    "body that is not JSON": (1, "failed to get session: parse error at line 1, column 1: syntax error while "
                                 "parsing value - invalid literal\n", 1),
    "empty 200": (1, "failed to get session: parse error at line 1, column 1: syntax error while parsing "
                     "value - unexpected end of input; expected '[', '{{', or a literal\n", 1),
    "management service down": (1, "failed to get session: connection refused ({down})\n", 0),
    "endless reply": (1, "failed to get session: response body larger than 1 MiB ({peer})\n", 1),
    "reply slower than the deadline": (
        1, "failed to get session: request timed out after 30s ({peer})\n", 1),
}
# One attempt, no credentials: the download of `read <url>`.
DOWNLOAD = {
    "503 three times": (1, "downloading URL: HTTP 503\n", 1),
    "429, Retry-After in seconds": (1, "downloading URL: HTTP 429\n", 1),
    "429, Retry-After as an HTTP date": (1, "downloading URL: HTTP 429\n", 1),
    "408": (1, "downloading URL: HTTP 408\n", 1),
    "501": (1, "downloading URL: HTTP 501\n", 1),
    "connection reset before the reply": (1, f"downloading URL: {RESET}\n", 1),
    "connection reset in the body": (1, f"downloading URL: {CUT}\n", 1),
    "management service down": ("ok", 1),
    "200 MB download": (1, "downloading URL: http://{peer}/docs/b.md is larger than 25 MiB, the largest "
                           "document the service accepts\n", 1),
    "reply slower than the deadline": (
        1, f"downloading URL: request timed out after {DEADLINE_S}s ({{peer}})\n", 1),
}
# One attempt at the upgrade, then one session: `xlsx rpc` and `gsheets rpc`.
RPC = {
    "503 three times": (1, "opening RPC websocket: HTTP 503: the server refused the upgrade\n", 1),
    "429, Retry-After in seconds": (1, "opening RPC websocket: HTTP 429: the server refused the upgrade\n", 1),
    "429, Retry-After as an HTTP date": (
        1, "opening RPC websocket: HTTP 429: the server refused the upgrade\n", 1),
    "408": (1, "opening RPC websocket: HTTP 408: the server refused the upgrade\n", 1),
    "501": (1, "opening RPC websocket: HTTP 501: the server refused the upgrade\n", 1),
    "connection reset before the reply": (
        1, "opening RPC websocket: connection closed by the server during the upgrade\n", 1),
    # A 200 in place of the upgrade: refused, whatever its body.
    "connection reset in the body": (1, "opening RPC websocket: HTTP 200: the server refused the upgrade\n", 1),
    "truncated JSON body": (1, "parsing RPC response: invalid character ' ' in literal true (expecting 'u')\n", 1),
    "body that is not JSON": (1, "parsing RPC response: invalid character '<' looking for beginning of value\n", 1),
    "empty 200": (1, "parsing RPC response: unexpected end of JSON input\n", 1),
    "management service down": ("ok", 1),
    "endless reply": (1, "opening RPC websocket: HTTP 200: the server refused the upgrade\n", 1),
    "WebSocket closed with 1011": (
        1, "reading RPC response: connection closed by the server (status 1011: internal error)\n", 1),
    "WebSocket closed with 4404": (
        1, "reading RPC response: connection closed by the server (status 4404: file gone)\n", 1),
    "70 MiB WebSocket message": (1, "reading RPC response: message larger than 64 MiB\n", 1),
    # The whole opening handshake is bounded by 30 seconds.
    "reply slower than the deadline": (1, "opening RPC websocket: request timed out after 30s ({peer})\n", 1),
}
BY_KIND = {"pipeline": PIPELINE, "management": MANAGEMENT, "download": DOWNLOAD, "rpc": RPC}


def expected(family, fault):
    """(exit status or "ok", stderr or None, requests seen, files that may appear)
    or None where the fault does not apply."""
    fam = FAMILIES[family]
    want = fam.overrides[fault] if fault in fam.overrides else BY_KIND[fam.kind].get(fault)
    if want is None:
        return None
    if want[0] == "ok":
        return "ok", None, want[1], set()
    if want[0] == "printed":
        return "printed", want[1], want[2], set()
    status, err, hits, *aside = want
    if fam.kind == "pipeline" and fault not in fam.overrides:
        err = fam.wrap + err.replace("{parse}", fam.parse)
    return status, err, hits, aside[0] if aside else set()


# --- one faulted run -----------------------------------------------------------------

@dataclass
class Outcome:
    status: int
    out: str
    err: str
    took: float
    hits: int
    changed: set
    added: set
    peak_kib: int


class Case:
    """A family's command prepared in runner (warmed up), then started with one fault."""

    def __init__(self, runner, family):
        self.run, self.fam = runner, FAMILIES[family]
        emu = runner.emu
        emu.set_state(api_keys={KEY: ["org_1"]})
        for name in self.fam.files:
            sample(runner, name)
        if self.fam.setup:
            self.fam.setup(runner)
        self.args = [a.format(api=emu.api_url) for a in self.fam.args]
        self.success = None
        if self.fam.warm_up:
            self._queue_run_replies()
            r = runner(*self.args, env=self.fam.env, input=self.fam.stdin)
            assert r.returncode in (0, 2), r.stderr
            self.success = (r.returncode, r.stdout, r.stderr)
        entries = cache_entries(runner)
        self.path = self.fam.path.format(file=next(iter(entries.values()))["file_id"] if entries else "")

    def start(self, fault):
        runner, emu = self.run, self.run.emu
        self.before = snapshot(runner)
        self.seen = len(self._hits())
        env = {**runner.base_env(), **self.fam.env}
        if fault == "management service down":
            self.down = f"127.0.0.1:{free_port()}"
            env["TOLVO_MANAGEMENT_API_URL"] = "http://" + self.down
        elif self.fam.kind == "rpc" and fault in RPC_ACTIONS:
            self.down = None
            emu.rpc(*RPC_ACTIONS[fault])
        else:
            self.down = None
            replies = [SLOW] if fault == "reply slower than the deadline" else FAULTS[fault]()
            emu.queue(self.path, replies, service=self.fam.service)
            for path, more in self.fam.fault_queue.get(fault, {}).items():
                emu.queue(path, more)
        self._queue_run_replies()
        self.out, self.err = runner.tmp.parent / "stdout", runner.tmp.parent / "stderr"
        stdin = runner.tmp.parent / "stdin"
        stdin.write_text(self.fam.stdin)
        with open(self.out, "wb") as o, open(self.err, "wb") as e, open(stdin, "rb") as i:
            self.started = time.monotonic()
            self.proc = subprocess.Popen([runner.default_bin, *self.args], cwd=runner.cwd, env=env,
                                         stdin=i, stdout=o, stderr=e)

    def _queue_run_replies(self):
        for path, replies in self.fam.run_queue.items():
            self.run.emu.queue(path, replies)

    def _hits(self):
        return [q for q in self.run.emu.requests(self.fam.service) if q["path"] == self.path]

    def finish(self, timeout=30):
        status, usage = wait_with_usage(self.proc, self.args, timeout)
        self.proc.returncode = status
        took = time.monotonic() - self.started
        after = snapshot(self.run)
        changed = {k for k in self.before if self.before[k] != after.get(k)}
        out = self.out.read_text(errors="replace")
        if status >= 0:  # a run ended by a signal may have been cut anywhere
            check_json_output(self.args, out)
        return Outcome(status, out, self.err.read_text(errors="replace"),
                       took, len(self._hits()) - self.seen, changed, set(after) - set(self.before),
                       usage.ru_maxrss)


def check(case, outcome, family, fault):
    want_status, want_err, want_hits, aside = expected(family, fault)
    emu = case.run.emu
    peer = (emu.api_url if case.fam.service == "api" else emu.management_url).split("://", 1)[1]
    print(f"{family} / {fault}: exit {outcome.status}, peak {outcome.peak_kib} KiB, {outcome.took:.2f} s")
    assert KEY not in outcome.out + outcome.err
    if want_status == "ok":
        assert (outcome.status, outcome.out, outcome.err) == case.success
        assert outcome.added == set()
    elif want_status == "printed":
        assert (outcome.status, outcome.out, outcome.err) == (0, want_err, "")
        assert (outcome.changed, outcome.added) == (set(), set())
    else:
        want_err = want_err.format(peer=peer, down=case.down)
        assert (outcome.status, outcome.err) == (want_status, want_err)
        # A sign-in's event stream ends with the failure as its last event;
        # other families print nothing on stdout.
        if case.fam.args[:2] == ["auth", "login"]:
            assert json.loads(outcome.out)["type"] == "login_failed"
            assert json.loads(outcome.out)["error"]["message"] == want_err[:-1]
        else:
            assert outcome.out == ""
        # Nothing changed, nothing left behind (but what is kept aside on purpose).
        assert outcome.changed == set()
        assert outcome.added == aside
    assert outcome.hits == want_hits


def check_memory(outcome, limit_kib=PEAK_LIMIT_KB):
    """The peak bound, checked last: under the sanitizers it skips the test."""
    check_peak(outcome.peak_kib, limit_kib, "peak KiB")


CELLS = [(family, fault) for family in FAMILIES for fault in FAULTS if expected(family, fault)]


@pytest.mark.parametrize("family, fault", CELLS, ids=[f"{a} / {b}" for a, b in CELLS])
def test_fault(emu, run, family, fault):
    case = Case(run, family)
    case.start(fault)
    outcome = case.finish()
    check(case, outcome, family, fault)
    if fault.startswith("429") and expected(family, fault)[0] == "ok":
        assert outcome.took >= 1.0  # the Retry-After pause was obeyed
    check_memory(outcome, 64 * 1024 if fault == "200 MB download" else PEAK_LIMIT_KB)


# --- replies slower than the attempt deadline -------------------------------------------

SLOW_FAMILIES = [f for f in FAMILIES if expected(f, "reply slower than the deadline")]


@pytest.fixture(scope="session")
def slow_runs(tmp_path_factory, tolvo_bin):
    """Every family's command against a reply slower than the deadline, all
    started at once on an emulator of their own."""
    root = tmp_path_factory.mktemp("slow")
    emu = start_emulator(root / "emulator.log")
    cases = {family: Case(Runner(root / str(i), emu, tolvo_bin), family)
             for i, family in enumerate(SLOW_FAMILIES)}
    for case in cases.values():
        case.start("reply slower than the deadline")
    yield cases
    for case in cases.values():
        if case.proc.poll() is None:
            case.proc.kill()
            case.proc.wait()
    emu.stop()


@pytest.fixture(scope="module", autouse=True)
def _start_slow_runs(slow_runs):
    """Starts them with the module's first test."""



@pytest.mark.last
@pytest.mark.parametrize("family", SLOW_FAMILIES)
def test_reply_slower_than_the_deadline(slow_runs, family):
    case = slow_runs[family]
    outcome = case.finish(timeout=3 * DEADLINE_S)
    check(case, outcome, family, "reply slower than the deadline")
    if FAMILIES[family].kind not in ("management", "rpc"):
        assert outcome.took >= DEADLINE_S
    check_memory(outcome)
