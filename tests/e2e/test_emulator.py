"""Self-tests of the emulator and the fixtures the other end-to-end tests use."""

import http.client as httplib
import json
import socket
import ssl
import time
from urllib.parse import urlsplit

import pytest

from conftest import free_port

XLSX = "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"


def exchange(method, url, body=b"", headers=None, timeout=5, context=None):
    """(status, headers, body) of one exchange on a fresh connection."""
    u = urlsplit(url)
    if u.scheme == "https":
        conn = httplib.HTTPSConnection(u.hostname, u.port, timeout=timeout, context=context)
    else:
        conn = httplib.HTTPConnection(u.hostname, u.port, timeout=timeout)
    try:
        target = u.path + ("?" + u.query if u.query else "")
        conn.request(method, target, body=body, headers=headers or {})
        resp = conn.getresponse()
        return resp.status, resp.headers, resp.read()
    finally:
        conn.close()


def get_json(method, url, **kw):
    status, _, body = exchange(method, url, **kw)
    return status, json.loads(body)


def multipart(filename, data, content_type=XLSX, boundary="b0undary"):
    body = (f'--{boundary}\r\nContent-Disposition: form-data; name="file"; '
            f'filename="{filename}"\r\nContent-Type: {content_type}\r\n\r\n').encode()
    body += data + f"\r\n--{boundary}--\r\n".encode()
    return body, {"Content-Type": f"multipart/form-data; boundary={boundary}",
                  "Authorization": "Bearer test-key"}


def test_health_reports_the_state_version(emu):
    assert get_json("GET", emu.api_url + "/health") == (
        200, {"meta": {"VERSION": "2026.12.1"}, "status": "ok"})
    emu.set_state(version="  ")
    assert get_json("GET", emu.api_url + "/health")[1]["meta"]["VERSION"] == "  "


def test_queued_replies_come_first_in_order_then_normal_behaviour(emu):
    emu.queue("/health", [
        {"status": 503, "body": {"error": {"code": "busy", "message": "m"}},
         "headers": {"Retry-After": "1", "Set-Cookie": ["a=1", "b=2"]}},
        {"status": 429, "body": "slow down"},
        {"status": 200},
    ])
    status, headers, body = exchange("GET", emu.api_url + "/health")
    assert (status, headers["Retry-After"], headers["Content-Type"]) == (503, "1", "application/json")
    assert headers.get_all("Set-Cookie") == ["a=1", "b=2"]
    assert json.loads(body) == {"error": {"code": "busy", "message": "m"}}
    status, headers, body = exchange("GET", emu.api_url + "/health")
    assert (status, body) == (429, b"slow down")
    assert headers["Content-Type"].startswith("text/plain")
    assert exchange("GET", emu.api_url + "/health")[::2] == (200, b"")
    assert exchange("GET", emu.api_url + "/health")[0] == 200
    assert get_json("GET", emu.api_url + "/health")[1]["status"] == "ok"
    # Every one of them was logged, queued answers included.
    assert [r["path"] for r in emu.requests()] == ["/health"] * 5


def test_binary_reply_bodies_and_refused_queue_entries(emu):
    emu.queue("/health", [{"status": 200, "body_base64": "iVBORw==",
                           "headers": {"Content-Type": "image/png"}}])
    status, headers, body = exchange("GET", emu.api_url + "/health")
    assert (status, headers["Content-Type"], body) == (200, "image/png", b"\x89PNG")
    for bad in ({"delay": 5}, {"status": "503"}, {"body_base64": "@@"}):
        with pytest.raises(AssertionError, match="400"):
            emu.queue("/health", [bad])
    with pytest.raises(AssertionError, match="400"):
        emu.set_state(files=[])


def test_queue_matches_service_method_and_path_without_query(emu):
    emu.queue("/health", [{"status": 500}], method="POST")
    emu.queue("/health", [{"status": 502}], service="management")
    emu.queue("/health/x", [{"status": 504}])
    assert exchange("GET", emu.api_url + "/health")[0] == 200
    assert exchange("GET", emu.management_url + "/health?q=1")[0] == 502
    assert exchange("POST", emu.api_url + "/health")[0] == 500
    assert exchange("GET", emu.api_url + "/health/x")[0] == 504


