"""`tolvo pptx exec` against the emulator, stateless and files-backed: the
request, --save write-back (whole replacement, mode, cache), --create,
JSON and human output with images, and the checks that stop a run before
any request."""

import base64
import json
import os
import stat

import pytest

from workbooks import EXAMPLES, MODES, sample, calls, cache_entries

FILES_ENV = MODES["files"][0]
PPTX = "application/vnd.openxmlformats-officedocument.presentationml.presentation"
EDIT = 'pptx.setText(1, "Title", "Annual review")'


def deck(run, as_name="deck.pptx"):
    return sample(run, "deck.pptx", as_name)


def exec_images(run):
    return sorted(p for p in run.tmp.iterdir() if p.name.startswith("tolvo-pptx-exec-"))


def slide_texts(data):
    import sys
    sys.path.insert(0, str(EXAMPLES.parent))
    from emulator.pptx import read_pptx
    return [[text for _, _, text in shapes] for shapes in read_pptx(data)]


def with_session(run):
    # A saved session would be exchanged at the management service first.
    run.config_dir.mkdir(parents=True, exist_ok=True)
    (run.config_dir / "config.json").write_text(
        json.dumps({"v": 1, "session_token": "session-1", "session_org_id": "org_1"}))


def test_request_and_human_output(emu, run, mode):
    kind, env, prefix = mode
    deck(run)
    r = run("pptx", "exec", "deck.pptx", "--code", 'console.log("hi"); return {"n": 1}', "--locale", "de_DE",
            env=env)
    assert (r.returncode, r.stdout, r.stderr) == (0, 'hi\n{\n  "n": 1\n}\n', "")
    (req,) = [q for q in emu.requests() if q["path"].endswith("/pptx/exec")]
    assert req["headers"]["accept-language"] == "de-DE"
    if kind == "stateless":
        assert (req["path"], req["query"]) == (prefix + "/pptx/exec", "locale=de-DE")
        assert [(p["name"], p["filename"], p["content_type"]) for p in req["multipart"]] == [
            ("file", "deck.pptx", PPTX), ("exec", None, None)]
    else:
        assert (req["path"], req["query"]) == (prefix + "/files/file_1/pptx/exec", "locale=de-DE&revision=rev_1")
        assert req["json"]["code"] == 'console.log("hi"); return {"n": 1}'


def test_save_replaces_the_deck_whole_keeping_its_mode(emu, run, mode):
    kind, env, _ = mode
    path = deck(run)
    path.chmod(0o640)
    r = run("pptx", "exec", "deck.pptx", "--save", "--code", EDIT, env=env)
    assert (r.returncode, r.stderr) == (0, "")
    assert slide_texts(path.read_bytes())[0] == ["Annual review", "Prepared for the board"]
    assert stat.S_IMODE(path.stat().st_mode) == 0o640
    assert sorted(p.name for p in run.cwd.iterdir()) == ["deck.pptx"]
    if kind == "files":
        assert calls(emu)[-1] == ("GET", "/v0/orgs/org_1/files/file_1/content")
        (entry,) = cache_entries(run).values()
        assert entry["revision_id"] == "rev_2"
        # The cache knows the new content: the next command uploads nothing.
        before = len(emu.requests())
        assert run("pptx", "lint", "deck.pptx", env=env).returncode == 2
        assert calls(emu)[before:] == [("GET", "/v0/orgs/org_1/files/file_1/pptx/lint")]


def test_without_save_nothing_is_written(emu, run, mode):
    _, env, _ = mode
    path = deck(run)
    original = path.read_bytes()
    r = run("pptx", "exec", "deck.pptx", "--code", EDIT, env=env)
    assert r.returncode == 0
    assert path.read_bytes() == original


@pytest.mark.parametrize("save", [False, True])
def test_create(emu, run, save):
    r = run("pptx", "exec", "new.pptx", "--create", *(["--save"] if save else []),
            "--code", 'pptx.addSlide("Hello")', env=FILES_ENV)
    assert (r.returncode, r.stderr) == (0, "")
    # Always the stateless request: nothing is uploaded for a new deck.
    (req,) = emu.requests()
    assert (req["path"], req["query"]) == ("/v0/orgs/org_1/pptx/exec", "create=true" + ("&save=true" if save else ""))
    assert [p["name"] for p in req["multipart"]] == ["exec"]
    created = run.cwd / "new.pptx"
    if save:
        assert slide_texts(created.read_bytes()) == [["Hello"]]
        assert stat.S_IMODE(created.stat().st_mode) == 0o644 & ~0o022
    else:
        assert not created.exists()


def test_create_save_without_file_bytes(emu, run):
    emu.queue("/v0/pptx/exec", [{"body": {"ok": True, "stdout": "", "result": "true"}}])
    r = run("pptx", "exec", "new.pptx", "--create", "--save", "--code", "return true")
    assert (r.returncode, r.stdout, r.stderr) == (1, "", "creating PPTX file: expected file bytes in response\n")
    assert list(run.cwd.iterdir()) == []


