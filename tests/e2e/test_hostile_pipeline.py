"""Replies from a hostile or broken server, and a broken machine: each ends
with one clear message and its exit status, in bounded memory, without the
credential anywhere in the output.

Memory bound: a reply is cut at 128 MiB (document service) or 1 MiB
(management), so no run here may grow past PEAK_LIMIT_KB; a body kept in
full would need far more (200 MB bodies, an endless one)."""

import base64
import json
import os
import subprocess
import time
from pathlib import Path

import pytest

from processes import check_peak, wait_with_usage
from workbooks import sample, cache_entries

KEY = "tk_live_5b0c1e7f9a2d4c6e8f0a1b3c5d7e9f11"
FILES_ENV = {"TOLVO_API_KEY": KEY}
# 128 MiB of reply at most, plus the program itself and the growth of one
# string buffer: well under 400 MB.
PEAK_LIMIT_KB = 400 * 1024
MB = 1 << 20
LINT = "/v0/xlsx/lint"
UPLOAD = "/v0/orgs/org_1/files"


def measured(run, *args, env=None, timeout=60):
    """Like run(...), plus the child's peak resident size in KiB (wait4)."""
    child_env = run.base_env()
    for k, v in (env or {}).items():
        if v is None:
            child_env.pop(k, None)
        else:
            child_env[k] = str(v)
    out, err = run.tmp / "stdout.txt", run.tmp / "stderr.txt"
    with open(out, "wb") as o, open(err, "wb") as e:
        proc = subprocess.Popen([run.default_bin, *map(str, args)], cwd=run.cwd, env=child_env,
                                stdin=subprocess.DEVNULL, stdout=o, stderr=e)
        proc.returncode, usage = wait_with_usage(proc, args, timeout)
    return (proc.returncode, out.read_text(errors="replace"), err.read_text(errors="replace"),
            usage.ru_maxrss)


def peer(emu):
    return emu.api_url.split("://", 1)[1].rstrip("/")


def mgmt_peer(emu):
    return emu.management_url.split("://", 1)[1].rstrip("/")


def endless(status=200, **headers):
    return {"status": status, "headers": headers, "stream": {"chunk": "x" * 4096, "count": None}}


