"""`tolvo xlsx exec` against the emulator, stateless and files-backed: the
request it sends, human and JSON output, failed scripts with images, --save
write-back (bytes, permission bits, cache), --create, script sources (stdin
time-out and Ctrl-C included), input files and the checks that stop a run
before any request."""

import base64
import hashlib
import json
import re
import signal
import stat
import subprocess
import time
from pathlib import Path

import pytest

from processes import bound, sleeping_in, wait_for
from workbooks import MODES, sample, calls, cache_entries

FILES_ENV = MODES["files"][0]
XLSX = "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"
PNG = b"\x89PNG\r\n\x1a\n\x00\x00\x00\rIHDR\x00\x00\x00\x01\x00\x00\x00\x01\x08\x06\x00\x00\x00"
GIF = b"GIF89a\x01\x00\x01\x00\x80\x00\x00"


def exec_path(kind, prefix, file_id="file_1"):
    return prefix + ("/xlsx/exec" if kind == "stateless" else f"/files/{file_id}/xlsx/exec")


def exec_requests(emu):
    return [(i, r) for i, r in enumerate(emu.requests()) if r["path"].endswith("/xlsx/exec")]


def exec_field(emu, index, request):
    """The ExecRequest as sent: raw bytes of the "exec" field (multipart) or
    of the whole body (files-backed)."""
    body = emu.request_body(index)
    if request["multipart"] is None:
        return body
    boundary = re.search(r"boundary=(\S+)", request["headers"]["content-type"]).group(1).encode()
    for part in body.split(b"--" + boundary):
        head, _, data = part.partition(b"\r\n\r\n")
        if b'name="exec"' in head:
            return data[:-2]
    raise AssertionError("no exec field")


def sha(data):
    return hashlib.sha256(data).hexdigest()


def exec_images(run):
    return sorted(p for p in run.tmp.iterdir() if p.name.startswith("tolvo-exec-"))


def test_request_carries_source_input_locale_and_limits(emu, run, mode):
    kind, env, prefix = mode
    sample(run, "report.xlsx")
    r = run("xlsx", "--json", "exec", "report.xlsx", "--expr", " 1 + 2 ", "--input-json", '{"n": 1.50}',
            "--locale", "de_DE.UTF-8", "--timeout-ms", "5000", "--max-output-chars", "100", env=env)
    assert (r.returncode, r.stderr) == (0, "")
    doc = json.loads(r.stdout)
    assert doc == {"ok": True, "stdout": "",
                   "result": {"code": "return ( 1 + 2 );", "input": {"n": 1.5}, "locale": "de-DE"}}

    ((index, req),) = exec_requests(emu)
    assert (req["method"], req["path"]) == ("POST", exec_path(kind, prefix))
    assert req["headers"]["accept-language"] == "de-DE"
    sent = exec_field(emu, index, req)
    # The input's literals reach the service as typed: 1.50 is not rewritten.
    assert sent == (b'{"code":"return ( 1 + 2 );","input":{"n":1.50},"locale":"de-DE",'
                    b'"timeout_ms":5000,"max_output_chars":100}')
    if kind == "stateless":
        assert req["query"] == "locale=de-DE"
        parts = req["multipart"]
        assert [(p["name"], p["filename"], p["content_type"]) for p in parts] == [
            ("file", "report.xlsx", XLSX), ("exec", None, None)]
    else:
        assert req["query"] == "cache=true&locale=de-DE&revision=rev_1"
        assert req["headers"]["content-type"] == "application/json"


def test_locale_from_the_environment(emu, run):
    sample(run, "report.xlsx")
    assert run("xlsx", "exec", "report.xlsx", "--code", "return 1",
               env={"TOLVO_LOCALE": "fr_FR.UTF-8"}).returncode == 0
    # The test environment's LANG is C.UTF-8: no locale at all.
    assert run("xlsx", "exec", "report.xlsx", "--code", "return 1",
               env={"LC_MESSAGES": "POSIX"}).returncode == 0
    first, second = (r for _, r in exec_requests(emu))
    assert (first["query"], first["headers"].get("accept-language")) == ("locale=fr-FR", "fr-FR")
    assert (second["query"], second["headers"].get("accept-language")) == ("", None)


