"""Uploads, new versions and revision content.

POST {prefix}/files               new file from a multipart part "file"
PUT  {prefix}/files/{file}        new revision of an existing file
GET  {prefix}/files/{file}/content[?revision=rev_N]
"""

from aiohttp import web

from . import multipart
from .common import error, require_api_identity, scoped, state_of


def file_response(stored, rev):
    return {
        "id": stored.id,
        "object": "file",
        "filename": rev.filename,
        "bytes": len(rev.data),
        "revision_id": rev.id,
        "status": "processed",
    }


async def _file_part(request):
    """(part, None) or (None, error response) for the upload's "file" part."""
    boundary = multipart.boundary_of(request.headers.get("Content-Type"))
    if boundary is None:
        return None, error(400, "invalid_request", "expected a multipart/form-data body")
    try:
        parts = multipart.parse(await request.read(), boundary)
    except multipart.MultipartError as exc:
        return None, error(400, "invalid_request", f"malformed multipart body: {exc}")
    for part in parts:
        if part.name == "file":
            if not part.filename:
                return None, error(400, "invalid_request", "the file part has no filename")
            return part, None
    return None, error(400, "invalid_request", "missing multipart part \"file\"")


def _lookup(request, ident):
    """The stored file named in the path, visible in this scope, or None."""
    stored = state_of(request).files.get(request.match_info["file"])
    if stored is None or stored.org != request.match_info.get("org"):
        return None
    return stored


def _content_type(part):
    return part.content_type or "application/octet-stream"


async def upload(request):
    ident, err = require_api_identity(request)
    if err is not None:
        return err
    part, err = await _file_part(request)
    if err is not None:
        return err
    state = state_of(request)
    stored = state.add_file(request.match_info.get("org"), part.data, part.filename,
                            _content_type(part))
    return web.json_response(file_response(stored, stored.latest))


async def upload_version(request):
    ident, err = require_api_identity(request)
    if err is not None:
        return err
    stored = _lookup(request, ident)
    if stored is None:
        return error(404, "not_found", f"file {request.match_info['file']} not found")
    part, err = await _file_part(request)
    if err is not None:
        return err
    # A version must be the same document: clients answer these two codes by
    # uploading a new file instead.
    if part.filename != stored.latest.filename:
        return error(409, "filename_mismatch",
                     f"filename {part.filename!r} does not match {stored.latest.filename!r}")
    if _content_type(part) != stored.latest.content_type:
        return error(409, "content_type_mismatch",
                     f"content type {_content_type(part)!r} does not match "
                     f"{stored.latest.content_type!r}")
    rev = state_of(request).add_revision(stored, part.data, part.filename, _content_type(part))
    return web.json_response(file_response(stored, rev))


async def content(request):
    ident, err = require_api_identity(request)
    if err is not None:
        return err
    stored = _lookup(request, ident)
    if stored is None:
        return error(404, "not_found", f"file {request.match_info['file']} not found")
    rev_id = request.query.get("revision")
    rev = stored.latest if rev_id is None else stored.revision(rev_id)
    if rev is None:
        return error(404, "not_found", f"revision {rev_id} not found")
    return web.Response(body=rev.data, headers={"Content-Type": rev.content_type})


def routes():
    return (scoped("POST", "/files", upload)
            + scoped("PUT", "/files/{file}", upload_version)
            + scoped("GET", "/files/{file}/content", content))
