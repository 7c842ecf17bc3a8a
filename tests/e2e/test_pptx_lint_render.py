"""`tolvo pptx lint`, `pptx render` and `pptx exec-types` against the
emulator: the report in the service's order, JSON with null fields, the
render line, the diff, the checks before any request, service errors and
stale revisions."""

import json
import struct
import subprocess
import zlib

import pytest

from workbooks import MODES, sample, calls

FILES_ENV = MODES["files"][0]
PPTX_DISABLED = "PPTX commands are not enabled on this Tolvo deployment. Contact your administrator."

DECK_HUMAN = (
    "Error (1):\n"
    "  D100   slide 3 / Chart      Chart series data reference fails to resolve\n"
    "\n"
    # The service's order: the title's finding before the body's, though a
    # sort by location would swap them.
    "Warning (2):\n"
    "  P002   slide 2 / Title      All text in shape Title is hidden behind opaque objects\n"
    "  P001   slide 2 / Body       Text lines of shape Body are hidden behind opaque objects\n"
    "\n"
    "Info (1):\n"
    "  I100                        Presentation has 3 slides\n"
    "\n"
    "4 issues (1 error, 2 warnings, 1 info)\n"
)


def deck(run, as_name="deck.pptx"):
    return sample(run, "deck.pptx", as_name)


def pptx_path(kind, prefix, op, file_id="file_1"):
    return prefix + (f"/pptx/{op}" if kind == "stateless" else f"/files/{file_id}/pptx/{op}")


def png_size(data):
    assert data[:8] == b"\x89PNG\r\n\x1a\n"
    return struct.unpack(">II", data[16:24])


# --- lint ----------------------------------------------------------------------------

def test_lint_report_keeps_service_order_and_exits_2(emu, run, mode):
    kind, env, prefix = mode
    deck(run)
    r = run("pptx", "lint", "deck.pptx", env=env)
    assert (r.returncode, r.stdout, r.stderr) == (2, DECK_HUMAN, "")
    assert calls(emu)[-1] == ("POST" if kind == "stateless" else "GET", pptx_path(kind, prefix, "lint"))


def test_lint_json_shows_absent_fields_as_null_and_still_exits_2(emu, run, mode):
    _, env, _ = mode
    deck(run)
    r = run("pptx", "--json", "lint", "deck.pptx", env=env)
    assert (r.returncode, r.stderr) == (2, "")
    doc = json.loads(r.stdout)
    assert doc["total"] == 4
    chart, info = doc["diagnostics"][2], doc["diagnostics"][3]
    assert chart == {"severity": "Error", "ruleId": "D100", "message": "Chart series data reference fails to resolve",
                     "location": "slide 3 / Chart", "slideNumber": 3, "slideId": "258",
                     "shapeId": None, "shapeName": None}
    assert info == {"severity": "Info", "ruleId": "I100", "message": "Presentation has 3 slides",
                    "location": None, "slideNumber": None, "slideId": None, "shapeId": None, "shapeName": None}


@pytest.mark.parametrize("args", [["-p", "1", "-p", "3"], ["-p", "1,3"]])
def test_lint_slide_lists_send_the_same_query(emu, run, args):
    deck(run)
    r = run("pptx", "lint", "deck.pptx", *args, "-s", "P001", "--only-rule", "D100", "--only-rule", "P002")
    assert r.returncode == 2
    (req,) = [q for q in emu.requests() if q["path"].endswith("/pptx/lint")]
    assert req["query"] == "onlyRule=D100&onlyRule=P002&skipRule=P001&slide=1&slide=3"


def test_lint_lower_case_error_is_info_and_exits_0(emu, run):
    deck(run)
    emu.queue("/v0/pptx/lint", [{"body": {"diagnostics": [
        {"severity": "error", "ruleId": "P009", "message": "m", "slideNumber": 1}], "total": 1}}])
    r = run("pptx", "lint", "deck.pptx")
    assert (r.returncode, r.stderr) == (0, "")
    assert r.stdout == ("Info (1):\n  P009                        m\n\n1 issue (0 errors, 0 warnings, 1 info)\n")