def test_human_output_sorts_the_result_json_keeps_it(emu, run):
    sample(run, "report.xlsx")
    code = 'console.log("hi"); return {"b": 1, "a": [2.50, 1e21]}'
    r = run("xlsx", "exec", "report.xlsx", "--code", code)
    assert (r.returncode, r.stderr) == (0, "")
    assert r.stdout == 'hi\n{\n  "a": [\n    2.5,\n    1e+21\n  ],\n  "b": 1\n}\n'

    r = run("xlsx", "--json", "exec", "report.xlsx", "--code", code)
    assert r.returncode == 0
    assert r.stdout == ('{\n  "ok": true,\n  "stdout": "hi\\n",\n  "result": {\n    "b": 1,\n'
                        '    "a": [\n      2.50,\n      1e21\n    ]\n  }\n}\n')


def test_failed_script_prints_output_error_and_images(emu, run, mode):
    kind, env, _ = mode
    book = sample(run, "report.xlsx")
    original = book.read_bytes()
    code = ('console.log("before"); emitImage("png"); emitImage("webp"); '
            'xlsx.setCell(wb, "Sales!A9", 1); throw new Error("boom")')
    r = run("xlsx", "exec", "report.xlsx", "--save", "--code", code, env=env)
    assert (r.returncode, r.stderr) == (1, "")
    lines = r.stdout.split("\n")
    assert lines[:2] == ["before", "Error (SCRIPT_ERROR): boom"]
    assert lines[4:] == [""]
    png, webp = (Path(p) for p in lines[2:4])
    assert exec_images(run) == sorted([png, webp])
    assert (png.suffix, webp.suffix) == (".png", ".webp")
    assert png.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    assert webp.read_bytes()[:4] == b"RIFF"
    # A failed script is never written back, even with --save.
    assert book.read_bytes() == original
    assert not any(p.endswith("/content") for _, p in calls(emu))

    # JSON: everything inside the document, no files.
    png.unlink()
    webp.unlink()
    r = run("xlsx", "--json", "exec", "report.xlsx", "--code", code, env=env)
    assert (r.returncode, r.stderr) == (1, "")
    doc = json.loads(r.stdout)
    assert (doc["ok"], doc["error"]) == (False, {"type": "Error", "code": "SCRIPT_ERROR", "message": "boom"})
    assert [i.split(",")[0] for i in doc["images"]] == ["data:image/png;base64", "data:image/webp;base64"]
    assert exec_images(run) == []


def test_image_entries_from_the_service(emu, run):
    sample(run, "report.xlsx")
    jpeg = b"\xff\xd8\xff\xe0jpeg"
    emu.queue("/v0/xlsx/exec", [{"body": {
        "ok": True, "stdout": "", "result": True,
        "images": ["data:image/jpeg;base64," + base64.b64encode(jpeg).decode(),
                   base64.b64encode(b"bare").decode()]}}])
    r = run("xlsx", "exec", "report.xlsx", "--code", "return true")
    assert (r.returncode, r.stderr) == (0, "")
    lines = r.stdout.splitlines()
    assert lines[0] == "true"
    jpg, bare = (Path(p) for p in lines[1:])
    assert jpg.parent == bare.parent == run.tmp
    assert (jpg.suffix, jpg.read_bytes()) == (".jpg", jpeg)
    assert (bare.suffix, bare.read_bytes()) == (".png", b"bare")


