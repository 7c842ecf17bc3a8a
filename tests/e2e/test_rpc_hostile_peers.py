"""The two RPC commands against peers that misbehave (hostile_ws.py): floods
of frames that carry nothing, a close answered by endless pings, a message
nobody asked for, a refusal that ends in the credential; and a relay whose
standard input was closed."""

import json
import os
import subprocess
import time

import pytest

from hostile_ws import CLOSE, CONTINUATION, PING, PONG, TEXT, frame, hostile_server
from test_gsheets_account import SESSION, link, write_config
from workbooks import sample

LIST = '{"id":"1","op":"listSheets","args":{}}'
INIT_OK = json.dumps({"id": "tolvo-init-1", "ok": True, "type": "init"})


def xlsx_rpc(run, server, *, input, env=None, timeout=30):
    """Stateless xlsx rpc on report.xlsx against the hostile server."""
    sample(run, "report.xlsx")
    return run("xlsx", "rpc", "report.xlsx", input=input, timeout=timeout,
               env={"TOLVO_API_URL": server.url, "TOLVO_STATELESS": "1", **(env or {})})


def answer_requests(peer):
    """Answers every request with its own id until the client closes."""
    while True:
        op, data = peer.read()
        if op == TEXT:
            peer.send(frame(TEXT, json.dumps({"id": json.loads(data)["id"], "ok": True})))
        elif op == CLOSE:
            return


# What comes first, then what comes for ever.
FLOODS = {
    "empty pongs": (b"", frame(PONG) * 4096),
    "pings": (b"", frame(PING, "x") * 4096),
    "empty fragments": (frame(TEXT, "", fin=False), frame(CONTINUATION, "", fin=False) * 4096),
}


@pytest.mark.parametrize("flood", FLOODS, ids=list(FLOODS))
def test_a_flood_of_empty_frames_ends_the_init(run, flood):
    first, then = FLOODS[flood]

    def script(peer):
        peer.read_message()  # the init
        peer.send(first)
        peer.flood(then)

    with hostile_server(script) as server:
        started = time.monotonic()
        r = xlsx_rpc(run, server, input=LIST + "\n", timeout=20)
        took = time.monotonic() - started
    assert (r.returncode, r.stdout) == (1, "")
    assert r.stderr == ("reading init response: protocol error: more than 10000 control frames and empty "
                        "fragments between two messages\n")
    assert took < 10


def test_endless_pings_after_the_close_do_not_hold_the_exit(run):
    def script(peer):
        peer.read_message()
        peer.send(frame(TEXT, INIT_OK))
        answer_requests(peer)
        peer.flood(frame(PING) * 1024)  # never the close that would end it

    with hostile_server(script) as server:
        started = time.monotonic()
        r = xlsx_rpc(run, server, input=LIST + "\n", timeout=20)
        took = time.monotonic() - started
        # The 2 s bound of the closing handshake, with room for a loaded machine.
        assert took < 8
        assert server.peers[0].received[-1][0] == CLOSE
    assert (r.returncode, r.stderr) == (0, "")
    assert [json.loads(x)["id"] for x in r.stdout.splitlines()] == ["1"]


def test_a_message_nobody_asked_for_is_the_next_answer(run):
    notice = {"type": "notice", "ok": True, "message": "unasked", "meta": {"seq": 1}}

    def script(peer):
        peer.read_message()
        peer.send(frame(TEXT, INIT_OK) + frame(TEXT, json.dumps(notice)))
        answer_requests(peer)

    with hostile_server(script) as server:
        r = xlsx_rpc(run, server, input=LIST + "\n" + LIST.replace('"1"', '"2"') + "\n")
    assert (r.returncode, r.stderr) == (0, "")
    # Lock step without matching ids: the notice answers the first request,
    # the first request's answer the second; the second's is never read.
    assert [json.loads(x) for x in r.stdout.splitlines()] == [
        {"message": "unasked", "ok": True, "type": "notice"}, {"id": "1", "ok": True}]


def refuse_init_with_the_credential(peer):
    peer.read_message()
    message = "x" * (2 << 20) + " " + peer.credential
    peer.send(frame(TEXT, json.dumps({"id": "tolvo-init-1", "ok": False, "code": "bad", "message": message})))
    answer_requests(peer)


@pytest.mark.parametrize("command", ["xlsx", "gsheets"])
def test_a_refused_init_shows_no_credential(run, command):
    with hostile_server(refuse_init_with_the_credential) as server:
        if command == "xlsx":
            r = xlsx_rpc(run, server, input=LIST + "\n", env={"TOLVO_API_KEY": "test-key"})
        else:
            write_config(run, SESSION)
            link(run.emu, status="active", authorized=["abc"])
            r = run("gsheets", "rpc", "gs://abc", input=LIST + "\n", env={"TOLVO_API_URL": server.url})
        credential = server.peers[0].credential
    assert len(credential) >= 8
    assert (r.returncode, r.stdout) == (1, "")
    assert r.stderr.startswith("bad: xxxx") and r.stderr.count("\n") == 1
    assert r.stderr.endswith(f" [... cut, {(2 << 20) + len('bad: ') + 1 + len(credential)} bytes in all]\n")
    assert len(r.stderr) < 4200 and credential not in r.stderr


def test_closed_stdin_ends_the_relay(run, emu, tolvo_bin):
    sample(run, "report.xlsx")
    proc = subprocess.run([tolvo_bin, "xlsx", "rpc", "report.xlsx"], cwd=run.cwd, env=run.base_env(),
                          capture_output=True, preexec_fn=lambda: os.close(0), timeout=20)
    # A closed descriptor reads as one: an error, not a wait on whatever
    # took its number.
    assert (proc.returncode, proc.stdout) == (1, b"")
    assert proc.stderr == b"reading RPC stdin: read /dev/stdin: bad file descriptor\n"
    s = emu.rpc_log()[-1]
    assert [c["code"] for c in s["closes"] if c["by"] == "client"] == [1000]
