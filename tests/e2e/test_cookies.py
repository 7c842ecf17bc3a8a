"""The persistent cookie jar over real HTTP: cookies the service sets are kept
in cookies.json by stateful clients and sent again by later runs, observed
through `tolvo-driver request --stateful`."""

import base64
import json
import stat

import pytest

PROBE = "/v0/probe"
SECRET = "s3cret-value"


def ok(*set_cookie, status=200, headers=None):
    reply = {"status": status, "body": {"ok": True}, "headers": dict(headers or {})}
    if set_cookie:
        reply["headers"]["Set-Cookie"] = list(set_cookie)
    return reply


@pytest.fixture
def drive(run, driver_bin, emu):
    """drive(*set_cookie, stateful=True, replies=None) -> CompletedProcess of
    one GET /v0/probe answered with those Set-Cookie values."""
    def call(*set_cookie, stateful=True, replies=None):
        emu.queue(PROBE, replies or [ok(*set_cookie)])
        flags = ["--stateful"] if stateful else []
        proc = run("request", *flags, emu.api_url, "GET", "/probe", bin=driver_bin)
        assert (proc.returncode, proc.stderr) == (0, ""), proc.stderr
        assert SECRET not in proc.stdout
        return proc
    return call


def jar_file(run):
    return run.config_dir / "cookies.json"


def stored(run):
    """name -> (key fields, entry) of cookies.json."""
    doc = json.loads(jar_file(run).read_text())
    assert doc["v"] == 1
    return {e["cookie"]["name"]: (k.split("\t"), e) for k, e in doc["cookies"].items()}


def cookie_headers(emu):
    """Per request, the set of cookies sent (None: no Cookie header)."""
    return [None if "cookie" not in r["headers"] else set(r["headers"]["cookie"].split("; "))
            for r in emu.requests()]


def test_a_cookie_set_in_one_run_is_sent_in_the_next(emu, run, drive):
    drive(f"sid={SECRET}; Path=/; HttpOnly; Max-Age=3600", "lang=en")
    cookies = stored(run)
    assert cookies["sid"][0] == ["http", "127.0.0.1", "127.0.0.1", "/", "sid"]
    assert cookies["sid"][1]["url"] == emu.api_url + PROBE
    assert cookies["sid"][1]["cookie"]["value"] == SECRET
    assert cookies["sid"][1]["cookie"]["http_only"] is True
    assert "expires" in cookies["sid"][1]["cookie"]
    # No Path: keyed (and sent) under the request's default path.
    assert cookies["lang"][0][3] == "/v0"
    assert "expires" not in cookies["lang"][1]["cookie"]

    drive()
    assert cookie_headers(emu) == [None, {f"sid={SECRET}", "lang=en"}]
    # Private: a 0600 file in a 0700 folder.
    assert stat.S_IMODE(jar_file(run).stat().st_mode) == 0o600
    assert stat.S_IMODE(run.config_dir.stat().st_mode) == 0o700


def test_cookies_from_retries_and_redirect_hops(emu, run, driver_bin, drive):
    # A 503 that sets a cookie: the retry in the same run already carries it.
    drive(replies=[{"status": 503, "headers": {"Set-Cookie": "retry=1; Path=/"}}, ok()])
    # A redirect hop that sets one: it is kept under that hop's URL, so its
    # default path is /v0/a and the final /v0/b/second does not get it.
    emu.queue("/v0/a/first", [ok("hop=1", status=302, headers={"Location": "/v0/b/second"})])
    emu.queue("/v0/b/second", [ok()])
    proc = run("request", "--stateful", emu.api_url, "GET", "/a/first", bin=driver_bin)
    assert (proc.returncode, proc.stderr) == (0, "")
    assert cookie_headers(emu) == [None] + [{"retry=1"}] * 3
    hop = stored(run)["hop"]
    assert hop[0][3] == "/v0/a"
    assert hop[1]["url"] == emu.api_url + "/v0/a/first"


def test_max_age_zero_removes_the_stored_cookie(emu, run, drive):
    drive(f"sid={SECRET}; Path=/", "keep=1; Path=/")
    drive("sid=; Path=/; Max-Age=0")
    assert set(stored(run)) == {"keep"}
    drive()
    assert cookie_headers(emu) == [None, {f"sid={SECRET}", "keep=1"}, {"keep=1"}]


def test_stateless_runs_neither_store_nor_send_cookies(emu, run, drive):
    drive("sid=1; Path=/", stateful=False)
    assert not jar_file(run).exists()
    drive("sid=2; Path=/")
    before = jar_file(run).read_bytes()
    drive("sid=3; Path=/", stateful=False)
    assert cookie_headers(emu) == [None, None, None]
    assert jar_file(run).read_bytes() == before


@pytest.mark.parametrize("content", ["not json {", '{"v": 2, "cookies": {}}'])
def test_a_corrupt_or_foreign_jar_is_ignored_and_rewritten(emu, run, drive, content):
    run.config_dir.mkdir(parents=True)
    jar_file(run).write_text(content)
    drive("sid=1; Path=/")
    assert cookie_headers(emu) == [None]
    assert list(stored(run)) == ["sid"]