def test_save_writes_back_and_caches(emu, run, mode):
    kind, env, prefix = mode
    book = sample(run, "report.xlsx")
    book.chmod(0o600)
    original = book.read_bytes()
    set_code = 'xlsx.setCell(wb, "Sales!A9", "note"); return true'

    # Without --save the service's changes stay there.
    r = run("xlsx", "exec", "report.xlsx", "--code", set_code, env=env)
    assert (r.returncode, r.stdout) == (0, "true\n")
    assert book.read_bytes() == original

    r = run("xlsx", "--json", "exec", "report.xlsx", "--save", "--code", set_code, env=env)
    assert (r.returncode, r.stderr) == (0, "")
    doc = json.loads(r.stdout)
    assert "file" not in doc
    assert doc["accesses"] == [{"operation": "write", "address": "Sales!A9"}]
    updated = book.read_bytes()
    assert updated != original and updated[:4] == b"PK\x03\x04"
    assert stat.S_IMODE(book.stat().st_mode) == 0o600
    assert sorted(p.name for p in run.cwd.iterdir()) == ["report.xlsx"]
    if kind == "files":
        assert doc["revision_id"] == "rev_2"
        assert calls(emu)[-1] == ("GET", prefix + "/files/file_1/content")
        assert emu.requests()[-1]["query"] == "revision=rev_2"
        (entry,) = cache_entries(run).values()
        assert (entry["file_id"], entry["revision_id"]) == ("file_1", "rev_2")
        assert entry["content_hash"] == "sha256:" + sha(updated)
    else:
        assert "revision_id" not in doc

    # The next run works on the saved workbook; files-backed, without an upload.
    before = len(emu.requests())
    r = run("xlsx", "exec", "report.xlsx", "--expr", 'await xlsx.readCell(wb, "Sales!A9")', env=env)
    assert (r.returncode, r.stdout) == (0, '"note"\n')
    if kind == "files":
        assert calls(emu)[before:] == [("POST", exec_path(kind, prefix))]
        assert emu.requests()[before]["query"] == "cache=true&revision=rev_2"


def test_save_of_converted_legacy_workbook_is_renamed(emu, run, mode):
    kind, env, prefix = mode
    sample(run, "legacy.xls")
    r = run("xlsx", "exec", "legacy.xls", "--save", "--code", 'xlsx.setCell(wb, "A1", 5); return 1', env=env)
    assert (r.returncode, r.stdout) == (0, "1\n")
    assert r.stderr == "note: converted output saved as legacy.xlsx\n"
    assert sorted(p.name for p in run.cwd.iterdir()) == ["legacy.xlsx"]
    assert (run.cwd / "legacy.xlsx").read_bytes()[:4] == b"PK\x03\x04"
    if kind == "files":
        (entry,) = [e for p, e in cache_entries(run).items()
                    if p.startswith(str(run.cwd / "legacy.xlsx") + "@")]
        assert (entry["revision_id"], entry["filename"]) == ("rev_2", "legacy.xlsx")


def test_stale_revision_is_uploaded_again_and_saved_from_the_repeat(emu, run):
    book = sample(run, "report.xlsx")
    assert run("xlsx", "exec", "report.xlsx", "--code", "return 1", env=FILES_ENV).returncode == 0
    emu._call("POST", "/_emu/forget", {"file": "file_1"})
    before = len(emu.requests())
    r = run("xlsx", "exec", "report.xlsx", "--save", "--code", 'xlsx.setCell(wb, "B9", 2); return 2',
            env=FILES_ENV)
    assert (r.returncode, r.stdout, r.stderr) == (0, "2\n", "")
    assert calls(emu)[before:] == [("POST", "/v0/orgs/org_1/files/file_1/xlsx/exec"),
                                   ("POST", "/v0/orgs/org_1/files"),
                                   ("POST", "/v0/orgs/org_1/files/file_2/xlsx/exec"),
                                   ("GET", "/v0/orgs/org_1/files/file_2/content")]
    (entry,) = cache_entries(run).values()
    assert (entry["file_id"], entry["revision_id"]) == ("file_2", "rev_3")
    assert entry["content_hash"] == "sha256:" + sha(book.read_bytes())


def test_create_sends_the_stateless_request_and_writes_the_new_workbook(emu, run, mode):
    kind, env, prefix = mode
    code = 'xlsx.addSheet(wb, "Inputs"); return true'
    # Without --save nothing is written.
    r = run("xlsx", "exec", "model.xlsx", "--create", "--code", code, env=env)
    assert (r.returncode, r.stdout, r.stderr) == (0, "true\n", "")
    assert list(run.cwd.iterdir()) == []

    r = run("xlsx", "exec", "Model.XLSX", "--create", "--save", "--code", code, env=env)
    assert (r.returncode, r.stdout, r.stderr) == (0, "true\n", "")
    created = run.cwd / "Model.XLSX"
    assert created.read_bytes()[:4] == b"PK\x03\x04"
    assert stat.S_IMODE(created.stat().st_mode) == 0o644
    # Always the stateless create request, in the credential's organisation,
    # and nothing uploaded or cached.
    assert calls(emu) == [("POST", prefix + "/xlsx/exec")] * 2
    (index, req) = exec_requests(emu)[1]
    assert req["query"] == "create=true&save=true"
    assert [p["name"] for p in req["multipart"]] == ["exec"]
    assert json.loads(exec_field(emu, index, req)) == {"code": code, "input": {}, "filename": "Model.XLSX"}
    assert cache_entries(run) == {}

    r = run("xlsx", "exec", "Model.XLSX", "--expr", 'await xlsx.readCell(wb, "Inputs!A1")', env=env)
    assert (r.returncode, r.stdout) == (0, "null\n")


