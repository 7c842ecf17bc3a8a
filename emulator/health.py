"""GET /health: the service version, no credential needed."""

from aiohttp import web

from .common import state_of


async def health(request):
    return web.json_response({"meta": {"VERSION": state_of(request).version}, "status": "ok"})


def routes():
    return [web.get("/health", health)]
