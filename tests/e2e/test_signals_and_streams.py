"""The process's edges: a reader of standard output or standard error that
went away, Ctrl-C at a terminal, and Ctrl-C while another process holds the
configuration store."""

import fcntl
import os
import pty
import select
import signal
import subprocess

import pytest

from conftest import check_json_output
from processes import sleeping_in, wait_for
from workbooks import sample

LIST = '{"id":"1","op":"listSheets","args":{}}'


def closed_pipe():
    """The write end of a pipe nobody reads any more."""
    read_end, write_end = os.pipe()
    os.close(read_end)
    return write_end


@pytest.mark.parametrize("args", [["completion", "bash"], ["--help"], ["xlsx", "lint", "report.xlsx"]],
                         ids=["completion", "help", "lint"])
def test_a_reader_gone_from_stdout_is_status_1_with_one_message(run, tolvo_bin, args):
    sample(run, "report.xlsx")
    out = closed_pipe()
    try:
        proc = subprocess.run([tolvo_bin, *args], cwd=run.cwd, env=run.base_env(), stdin=subprocess.DEVNULL,
                              stdout=out, stderr=subprocess.PIPE, timeout=30)
    finally:
        os.close(out)
    assert proc.returncode == 1  # not death by SIGPIPE
    assert proc.stderr.decode() == "writing output: write error\n"


def test_a_reader_gone_from_stderr_changes_nothing_else(run, tolvo_bin):
    sample(run, "report.xlsx")
    args = [tolvo_bin, "xlsx", "lint", "report.xlsx", "--json"]
    env = {**run.base_env(), "TOLVO_DEBUG": "api"}
    want = subprocess.run(args, cwd=run.cwd, env=env, capture_output=True, timeout=30)
    assert want.stderr.startswith(b"[api] ")
    check_json_output(args[1:], want.stdout.decode())
    err = closed_pipe()
    try:
        # The trace has nowhere to go; the run goes on and ends as it would.
        got = subprocess.run(args, cwd=run.cwd, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                             stderr=err, timeout=30)
    finally:
        os.close(err)
    assert (got.returncode, got.stdout) == (want.returncode, want.stdout)


def test_ctrl_c_at_a_terminal_starts_its_message_on_a_new_line(run, emu, tolvo_bin):
    sample(run, "report.xlsx")
    leader, follower = pty.openpty()
    try:
        proc = subprocess.Popen([tolvo_bin, "xlsx", "rpc", "report.xlsx"], cwd=run.cwd, env=run.base_env(),
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=follower)
    finally:
        os.close(follower)
    try:
        # The session open (and its init answered), the relay waits on stdin.
        wait_for(lambda: emu.rpc_log() and sleeping_in(proc, "ppoll", 0), "the wait on stdin")
        proc.send_signal(signal.SIGINT)
        assert proc.wait(timeout=10) == 1
        err = b""
        while select.select([leader], [], [], 0.5)[0]:
            try:
                chunk = os.read(leader, 4096)
            except OSError:  # the terminal's other side is closed
                break
            if not chunk:
                break
            err += chunk
    finally:
        proc.kill()
        proc.stdin.close()
        proc.stdout.close()
        os.close(leader)
    # The terminal driver turns each line feed into CR LF.
    assert err == b"\r\nreading RPC stdin: interrupted\r\n"


def test_ctrl_c_while_another_process_holds_the_config_store(run, emu, tolvo_bin):
    sample(run, "report.xlsx")
    run.config_dir.mkdir(mode=0o700, parents=True)
    holder = os.open(run.config_dir, os.O_RDONLY | os.O_DIRECTORY)
    try:
        fcntl.flock(holder, fcntl.LOCK_EX)
        # An API key whose organisation is looked up, then remembered in the store.
        proc = subprocess.Popen([tolvo_bin, "xlsx", "lint", "report.xlsx"], cwd=run.cwd,
                                env={**run.base_env(), "TOLVO_API_KEY": "test-key"}, stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            def waiting():
                with open("/proc/locks") as f:
                    return any(line.split()[1:2] == ["->"] and str(proc.pid) in line.split() for line in f)

            wait_for(waiting, "the run to wait for the lock")
            proc.send_signal(signal.SIGINT)
            out, err = proc.communicate(timeout=5)
        finally:
            proc.kill()
    finally:
        os.close(holder)
    assert (proc.returncode, out, err) == (1, b"", b"interrupted\n")