def test_create_save_without_file_bytes(emu, run):
    emu.queue("/v0/xlsx/exec", [{"body": {"ok": True, "stdout": "", "result": "true"}}])
    r = run("xlsx", "exec", "new.xlsx", "--create", "--save", "--code", "return true")
    assert (r.returncode, r.stdout, r.stderr) == (1, "", "creating workbook: expected file bytes in response\n")
    assert list(run.cwd.iterdir()) == []


@pytest.mark.parametrize("args, setup, message", [
    (["new.xlsm"], None, "--create requires a target path ending in .xlsx"),
    (["new.xls"], None, "--create requires a target path ending in .xlsx"),
    (["there.xlsx"], "there.xlsx", "--create requires a target path that does not already exist"),
    (["missing/new.xlsx"], None, "parent directory does not exist: missing"),
    (["notes.txt/new.xlsx"], "notes.txt", "parent path is not a directory: notes.txt"),
])
def test_create_refusals_come_before_any_request(emu, run, args, setup, message):
    if setup:
        (run.cwd / setup).write_bytes(b"keep")
    r = run("xlsx", "exec", *args, "--create", "--save", "--code", "return 1", env=FILES_ENV)
    assert (r.returncode, r.stdout, r.stderr) == (1, "", message + "\n")
    assert emu.requests(service=None) == []
    if setup:
        assert (run.cwd / setup).read_bytes() == b"keep"


ERROR_CASES = [
    ([], "provide exactly one code source: --code, --script, --stdin, or --expr"),
    (["--code", "return 1", "--stdin"], "provide exactly one code source: --code, --script, --stdin, or --expr"),
    (["--code", ""], "exec code must not be empty"),
    (["--code", " \n\t"], "exec code must not be empty"),
    (["--expr", "a; b"], "--expr is for single expressions; use --code for multi-statement scripts"),
    (["--expr", "a\nb"], "--expr is for single expressions; use --code for multi-statement scripts"),
    (["--script", "  "], "--script requires a path"),
    (["--script", "none.js"], "reading script file: open none.js: no such file or directory"),
    (["--code", "x", "--timeout-ms", "0"], "--timeout-ms must be > 0"),
    (["--code", "x", "--max-output-chars", "0"], "--max-output-chars must be > 0"),
    (["--code", "x", "--stdin-timeout-ms", "-1"], "--stdin-timeout-ms must be >= 0"),
    (["--code", "x", "--input-json", ""], "invalid --input-json: unexpected end of JSON input"),
    (["--code", "x", "--input-json", "[1]", "--input-file", "logo=@logo.dat"],
     "--input-file requires --input-json to be omitted or contain a JSON object"),
    (["--code", "x", "--input-file", "logo=@logo.dat", "--input-file", "logo=@logo.dat"],
     '--input-file key "logo" conflicts with --input-json'),
    (["--code", "x", "--input-json", '{"logo": 1}', "--input-file", "logo=@logo.dat"],
     '--input-file key "logo" conflicts with --input-json'),
    (["--code", "x", "--input-file", "a.b=@logo.dat"], '--input-file key "a.b" must be a top-level input key'),
    (["--code", "x", "--input-file", "logo=@"], "--input-file must use key=@path"),
    (["--code", "x", "--input-file", "logo=logo.dat"], "--input-file must use key=@path"),
    (["--code", "x", "--input-file", "anim=@anim.png"],
     '--input-file anim: unsupported image type "image/gif"; expected PNG or JPEG'),
    (["--code", "x", "--locale", "en US"], 'invalid --locale "en US"'),
    (["--code", "x", "--env", "TOLVO_LOCALE=C"], 'invalid TOLVO_LOCALE "C"'),
]