# --- render --------------------------------------------------------------------------

def test_render_prints_path_and_content_type(emu, run, mode):
    kind, env, prefix = mode
    deck(run)
    r = run("pptx", "render", "deck.pptx", "--slide", "2", env=env)
    assert (r.returncode, r.stderr) == (0, "")
    path, line = r.stdout.splitlines()
    assert line == "slide=2 | dpr=1 | image/png"
    assert path.startswith(str(run.tmp / "tolvo-pptx-render-")) and path.endswith(".png")
    with open(path, "rb") as f:
        assert png_size(f.read()) == (160, 90)
    req = emu.requests()[-1]
    assert req["path"] == pptx_path(kind, prefix, "render")
    assert req["query"] == ("dpr=1&slide=2" if kind == "stateless" else "dpr=1&revision=rev_1&slide=2")


def test_render_diff_against_another_slide(emu, run):
    deck(run)
    base = run.cwd / "base.png"
    assert run("pptx", "render", "deck.pptx", "--slide", "1", "--dpr", "2", "-o", base).returncode == 0
    r = run("pptx", "render", "deck.pptx", "--slide", "2", "--dpr", "2", "-o", "out/diff.png", "--diff", base)
    assert (r.returncode, r.stderr) == (0, "")
    path, line = r.stdout.splitlines()
    assert path == "out/diff.png"
    assert line.startswith("slide=2 | dpr=2 | diff: ") and "0 pixels" not in line
    written = (run.cwd / "out" / "diff.png").read_bytes()
    assert png_size(written) == (320, 180)
    assert written != base.read_bytes()


def test_render_output_directory_that_cannot_be_made(emu, run):
    deck(run)
    (run.cwd / "blocker").write_text("a file")
    r = run("pptx", "render", "deck.pptx", "--slide", "1", "-o", "blocker/sub/out.png")
    assert r.returncode == 1
    assert r.stderr.startswith("creating output directory: ")


def test_render_slide_out_of_range_is_refused_by_the_service(emu, run):
    deck(run)
    r = run("pptx", "render", "deck.pptx", "--slide", "9")
    assert r.returncode == 1
    assert "slide 9 out of range" in r.stderr


# --- checks before any request ---------------------------------------------------------

@pytest.mark.parametrize("args, want", [
    (["lint", "deck.ppt"], "PPTX path must end in .pptx"),
    (["lint", "deck"], "PPTX path must end in .pptx"),
    (["render", "deck.ppt", "--slide", "1"], "PPTX path must end in .pptx"),
    (["render", "deck.pptx"], "--slide is required and must be >= 1"),
    (["render", "deck.pptx", "--slide", "1", "--dpr", "0"], "--dpr must be 1-3, got 0"),
    (["render", "deck.pptx", "--slide", "1", "--dpr", "4"], "--dpr must be 1-3, got 4"),
])
def test_local_failures_come_before_any_request(emu, run, args, want):
    deck(run)
    # A saved session would be exchanged at the management service first.
    run.config_dir.mkdir(parents=True, exist_ok=True)
    (run.config_dir / "config.json").write_text(json.dumps({"v": 1, "session_token": "session-1", "session_org_id": "org_1"}))
    r = run("pptx", *args, env={"TOLVO_API_KEY": "test-key"})
    assert (r.returncode, r.stdout, r.stderr) == (1, "", want + "\n")
    assert emu.requests() == [] and emu.requests("management") == []


# --- service errors and stale revisions --------------------------------------------------

@pytest.mark.parametrize("reply, want", [
    ({"status": 422, "body": {"error": {"code": "invalid_mime_type", "message": "bad type"}}},
     "unsupported file type - expected .pptx"),
    ({"status": 404, "body": {"error": {"code": "not_found", "message": "Route POST /v0/pptx/lint not found"}}},
     PPTX_DISABLED),
])
def test_service_errors_read_as_presentation_sentences(emu, run, reply, want):
    deck(run)
    emu.queue("/v0/pptx/lint", [reply])
    r = run("pptx", "lint", "deck.pptx")
    assert (r.returncode, r.stderr) == (1, want + "\n")


