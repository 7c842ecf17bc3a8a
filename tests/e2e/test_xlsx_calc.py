"""`tolvo xlsx calc` against the emulator, stateless and files-backed:
write-back (bytes, permission bits, cache), --verify, the reports and exit
statuses, ranges, stale revisions, format conversion, and failures that
must leave the workbook as it was."""

import hashlib
import json
import stat

import pytest

from workbooks import EXAMPLES, MODES, sample, calls, cache_entries

FILES_ENV = MODES["files"][0]

ERRORS_HUMAN = ("1 error:\n"
                "  Sales!D3             =C3/B3  #DIV/0! \u2190 division by zero\n")
TOUCHED_HUMAN = (
    "Sales!B4             =SUM(B2:B3)                    10\n"
    "Sales!C4             =SUM(C2:C3)                    430\n"
    "Sales!D2             =C2/B2                         25\n"
    "Sales!D3             =C3/B3                         #DIV/0! \u2190 division by zero\n"
    "\n"
    "4 cells recalculated, 1 changed, 1 error\n")


def calc_path(kind, prefix, file_id="file_1"):
    return prefix + ("/xlsx/calc" if kind == "stateless" else f"/files/{file_id}/xlsx/calc")


def sha(data):
    return hashlib.sha256(data).hexdigest()


def test_write_back_then_verify_finds_nothing_changed(emu, run, mode):
    kind, env, prefix = mode
    book = sample(run, "report.xlsx")
    book.chmod(0o600)
    original = book.read_bytes()

    r = run("xlsx", "calc", "report.xlsx", env=env)
    # A formula error: reported, exit 2, and the workbook is still written back.
    assert (r.returncode, r.stdout, r.stderr) == (2, ERRORS_HUMAN, "")
    updated = book.read_bytes()
    assert updated != original and updated[:4] == b"PK\x03\x04"
    assert stat.S_IMODE(book.stat().st_mode) == 0o600
    assert sorted(p.name for p in run.cwd.iterdir()) == ["report.xlsx"]

    before = len(emu.requests())
    r = run("xlsx", "calc", "report.xlsx", "--verify", env=env)
    assert r.returncode == 2
    assert r.stdout == ERRORS_HUMAN + "\nChanged (0):\n  (none)\n"
    if kind == "files":
        # The cache names the downloaded revision: nothing is uploaded again.
        assert calls(emu)[before:] == [("GET", prefix + "/files/file_1/xlsx/calc")]
        assert emu.requests()[before]["query"] == "revision=rev_2&verify=true"
        (entry,) = cache_entries(run).values()
        assert entry["revision_id"] == "rev_2"
        assert entry["content_hash"] == "sha256:" + sha(updated)
        assert (entry["bytes"], entry["filename"]) == (len(updated), "report.xlsx")


def test_verify_never_writes(emu, run, mode):
    kind, env, prefix = mode
    book = sample(run, "report.xlsx")
    before = book.stat()
    r = run("xlsx", "calc", "report.xlsx", "--verify", "--show-touched", env=env)
    assert (r.returncode, r.stderr) == (2, "")
    assert r.stdout == TOUCHED_HUMAN + "\nChanged (1):\n  Sales!C4\n"
    after = book.stat()
    assert (after.st_mtime_ns, after.st_ino) == (before.st_mtime_ns, before.st_ino)
    assert book.read_bytes() == (EXAMPLES / "report.xlsx").read_bytes()
    assert not any(p.endswith("/content") for _, p in calls(emu))
    (req,) = [q for q in emu.requests() if q["path"] == calc_path(kind, prefix)]
    assert ["verify", "true"] in req["query_list"]


def test_clean_workbook_and_json_record(emu, run, mode):
    kind, env, prefix = mode
    sample(run, "budget.xlsx")
    r = run("xlsx", "calc", "budget.xlsx", env=env)
    assert (r.returncode, r.stdout) == (0, "3 cells recalculated, 0 errors, 0 changed\n")

    r = run("xlsx", "--json", "calc", "budget.xlsx", env=env)
    assert r.returncode == 0, r.stderr
    doc = json.loads(r.stdout)
    assert list(doc) == (["touched", "errors"] if kind == "stateless"
                         else ["touched", "errors", "revision_id"])
    assert doc["touched"]["Budget!B5"] == {"value": "1950", "formula": "=SUM(B2:B4)"}
    assert doc["errors"] == []


def test_ranges_seed_in_order(emu, run, mode):
    kind, env, prefix = mode
    sample(run, "report.xlsx")
    r = run("xlsx", "calc", "report.xlsx", "-r", "Sales!C2", "--range", "Sales!B2", "--verify",
            "--show-touched", env=env)
    assert r.returncode == 2, r.stderr
    assert r.stdout == ("Sales!B4             =SUM(B2:B3)                    10\n"
                        "Sales!C4             =SUM(C2:C3)                    430\n"
                        "Sales!D2             =C2/B2                         25\n"
                        "\n3 cells recalculated, 1 changed\n"
                        "\nChanged (1):\n  Sales!C4\n")
    (req,) = [q for q in emu.requests() if q["path"] == calc_path(kind, prefix)]
    want = [["address", "Sales!C2"], ["address", "Sales!B2"], ["verify", "true"]]
    if kind == "files":
        want.insert(2, ["revision", "rev_1"])
    assert req["query_list"] == want


