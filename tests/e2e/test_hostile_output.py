"""Replies a hostile or broken service could send, against the built program:
deep nesting, PNG bombs for `render --diff`, terminal escapes in every human
printer, floods of exec images, and output that cannot be written. Each case
checks the exact message, the exit status and the peak memory of the run
(wait4), with the stack cut to 4 MiB where the fault was a stack overflow."""

import base64
import os
import resource
import struct
import subprocess
import tempfile
import time
import zlib
from types import SimpleNamespace

import pytest

from conftest import check_json_output
from processes import check_peak, wait_with_usage
from workbooks import sample

ESC_TEXT = "\x1b]0;owned\x07\x1b[2J\u009b31m"
ESC_SHOWN = "\\x1b]0;owned\\x07\\x1b[2J\\u009b31m"
MIB = 1024 * 1024


def run_measured(run, *args, stdout=None, stack_kib=None, timeout=60):
    """Runs the program like run() and adds peak_mib, its peak resident size.
    stdout: a file to write to instead of a capture; stack_kib: a stack limit."""
    def limits():
        if stack_kib:
            resource.setrlimit(resource.RLIMIT_STACK, (stack_kib * 1024, stack_kib * 1024))

    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        proc = subprocess.Popen([str(run.default_bin), *map(str, args)], cwd=run.cwd, env=run.base_env(),
                                stdin=subprocess.DEVNULL, stdout=stdout or out, stderr=err,
                                preexec_fn=limits)
        proc.returncode, usage = wait_with_usage(proc, args, timeout)
        out.seek(0)
        err.seek(0)
        printed = out.read().decode("utf-8", "replace")
        if stdout is None:
            check_json_output(args, printed)
        return SimpleNamespace(returncode=proc.returncode,
                               stdout=printed,
                               stderr=err.read().decode("utf-8", "replace"),
                               peak_mib=usage.ru_maxrss / 1024)


def nested(depth):
    return "[" * depth + "]" * depth


# --- nesting ------------------------------------------------------------------

@pytest.mark.parametrize("json_flag", [False, True], ids=["human", "json"])
def test_deep_exec_result_is_refused_not_fatal(emu, run, json_flag):
    # 20 KB that indented would make 200 MB, and under a 4 MiB stack.
    emu.queue("/v0/xlsx/exec", [{"body_base64": base64.b64encode(
        b'{"ok": true, "stdout": "", "result": ' + nested(9999).encode() + b"}").decode(),
        "headers": {"Content-Type": "application/json"}}])
    args = ["xlsx", "exec", "r.xlsx", "--code", "return 1"]
    if json_flag:
        args.insert(1, "--json")
    sample(run, as_name="r.xlsx")
    r = run_measured(run, *args, stack_kib=4096)
    assert (r.returncode, r.stderr) == (1, "json: nesting deeper than 1000 levels\n")
    # Under --json the failure is a document of its own.
    assert r.stdout == ("" if not json_flag else
                        '{\n  "ok": false,\n  "error": {\n    "code": "error",\n'
                        '    "message": "json: nesting deeper than 1000 levels"\n  }\n}\n')
    check_peak(r.peak_mib, 64, "peak MiB")


def test_result_nested_a_thousand_deep_still_prints(emu, run):
    sample(run, as_name="r.xlsx")
    emu.queue("/v0/xlsx/exec", [{"body_base64": base64.b64encode(
        b'{"ok": true, "stdout": "", "result": ' + nested(1000).encode() + b"}").decode()}])
    r = run_measured(run, "xlsx", "exec", "r.xlsx", "--code", "return 1", stack_kib=4096)
    assert (r.returncode, r.stderr) == (0, "")
    lines = r.stdout.split("\n")
    assert (len(lines), lines[999], lines[-2]) == (2000, " " * 1998 + "[]", "]")


# --- PNG bombs -----------------------------------------------------------------

def png_of(width, height):
    """An 8-bit grey PNG of zeros, compressed row by row: 16000x16000 is a
    quarter of a megabyte that decodes to a gigabyte of RGBA."""
    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))

    z = zlib.compressobj(9)
    row = bytes(width + 1)
    idat = b"".join(z.compress(row) for _ in range(height)) + z.flush()
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 0, 0, 0, 0))
            + chunk(b"IDAT", idat) + chunk(b"IEND", b""))


@pytest.fixture(scope="module")
def bomb():
    return png_of(16000, 16000)


@pytest.mark.parametrize("baseline, want", [
    ("bomb", "decoding baseline image: image too large: 16000x16000 (over 256 MiB decoded)\n"),
    ("small", "diffing images: image dimensions differ: before is 4\u00d74, after is 16000\u00d716000 "
              "\u2014 use the same --range and --dpr for both renders\n"),
])
def test_png_bombs_are_refused_from_their_headers(emu, run, bomb, baseline, want):
    sample(run, as_name="r.xlsx")
    (run.cwd / "before.png").write_bytes(bomb if baseline == "bomb" else png_of(4, 4))
    emu.queue("/v0/xlsx/render", [{"body_base64": base64.b64encode(bomb).decode(),
                                   "headers": {"Content-Type": "image/png"}}])
    started = time.monotonic()
    r = run_measured(run, "xlsx", "render", "r.xlsx", "-r", "Sales!A1", "--diff", "before.png")
    assert (r.returncode, r.stdout, r.stderr) == (1, "", want)
    assert time.monotonic() - started < 5
    check_peak(r.peak_mib, 64, "peak MiB")


