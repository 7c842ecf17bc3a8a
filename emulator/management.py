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

Google Sheets integration, Authorization "Bearer <service token>" (an API key,
as "ApiKey" or as a bearer, gets 403 forbidden; an unknown token or a dead
session 401 unauthorized). The state is kept per session, in its "gsheets"
record (see State.gsheets_of); failures are {"error": {"code", "message"}}.
GET    /v0/integrations/google-sheets/status   -> {"connected", "status", "expires_at"}
POST   /v0/integrations/google-sheets/connect  {"redirect_url"} -> {"redirect_url": consent page}
DELETE /v0/integrations/google-sheets          -> {"success": true}; 404
                                               google_sheets_not_connected when nothing is linked
POST   /v0/integrations/google-sheets/authorize-sheet/start  {"spreadsheet", "redirect_url"}
                                               -> {"picker_url"}
GET    /v0/integrations/google-sheets/authorize-sheet/status?spreadsheet=ID -> {"authorized"}
The two authorize-sheet calls answer 400 bad_request without a spreadsheet,
400 google_sheets_not_connected when nothing is linked and 403
google_auth_required when the link needs re-authorization.

Codes are approved, denied or expired through POST /_emu/device (control.py);
a person approving a Google consent or picking a file is played by POST
/_emu/state (for example {"sessions": {"session-1": {"gsheets": {"status":
"active", "authorized": ["abc"]}}}}).
"""

import json
from urllib.parse import quote

from aiohttp import web

from .common import authorization, error, state_of, unauthorized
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


# --- Google Sheets integration ---------------------------------------------------

def _integration_session(request):
    """(session record, None) or (None, error response)."""
    state = state_of(request)
    if authorization(request, "ApiKey") is not None:
        return None, error(403, "forbidden", "API keys cannot use the Google Sheets integration")
    token = authorization(request, "Bearer")
    if token is not None and state.api_key_orgs(token) is not None:
        return None, error(403, "forbidden", "API keys cannot use the Google Sheets integration")
    session = state.service_token_session(token) if token else None
    if session is None:
        return None, unauthorized()
    return session, None


def _linked_session(request):
    """As _integration_session, but the link must be usable."""
    session, failure = _integration_session(request)
    if failure is not None:
        return None, failure
    state = state_of(request)
    if not state.gsheets_connected(session):
        return None, error(400, "google_sheets_not_connected", "Google Sheets is not connected")
    if state.gsheets_of(session).get("status") == "needs_reauth":
        return None, error(403, "google_auth_required", "Google authorization expired or was revoked")
    return session, None


async def gsheets_status(request):
    session, failure = _integration_session(request)
    if failure is not None:
        return failure
    state = state_of(request)
    rec = state.gsheets_of(session)
    connected = state.gsheets_connected(session)
    reply = {"connected": connected, "status": rec.get("status") or "not_connected"}
    if connected and rec.get("expires_at"):
        reply["expires_at"] = rec["expires_at"]
    return web.json_response(reply)


async def gsheets_connect(request):
    session, failure = _integration_session(request)
    if failure is not None:
        return failure
    body = await _json_object(request)
    redirect = body.get("redirect_url") if body else None
    if not isinstance(redirect, str) or not redirect:
        return error(400, "bad_request", "redirect_url is required")
    attempt = state_of(request).next_id("gconnect")
    base = f"{request.scheme}://{request.host}"
    return web.json_response({"redirect_url": f"{base}/google/consent?state={attempt}"
                                              f"&redirect_uri={quote(redirect, safe='')}"})


async def gsheets_disconnect(request):
    session, failure = _integration_session(request)
    if failure is not None:
        return failure
    if not state_of(request).gsheets_connected(session):
        return error(404, "google_sheets_not_connected", "Google Sheets is not connected")
    session.pop("gsheets", None)
    return web.json_response({"success": True})


async def gsheets_authorize_start(request):
    body = await _json_object(request)
    session, failure = _linked_session(request)
    if failure is not None:
        return failure
    sheet = body.get("spreadsheet") if body else None
    if not isinstance(sheet, str) or not sheet:
        return error(400, "bad_request", "spreadsheet is required")
    attempt = state_of(request).next_id("gpick")
    base = f"{request.scheme}://{request.host}"
    return web.json_response({"picker_url": f"{base}/google/picker?spreadsheet={quote(sheet, safe='')}"
                                            f"&state={attempt}"})


async def gsheets_authorize_status(request):
    session, failure = _linked_session(request)
    if failure is not None:
        return failure
    sheet = request.query.get("spreadsheet", "")
    if not sheet:
        return error(400, "bad_request", "spreadsheet is required")
    authorized = state_of(request).gsheets_of(session).get("authorized") or []
    return web.json_response({"authorized": sheet in authorized})


def routes():
    return [
        web.get("/v0/auth/token", auth_token),
        web.get("/v0/orgs", orgs),
        web.post("/v0/auth/device/code", device_code),
        web.post("/v0/auth/device/token", device_token),
        web.get("/v0/auth/get-session", get_session),
        web.post("/v0/auth/sign-out", sign_out),
        web.get("/v0/integrations/google-sheets/status", gsheets_status),
        web.post("/v0/integrations/google-sheets/connect", gsheets_connect),
        web.delete("/v0/integrations/google-sheets", gsheets_disconnect),
        web.post("/v0/integrations/google-sheets/authorize-sheet/start", gsheets_authorize_start),
        web.get("/v0/integrations/google-sheets/authorize-sheet/status", gsheets_authorize_status),
    ]