def test_missing_route_is_not_retried_or_reuploaded(emu, run):
    deck(run)
    path = "/v0/orgs/org_1/files/file_1/pptx/render"
    emu.queue(path, [{"status": 404, "body": {"error": {"code": "not_found", "message": f"Route GET {path} not found"}}}])
    r = run("pptx", "render", "deck.pptx", "--slide", "1", env=FILES_ENV)
    assert (r.returncode, r.stderr) == (1, PPTX_DISABLED + "\n")
    assert calls(emu) == [("POST", "/v0/orgs/org_1/files"), ("GET", path)]


@pytest.mark.parametrize("args, op", [
    (["lint", "deck.pptx"], "lint"),
    (["render", "deck.pptx", "--slide", "1"], "render"),
    (["exec", "deck.pptx", "--code", "return 1"], "exec"),
])
def test_forgotten_revision_is_uploaded_again_once(emu, run, args, op):
    deck(run)
    assert run("pptx", "lint", "deck.pptx", env=FILES_ENV).returncode == 2
    emu._call("POST", "/_emu/forget", {"file": "file_1"})
    r = run("pptx", *args, env=FILES_ENV)
    assert r.returncode in (0, 2) and r.stderr == ""
    method = "POST" if op == "exec" else "GET"
    assert calls(emu)[2:] == [
        (method, f"/v0/orgs/org_1/files/file_1/pptx/{op}"),
        ("POST", "/v0/orgs/org_1/files"),
        (method, f"/v0/orgs/org_1/files/file_2/pptx/{op}"),
    ]


# --- exec-types ------------------------------------------------------------------------

@pytest.mark.parametrize("env", [{}, {"TOLVO_API_KEY": "test-key"}])
def test_exec_types_bytes_reach_the_file_unchanged(emu, run, env, tmp_path):
    if env:
        run.config_dir.mkdir(parents=True, exist_ok=True)
        (run.config_dir / "config.json").write_text(json.dumps({"v": 1, "session_token": "session-1", "session_org_id": "org_1"}))
    out = tmp_path / "types.d.ts"
    child_env = run.base_env()
    child_env.update(env)
    with open(out, "wb") as f:
        proc = subprocess.run([str(run.default_bin), "pptx", "exec-types"], cwd=run.cwd, env=child_env,
                              stdin=subprocess.DEVNULL, stdout=f, stderr=subprocess.PIPE, timeout=30)
    assert (proc.returncode, proc.stderr) == (0, b"")
    want = emu._call("GET", "/v0/pptx/exec/types", raw=True)
    assert b"\r\n" in want and not want.endswith(b"\n")
    assert out.read_bytes() == want
    (req,) = [r for r in emu.requests() if r["path"].endswith("/pptx/exec/types")][:1]
    assert (req["method"], req["path"], req["query"]) == ("GET", "/v0/pptx/exec/types", "")
    assert "authorization" not in req["headers"]
    assert emu.requests("management") == []


def test_render_json_is_one_document(emu, run):
    deck(run)
    base = run.cwd / "base.png"
    r = run("pptx", "render", "deck.pptx", "--slide", "2", "--json", "-o", base)
    assert (r.returncode, r.stderr) == (0, "")
    assert json.loads(r.stdout) == {"path": str(base), "slide": 2, "width": 160, "height": 90, "dpr": 1,
                                    "format": "png"}
    r = run("pptx", "--json", "render", "deck.pptx", "--slide", "2", "--diff", base, "-o", "d.png")
    assert (r.returncode, r.stderr) == (0, "")
    assert json.loads(r.stdout)["diff"] == {"changed_pixels": 0, "total_pixels": 160 * 90}


def test_exec_types_json_holds_the_declarations(emu, run):
    r = run("pptx", "exec-types", "--json")
    assert (r.returncode, r.stderr) == (0, "")
    want = emu._call("GET", "/v0/pptx/exec/types", raw=True).decode()
    assert json.loads(r.stdout) == {"declarations": want}