def test_json_with_save_prints_no_file_and_writes_no_image(emu, run):
    deck(run)
    r = run("pptx", "--json", "exec", "deck.pptx", "--save", "--code", EDIT + '; emitImage("png")')
    assert (r.returncode, r.stderr) == (0, "")
    doc = json.loads(r.stdout)
    assert "file" not in doc and len(doc["images"]) == 1
    assert exec_images(run) == []


def test_failed_script_prints_error_and_both_images(emu, run, mode):
    _, env, _ = mode
    deck(run)
    r = run("pptx", "exec", "deck.pptx", "--code",
            'emitImage("png"); emitImage("jpeg"); throw new Error("boom")', env=env)
    assert (r.returncode, r.stderr) == (1, "")
    lines = r.stdout.splitlines()
    assert lines[0] == "Error (SCRIPT_ERROR): boom"
    assert sorted(lines[1:]) == [str(p) for p in exec_images(run)]
    assert [os.path.splitext(line)[1] for line in lines[1:]] == [".png", ".jpg"]


@pytest.mark.parametrize("reply, problem", [("", "empty"), ("<html>502</html>", "not zip-based")])
def test_reply_that_is_no_deck_is_saved_beside(emu, run, reply, problem):
    path = deck(run)
    original = path.read_bytes()
    emu.queue("/v0/pptx/exec", [{"body": {"ok": True, "stdout": "",
                                           "file": base64.b64encode(reply.encode()).decode()}}])
    r = run("pptx", "exec", "deck.pptx", "--save", "--code", EDIT)
    assert (r.returncode, r.stdout) == (1, "")
    assert r.stderr == (f"writing PPTX file: the returned content is not a presentation ({problem}); "
                        "deck.pptx is unchanged, the content is in deck.pptx.not-a-presentation\n")
    assert path.read_bytes() == original
    assert (run.cwd / "deck.pptx.not-a-presentation").read_bytes() == reply.encode()


# --- checks before any request ---------------------------------------------------------

def _setup(run, case):
    if case == "existing":
        deck(run, "new.pptx")
    elif case == "parent is a file":
        (run.cwd / "file").write_text("x")
    elif case == "directory":
        (run.cwd / "dir.pptx").mkdir()
    elif case == "fifo":
        os.mkfifo(run.cwd / "pipe.pptx")
    else:
        deck(run)


@pytest.mark.parametrize("case, args, want", [
    ("deck", ["deck.ppt", "--code", "1"], "PPTX path must end in .pptx"),
    ("deck", ["deck", "--code", "1"], "PPTX path must end in .pptx"),
    ("deck", ["new.ppt", "--create", "--code", "1"], "PPTX path must end in .pptx"),
    ("existing", ["new.pptx", "--create", "--code", "1"], "--create requires a target path that does not already exist"),
    ("deck", ["missing/new.pptx", "--create", "--code", "1"], "parent directory does not exist: missing"),
    ("parent is a file", ["file/new.pptx", "--create", "--code", "1"], "parent path is not a directory: file"),
    ("directory", ["dir.pptx", "--code", "1"], "PPTX path is a directory: dir.pptx"),
    ("deck", ["gone.pptx", "--code", "1"], "checking PPTX file: stat gone.pptx: no such file or directory"),
    ("fifo", ["pipe.pptx", "--save", "--code", "1"], "pipe.pptx: not a regular file (FIFO)"),
    ("deck", ["deck.pptx", "--code", "1", "--stdin"], "--code, --script, --stdin, and --expr are mutually exclusive"),
    ("deck", ["deck.pptx"], "exactly one of --code, --script, --stdin, or --expr is required"),
    ("deck", ["deck.pptx", "--code", ""], "exec code must not be empty"),
    ("deck", ["deck.pptx", "--expr", "a; b"], "--expr is for single expressions; use --code for multi-statement scripts"),
    ("deck", ["deck.pptx", "--code", "1", "--timeout-ms", "0"], "--timeout-ms must be > 0"),
])
@pytest.mark.parametrize("env", [{}, FILES_ENV], ids=["stateless", "files"])
def test_local_failures_come_before_any_request(emu, run, case, args, want, env):
    _setup(run, case)
    with_session(run)
    r = run("pptx", "exec", *args, env=env, input="")
    assert (r.returncode, r.stdout, r.stderr) == (1, "", want + "\n")
    assert emu.requests() == [] and emu.requests("management") == []


def test_upper_case_extension_is_accepted(emu, run):
    deck(run, "deck.PPTX")
    r = run("pptx", "exec", "deck.PPTX", "--code", "return 1")
    assert (r.returncode, r.stdout, r.stderr) == (0, "1\n", "")
