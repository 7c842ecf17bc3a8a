"""The files a run reads besides the workbook (config.json, cookies.json,
cache.json and a --diff baseline) when they are not what the program wrote:
a FIFO or a link to /dev/zero never hangs or exhausts memory, and one
Ctrl-C ends a read that does block."""

import os
import signal
import subprocess
import time

import pytest

from processes import bound, sleeping_in, wait_for
from workbooks import MODES, sample

FILES_ENV = MODES["files"][0]


def start(run, *args, env=None):
    return subprocess.Popen([run.default_bin, *map(str, args)], cwd=run.cwd,
                            env={**run.base_env(), **(env or {})}, stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


def finish(proc, limit):
    """(returncode, stdout, stderr), or a failure when the run outlives limit
    seconds; it is killed either way."""
    try:
        out, err = proc.communicate(timeout=limit)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.communicate()
        pytest.fail(f"still running after {limit}s")
    return proc.returncode, out, err


def make(kind, path):
    """Links point at /dev/zero only; nothing is ever written through them."""
    path.parent.mkdir(mode=0o700, parents=True, exist_ok=True)
    if kind == "fifo":
        os.mkfifo(path, 0o600)
    else:
        os.symlink("/dev/zero", path)


@pytest.mark.parametrize("kind", ["fifo", "dev-zero"])
@pytest.mark.parametrize("name", ["config.json", "cookies.json", "cache.json"])
def test_special_state_files_are_passed_over(emu, run, name, kind):
    sample(run)
    path = (run.tmp / "tolvo" if name == "cache.json" else run.config_dir) / name
    make(kind, path)
    proc = start(run, "xlsx", "lint", "report.xlsx", env=FILES_ENV)
    try:
        proc.communicate(timeout=10)
    except subprocess.TimeoutExpired:
        # Before the fix this hung, and Ctrl-C was not even heard.
        proc.send_signal(signal.SIGINT)
    rc, out, err = finish(proc, 5)
    assert (rc, err) == (2, "")
    assert out.endswith("3 issues (1 error, 1 warning, 1 info)\n")
    if name == "config.json":  # read only: never replaced
        assert os.path.lexists(path) and not path.is_file()


@pytest.mark.parametrize("kind", ["fifo", "dev-zero"])
def test_special_baseline_is_refused_at_once(emu, run, kind):
    sample(run)
    make(kind, run.cwd / "before.png")
    started = time.monotonic()
    got = finish(start(run, "xlsx", "render", "report.xlsx", "-r", "Sales!A1", "--diff", "before.png"), 10)
    assert got == (1, "", "reading baseline image: read before.png: not a regular file\n")
    assert time.monotonic() - started < bound(5)


@pytest.mark.parametrize("writer", [False, True], ids=["blocked-open", "blocked-read"])
def test_one_ctrl_c_ends_a_blocked_script_read(emu, run, writer):
    """A script may come from a FIFO (process substitution); with nothing
    written to it, the first Ctrl-C ends the wait."""
    sample(run)
    fifo = run.tmp / "script.js"
    os.mkfifo(fifo, 0o600)
    # Held open for writing, the open returns and the read blocks instead.
    keep = os.open(fifo, os.O_RDWR | os.O_NONBLOCK) if writer else None
    try:
        proc = start(run, "xlsx", "exec", "report.xlsx", "--script", fifo)
        call = "read" if writer else "openat"
        wait_for(lambda: sleeping_in(proc, call) or proc.poll() is not None, f"the script's {call} to block")
        assert proc.poll() is None
        started = time.monotonic()
        proc.send_signal(signal.SIGINT)
        got = finish(proc, 10)
    finally:
        if keep is not None:
            os.close(keep)
    assert got == (1, "", "reading script file: interrupted\n")
    assert time.monotonic() - started < bound(2)
    assert emu.requests(service=None) == []
