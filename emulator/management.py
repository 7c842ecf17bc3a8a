"""Management service: session exchange and organisation list.

GET /v0/auth/token   Authorization "Bearer <session token>" -> {"token": ...}
GET /v0/orgs         Authorization "ApiKey <key>" or "Bearer <service token>"
                     -> {"data": [{"id", "name", ...}, ...]}
"""

from aiohttp import web

from .common import authorization, state_of, unauthorized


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


def routes():
    return [
        web.get("/v0/auth/token", auth_token),
        web.get("/v0/orgs", orgs),
    ]
