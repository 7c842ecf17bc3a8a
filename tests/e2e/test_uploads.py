"""Uploads, the revision cache and the stale-revision retry against the
emulator, through tolvo-driver files."""

import hashlib
import json
import subprocess
import time

import pytest

XLSX = "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"


def error_reply(status, code, message):
    return {"status": status, "body": {"error": {"code": code, "message": message}}}


def sha(data):
    return hashlib.sha256(data).hexdigest()


@pytest.fixture
def files(run, emu, driver_bin):
    """files(command, path, *flags) -> CompletedProcess of tolvo-driver files."""
    def call(command, path, *flags):
        return run("files", command, "--key", "test-key", *flags, emu.api_url, path, bin=driver_bin)
    return call


@pytest.fixture
def book(run):
    path = run.cwd / "book.xlsx"
    path.write_bytes(b"one")
    return path


def ok(proc):
    assert (proc.returncode, proc.stderr) == (0, ""), proc.stderr
    return json.loads(proc.stdout)


def calls(emu):
    return [(r["method"], r["path"] + ("?" + r["query"] if r["query"] else ""))
            for r in emu.requests()]


def cache_file(run):
    return run.tmp / "tolvo" / "cache.json"


def entries(run):
    return json.loads(cache_file(run).read_text())["entries"]


def forget(emu, file_id, revision=None):
    wanted = {"file": file_id}
    if revision is not None:
        wanted["revision"] = revision
    emu._call("POST", "/_emu/forget", wanted)


@pytest.mark.parametrize("org", ["", "org_1"])
def test_unchanged_file_costs_no_request_and_an_edit_uploads_a_version(emu, run, files, book, org):
    flags = ["--org", org] if org else []
    prefix = "/v0/orgs/org_1" if org else "/v0"
    assert ok(files("ensure", book, *flags)) == {"file_id": "file_1", "revision_id": "rev_1"}
    # Another spelling of the same path finds the same entry.
    (run.cwd / "sub").mkdir()
    assert ok(files("ensure", "./sub/../book.xlsx", *flags)) == {"file_id": "file_1", "revision_id": "rev_1"}
    assert calls(emu) == [("POST", prefix + "/files")]

    book.write_bytes(b"two!")
    before = int(time.time())
    assert ok(files("ensure", "book.xlsx", *flags)) == {"file_id": "file_1", "revision_id": "rev_2"}
    assert calls(emu)[1:] == [("PUT", prefix + "/files/file_1")]
    got = entries(run)
    used = got[f"{book}@{emu.api_url}@{org}"].pop("last_used")
    assert before <= used <= time.time()
    # What identifies the file is recorded only once it was old enough to
    # vouch for the content sent, which a slow start may make it.
    for member in IDENTITY:
        got[f"{book}@{emu.api_url}@{org}"].pop(member, None)
    assert got == {f"{book}@{emu.api_url}@{org}": {
        "file_id": "file_1", "revision_id": "rev_2", "content_hash": "sha256:" + sha(b"two!"),
        "bytes": 4, "filename": "book.xlsx"}}
    assert not cache_file(run).read_bytes().endswith(b"\n")


IDENTITY = ("device", "inode", "size", "mtime_ns", "ctime_ns", "taken_ns")
# Past the window in which a file's times cannot vouch for its content.
SETTLE = 0.15


def test_an_edit_that_keeps_size_and_modification_time_is_still_uploaded(emu, run, files, book):
    """An unchanged file is not hashed again once its identity is recorded;
    an edit that puts the size and the modification time back (touch -d)
    still moves the change time, so it is hashed and uploaded."""
    time.sleep(SETTLE)
    ok(files("ensure", book))
    entry = entries(run)[f"{book}@{emu.api_url}@"]
    assert entry["size"] == 3 and entry["mtime_ns"] == book.stat().st_mtime_ns
    assert ok(files("ensure", book)) == {"file_id": "file_1", "revision_id": "rev_1"}
    st = book.stat()
    book.write_bytes(b"two")
    subprocess.run(["touch", "-d", f"@{st.st_mtime_ns // 10**9}.{st.st_mtime_ns % 10**9:09d}", str(book)], check=True)
    assert book.stat().st_mtime_ns == st.st_mtime_ns
    time.sleep(SETTLE)
    assert ok(files("ensure", book)) == {"file_id": "file_1", "revision_id": "rev_2"}
    assert calls(emu) == [("POST", "/v0/files"), ("PUT", "/v0/files/file_1")]
    assert entries(run)[f"{book}@{emu.api_url}@"]["content_hash"] == "sha256:" + sha(b"two")