def test_dropped_reply_closes_without_answer(emu):
    emu.queue("/health", [{"drop": True}])
    with pytest.raises((httplib.RemoteDisconnected, ConnectionResetError)):
        exchange("GET", emu.api_url + "/health")
    assert exchange("GET", emu.api_url + "/health")[0] == 200


def test_delay_outlived_by_the_client_does_not_wedge_the_server(emu):
    # The first reply's delay stays far above the second's bound, so a loaded
    # machine cannot blur a wedged server with a slow one.
    emu.queue("/health", [{"delay_ms": 10000, "status": 503}, {"delay_ms": 300, "passthrough": True}])
    with pytest.raises(socket.timeout):
        exchange("GET", emu.api_url + "/health", timeout=0.3)
    started = time.monotonic()
    assert get_json("GET", emu.api_url + "/health")[1]["status"] == "ok"
    assert 0.25 < time.monotonic() - started < 5


@pytest.mark.parametrize("service,method,path", [
    ("api", "GET", "/v0/orgs/org_1/xlsx/render"),
    ("api", "POST", "/health"),
    ("api", "DELETE", "/v0/files/file_1"),
    ("management", "GET", "/health"),
    ("management", "GET", "/v0/orgs/extra"),
])
def test_unknown_routes_answer_the_route_404(emu, service, method, path):
    base = emu.api_url if service == "api" else emu.management_url
    assert get_json(method, base + path + "?a=b") == (404, {"error": {
        "code": "not_found", "message": f"Route {method} {path} not found"}})


@pytest.mark.parametrize("prefix", ["/v0", "/v0/orgs/org_1"])
def test_upload_version_and_download(emu, prefix):
    files = emu.api_url + prefix + "/files"
    body, headers = multipart("book.xlsx", b"one")
    assert get_json("POST", files, body=body, headers=headers) == (200, {
        "id": "file_1", "object": "file", "filename": "book.xlsx", "bytes": 3,
        "revision_id": "rev_1", "status": "processed"})
    body, headers = multipart("book.xlsx", b"second")
    status, reply = get_json("PUT", files + "/file_1", body=body, headers=headers)
    assert (status, reply["id"], reply["revision_id"], reply["bytes"]) == (200, "file_1", "rev_2", 6)

    auth = {"Authorization": "Bearer test-key"}
    status, hdrs, data = exchange("GET", files + "/file_1/content?revision=rev_1", headers=auth)
    assert (status, hdrs["Content-Type"], data) == (200, XLSX, b"one")
    assert exchange("GET", files + "/file_1/content", headers=auth)[2] == b"second"
    assert get_json("GET", files + "/file_1/content?revision=rev_9", headers=auth) == (
        404, {"error": {"code": "not_found", "message": "revision rev_9 not found"}})

    logged = emu.requests()[0]
    assert logged["multipart"] == [{
        "name": "file", "filename": "book.xlsx", "content_type": XLSX, "size": 3,
        "headers": [["Content-Disposition", 'form-data; name="file"; filename="book.xlsx"'],
                    ["Content-Type", XLSX]]}]
    assert emu.request_body(0) == multipart("book.xlsx", b"one")[0]


def test_version_upload_refusals(emu):
    files = emu.api_url + "/v0/orgs/org_1/files"
    exchange("POST", files, *multipart("book.xlsx", b"one"))
    cases = [
        ("file_9", "book.xlsx", XLSX, 404, "not_found"),
        ("file_1", "other.xlsx", XLSX, 409, "filename_mismatch"),
        ("file_1", "book.xlsx", "text/csv", 409, "content_type_mismatch"),
    ]
    for file_id, name, ctype, status, code in cases:
        body, headers = multipart(name, b"two", ctype)
        got_status, reply = get_json("PUT", f"{files}/{file_id}", body=body, headers=headers)
        assert (got_status, reply["error"]["code"]) == (status, code), file_id
    # A file uploaded in one scope is unknown in another.
    body, headers = multipart("book.xlsx", b"two")
    assert get_json("PUT", emu.api_url + "/v0/files/file_1", body=body, headers=headers)[0] == 404
    assert [r["id"] for r in emu.state()["files"][0]["revisions"]] == ["rev_1"]