def test_legacy_output_is_renamed_and_cached_under_the_new_name(emu, run, mode):
    kind, env, prefix = mode
    sample(run, "legacy.xls", "old.xlsx")
    r = run("xlsx", "calc", "old.xlsx", env=env)
    assert (r.returncode, r.stdout) == (0, "0 cells recalculated, 0 errors, 0 changed\n")
    assert r.stderr == ("note: old.xlsx is OLE2 format \u2014 renamed to old.xls\n"
                        "note: converted output saved as old.xlsx\n")
    assert sorted(p.name for p in run.cwd.iterdir()) == ["old.xlsx"]
    assert (run.cwd / "old.xlsx").read_bytes()[:4] == b"PK\x03\x04"
    if kind == "files":
        before = len(emu.requests())
        assert run("xlsx", "lint", "old.xlsx", env=env).returncode == 0
        assert calls(emu)[before:] == [("GET", prefix + "/files/file_1/xlsx/lint")]
        assert emu.requests()[before]["query"] == "revision=rev_2"


def test_stale_revision_is_uploaded_again_once(emu, run):
    book = sample(run, "report.xlsx")
    assert run("xlsx", "calc", "report.xlsx", "--verify", env=FILES_ENV).returncode == 2
    emu._call("POST", "/_emu/forget", {"file": "file_1"})
    before = len(emu.requests())

    r = run("xlsx", "calc", "report.xlsx", env=FILES_ENV)
    assert (r.returncode, r.stdout, r.stderr) == (2, ERRORS_HUMAN, "")
    assert calls(emu)[before:] == [("GET", "/v0/orgs/org_1/files/file_1/xlsx/calc"),
                                   ("POST", "/v0/orgs/org_1/files"),
                                   ("GET", "/v0/orgs/org_1/files/file_2/xlsx/calc"),
                                   ("GET", "/v0/orgs/org_1/files/file_2/content")]
    (entry,) = cache_entries(run).values()
    assert (entry["file_id"], entry["revision_id"]) == ("file_2", "rev_3")
    assert entry["content_hash"] == "sha256:" + sha(book.read_bytes())


def queue_calc(emu, kind, prefix, body):
    emu.queue(calc_path(kind, prefix), [{"body": body}])


@pytest.mark.parametrize("case", ["download 404", "bad base64", "download 500s", "201"])
def test_failures_leave_the_workbook_untouched(emu, run, case):
    kind = "stateless" if case == "bad base64" else "files"
    env, prefix = MODES[kind]
    book = sample(run, "report.xlsx")
    original = book.read_bytes()
    content = prefix + "/files/file_1/content"
    if case == "download 404":
        emu.queue(content, [{"status": 404, "body": {"error": {"code": "not_found",
                                                               "message": "revision rev_2 not found"}}}])
        want = "downloading updated file: API error 404: not_found \u2014 revision rev_2 not found\n"
    elif case == "download 500s":
        emu.queue(content, [{"status": 500, "body": "boom"}] * 3)
        want = "downloading updated file: API error 500: boom\n"
    elif case == "bad base64":
        queue_calc(emu, kind, prefix, {"touched": {}, "errors": [], "file": "UEsDBA"})
        want = "decoding updated file: illegal base64 data at input byte "
    else:
        emu.queue(calc_path(kind, prefix), [{"status": 201, "body": {"touched": {}, "errors": []}}])
        want = 'API error 201: {"touched": {}, "errors": []}\n'
    r = run("xlsx", "calc", "report.xlsx", env=env)
    assert (r.returncode, r.stdout) == (1, "")
    assert r.stderr == want or (want.endswith(" ") and r.stderr.startswith(want)), r.stderr
    assert book.read_bytes() == original
    assert sorted(p.name for p in run.cwd.iterdir()) == ["report.xlsx"]


@pytest.mark.parametrize("body", [
    {"touched": {}, "errors": []},                       # no file / no revision: nothing to write
    {"touched": {}, "errors": [], "revision_id": None},
])
def test_answer_without_new_bytes_writes_nothing(emu, run, mode, body):
    kind, env, prefix = mode
    book = sample(run, "report.xlsx")
    before = book.stat()
    queue_calc(emu, kind, prefix, body)
    r = run("xlsx", "calc", "report.xlsx", env=env)
    assert (r.returncode, r.stdout) == (0, "0 cells recalculated, 0 errors, 0 changed\n")
    assert book.stat().st_mtime_ns == before.st_mtime_ns
    assert not any(p.endswith("/content") for _, p in calls(emu))


def test_unknown_route_gives_the_deployment_sentence(emu, run, mode):
    kind, env, prefix = mode
    sample(run, "report.xlsx")
    path = calc_path(kind, prefix)
    emu.queue(path, [{"status": 404, "body": {"error": {
        "code": "not_found", "message": f"Route {'POST' if kind == 'stateless' else 'GET'} {path} not found"}}}])
    r = run("xlsx", "calc", "report.xlsx", env=env)
    assert (r.returncode, r.stdout) == (1, "")
    assert r.stderr == "XLSX commands are not enabled on this Tolvo deployment. Contact your administrator.\n"
    assert [m for m, _ in calls(emu)].count("POST") == 1  # no re-upload in files mode either
