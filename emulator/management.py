"""Management service: session exchange, organisation list, device-code
sign-in (RFC 8628 with JSON bodies), the session and sign-out.

GET  /v0/auth/token        Authorization "Bearer <session token>" -> {"token": ...}
GET  /v0/orgs              Authorization "ApiKey <key>" or "Bearer <service token>"
                           -> {"data": [{"id", "name", ...}, ...]}
POST /v0/auth/device/code  {"client_id"} -> {"device_code", "user_code",
                           "verification_uri", "verification_uri_complete",
                           "expires_in", "interval"}
POST /v0/auth/device/token {"client_id", "device_code", "grant_type"} ->
                           {"access_token", "token_type"} once approved, else
                           400 {"error", "error_description"}: authorization_pending,
                           slow_down (polled sooner than the interval, which then
                           grows by 5 s), access_denied, expired_token, invalid_grant
GET  /v0/auth/get-session  Authorization "Bearer <session token>" -> {"user": {"email"}}
POST /v0/auth/sign-out     Authorization "Bearer <session token>": the session
                           then fails the exchange with 401

Codes are approved, denied or expired through POST /_emu/device (control.py).
"""

import json

from aiohttp import web

from .common import authorization, state_of, unauthorized
from .state import DEVICE_GRANT

CLIENT_ID = "tolvo-cli"


def _grant_error(code, description, status=400):
    return web.json_response({"error": code, "error_description": description}, status=status)


async def _json_object(request):
    try:
        body = json.loads(await request.read() or b"null")
    except ValueError:
        return None
    return body if isinstance(body, dict) else None


def _live_session(request):
    state = state_of(request)
    token = authorization(request, "Bearer")
    session = state.session(token) if token else None
    return session if session is not None and session.get("alive", True) else None


async def auth_token(request):
    state = state_of(request)
    token = authorization(request, "Bearer")
    session = state.session(token) if token else None
    if session is None:
        return unauthorized("invalid session")
    if not session.get("alive", True):
        return unauthorized("session expired")
    return web.json_response({"token": state.issue_service_token(token)})


async def orgs(request):
    state = state_of(request)
    key = authorization(request, "ApiKey")
    if key is not None:
        org_ids = state.api_key_orgs(key)
    else:
        token = authorization(request, "Bearer")
        org_ids = state.service_token_orgs(token) if token else None
    if org_ids is None:
        return unauthorized()
    return web.json_response({"data": [state.org_record(o) for o in org_ids]})


async def device_code(request):
    body = await _json_object(request)
    if body is None:
        return _grant_error("invalid_request", "expected a JSON object")
    if body.get("client_id") != CLIENT_ID:
        return _grant_error("invalid_client", "unknown client", status=401)
    base = f"{request.scheme}://{request.host}"
    return web.json_response(state_of(request).issue_device_code(base).reply())


async def device_token(request):
    state = state_of(request)
    body = await _json_object(request)
    if body is None:
        return _grant_error("invalid_request", "expected a JSON object")
    if body.get("client_id") != CLIENT_ID:
        return _grant_error("invalid_client", "unknown client", status=401)
    if body.get("grant_type") != DEVICE_GRANT:
        return _grant_error("unsupported_grant_type", "only the device-code grant is served")
    code = body.get("device_code")
    grant = state.find_device_code(device_code=code) if isinstance(code, str) else None
    if grant is None:
        return _grant_error("invalid_grant", "unknown device code")
    status, reply = state.poll_device_code(grant)
    return web.json_response(reply, status=status)


async def get_session(request):
    session = _live_session(request)
    if session is None:
        return unauthorized("invalid session")
    return web.json_response({"user": {"email": session.get("email", "")}})


async def sign_out(request):
    token = authorization(request, "Bearer")
    session = state_of(request).session(token) if token else None
    if session is not None:
        session["alive"] = False
    return web.json_response({"success": True})


def routes():
    return [
        web.get("/v0/auth/token", auth_token),
        web.get("/v0/orgs", orgs),
        web.post("/v0/auth/device/code", device_code),
        web.post("/v0/auth/device/token", device_token),
        web.get("/v0/auth/get-session", get_session),
        web.post("/v0/auth/sign-out", sign_out),
    ]
