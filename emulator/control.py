"""The control interface under /_emu/ and the middleware that applies it.

Every request outside /_emu/ is logged, then answered from the reply queue of
its (service, method, path) when one is waiting, else by the normal handler.
Unknown routes get the service's "Route ..." 404.

Endpoints (served on both ports, one shared state):
  POST /_emu/reset     default state, empty queues, empty request log
  POST /_emu/queue     {"path", "method" (default any), "service" ("api" or
                       "management", default "api"), "replies": [reply, ...]}
  GET  /_emu/requests  ?service=api|management (default both) -> {"requests": [...]}
  GET  /_emu/body      ?service=...&index=N -> raw body of that logged request
  GET  /_emu/state     the state (files without their bytes)
  POST /_emu/state     merge a JSON object into the state (see State.merge)
  POST /_emu/forget    {"file": id} forgets a stored file, {"file": id,
                       "revision": id} one of its revisions (the last one
                       forgotten takes the file with it), as a service that
                       expired them would; 404 when there is no such thing
  POST /_emu/device    decides a sign-in's device code, as the person in the
                       browser would: {"action": "approve" | "deny" | "expire",
                       "user_code" (with or without its hyphen; absent: the
                       latest code), and for approve "session" (the session
                       token to hand out; default a new one), "email", "orgs"
                       (organisation ids)} -> {"ok", "session", "user_code"};
                       404 when there is no such code
  POST /_emu/rpc       {"actions": [action, ...]} scripts RPC sessions (see
                       rpc.py); each action waits for the first event it
                       matches, in the order queued -> {"ok", "pending"}
  GET  /_emu/rpc/log   -> {"sessions": [session, ...], "pending": [action, ...]};
                       ?max_text=N shows longer texts received as {"cut": their
                       first N characters, "size": their length}

A reply: "status" (default 200); "body" (a string is sent as text/plain, any
other JSON value as application/json; absent: empty body) or "body_base64";
"headers" (name -> value, or a list of values for repeated headers such as
Set-Cookie); "delay_ms" (pause first); "drop" (close the connection without
answering); "passthrough" (after the pause, answer normally); "raw_base64"
(these bytes are the whole reply, status line included, and the connection
closes after them: for headers no well-formed reply carries, such as a bare CR).
Hostile replies: "echo_headers" (true: the body is a text page that quotes
every request header, as a misbehaving gateway's error page does);
"stream" ({"chunk": text repeated as the body, "count": how many times, or
null for a body that never ends, "length": true to announce the full length
in Content-Length rather than sending it chunked, "interval_ms": a pause
before each chunk, which then goes out alone: a body that trickles}).

A logged request: service, method, path (raw, without query), query (raw),
query_list ([[key, value], ...] in order), headers (names lower-cased,
repeated ones joined with ", "), body_size, body_sha256, multipart (parts
with name, filename, content_type, size and headers as sent; null when the
body is not multipart; "multipart_error" when it is malformed), json (the
parsed body of an application/json request, else null).

An RPC action: "on" ("open": the upgrade is done; "init": the first message
of a stateless or spreadsheet session, and the next ones until an init
succeeds; "request": any later message; default "request"), "session"
("files", "stateless" or "gsheets"; default any), "count" (how many such
events it serves, default 1). Effects, in this order: "delay_ms" (pause
first); "ignore_close" (true: from now on the session never answers the
client's close frame and keeps the TCP connection until the client drops
it); "close" (a code from 1000 to 4999: the server closes with it, "reason"
as its text, instead of answering, or after answering with "after_answer":
true; on open: at once); "stale" (a code, in any letter case: the answer is
{"id": "", "ok": false, "type": "error", "code": it, ...} and the request is
not carried out); "reply" (sent instead of the answer: a string as is, any
other JSON value as compact JSON; the request or init is still carried out);
"binary" (true: the answer goes as a binary message); "pad_to" (the answer
grown to this many bytes by a last "padding" member of "x"s, or by trailing
spaces when it is no JSON object). An action without
effects answers normally: queue {"count": k} first to act after the k-th
request. On open only delay_ms, ignore_close and close apply.

A logged RPC session: id ("rpc_N", as in the answers' meta), kind ("files",
"stateless" or "gsheets"), path, query (raw), query_list, protocols (the
offered subprotocols as sent, credentials included), protocol (the one
selected, or null), messages (every message received, in order: its text,
or {"binary_base64"}), closes ([{"by": "client" | "server", "code" (null
for a close frame without one), "reason"}] in the order the frames went),
dropped (true when the connection ended, or the server's close went
unanswered for 10 s, without a close frame from the client: a drop after a
failed init, or after an ignored close), active (false once the session
ended).
A refused upgrade is an ordinary queued reply on the ws path (POST
/_emu/queue with that path and a status): the queue answers before any
upgrade.
"""

