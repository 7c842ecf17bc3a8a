"""Writing the service's bytes back to the user's files (`xlsx calc`, `xlsx
exec --save`, `--create --save`, `render -o`): only a regular file the user
may write is replaced, keeping its mode, owner, links and names; a reply that
is no workbook, or a workbook edited during the run, leaves the file as it is
with the bytes saved beside it; paths that lead to devices, FIFOs or folders
are refused before anything is sent."""

import base64
import os
import stat
import threading
import time

import pytest

from workbooks import EXAMPLES, MODES, sample

FILES_ENV = MODES["files"][0]
ROOT = os.geteuid() == 0
NEW = (EXAMPLES / "budget.xlsx").read_bytes()  # a real workbook, not the one sent
HTML = b"<!DOCTYPE html><html><body>502 Bad Gateway</body></html>"
EDITED = b"PK\x03\x04 saved by the user while the service worked"
REPLIES = {"good": NEW, "empty": b"", "html": HTML}
PROBLEM = {"empty": "empty", "html": "no workbook signature"}


def calc_reply(data, delay_ms=0):
    reply = {"body": {"touched": {}, "errors": [], "file": base64.b64encode(data).decode()}}
    if delay_ms:
        reply["delay_ms"] = delay_ms
    return reply


def edit_when_sent(emu, path, data):
    """Overwrites path with data once the service has the request."""
    def edit():
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            if any(r["path"].endswith("/xlsx/calc") for r in emu.requests()):
                path.write_bytes(data)
                return
            time.sleep(0.02)
    t = threading.Thread(target=edit)
    t.start()
    return t


def make_device(path):
    # Only inside the test's own folder; /dev/null's numbers, so nothing real is reached.
    try:
        os.mknod(path, stat.S_IFCHR | 0o666, os.makedev(1, 3))
    except PermissionError:
        pytest.skip("device nodes cannot be made here")


# target -> the refusal (None: the file is a fit target)
TARGETS = {
    "link to a file": None,
    "link to a device": "book.xlsm: not a regular file (character device)\n",
    "FIFO": "book.xlsm: not a regular file (FIFO)\n",
    "folder": "book.xlsm: not a regular file (directory)\n",
    # Root may write any file, as an in-place write would.
    "read-only": None if ROOT else "writing updated file: open book.xlsm: permission denied\n",
    "two names": None,
    "another user's": None,
    "edited during the run": None,
}


@pytest.mark.parametrize("reply", REPLIES)
@pytest.mark.parametrize("target", TARGETS)
def test_write_back_target_and_reply(emu, run, target, reply):
    # .xlsm: its content is never examined before the request, so nothing
    # but the write-back rules stands between the reply and the file.
    book = run.cwd / "book.xlsm"
    real = run.cwd / "real" / "book.xlsm"
    real.parent.mkdir()
    real.write_bytes((EXAMPLES / "report.xlsx").read_bytes())
    original = real.read_bytes()
    other = run.cwd / "other-name.xlsm"
    if target.startswith("link"):
        if target == "link to a device":
            if not ROOT:
                pytest.skip("device nodes need root")
            real.unlink()
            make_device(real)
        book.symlink_to(real)
    elif target == "FIFO":
        os.mkfifo(book)
    elif target == "folder":
        book.mkdir()
    else:
        real.rename(book)
        real = book
        if target == "read-only":
            book.chmod(0o444)
        elif target == "two names":
            os.link(book, other)
        elif target == "another user's":
            if not ROOT:
                pytest.skip("giving a file away needs root")
            os.chown(book, 65534, 65534)
            book.chmod(0o640)
    names = sorted(p.name for p in run.cwd.iterdir())
    kinds = [stat.S_IFMT(os.lstat(p).st_mode) for p in (book, real)]
    before = os.lstat(real)

    emu.queue("/v0/xlsx/calc", [calc_reply(REPLIES[reply], 1500 if target == "edited during the run" else 0)])
    editor = edit_when_sent(emu, book, EDITED) if target == "edited during the run" else None
    r = run("xlsx", "calc", "book.xlsm", timeout=15)
    if editor:
        editor.join()

    refusal = TARGETS[target]
    if refusal:
        assert (r.returncode, r.stdout, r.stderr) == (1, "", refusal)
        assert emu.requests(service=None) == []
        assert [stat.S_IFMT(os.lstat(p).st_mode) for p in (book, real)] == kinds
        assert sorted(p.name for p in run.cwd.iterdir()) == names
        return

    edited = target == "edited during the run"
    kept = EDITED if edited else original
    if reply == "good" and not edited:
        assert (r.returncode, r.stderr) == (0, "")
        assert real.read_bytes() == NEW
        aside = None
    elif reply == "good":
        aside = "book.conflict.xlsm"
        assert (r.returncode, r.stdout) == (1, "")
        assert r.stderr == ("writing updated file: book.xlsm changed during the run; it is left as it is, "
                            f"the new workbook is in {aside}\n")
    else:
        aside = "book.xlsm.not-a-workbook"
        assert (r.returncode, r.stdout) == (1, "")
        assert r.stderr == (f"writing updated file: the returned content is not a workbook ({PROBLEM[reply]}); "
                            f"book.xlsm is unchanged, the content is in {aside}\n")
    if aside:
        assert real.read_bytes() == kept
        assert (run.cwd / aside).read_bytes() == REPLIES[reply]
    assert sorted(p.name for p in run.cwd.iterdir()) == sorted(names + ([aside] if aside else []))

    # What an in-place write keeps, kept whatever happened.
    after = os.lstat(real)
    assert stat.S_ISREG(after.st_mode)
    assert (stat.S_IMODE(after.st_mode), after.st_uid, after.st_gid) == (
        stat.S_IMODE(before.st_mode), before.st_uid, before.st_gid)
    if target == "link to a file":
        assert book.is_symlink() and book.resolve() == real
    if target == "two names":
        assert os.stat(other).st_ino == after.st_ino and other.read_bytes() == real.read_bytes()


