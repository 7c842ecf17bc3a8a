"""End-to-end fixtures: one emulator per test session, reset before each test,
and a runner that starts the built program in a clean, per-test environment.

Fixtures: emu, run, tolvo_bin, driver_bin, unused_port, tls_files,
spawn_emulator. Helpers: free_port(), check_json_output(). Marker: last.

Every run of the program with --json has its standard output checked
against the command's JSON Schema (schemas/): a change of a document's
shape fails the test that saw it.
"""

import json
import os
import select
import signal
import socket
import ssl
import subprocess
import time
import urllib.error
import urllib.request
from pathlib import Path
from types import SimpleNamespace

import pytest
from jsonschema import Draft202012Validator

REPO = Path(__file__).resolve().parents[2]
PYTHON = "/usr/bin/python3"
# A hang guard only: a loaded CI machine can take seconds to start Python.
START_LIMIT = 30.0
# Let sanitizer and coverage runs keep their settings inside the clean environment.
PASSTHROUGH = ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "GCOV_PREFIX",
               "GCOV_PREFIX_STRIP", "LLVM_PROFILE_FILE")


def free_port():
    """A loopback port with nothing listening on it (connections are refused)."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Emulator:
    """A running emulator process and its control interface."""

    def __init__(self, proc, api_url, management_url, log_path, cafile=None):
        self.proc = proc
        self.api_url = api_url
        self.management_url = management_url
        self.log_path = log_path
        self._ssl = ssl.create_default_context(cafile=str(cafile)) if cafile else None

    # --- control interface ---------------------------------------------------

    def _call(self, method, path, payload=None, raw=False):
        data = None if payload is None else json.dumps(payload).encode()
        req = urllib.request.Request(self.api_url + path, data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(req, timeout=10, context=self._ssl) as resp:
                body = resp.read()
        except urllib.error.HTTPError as exc:
            raise AssertionError(
                f"emulator control {method} {path}: {exc.code} {exc.read()!r}") from None
        except OSError as exc:
            raise AssertionError(
                f"emulator control {method} {path} failed: {exc}\n{self.log()}") from None
        return body if raw else json.loads(body)

    def reset(self):
        self._call("POST", "/_emu/reset", {})

    def queue(self, path, replies, method=None, service="api"):
        """Answer the next len(replies) requests to (service, method, path)
        with these replies, in order; see the emulator's control module."""
        wanted = {"path": path, "replies": list(replies), "service": service}
        if method is not None:
            wanted["method"] = method
        self._call("POST", "/_emu/queue", wanted)

    def requests(self, service="api"):
        """Requests received by a service (None: both), in arrival order."""
        query = "" if service is None else f"?service={service}"
        return self._call("GET", "/_emu/requests" + query)["requests"]

    def request_body(self, index, service="api"):
        """Raw bytes of the index-th request (0-based) of a service."""
        return self._call("GET", f"/_emu/body?service={service}&index={index}", raw=True)

    def set_state(self, **patch):
        """Merge into the state: objects merge key by key, None deletes a key,
        other values replace."""
        return self._call("POST", "/_emu/state", patch)

    def state(self):
        return self._call("GET", "/_emu/state")

    @property
    def ws_url(self):
        """The API base URL with the ws or wss scheme."""
        return "ws" + self.api_url[len("http"):]

    def rpc(self, *actions):
        """Script the RPC sessions (see the emulator's control module)."""
        self._call("POST", "/_emu/rpc", {"actions": list(actions)})

    def rpc_log(self, max_text=None):
        """Every RPC session so far: messages received, closes, ..."""
        query = "" if max_text is None else f"?max_text={max_text}"
        return self._call("GET", "/_emu/rpc/log" + query)["sessions"]

    # --- process -------------------------------------------------------------

    def log(self):
        try:
            return "emulator stderr:\n" + Path(self.log_path).read_text(errors="replace")
        except OSError:
            return ""

    def alive(self):
        return self.proc.poll() is None

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        if self.proc.stdout:
            self.proc.stdout.close()


def start_emulator(log_path, *args, cafile=None):
    """Start `python3 -m emulator` on free ports and wait for its two URL lines."""
    log = open(log_path, "wb")
    proc = subprocess.Popen(
        [PYTHON, "-m", "emulator", "--api-port", "0", "--management-port", "0", *args],
        cwd=REPO, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=log)
    log.close()
    urls, buf = {}, b""
    deadline = time.monotonic() + START_LIMIT
    fd = proc.stdout.fileno()
    while len(urls) < 2:
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([fd], [], [], left)[0]:
            break
        chunk = os.read(fd, 4096)
        if not chunk:
            break
        buf += chunk
        complete = buf[:buf.rfind(b"\n") + 1]  # a line counts once it has ended
        for line in complete.decode(errors="replace").splitlines():
            key, sep, value = line.partition("=")
            if sep and key in ("api_url", "management_url"):
                urls[key] = value.strip()
    emu = Emulator(proc, urls.get("api_url"), urls.get("management_url"), log_path, cafile)
    if len(urls) < 2:
        emu.stop()
        raise RuntimeError(f"emulator did not start (stdout {buf!r})\n{emu.log()}")
    return emu