@pytest.mark.parametrize("refusal", ["forgotten", "filename_mismatch", "content_type_mismatch"])
def test_refused_version_starts_a_new_file(emu, run, files, book, refusal):
    ok(files("ensure", book))
    book.write_bytes(b"edited")
    if refusal == "forgotten":
        forget(emu, "file_1")  # the PUT then meets the service's own 404
    else:
        emu.queue("/v0/files/file_1", [error_reply(409, refusal, "not the same document")], method="PUT")
    assert ok(files("ensure", book)) == {"file_id": "file_2", "revision_id": "rev_2"}
    assert calls(emu) == [("POST", "/v0/files"), ("PUT", "/v0/files/file_1"), ("POST", "/v0/files")]
    entry = entries(run)[f"{book}@{emu.api_url}@"]
    assert (entry["file_id"], entry["revision_id"], entry["content_hash"]) == (
        "file_2", "rev_2", "sha256:" + sha(b"edited"))


@pytest.mark.parametrize("reply, attempts, message", [
    (error_reply(403, "forbidden", "read only"), 1, "API error 403: forbidden \u2014 read only"),
    (error_reply(500, "internal", "boom"), 3, "API error 500: internal \u2014 boom"),
])
def test_other_version_failures_keep_the_entry(emu, run, files, book, reply, attempts, message):
    ok(files("ensure", book))
    before = cache_file(run).read_bytes()
    book.write_bytes(b"edited")
    emu.queue("/v0/files/file_1", [reply] * attempts, method="PUT")
    proc = files("ensure", book)
    assert (proc.returncode, proc.stdout, proc.stderr) == (1, "", message + "\n")
    assert calls(emu)[1:] == [("PUT", "/v0/files/file_1")] * attempts
    assert cache_file(run).read_bytes() == before


def test_stale_revision_is_uploaded_again_and_the_operation_repeated(emu, run, files, book):
    ok(files("ensure", book))
    forget(emu, "file_1", "rev_1")
    assert ok(files("fetch", book)) == {
        "file_id": "file_2", "revision_id": "rev_2", "sha256": sha(b"one"), "bytes": 3}
    assert calls(emu)[1:] == [
        ("GET", "/v0/files/file_1/content?revision=rev_1"),
        ("POST", "/v0/files"),
        ("GET", "/v0/files/file_2/content?revision=rev_2")]
    assert entries(run)[f"{book}@{emu.api_url}@"]["file_id"] == "file_2"


def test_second_stale_answer_is_final(emu, files, book):
    ok(files("ensure", book))
    gone = error_reply(404, "not_found", "revision gone")
    emu.queue("/v0/files/file_1/content", [gone])
    emu.queue("/v0/files/file_2/content", [gone])
    proc = files("fetch", book)
    assert (proc.returncode, proc.stderr) == (1, "API error 404: not_found \u2014 revision gone\n")
    assert [m for m, _ in calls(emu)[1:]] == ["GET", "POST", "GET"]


@pytest.mark.parametrize("reply, message", [
    (error_reply(404, "not_found", "Route GET /v0/files/file_1/content not found"),
     "API error 404: not_found \u2014 Route GET /v0/files/file_1/content not found"),
    (error_reply(403, "forbidden", "no"), "API error 403: forbidden \u2014 no"),
])
def test_other_operation_failures_end_without_upload(emu, files, book, reply, message):
    ok(files("ensure", book))
    emu.queue("/v0/files/file_1/content", [reply])
    proc = files("fetch", book)
    assert (proc.returncode, proc.stderr) == (1, message + "\n")
    assert calls(emu)[1:] == [("GET", "/v0/files/file_1/content?revision=rev_1")]


def test_stateless_always_uploads_and_records_nothing(emu, run, files, book):
    assert ok(files("ensure", book, "--stateless"))["file_id"] == "file_1"
    assert ok(files("ensure", book, "--stateless"))["file_id"] == "file_2"
    assert ok(files("fetch", book, "--stateless"))["file_id"] == "file_3"
    assert [m for m, _ in calls(emu)] == ["POST", "POST", "POST", "GET"]
    assert not (run.tmp / "tolvo").exists()
    assert not (run.cwd / ".tolvo").exists()


def test_reupload_replaces_the_entry(emu, run, files, book):
    ok(files("ensure", book))
    assert ok(files("reupload", book)) == {"file_id": "file_2", "revision_id": "rev_2"}
    assert [m for m, _ in calls(emu)] == ["POST", "POST"]
    assert list(entries(run).values())[0]["file_id"] == "file_2"


def test_corrupt_cache_is_ignored_and_rewritten(emu, run, files, book):
    cache_file(run).parent.mkdir(parents=True)
    cache_file(run).write_text('{"v": 3, "entries": {"' + str(book))
    assert ok(files("ensure", book)) == {"file_id": "file_1", "revision_id": "rev_1"}
    assert calls(emu) == [("POST", "/v0/files")]
    doc = json.loads(cache_file(run).read_text())
    assert doc["v"] == 3 and list(doc["entries"]) == [f"{book}@{emu.api_url}@"]