@pytest.mark.parametrize("command", [
    ["xlsx", "lint"],
    ["xlsx", "render", "-r", "Sales!A1"],
    ["xlsx", "calc", "--verify"],
    ["xlsx", "exec", "--code", "return 1"],
])
@pytest.mark.parametrize("kind", ["FIFO", "directory"])
def test_reading_refuses_what_is_no_file(emu, run, command, kind):
    book = run.cwd / "report.xlsx"
    if kind == "FIFO":
        os.mkfifo(book)
    else:
        book.mkdir()
    r = run(*command[:2], "report.xlsx", *command[2:], env=FILES_ENV, timeout=10)
    assert (r.returncode, r.stdout, r.stderr) == (1, "", f"report.xlsx: not a regular file ({kind})\n")
    assert emu.requests(service=None) == []


@pytest.mark.parametrize("command, reply", [
    ("calc", "empty"),
    ("calc", "html"),
    ("exec", "html"),
])
def test_downloaded_reply_that_is_no_workbook(emu, run, command, reply):
    book = sample(run, "report.xlsx")
    original = book.read_bytes()
    emu.queue("/v0/orgs/org_1/files/file_1/content", [{"body_base64": base64.b64encode(REPLIES[reply]).decode()}])
    args = ["--save", "--code", 'xlsx.setCell(wb, "Sales!A9", 1); return 1'] if command == "exec" else []
    r = run("xlsx", command, "report.xlsx", *args, env=FILES_ENV)
    assert (r.returncode, r.stdout) == (1, "")
    assert r.stderr == (f"writing updated file: the returned content is not a workbook ({PROBLEM[reply]}); "
                        "report.xlsx is unchanged, the content is in report.xlsx.not-a-workbook\n")
    assert book.read_bytes() == original
    assert (run.cwd / "report.xlsx.not-a-workbook").read_bytes() == REPLIES[reply]


def test_created_workbook_that_is_no_workbook_is_not_created(emu, run):
    emu.queue("/v0/xlsx/exec", [{"body": {"ok": True, "stdout": "", "result": "true",
                                          "file": base64.b64encode(HTML).decode()}}])
    r = run("xlsx", "exec", "new.xlsx", "--create", "--save", "--code", "return true")
    assert (r.returncode, r.stdout) == (1, "")
    assert r.stderr == ("writing created file: the returned content is not a workbook (no workbook signature); "
                        "new.xlsx was not created, the content is in new.xlsx.not-a-workbook\n")
    assert sorted(p.name for p in run.cwd.iterdir()) == ["new.xlsx.not-a-workbook"]


def test_new_files_follow_the_umask(emu, run):
    sample(run, "report.xlsx")
    old = os.umask(0o077)
    try:
        created = run("xlsx", "exec", "new.xlsx", "--create", "--save", "--code", "return true")
        rendered = run("xlsx", "render", "report.xlsx", "-r", "Sales!A1:B2", "-o", "img.png")
        temporary = run("xlsx", "render", "report.xlsx", "-r", "Sales!A1:B2")
    finally:
        os.umask(old)
    assert [p.returncode for p in (created, rendered, temporary)] == [0, 0, 0]
    for path in (run.cwd / "new.xlsx", run.cwd / "img.png", temporary.stdout.splitlines()[0]):
        assert stat.S_IMODE(os.stat(path).st_mode) == 0o600, path


def test_a_name_at_the_length_limit_is_written_back(emu, run, mode):
    kind, env, prefix = mode
    name = "q" * 246 + ".xlsx"  # 251 bytes: the longest name with room for nothing added
    book = sample(run, "report.xlsx", name)
    original = book.read_bytes()
    r = run("xlsx", "calc", name, env=env)
    assert (r.returncode, r.stderr) == (2, "")
    assert book.read_bytes() != original and book.read_bytes()[:4] == b"PK\x03\x04"
    assert sorted(p.name for p in run.cwd.iterdir()) == [name]


@pytest.mark.parametrize("target", ["file", "two names", "FIFO"])
def test_render_output_onto_what_exists(emu, run, target):
    sample(run, "report.xlsx")
    out = run.cwd / "img.png"
    received = []
    if target == "FIFO":
        os.mkfifo(out)
        reader = threading.Thread(target=lambda: received.append(out.read_bytes()), daemon=True)
        reader.start()
    else:
        out.write_bytes(b"old image")
        out.chmod(0o600)
        if target == "two names":
            os.link(out, run.cwd / "copy.png")
    before = os.stat(out)
    r = run("xlsx", "render", "report.xlsx", "-r", "Sales!A1:B2", "-o", "img.png", timeout=10)
    assert (r.returncode, r.stderr) == (0, ""), r.stderr
    after = os.stat(out)
    if target == "FIFO":
        reader.join(5)
        assert stat.S_ISFIFO(after.st_mode) and received[0][:4] == b"\x89PNG"
        return
    image = out.read_bytes()
    assert image[:4] == b"\x89PNG"
    assert stat.S_IMODE(after.st_mode) == 0o600
    if target == "two names":
        # Both names see the new image: written in place.
        assert after.st_ino == before.st_ino and (run.cwd / "copy.png").read_bytes() == image
    else:
        # Replaced whole: a reader never sees half an image.
        assert after.st_ino != before.st_ino