def raw_redirect(*set_cookie):
    """A raw 302 back to the probe carrying these Set-Cookie lines as bytes:
    the redirected request shows what the engine kept within the run."""
    head = b"HTTP/1.1 302 Found\r\nLocation: /v0/probe\r\nContent-Length: 0\r\nConnection: close\r\n"
    head += b"".join(b"Set-Cookie: " + c + b"\r\n" for c in set_cookie)
    return {"raw_base64": base64.b64encode(head + b"\r\n").decode()}


@pytest.mark.parametrize("set_cookie, sent, stored_as", [
    # Names the engine takes that are not tokens.
    (b"foo bar=baz", "foo bar=baz", {"name": "foo bar", "value": "baz"}),
    (b"@a=bar", "@a=bar", {"name": "@a", "value": "bar"}),
    (b'"a=bar', '"a=bar', {"name": '"a', "value": "bar"}),
    ("\u00e9t\u00e9=summer".encode(), "\u00e9t\u00e9=summer", {"name": "\u00e9t\u00e9"}),
    (b" sp = a b ", "sp=a b", {"name": "sp", "value": "a b"}),
    # A bare CR ends the value.
    (b"cr=before\rafter", "cr=before", {"name": "cr", "value": "before"}),
    # Expiry as the engine computed it, from a date without a comma.
    (b"e=1; Expires=Sun 07 Aug 2039 08:04:19 GMT", "e=1", {"name": "e", "expires": "2039-08-07T08:04:19Z"}),
    (b"old=1; Expires=Fri 07 Aug 2019 08:04:19 GMT", None, None),
    (b"far=1; Max-Age=99999999999999999999", "far=1", {"name": "far", "expires": "9999-12-31T23:59:59Z"}),
    # An empty Domain after a refused one does not make a host cookie.
    (b"dom=1; Domain=example.com; Domain=", None, None),
    # A path with a trailing slash is matched as the engine matches it.
    (b"p=1; Path=/v0/", "p=1", {"name": "p", "path": "/v0/"}),
])
def test_the_next_run_sends_what_the_engine_kept(emu, run, driver_bin, set_cookie, sent, stored_as):
    emu.queue(PROBE, [raw_redirect(set_cookie, b"keep=1; Path=/"), ok()])
    proc = run("request", "--stateful", emu.api_url, "GET", "/probe", bin=driver_bin)
    assert (proc.returncode, proc.stderr) == (0, "")
    emu.queue(PROBE, [ok()])
    proc = run("request", "--stateful", emu.api_url, "GET", "/probe", bin=driver_bin)
    assert (proc.returncode, proc.stderr) == (0, "")
    want = {"keep=1"} | ({sent} if sent else set())
    # Within the run (the redirect) and in the next run alike.
    assert cookie_headers(emu) == [None, want, want]
    entries = [e["cookie"] for e in json.loads(jar_file(run).read_text())["cookies"].values()]
    others = [c for c in entries if c["name"] != "keep"]
    if stored_as is None:
        assert others == []
    else:
        assert len(others) == 1 and stored_as.items() <= others[0].items(), others


def test_a_later_run_sends_cookies_in_the_order_the_first_one_did(emu, run, driver_bin):
    # Names of one length on one path: only the time each was created tells
    # them apart. A new value keeps the cookie's creation time.
    def probe(*replies):
        emu.queue(PROBE, list(replies))
        proc = run("request", "--stateful", emu.api_url, "GET", "/probe", bin=driver_bin)
        assert (proc.returncode, proc.stderr) == (0, "")

    probe(raw_redirect(b"zz=1; Path=/", b"aa=2; Path=/", b"mm=3; Path=/"), raw_redirect(b"aa=4; Path=/"),
          ok("bb=5; Path=/"))
    probe(ok("cc=6; Path=/"))
    probe(ok())
    sent = [r["headers"].get("cookie") for r in emu.requests()]
    assert sent[0] is None
    order = [c.split("=")[0] for c in sent[1].split("; ")]
    # By creation: the engine of this build lists the newest first, RFC 6265
    # the oldest; either way the order is the one they came in.
    assert order in (["zz", "aa", "mm"], ["mm", "aa", "zz"])
    newest_first = order[0] == "mm"
    assert sent[2] == sent[1].replace("aa=2", "aa=4")

    def with_newest(header, cookie):
        return f"{cookie}; {header}" if newest_first else f"{header}; {cookie}"
    # The next runs: what the first one sent, each new cookie the newest.
    assert sent[3] == with_newest(sent[2], "bb=5")
    assert sent[4] == with_newest(sent[3], "cc=6")


# Small cookies meet the count bound, large ones the size bound; the engine
# sends at most 8 KB of them in one request.
@pytest.mark.parametrize("value_size, most, all_sent", [(1, 150, True), (1000, 64, False)])
def test_a_cookie_flood_is_bounded_and_keeps_what_came_first(emu, run, drive, value_size, most, all_sent):
    drive(f"sid={SECRET}; Path=/")
    for batch in range(4):
        # 50 per reply: the most the engine takes from one.
        drive(*[f"c{batch}_{i:02}={'v' * value_size}; Path=/" for i in range(50)])
    cookies = stored(run)
    assert "sid" in cookies
    assert len(cookies) == most
    assert len(jar_file(run).read_bytes()) < 100_000
    # The next run sends what is stored.
    drive()
    sent = {c.split("=")[0] for c in cookie_headers(emu)[-1]}
    assert sent == set(cookies) if all_sent else sent < set(cookies)