import asyncio
import base64
import hashlib
import json
from urllib.parse import parse_qsl

from aiohttp import web
from multidict import CIMultiDict

from . import multipart
from .common import SERVICE_KEY, STATE_KEY, route_not_found, state_of

PREFIX = "/_emu/"
SERVICES = ("api", "management")


def _log_entry(request, service, body):
    headers = {}
    for name, value in request.headers.items():
        key = name.lower()
        headers[key] = headers[key] + ", " + value if key in headers else value
    raw_query = request.rel_url.raw_query_string
    entry = {
        "service": service,
        "method": request.method,
        "path": request.rel_url.raw_path,
        "query": raw_query,
        "query_list": [[k, v] for k, v in parse_qsl(raw_query, keep_blank_values=True)],
        "headers": headers,
        "body_size": len(body),
        "body_sha256": hashlib.sha256(body).hexdigest(),
        "multipart": None,
        "json": None,
    }
    content_type = request.headers.get("Content-Type", "")
    boundary = multipart.boundary_of(content_type)
    if boundary is not None:
        try:
            entry["multipart"] = [p.describe() for p in multipart.parse(body, boundary)]
        except multipart.MultipartError as exc:
            entry["multipart_error"] = str(exc)
    elif content_type.split(";")[0].strip().lower() == "application/json":
        try:
            entry["json"] = json.loads(body)
        except ValueError:
            pass
    return entry


def _pop_reply(state, service, method, path):
    for q in state.queues:
        if (q["replies"] and q["service"] == service and q["path"] == path
                and q["method"] in (None, method)):
            return q["replies"].pop(0)
    return None