@pytest.mark.parametrize("body,ctype", [
    (b"plain", "application/octet-stream"),
    (b"--b\r\nContent-Disposition: form-data; name=\"other\"\r\n\r\nx\r\n--b--\r\n",
     "multipart/form-data; boundary=b"),
    (b"--b\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a\"\r\n\r\nx",
     "multipart/form-data; boundary=b"),
])
def test_upload_without_a_usable_file_part_is_refused(emu, body, ctype):
    status, reply = get_json("POST", emu.api_url + "/v0/files", body=body,
                             headers={"Content-Type": ctype, "Authorization": "Bearer test-key"})
    assert (status, reply["error"]["code"]) == (400, "invalid_request")
    assert emu.state()["files"] == []


def test_document_service_credentials(emu):
    status, reply = get_json("GET", emu.management_url + "/v0/auth/token",
                             headers={"Authorization": "Bearer session-1"})
    assert (status, reply) == (200, {"token": "svctok_1"})
    emu.set_state(api_keys={"two-orgs": ["org_2"]})
    cases = [
        ({}, "/v0/orgs/org_1/files", 401),
        ({"Authorization": "Bearer nope"}, "/v0/orgs/org_1/files", 401),
        ({"Authorization": "test-key"}, "/v0/orgs/org_1/files", 401),
        ({"Authorization": "Bearer session-1"}, "/v0/orgs/org_1/files", 401),
        ({"Authorization": "Bearer two-orgs"}, "/v0/orgs/org_1/files", 403),
        ({"Authorization": "Bearer test-key"}, "/v0/orgs/org_1/files", 200),
        ({"Authorization": "Bearer svctok_1"}, "/v0/orgs/org_1/files", 200),
        ({"Authorization": "Bearer two-orgs"}, "/v0/files", 200),
    ]
    for auth, path, want in cases:
        body, headers = multipart("a.xlsx", b"x")
        headers.pop("Authorization")
        status, reply = get_json("POST", emu.api_url + path, body=body, headers={**headers, **auth})
        assert status == want, (auth, path, reply)
        if status == 401:
            assert reply["error"]["code"] == "unauthorized"


def test_session_exchange_and_org_list(emu):
    def token(session):
        return get_json("GET", emu.management_url + "/v0/auth/token",
                        headers={"Authorization": "Bearer " + session} if session else {})

    def orgs(auth):
        return get_json("GET", emu.management_url + "/v0/orgs", headers={"Authorization": auth})

    assert token("session-1") == (200, {"token": "svctok_1"})
    assert orgs("ApiKey test-key") == (200, {"data": [{"id": "org_1", "name": "Test Org"}]})
    assert orgs("Bearer svctok_1")[1]["data"][0]["id"] == "org_1"
    for auth in ("Bearer session-1", "Bearer test-key", "ApiKey nope", "ApiKey "):
        assert orgs(auth)[0] == 401, auth
    assert token("")[0] == 401
    assert token("other")[0] == 401
    emu.set_state(sessions={"session-1": {"alive": False}})
    assert token("session-1")[0] == 401

    emu.set_state(orgs=[{"id": "org_1", "name": "Test Org"}, {"id": "org_2", "name": "Two", "slug": "t"}],
                  api_keys={"k2": ["org_2", "org_1"], "empty": []})
    assert orgs("ApiKey k2")[1]["data"] == [{"id": "org_2", "name": "Two", "slug": "t"},
                                             {"id": "org_1", "name": "Test Org"}]
    assert orgs("ApiKey empty") == (200, {"data": []})