def test_retried_upload_sends_identical_bytes(emu, files, book):
    book.write_bytes(bytes(range(256)) * 1000)
    emu.queue("/v0/files", [{"status": 503}], method="POST")
    assert ok(files("ensure", book))["file_id"] == "file_1"
    first, second = emu.requests()
    assert first["multipart"] == second["multipart"] == [{
        "name": "file", "filename": "book.xlsx", "content_type": XLSX, "size": 256000,
        "headers": [["Content-Disposition", 'form-data; name="file"; filename="book.xlsx"'],
                    ["Content-Type", XLSX]]}]
    assert emu.request_body(0) == emu.request_body(1)
    assert first["headers"]["content-type"] == second["headers"]["content-type"]


@pytest.mark.parametrize("name, sent, stored", [
    ('a"b\\c.xlsx', 'a\\"b\\\\c.xlsx', 'a"b\\c.xlsx'),
    ("x\r\nX-Injected: 1.xlsx", "x%0D%0AX-Injected: 1.xlsx", "x%0D%0AX-Injected: 1.xlsx"),
])
def test_file_names_cannot_break_the_part_header(emu, run, files, name, sent, stored):
    path = run.cwd / name
    path.write_bytes(b"data")
    ok(files("ensure", path))
    [part] = emu.requests()[0]["multipart"]
    assert part["headers"] == [
        ["Content-Disposition", f'form-data; name="file"; filename="{sent}"'],
        ["Content-Type", XLSX]]
    assert emu.state()["files"][0]["filename"] == stored
    # The next version carries the same name, so the service accepts it.
    path.write_bytes(b"data2")
    assert ok(files("ensure", path))["revision_id"] == "rev_2"


@pytest.mark.parametrize("redirect", [307, 308])
def test_redirected_and_retried_upload_resends_the_whole_streamed_body(emu, run, files, book, redirect):
    # Larger than any one read, so a replay must go back to the file's start.
    data = bytes(range(256)) * 12000 + b"end"
    book.write_bytes(data)
    ok(files("ensure", book))
    book.write_bytes(data[::-1])
    emu.queue("/v0/files/file_1", [{"status": redirect, "headers": {"Location": "/v0/files/file_1"}},
                                   {"status": 503}], method="PUT")
    assert ok(files("ensure", book))["revision_id"] == "rev_2"
    sent = emu.requests()[1:]
    assert [r["method"] for r in sent] == ["PUT"] * 3
    boundary = sent[0]["headers"]["content-type"].removeprefix("multipart/form-data; boundary=")
    whole = (f"--{boundary}\r\n"
             f'Content-Disposition: form-data; name="file"; filename="book.xlsx"\r\n'
             f"Content-Type: {XLSX}\r\n\r\n").encode() + data[::-1] + f"\r\n--{boundary}--\r\n".encode()
    for r in sent:
        assert r["headers"]["content-length"] == str(len(whole))
        assert (r["body_size"], r["body_sha256"]) == (len(whole), sha(whole))
    [entry] = entries(run).values()
    assert (entry["revision_id"], entry["content_hash"]) == ("rev_2", "sha256:" + sha(data[::-1]))


def test_concurrent_processes_never_leave_a_broken_cache(emu, run, driver_bin):
    """Processes recording entries at the same moment may lose one another's
    entries (a later run uploads again), never the file: every state seen
    is one whole, valid cache, and no temporary file is left behind."""
    books = [run.cwd / f"book{i}.xlsx" for i in range(10)]
    contents = {}
    for wave in range(3):
        for i, book in enumerate(books):
            if wave != 1 or i % 2:  # the middle wave edits half the files
                contents.setdefault(book, set()).add(b"content %d/%d" % (i, wave))
                book.write_bytes(b"content %d/%d" % (i, wave))
        procs = [subprocess.Popen([driver_bin, "files", "ensure", "--key", "test-key", emu.api_url, book],
                                  cwd=run.cwd, env=run.base_env(), stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE) for book in books]
        for proc in procs:
            _, err = proc.communicate(timeout=60)
            assert (proc.returncode, err) == (0, b"")
        doc = json.loads(cache_file(run).read_text())
        assert doc["v"] == 3 and doc["entries"]
        for key, entry in doc["entries"].items():
            path, base, org = key.split("@")
            assert (base, org) == (emu.api_url, "")
            assert entry["content_hash"] in {"sha256:" + sha(c) for c in contents[run.cwd / path.rsplit("/", 1)[1]]}
        assert sorted(p.name for p in cache_file(run).parent.iterdir()) == ["cache.json"]