async def _stream_reply(request, reply):
    """A body of one chunk repeated, possibly without end; stops when the
    client goes away."""
    stream = reply["stream"]
    chunk = stream["chunk"].encode("utf-8")
    count = stream.get("count")
    resp = web.StreamResponse(status=int(reply.get("status", 200)))
    for name, value in (reply.get("headers") or {}).items():
        for v in value if isinstance(value, list) else [value]:
            resp.headers.add(name, str(v))
    if stream.get("length"):
        resp.content_length = len(chunk) * count
    else:
        resp.enable_chunked_encoding()
    await resp.prepare(request)
    # Written in blocks of about 1 MiB: fast on loopback, and the loop sees
    # a client that hung up at once.
    interval = stream.get("interval_ms") or 0
    block = chunk if interval else chunk * max(1, (1 << 20) // len(chunk))
    per_block = len(block) // len(chunk)
    sent = 0
    try:
        while count is None or sent < count:
            if interval:
                await asyncio.sleep(interval / 1000.0)
            n = per_block if count is None else min(per_block, count - sent)
            await resp.write(block if n == per_block else chunk * n)
            sent += n
        await resp.write_eof()
    except (ConnectionError, asyncio.CancelledError):
        pass
    return resp


def _echo_page(request, reply):
    lines = [f"{name}: {value}" for name, value in request.headers.items()]
    page = "<html><body><h1>Bad gateway</h1><pre>\n" + "\n".join(lines) + "\n</pre></body></html>"
    return web.Response(status=int(reply.get("status", 502)), text=page, content_type="text/html")


def _build_reply(reply):
    headers = CIMultiDict()
    for name, value in (reply.get("headers") or {}).items():
        for v in value if isinstance(value, list) else [value]:
            headers.add(name, str(v))
    if "body_base64" in reply:
        body = base64.b64decode(reply["body_base64"])
    elif "body" not in reply:
        body = b""
    elif isinstance(reply["body"], str):
        body = reply["body"].encode("utf-8")
        headers.setdefault("Content-Type", "text/plain; charset=utf-8")
    else:
        body = json.dumps(reply["body"]).encode("utf-8")
        headers.setdefault("Content-Type", "application/json")
    return web.Response(status=int(reply.get("status", 200)), body=body, headers=headers)


@web.middleware
async def middleware(request, handler):
    if request.path.startswith(PREFIX):
        return await handler(request)
    state = state_of(request)
    service = request.app[SERVICE_KEY]
    body = await request.read()
    entry = _log_entry(request, service, body)
    entry["_body"] = body
    state.requests.append(entry)

    path = request.rel_url.raw_path
    reply = _pop_reply(state, service, request.method, path)
    if reply is None and path != request.path:
        reply = _pop_reply(state, service, request.method, request.path)
    if reply is not None:
        if reply.get("delay_ms"):
            await asyncio.sleep(reply["delay_ms"] / 1000.0)
        if reply.get("drop"):
            # No answer at all: the client sees the connection close.
            request.transport.abort()
            raise asyncio.CancelledError()
        if "raw_base64" in reply:
            request.transport.write(base64.b64decode(reply["raw_base64"]))
            request.transport.close()
            raise asyncio.CancelledError()
        if reply.get("stream") is not None:
            return await _stream_reply(request, reply)
        if reply.get("echo_headers"):
            return _echo_page(request, reply)
        if not reply.get("passthrough"):
            return _build_reply(reply)

    if request.match_info.http_exception is not None:
        return route_not_found(request)
    return await handler(request)


# --- /_emu/ handlers ----------------------------------------------------------

def _bad(message):
    return web.json_response({"error": message}, status=400)


async def _json_body(request):
    try:
        return await request.json()
    except ValueError:
        return None


async def reset(request):
    state_of(request).reset()
    return web.json_response({"ok": True})


REPLY_KEYS = {"status", "body", "body_base64", "headers", "delay_ms", "drop", "passthrough", "raw_base64",
              "echo_headers", "stream"}


def _check_reply(reply):
    """Refuse mistakes when queuing, not later as a puzzling 500."""
    unknown = set(reply) - REPLY_KEYS
    if unknown:
        return f"unknown reply keys {sorted(unknown)}"
    if not isinstance(reply.get("status", 200), int):
        return "status must be an integer"
    if not isinstance(reply.get("delay_ms", 0), (int, float)):
        return "delay_ms must be a number"
    if not isinstance(reply.get("headers", {}), dict):
        return "headers must be an object"
    stream = reply.get("stream")
    if stream is not None:
        if (not isinstance(stream, dict) or not isinstance(stream.get("chunk"), str)
                or not stream["chunk"]
                or not (stream.get("count") is None or isinstance(stream["count"], int))):
            return 'stream must be {"chunk": non-empty text, "count": integer or null}'
        if stream.get("length") and stream.get("count") is None:
            return "an endless stream has no length to announce"
        interval = stream.get("interval_ms", 0)
        if not isinstance(interval, (int, float)) or isinstance(interval, bool) or interval < 0:
            return "interval_ms must be a non-negative number"
    if "body_base64" in reply:
        try:
            base64.b64decode(reply["body_base64"], validate=True)
        except (ValueError, TypeError):
            return "body_base64 is not base64"
    if "raw_base64" in reply:
        try:
            base64.b64decode(reply["raw_base64"], validate=True)
        except (ValueError, TypeError):
            return "raw_base64 is not base64"
    return None


async def queue(request):
    wanted = await _json_body(request)
    if not isinstance(wanted, dict) or not isinstance(wanted.get("path"), str):
        return _bad('expected {"path": ..., "replies": [...]}')
    replies = wanted.get("replies")
    if not isinstance(replies, list) or not all(isinstance(r, dict) for r in replies):
        return _bad("replies must be a list of objects")
    for reply in replies:
        problem = _check_reply(reply)
        if problem:
            return _bad(problem)
    service = wanted.get("service", "api")
    if service not in SERVICES:
        return _bad(f"unknown service {service!r}")
    method = wanted.get("method")
    state_of(request).queues.append({
        "service": service,
        "method": method.upper() if isinstance(method, str) else None,
        "path": wanted["path"].split("?")[0],
        "replies": list(replies),
    })
    return web.json_response({"ok": True})


def _public(entry):
    return {k: v for k, v in entry.items() if not k.startswith("_")}


async def requests(request):
    service = request.query.get("service")
    entries = [_public(e) for e in state_of(request).requests
               if service is None or e["service"] == service]
    return web.json_response({"requests": entries})


async def body(request):
    """Raw body of the index-th logged request of a service (0-based)."""
    service = request.query.get("service", "api")
    entries = [e for e in state_of(request).requests if e["service"] == service]
    try:
        entry = entries[int(request.query.get("index", "0"))]
    except (ValueError, IndexError):
        return _bad("no such request")
    return web.Response(body=entry["_body"], content_type="application/octet-stream")


async def get_state(request):
    return web.json_response(state_of(request).snapshot())


async def set_state(request):
    patch = await _json_body(request)
    if not isinstance(patch, dict):
        return _bad("expected a JSON object")
    if {"files", "counters", "device_codes"} & set(patch):
        return _bad("files, counters and device codes change only through the service "
                    "endpoints and /_emu/device")
    state_of(request).merge(patch)
    return web.json_response(state_of(request).snapshot())


async def forget(request):
    wanted = await _json_body(request)
    if not isinstance(wanted, dict) or not isinstance(wanted.get("file"), str):
        return _bad('expected {"file": ..., "revision": ... (optional)}')
    revision = wanted.get("revision")
    if revision is not None and not isinstance(revision, str):
        return _bad("revision must be a string")
    if not state_of(request).forget(wanted["file"], revision):
        return web.json_response({"error": "no such file or revision"}, status=404)
    return web.json_response({"ok": True})


async def device(request):
    wanted = await _json_body(request)
    if not isinstance(wanted, dict) or wanted.get("action") not in ("approve", "deny", "expire"):
        return _bad('expected {"action": "approve" | "deny" | "expire", "user_code": ...}')
    user_code = wanted.get("user_code")
    if user_code is not None and not isinstance(user_code, str):
        return _bad("user_code must be a string")
    orgs = wanted.get("orgs", ["org_1"])
    if not isinstance(orgs, list) or not all(isinstance(o, str) for o in orgs):
        return _bad("orgs must be a list of organisation ids")
    state = state_of(request)
    grant = state.find_device_code(user_code=user_code)
    if grant is None:
        return web.json_response({"error": "no such device code"}, status=404)
    session = None
    if wanted["action"] == "approve":
        session = state.approve_device_code(grant, wanted.get("session"),
                                            wanted.get("email", "user@example.com"), orgs)
    else:
        grant.status = "denied" if wanted["action"] == "deny" else "expired"
    return web.json_response({"ok": True, "session": session, "user_code": grant.user_code})


RPC_KEYS = {"on", "session", "count", "delay_ms", "ignore_close", "close", "reason",
            "after_answer", "stale", "reply", "binary", "pad_to"}
RPC_OPEN_KEYS = {"on", "session", "count", "delay_ms", "ignore_close", "close", "reason"}


def _check_rpc_action(action):
    """The problem with an RPC action, or None."""
    unknown = set(action) - RPC_KEYS
    if unknown:
        return f"unknown action keys {sorted(unknown)}"
    on = action.get("on", "request")
    if on not in ("open", "init", "request"):
        return 'on must be "open", "init" or "request"'
    if on == "open" and set(action) - RPC_OPEN_KEYS:
        return f"on open only {sorted(RPC_OPEN_KEYS - {'on', 'session', 'count'})} apply"
    if action.get("session") not in (None, "files", "stateless", "gsheets"):
        return 'session must be "files", "stateless" or "gsheets"'
    count = action.get("count", 1)
    if not isinstance(count, int) or isinstance(count, bool) or count < 1:
        return "count must be a positive integer"
    delay = action.get("delay_ms", 0)
    if not isinstance(delay, (int, float)) or isinstance(delay, bool) or delay < 0:
        return "delay_ms must be a non-negative number"
    close = action.get("close")
    if close is not None and (not isinstance(close, int) or isinstance(close, bool)
                              or not 1000 <= close <= 4999):
        return "close must be a code from 1000 to 4999"
    if action.get("after_answer") and close is None:
        return "after_answer needs close"
    if not isinstance(action.get("reason", ""), str):
        return "reason must be a string"
    stale = action.get("stale")
    if stale is not None and (not isinstance(stale, str) or not stale):
        return "stale must be a non-empty code"
    pad = action.get("pad_to")
    if pad is not None and (not isinstance(pad, int) or isinstance(pad, bool) or pad < 1):
        return "pad_to must be a positive integer"
    for key in ("ignore_close", "after_answer", "binary"):
        if not isinstance(action.get(key, False), bool):
            return f"{key} must be true or false"
    return None


async def rpc_script(request):
    wanted = await _json_body(request)
    actions = wanted.get("actions") if isinstance(wanted, dict) else None
    if not isinstance(actions, list) or not all(isinstance(a, dict) for a in actions):
        return _bad('expected {"actions": [action, ...]}')
    for action in actions:
        problem = _check_rpc_action(action)
        if problem:
            return _bad(problem)
    state = state_of(request)
    for action in actions:
        state.rpc_actions.append({**action, "on": action.get("on", "request"),
                                  "left": action.get("count", 1)})
    return web.json_response({"ok": True, "pending": len(state.rpc_actions)})


def _cut_messages(session, limit):
    out = dict(session)
    out["messages"] = [{"cut": m[:limit], "size": len(m)} if isinstance(m, str) and len(m) > limit
                       else m for m in session["messages"]]
    return out


async def rpc_log(request):
    state = state_of(request)
    sessions = state.rpc_sessions
    try:
        limit = int(request.query["max_text"]) if "max_text" in request.query else None
    except ValueError:
        return _bad("max_text must be an integer")
    if limit is not None:
        sessions = [_cut_messages(s, limit) for s in sessions]
    return web.json_response({"sessions": sessions, "pending": state.rpc_actions})


def routes():
    return [
        web.post(PREFIX + "rpc", rpc_script),
        web.get(PREFIX + "rpc/log", rpc_log),
        web.post(PREFIX + "reset", reset),
        web.post(PREFIX + "queue", queue),
        web.get(PREFIX + "requests", requests),
        web.get(PREFIX + "body", body),
        web.get(PREFIX + "state", get_state),
        web.post(PREFIX + "state", set_state),
        web.post(PREFIX + "forget", forget),
        web.post(PREFIX + "device", device),
    ]


def make_app(state, service, families):
    app = web.Application(middlewares=[middleware], client_max_size=1 << 30)
    app[STATE_KEY] = state
    app[SERVICE_KEY] = service
    app.add_routes(routes())
    for family in families:
        app.add_routes(family.routes())
    return app