def test_request_log_and_reset(emu):
    emu.queue("/health", [{"status": 503}, {"status": 503}])
    status, _, _ = exchange("POST", emu.api_url + "/v0/x?b=2&a=1&b=%20", body=b'{"k": [1]}',
                        headers={"Content-Type": "application/json", "X-Custom": "v"})
    assert status == 404
    exchange("GET", emu.management_url + "/v0/orgs")
    (logged,) = emu.requests()
    assert logged["method"] == "POST" and logged["path"] == "/v0/x"
    assert logged["query"] == "b=2&a=1&b=%20"
    assert logged["query_list"] == [["b", "2"], ["a", "1"], ["b", " "]]
    assert logged["headers"]["x-custom"] == "v"
    assert (logged["body_size"], logged["json"], logged["multipart"]) == (10, {"k": [1]}, None)
    assert [r["service"] for r in emu.requests(service=None)] == ["api", "management"]

    emu.set_state(version="9", api_keys={"test-key": None})
    exchange("POST", emu.api_url + "/v0/files", *multipart("a.xlsx", b"x"))
    emu.reset()
    state = emu.state()
    assert (state["version"], state["api_keys"], state["files"]) == (
        "2026.12.1", {"test-key": ["org_1"]}, [])
    assert emu.requests() == []
    assert exchange("GET", emu.api_url + "/health")[0] == 200  # queue cleared
    assert exchange("POST", emu.api_url + "/v0/files", *multipart("a.xlsx", b"x"))[0] == 200
    assert emu.state()["files"][0]["id"] == "file_1"  # ids start over


def test_tls_emulator(spawn_emulator, tls_files):
    emu = spawn_emulator("--tls-cert", tls_files.cert, "--tls-key", tls_files.key,
                         cafile=tls_files.ca)
    assert emu.api_url.startswith("https://127.0.0.1:")
    assert emu.management_url.startswith("https://127.0.0.1:")
    ctx = ssl.create_default_context(cafile=str(tls_files.ca))
    assert get_json("GET", emu.api_url + "/health", context=ctx)[0] == 200
    emu.queue("/v0/orgs", [{"status": 500}], service="management")
    assert exchange("GET", emu.management_url + "/v0/orgs", context=ctx)[0] == 500
    with pytest.raises(ssl.SSLError):
        exchange("GET", emu.api_url + "/health", context=ssl.create_default_context())


def test_free_port_refuses_connections():
    with pytest.raises(ConnectionRefusedError):
        socket.create_connection(("127.0.0.1", free_port()), timeout=2).close()


def test_run_gives_a_clean_environment(run, emu, monkeypatch):
    monkeypatch.setenv("TOLVO_API_KEY", "leak")
    monkeypatch.setenv("SOME_OUTER", "leak")
    result = run("-0", env={"TOLVO_ORG": "o", "LANG": None}, bin="/usr/bin/env")
    env = dict(line.split("=", 1) for line in result.stdout.split("\0") if line)
    assert result.returncode == 0
    assert {k for k in env if k.startswith("TOLVO_")} == {
        "TOLVO_API_URL", "TOLVO_MANAGEMENT_API_URL", "TOLVO_CONFIG_DIR", "TOLVO_ORG"}
    assert env["TOLVO_API_URL"] == emu.api_url
    assert env["TOLVO_CONFIG_DIR"] == str(run.config_dir)
    assert env["HOME"] == str(run.home)
    assert "LANG" not in env and "SOME_OUTER" not in env

    result = run(bin="/bin/pwd")
    assert result.stdout.strip() == str(run.cwd)
    assert run(bin="/bin/cat").stdout == ""  # stdin is /dev/null
    result = run("-c", "import sys; sys.stdout.buffer.write(b'a\\xffb')", bin="/usr/bin/python3")
    assert result.stdout == "a\ufffdb"
    result = run(bin="/bin/cat", input="héllo")
    assert result.stdout == "héllo"