# --- terminal escapes ------------------------------------------------------------

def lint_reply():
    return {"body": {"total": 1, "diagnostics": [
        {"severity": "Error", "ruleId": "D004", "location": "Sales!B2", "message": ESC_TEXT}]}}


def calc_reply():
    return {"body": {"touched": {"Sales!A1": {"value": "line 1\n" + ESC_TEXT, "formula": "=A2"}},
                     "changed": [], "errors": []}}


def exec_reply():
    return {"body": {"ok": False, "stdout": "script says \x1b[1mhi\x1b[0m\n",
                     "error": {"type": "Error", "code": "E", "message": ESC_TEXT}}}


@pytest.mark.parametrize("path, reply, args, status, out, err", [
    ("/v0/xlsx/lint", lint_reply(), ["lint"], 2,
     "Error (1):\n  D004   Sales!B2             " + ESC_SHOWN + "\n\n1 issue (1 error, 0 warnings, 0 info)\n", ""),
    ("/v0/xlsx/calc", calc_reply(), ["calc", "--show-touched"], 0,
     "Sales!A1             =A2                            line 1\n" + ESC_SHOWN
     + "\n\n1 cells recalculated, 0 changed\n", ""),
    # The script's own console output stays as the script wrote it.
    ("/v0/xlsx/exec", exec_reply(), ["exec", "--code", "return 1"], 1,
     "script says \x1b[1mhi\x1b[0m\nError (E): " + ESC_SHOWN + "\n", ""),
    ("/v0/xlsx/lint", {"status": 400, "body": {"error": {"code": "bad", "message": ESC_TEXT}}}, ["lint"], 1,
     "", "API error 400: bad \u2014 " + ESC_SHOWN + "\n"),
    ("/v0/xlsx/lint", {"status": 429, "headers": {"Retry-After": "\x1b[2J"}}, ["lint"], 1,
     "", "rate limited by API; retry after \\x1b[2J\n"),
], ids=["lint-message", "calc-value", "exec-error", "api-error", "retry-after"])
def test_service_text_is_shown_escaped(emu, run, path, reply, args, status, out, err):
    sample(run, as_name="r.xlsx")
    emu.queue(path, [reply] * 3)  # a 429 is tried three times
    r = run_measured(run, "xlsx", args[0], "r.xlsx", *args[1:])
    assert (r.returncode, r.stdout, r.stderr) == (status, out, err)
    check_peak(r.peak_mib, 64, "peak MiB")


# --- exec images -------------------------------------------------------------------

def test_too_many_exec_images_make_no_files(emu, run):
    sample(run, as_name="r.xlsx")
    image = "data:image/png;base64," + base64.b64encode(b"\x89PNG").decode()
    emu.queue("/v0/xlsx/exec", [{"body": {"ok": True, "stdout": "", "result": 1, "images": [image] * 5000}},
                                {"body": {"ok": True, "stdout": "", "result": 1, "images": [image] * 100}}])
    r = run_measured(run, "xlsx", "exec", "r.xlsx", "--code", "return 1")
    assert (r.returncode, r.stdout, r.stderr) == (1, "1\n", "too many exec images: 5000 (at most 100)\n")
    assert not list(run.tmp.glob("tolvo-exec-*"))
    # The limit itself is fine.
    r = run_measured(run, "xlsx", "exec", "r.xlsx", "--code", "return 1")
    assert (r.returncode, r.stderr, r.stdout.count("\n")) == (0, "", 101)
    assert len(list(run.tmp.glob("tolvo-exec-*"))) == 100


# --- standard output that cannot be written ---------------------------------------------

@pytest.mark.parametrize("path, reply, args", [
    ("/v0/xlsx/lint", lint_reply(), ["lint"]),                       # findings: would be 2
    ("/v0/xlsx/calc", calc_reply(), ["calc", "--show-touched"]),     # success: would be 0
    ("/v0/xlsx/exec", exec_reply(), ["exec", "--code", "return 1"]),  # script failed: 1 anyway
], ids=["findings", "success", "script-failed"])
def test_unwritable_output_wins_over_every_status(emu, run, path, reply, args):
    sample(run, as_name="r.xlsx")
    emu.queue(path, [reply])
    with open("/dev/full", "w") as full:
        r = run_measured(run, "xlsx", args[0], "r.xlsx", *args[1:], stdout=full)
    assert (r.returncode, r.stderr) == (1, "writing output: write error\n")


def test_unwritable_json_output_says_so_once(emu, run):
    sample(run, as_name="r.xlsx")
    emu.queue("/v0/xlsx/lint", [lint_reply()])
    with open("/dev/full", "w") as full:
        r = run_measured(run, "xlsx", "--json", "lint", "r.xlsx", stdout=full)
    assert (r.returncode, r.stderr) == (1, "writing JSON output: No space left on device\n")