def pytest_configure(config):
    config.addinivalue_line(
        "markers", "last: runs after every other test, so that a long wait started "
                   "earlier passes while they run")


def pytest_collection_modifyitems(items):
    items.sort(key=lambda item: item.get_closest_marker("last") is not None)


@pytest.fixture(scope="session")
def _emulator(tmp_path_factory):
    emu = start_emulator(tmp_path_factory.mktemp("emulator") / "stderr.log")
    yield emu
    emu.stop()


@pytest.fixture
def emu(_emulator):
    """The session's emulator, reset to its default state."""
    if not _emulator.alive():
        pytest.fail("the emulator has exited\n" + _emulator.log())
    _emulator.reset()
    return _emulator


@pytest.fixture
def spawn_emulator(tmp_path):
    """Start an extra emulator for this test, e.g. with TLS:
    spawn_emulator("--tls-cert", cert, "--tls-key", key, cafile=ca)."""
    started = []

    def spawn(*args, cafile=None):
        emu = start_emulator(tmp_path / f"emulator-{len(started)}.log",
                             *map(str, args), cafile=cafile)
        started.append(emu)
        return emu

    yield spawn
    for emu in started:
        emu.stop()


@pytest.fixture(scope="session")
def tls_files(tmp_path_factory):
    """A throw-away CA and a server certificate for 127.0.0.1, ::1 and
    localhost: attributes ca, cert, key (paths)."""
    d = tmp_path_factory.mktemp("tls")

    def openssl(*args):
        subprocess.run(["openssl", *args], cwd=d, check=True, capture_output=True)

    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    openssl("req", "-x509", *ec, "-keyout", "ca.key", "-out", "ca.pem", "-days", "2",
            "-subj", "/CN=tolvo test CA",
            "-addext", "basicConstraints=critical,CA:TRUE",
            "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    openssl("req", *ec, "-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=127.0.0.1")
    (d / "ext.cnf").write_text(
        "subjectAltName=IP:127.0.0.1,IP:::1,DNS:localhost\n"
        "basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n")
    openssl("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
            "-CAcreateserial", "-out", "server.pem", "-days", "2", "-extfile", "ext.cnf")
    return SimpleNamespace(ca=d / "ca.pem", cert=d / "server.pem", key=d / "server.key")


@pytest.fixture
def unused_port():
    return free_port()


@pytest.fixture(scope="session")
def tolvo_bin():
    return os.environ.get("TOLVO_BIN") or str(REPO / "build" / "tolvo")


@pytest.fixture(scope="session")
def driver_bin():
    return os.environ.get("TOLVO_DRIVER") or str(REPO / "build" / "tolvo-driver")


SCHEMAS = REPO / "schemas"
# The xlsx relay re-encodes every answer it prints, so its standard output
# is JSON Lines with or without --json. (gsheets rpc passes the service's
# text through as it came: only its --json runs are checked.)
ALWAYS_JSON = {"xlsx-rpc"}
_validators = {}


def schema_name(args):
    """The schema file's name for a command line: its command words (flags
    and their values left out) joined by '-', as far as they name a command
    that has a schema; None when there is none or, except for the commands
    that always print JSON, without --json."""
    words = [str(a) for a in args]
    names = {p.name[:-len(".schema.json")] for p in SCHEMAS.glob("*.schema.json")}
    tops = {n.split("-")[0] for n in names}
    positional = [w for w in words if not w.startswith("-")]
    name = None
    for i, word in enumerate(positional):
        if word not in tops:
            continue
        if i + 1 < len(positional) and f"{word}-{positional[i + 1]}" in names:
            name = f"{word}-{positional[i + 1]}"
        elif word in names:
            name = word
        break
    if any(w in ("--json", "--json=true") for w in words) or name in ALWAYS_JSON:
        return name
    return None


def json_documents(text):
    """The JSON values in text, one after another (pretty documents and
    JSON Lines alike); fails the test on anything else."""
    decoder, docs, i = json.JSONDecoder(), [], 0
    while True:
        while i < len(text) and text[i] in " \t\r\n":
            i += 1
        if i == len(text):
            return docs
        try:
            doc, i = decoder.raw_decode(text, i)
        except json.JSONDecodeError as e:
            pytest.fail(f"standard output under --json is not JSON ({e}):\n{text[:2000]}")
        docs.append(doc)


def check_json_output(args, stdout, status=None):
    """Validates what a run with these arguments printed on standard output
    against the command's schema: one document, or one per value for the
    commands that print JSON Lines. Nothing to check without --json, nor
    for a group given no command word, which prints its help and succeeds."""
    name = schema_name(args)
    if name is None:
        return
    if status == 0 and "-" not in name and any(p.name.startswith(name + "-") for p in SCHEMAS.iterdir()):
        return
    if name not in _validators:
        schema = json.loads((SCHEMAS / f"{name}.schema.json").read_text())
        _validators[name] = (Draft202012Validator(schema), schema.get("x-tolvo-stream") == "jsonl")
    validator, stream = _validators[name]
    docs = json_documents(stdout)
    if not stream and len(docs) > 1:
        pytest.fail(f"{len(docs)} documents on standard output under --json:\n{stdout[:2000]}")
    for doc in docs:
        problems = sorted(validator.iter_errors(doc), key=lambda e: list(e.absolute_path))
        if problems:
            detail = "\n".join(f"  at {list(e.absolute_path)}: {e.message}" for e in problems[:10])
            pytest.fail(f"{name}.schema.json refuses a document of tolvo {' '.join(map(str, args))}:\n"
                        f"{detail}\n{json.dumps(doc, indent=2)[:2000]}")


class CheckedLines:
    """A child's standard output read line by line, each line checked as
    check_json_output checks a whole run's; anything else passes through."""

    def __init__(self, stream, args):
        self._stream, self._args = stream, [str(a) for a in args]

    def readline(self, *size):
        line = self._stream.readline(*size)
        text = line.decode(errors="replace") if isinstance(line, bytes) else line
        if text.strip():
            check_json_output(self._args, text)
        return line

    def __getattr__(self, name):
        return getattr(self._stream, name)


class Runner:
    """run(*args, env=None, input=None, timeout=30, bin=None) -> CompletedProcess
    with text stdout/stderr. The child sees only PATH, LANG, its own HOME,
    config folders, TMPDIR, and the emulator's two URLs; env entries override
    them and a None value removes one."""

    def __init__(self, tmp_path, emu, default_bin):
        self.home = tmp_path / "home"
        self.cwd = tmp_path / "work"
        self.tmp = tmp_path / "tmp"
        self.config_dir = self.home / ".config" / "tolvo"
        for d in (self.home, self.cwd, self.tmp):
            d.mkdir(parents=True, exist_ok=True)
        self.emu = emu
        self.default_bin = default_bin

    def base_env(self):
        env = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "LANG": "C.UTF-8",
            "HOME": str(self.home),
            "XDG_CONFIG_HOME": str(self.home / ".config"),
            "TOLVO_CONFIG_DIR": str(self.config_dir),
            # Keeps the revision cache (under the temp folder) private to the test.
            "TMPDIR": str(self.tmp),
            "TOLVO_API_URL": self.emu.api_url,
            "TOLVO_MANAGEMENT_API_URL": self.emu.management_url,
        }
        env.update({k: os.environ[k] for k in PASSTHROUGH if k in os.environ})
        return env

    def __call__(self, *args, env=None, input=None, timeout=30, bin=None):
        program = str(bin or self.default_bin)
        if not Path(program).is_file():
            pytest.fail(f"program not built: {program}")
        child_env = self.base_env()
        for key, value in (env or {}).items():
            if value is None:
                child_env.pop(key, None)
            else:
                child_env[key] = str(value)
        if isinstance(input, str):
            input = input.encode()
        proc = subprocess.run(
            [program, *map(str, args)], cwd=self.cwd, env=child_env, input=input,
            stdin=subprocess.DEVNULL if input is None else None,
            capture_output=True, timeout=timeout)
        out = proc.stdout.decode("utf-8", errors="replace")
        check_json_output(args, out, proc.returncode)
        return subprocess.CompletedProcess(
            proc.args, proc.returncode, out, proc.stderr.decode("utf-8", errors="replace"))


@pytest.fixture
def run(tmp_path, emu, tolvo_bin):
    return Runner(tmp_path, emu, tolvo_bin)


@pytest.fixture(params=["files", "stateless"])
def mode(request):
    """Runs a workbook test in both modes: (name, extra environment, path prefix)."""
    from workbooks import MODES
    env, prefix = MODES[request.param]
    return request.param, env, prefix