@pytest.mark.parametrize("args, message", ERROR_CASES, ids=[m for _, m in ERROR_CASES])
def test_checks_stop_before_any_request(emu, run, args, message):
    sample(run, "report.xlsx")
    (run.cwd / "logo.dat").write_bytes(PNG)
    (run.cwd / "anim.png").write_bytes(GIF)
    env = dict(FILES_ENV)
    if "--env" in args:
        i = args.index("--env")
        key, _, value = args[i + 1].partition("=")
        env[key] = value
        args = args[:i] + args[i + 2:]
    r = run("xlsx", "exec", "report.xlsx", *args, env=env)
    assert (r.returncode, r.stdout, r.stderr) == (1, "", message + "\n")
    assert emu.requests(service=None) == []


def test_input_files_are_sniffed_and_sent_as_data_uris(emu, run):
    sample(run, "report.xlsx")
    (run.cwd / "logo.dat").write_bytes(PNG)             # a PNG under another name
    (run.cwd / "mark.png").write_bytes(b"\x01\x02\x03")  # unrecognised bytes: the extension decides
    r = run("xlsx", "--json", "exec", "report.xlsx", "--input-json", '{"n": 1}',
            "--input-file", "logo=@logo.dat", "--input-file", " mark =@mark.png", "--code", "return input")
    assert (r.returncode, r.stderr) == (0, "")
    result = json.loads(r.stdout)["result"]
    assert list(result) == ["n", "logo", "mark"]
    assert result["logo"] == "data:image/png;base64," + base64.b64encode(PNG).decode()
    assert result["mark"] == "data:image/png;base64,AQID"


def test_script_from_file_and_stdin(emu, run):
    sample(run, "report.xlsx")
    (run.cwd / "s.js").write_text('console.log("from file"); return [1]')
    r = run("xlsx", "exec", "report.xlsx", "--script", "s.js")
    assert (r.returncode, r.stdout) == (0, "from file\n[\n  1\n]\n")
    r = run("xlsx", "exec", "report.xlsx", "--stdin", input='return {"s": "piped"}')
    assert (r.returncode, r.stdout) == (0, '{\n  "s": "piped"\n}\n')


def start_with_open_stdin(run, tolvo_bin, *args):
    return subprocess.Popen([tolvo_bin, *args], cwd=run.cwd, env=run.base_env(), stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)


def test_stdin_that_never_ends_times_out(emu, run, tolvo_bin):
    sample(run, "report.xlsx")
    start = time.monotonic()
    proc = start_with_open_stdin(run, tolvo_bin, "xlsx", "exec", "report.xlsx", "--stdin",
                                 "--stdin-timeout-ms", "300")
    try:
        # The process ends although its input is still open.
        rc = proc.wait(timeout=10)
        took = time.monotonic() - start
        err = proc.stderr.read().decode()
    finally:
        proc.kill()
        proc.stdin.close()
        proc.stdout.close()
        proc.stderr.close()
    assert rc == 1
    assert err == ("reading --stdin: timed out waiting for stdin EOF after 300ms "
                   "(use --stdin-timeout-ms=0 to disable)\n")
    assert 0.3 <= took < bound(5)
    assert emu.requests(service=None) == []


def test_ctrl_c_ends_an_unlimited_stdin_read(emu, run, tolvo_bin):
    sample(run, "report.xlsx")
    proc = start_with_open_stdin(run, tolvo_bin, "xlsx", "exec", "report.xlsx", "--stdin",
                                 "--stdin-timeout-ms", "0")
    try:
        wait_for(lambda: sleeping_in(proc, "ppoll", 0) or proc.poll() is not None, "the wait on stdin")
        assert proc.poll() is None  # no limit: still waiting
        proc.send_signal(signal.SIGINT)
        rc = proc.wait(timeout=5)
        err = proc.stderr.read().decode()
    finally:
        proc.kill()
        proc.stdin.close()
        proc.stdout.close()
        proc.stderr.close()
    assert (rc, err) == (1, "reading --stdin: interrupted\n")


def test_misnamed_workbook_is_renamed_first(emu, run):
    sample(run, "report.xlsx", "report.xls")
    r = run("xlsx", "exec", "report.xls", "--code", "return 1")
    assert (r.returncode, r.stdout) == (0, "1\n")
    assert r.stderr == "note: report.xls is OOXML format \u2014 renamed to report.xlsx\n"
    ((_, req),) = exec_requests(emu)
    assert req["multipart"][0]["filename"] == "report.xlsx"