def huge(size, status=200, length=False, chunk="y"):
    return {"status": status, "stream": {"chunk": chunk * 4096, "count": size // 4096, "length": length}}


TOO_LARGE = "reading response after 1 attempt(s): response body larger than 128 MiB ({peer})\n"
# 1e999 is no number a Python encoder writes: the body goes as bytes.
LINT_1E999 = {"status": 200, "headers": {"Content-Type": "application/json"}, "body_base64": base64.b64encode(
    b'{"diagnostics":[{"severity":"Info","ruleId":"I001","message":"m","z":1e999}],"total":1}').decode()}

CASES = {
    # name: (service, path, replies, files mode, want status, want stderr)
    "endless body": ("api", LINT, [endless()], False, 1, TOO_LARGE),
    "200 MB body, length announced": ("api", LINT, [huge(200 * MB, length=True)], False, 1, TOO_LARGE),
    "200 MB body, chunked": ("api", LINT, [huge(200 * MB)], False, 1, TOO_LARGE),
    "endless error body": ("api", LINT, [endless(status=400)], False, 1, TOO_LARGE),
    "50 MB error body is cut": (
        "api", LINT, [huge(50 * MB, status=400, chunk="z")], False, 1,
        "API error 400: " + "z" * 4096 + f" [... cut, {50 * MB} bytes in all]\n"),
    "502 page echoing the key": (
        "api", UPLOAD, [{"status": 502, "echo_headers": True}] * 3, True, 1, None),
    "endless management reply": (
        "management", "/v0/orgs", [endless()], True, 1,
        "resolving org for API key: response body larger than 1 MiB ({mgmt})\n"),
    "upload reply without id": (
        "api", UPLOAD, [{"body": {"object": "file", "revision_id": "rev_9", "bytes": 3}}], True, 1,
        "parsing upload response: missing id\n"),
    "upload reply without revision_id": (
        "api", UPLOAD, [{"body": {"id": "file_9", "object": "file", "bytes": 3}}], True, 1,
        "parsing upload response: missing revision_id\n"),
    "Retry-After of 100000 s: no silent wait": (
        "api", LINT, [{"status": 429, "headers": {"Retry-After": "100000"}}], False, 1,
        "rate limited by API; retry after 100000\n"),
    "Retry-After of 26 digits saturates": (
        "api", LINT, [{"status": 429, "headers": {"Retry-After": "1" * 26}}], False, 1,
        f"rate limited by API; retry after {'1' * 26}\n"),
    "unknown member holding 1e999 is skipped": (
        "api", LINT, [LINT_1E999], False, 0, None),
}


@pytest.mark.parametrize("name", CASES)
def test_hostile_reply(emu, run, name):
    service, path, replies, files, want_status, want_err = CASES[name]
    emu.set_state(api_keys={KEY: ["org_1"]})
    emu.queue(path, replies, service=service)
    sample(run)
    env = FILES_ENV if files else {"TOLVO_API_KEY": None}
    args = ["xlsx", "lint", "report.xlsx"] + ([] if files else ["--stateless"])
    start = time.monotonic()
    status, out, err, peak_kb = measured(run, *args, env=env)
    took = time.monotonic() - start

    print(f"{name}: peak {peak_kb} KiB, {took:.2f} s")
    assert KEY not in out + err
    if want_err is not None:
        assert (status, out, err) == (
            want_status, "", want_err.format(peer=peer(emu), mgmt=mgmt_peer(emu)))
    if name.startswith("502"):
        assert status == 1
        assert err.startswith("API error 502: <html>") and len(err) < 4200
        assert "Authorization: Bearer [redacted]" in err
    if name.startswith("upload reply"):
        assert cache_entries(run) == {}
        assert not [r for r in emu.requests() if "/files//" in r["path"]]
    if name.startswith("Retry-After"):
        assert took < 10 and len(emu.requests()) == 1
    if name.startswith("unknown member"):
        assert (status, err) == (0, "")
        assert "1 issue" in out
    check_peak(peak_kb, PEAK_LIMIT_KB, "peak KiB")


def soname(var, default):
    """The file name the build opens for a library, from its compile flags."""
    commands = Path(os.environ.get("TOLVO_BIN", "build/tolvo")).resolve().parent / "compile_commands.json"
    try:
        for entry in json.loads(commands.read_text()):
            for word in entry["command"].split():
                if word.startswith(f"-D{var}="):
                    return word.split("=", 1)[1].strip('\\"')
    except (OSError, ValueError, KeyError):
        pass
    return default


def test_unopenable_libcurl_names_the_library(run, tmp_path):
    libdir = tmp_path / "lib"
    libdir.mkdir()
    name = soname("TOLVO_LIBCURL", "libcurl.so.4")
    (libdir / name).write_bytes(b"")
    sample(run)
    for args, env in [(["xlsx", "lint", "report.xlsx", "--stateless"], {}),
                      (["xlsx", "lint", "report.xlsx"], FILES_ENV)]:
        r = run(*args, env={"LD_LIBRARY_PATH": libdir, **env})
        assert (r.returncode, r.stdout) == (1, "")
        assert r.stderr == f"libcurl 7.85.0 or newer is needed: {libdir / name}: file too short\n"


SPNG_STUB = r"""
const char *spng_version_string(void) { return "0.6.2"; }
#define STUB(name) int name(void) { return 1; }
STUB(spng_ctx_new) STUB(spng_ctx_free) STUB(spng_set_png_buffer) STUB(spng_set_image_limits)
STUB(spng_set_chunk_limits) STUB(spng_get_ihdr) STUB(spng_decoded_image_size) STUB(spng_decode_image)
STUB(spng_set_option) STUB(spng_set_ihdr) STUB(spng_encode_image) STUB(spng_encode_row)
STUB(spng_get_png_buffer) STUB(spng_strerror)
"""


def test_too_old_libspng_names_the_version_needed(emu, run, tmp_path):
    libdir = tmp_path / "lib"
    libdir.mkdir()
    name = soname("TOLVO_LIBSPNG", "libspng.so.0")
    (tmp_path / "stub.c").write_text(SPNG_STUB)
    subprocess.run(["cc", "-shared", "-fPIC", "-o", str(libdir / name), str(tmp_path / "stub.c")],
                   check=True, capture_output=True)
    sample(run)
    rng = ["-r", "Sales!A1:B2", "--stateless"]
    assert run("xlsx", "render", "report.xlsx", *rng, "-o", "before.png").returncode == 0
    r = run("xlsx", "render", "report.xlsx", *rng, "--diff", "before.png", env={"LD_LIBRARY_PATH": libdir})
    assert (r.returncode, r.stdout) == (1, "")
    assert r.stderr == f"libspng 0.7.0 or newer is needed: {name} is 0.6.2\n"