def test_concurrent_processes_lose_no_entry(emu, run, driver_bin):
    """Sixteen processes, each recording its own file at the same moment,
    wave after wave: every entry is there afterwards, with the hash of what
    its file holds."""
    books = [run.cwd / f"agent{i}.xlsx" for i in range(16)]
    for wave in range(3):
        for i, book in enumerate(books):
            book.write_bytes(b"agent %d wave %d" % (i, wave))
        procs = [subprocess.Popen([driver_bin, "files", "ensure", "--key", "test-key", emu.api_url, book],
                                  cwd=run.cwd, env=run.base_env(), stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE) for book in books]
        for proc in procs:
            _, err = proc.communicate(timeout=60)
            assert (proc.returncode, err) == (0, b"")
        assert {key.split("@")[0]: entry["content_hash"] for key, entry in entries(run).items()} == {
            str(book): "sha256:" + sha(book.read_bytes()) for book in books}


def test_a_foreign_temp_folder_sends_the_cache_to_the_users_own_folder(emu, run, files, book):
    """When the shared temporary folder's "tolvo" cannot be used, the cache
    goes to the user's cache folder, never into the working folder."""
    (run.tmp / "tolvo").write_text("taken")
    ok(files("ensure", book))
    ok(files("ensure", book))
    assert calls(emu) == [("POST", "/v0/files")]
    own = run.home / ".cache" / "tolvo"
    assert list(json.loads((own / "cache.json").read_text())["entries"]) == [f"{book}@{emu.api_url}@"]
    assert (own.stat().st_mode & 0o777) == 0o700
    assert sorted(p.name for p in run.cwd.iterdir()) == ["book.xlsx"]
    assert (run.tmp / "tolvo").read_text() == "taken"


@pytest.mark.parametrize("edited", [False, True], ids=["unchanged", "edited"])
def test_unopenable_libcurl_is_reported_as_ever_after_a_cache_hit(run, emu, driver_bin, files, book, tmp_path,
                                                                   edited):
    """libcurl is opened on a second thread while a cached file is hashed;
    a library that cannot be opened still ends the command with the one
    line it always did."""
    from test_hostile_pipeline import soname
    ok(files("ensure", book))
    if edited:
        book.write_bytes(b"edited")
    libdir = tmp_path / "lib"
    libdir.mkdir()
    name = soname("TOLVO_LIBCURL", "libcurl.so.4")
    (libdir / name).write_bytes(b"")
    r = run("files", "fetch", "--key", "test-key", emu.api_url, book, bin=driver_bin,
            env={"LD_LIBRARY_PATH": libdir})
    assert (r.returncode, r.stdout) == (1, "")
    assert r.stderr == f"libcurl 7.85.0 or newer is needed: {libdir / name}: file too short\n"


def test_stateless_exec_streams_the_workbook_and_replays_it_whole(emu, run):
    """A script run without the files service sends the workbook in its
    multipart body, read from disk as it goes: after a 307 and a 503 every
    attempt still carries the whole workbook, then the exec field."""
    from workbooks import sample
    book = sample(run, "report.xlsx")
    emu.queue("/v0/xlsx/exec", [{"status": 307, "headers": {"Location": "/v0/xlsx/exec"}}, {"status": 503}],
              method="POST")
    r = run("xlsx", "exec", "report.xlsx", "--expr", "1")
    assert (r.returncode, r.stderr) == (0, "")
    sent = emu.requests()
    assert [(q["method"], q["path"]) for q in sent] == [("POST", "/v0/xlsx/exec")] * 3
    assert [p["name"] for p in sent[0]["multipart"]] == ["file", "exec"]
    assert sent[0]["multipart"][0]["size"] == book.stat().st_size
    assert len({(q["body_size"], q["body_sha256"], q["headers"]["content-type"]) for q in sent}) == 1


def test_a_digest_the_crypto_library_refuses_ends_the_command(emu, run, driver_bin, book, tmp_path):
    # libcrypto set up with no provider of SHA-256 (as a locked-down system
    # policy may leave it): hashing is an error, never an empty digest that
    # would name the upload in the cache.
    conf = tmp_path / "openssl.cnf"
    conf.write_text("openssl_conf = init\n[init]\nproviders = providers\n"
                    "[providers]\nnull = null_provider\n[null_provider]\nactivate = 1\n")
    proc = run("files", "ensure", "--key", "test-key", emu.api_url, book, bin=driver_bin,
               env={"OPENSSL_CONF": conf})
    assert proc.returncode == 1
    # Hashed as it is sent: the upload stops there.
    assert proc.stderr.endswith(f"(reading {book}: SHA-256 failed)\n"), proc.stderr
    assert not cache_file(run).exists()
