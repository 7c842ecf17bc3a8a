"""Helpers every endpoint family uses: error bodies, credentials, scoped routes."""

from aiohttp import web

STATE_KEY = "emulator_state"
SERVICE_KEY = "emulator_service"


def state_of(request):
    return request.app[STATE_KEY]


def error(status, code, message, headers=None):
    """The service's failure body: {"error": {"code", "message"}}."""
    return web.json_response(
        {"error": {"code": code, "message": message}}, status=status, headers=headers)


def route_not_found(request):
    # Clients recognise a missing feature by this exact shape: code not_found
    # and a message that begins "Route " and names the path.
    return error(404, "not_found",
                 f"Route {request.method} {request.rel_url.raw_path} not found")


def unauthorized(message="missing or invalid credentials"):
    return error(401, "unauthorized", message)


def authorization(request, scheme):
    """The credential after 'scheme ' in Authorization, or None."""
    value = request.headers.get("Authorization", "")
    prefix = scheme + " "
    if not value.startswith(prefix):
        return None
    cred = value[len(prefix):]
    return cred or None


class Identity:
    def __init__(self, kind, credential, orgs):
        self.kind = kind  # "api_key" or "service_token"
        self.credential = credential
        self.orgs = orgs


def api_identity(request):
    """Identity for a document-service request: 'Bearer <API key>' or
    'Bearer <service token>'. A session token is not accepted here; the
    client must exchange it first."""
    cred = authorization(request, "Bearer")
    return None if cred is None else identity_of(state_of(request), cred)


def identity_of(state, cred):
    """The Identity an API key or service token stands for, or None."""
    orgs = state.api_key_orgs(cred)
    if orgs is not None:
        return Identity("api_key", cred, orgs)
    orgs = state.service_token_orgs(cred)
    if orgs is not None:
        return Identity("service_token", cred, orgs)
    return None


def require_api_identity(request):
    """(identity, None) or (None, error response). On an org-scoped path the
    organisation must belong to the credential. Test the error with
    `is not None`: an aiohttp response is falsy."""
    ident = api_identity(request)
    if ident is None:
        return None, unauthorized()
    org = request.match_info.get("org")
    if org is not None and org not in ident.orgs:
        return None, error(403, "forbidden", f"no access to organization {org}")
    return ident, None


def scoped(method, suffix, handler):
    """Route definitions for both the un-scoped (/v0/...) and the org-scoped
    (/v0/orgs/{org}/...) form of an endpoint."""
    return [
        web.route(method, "/v0" + suffix, handler),
        web.route(method, "/v0/orgs/{org}" + suffix, handler),
    ]
