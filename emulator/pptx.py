"""Presentations: lint, slide render, scripts and the sandbox declarations,
stateless and files-backed.

POST {prefix}/pptx/lint                    body: the deck bytes
GET  {prefix}/files/{file}/pptx/lint       ?revision=rev_N
     query: slide, skipRule, onlyRule (each repeatable)
     -> {"diagnostics": [...], "total": N}
POST {prefix}/pptx/render                  body: the deck bytes
GET  {prefix}/files/{file}/pptx/render     ?revision=rev_N
     query: slide (required, 1-based), dpr (1-3) -> image/png
POST {prefix}/pptx/exec                    multipart as for xlsx/exec
POST {prefix}/files/{file}/pptx/exec       body: the ExecRequest JSON
GET  {prefix}/pptx/exec/types              the declarations (text)

A deck is a zip with ppt/slides/slideN.xml; each shape (p:sp) has an id, a
name and the text of its a:t runs (see build_pptx). Lint findings come from
the text, in deck order (slide by slide, shape by shape):
  P002 Warning  a shape whose text mentions "hidden" (slide and shape fields)
  P001 Warning  a shape whose text runs past 60 characters (slide and shape)
  D100 Error    a shape whose text holds "#REF!" (slide fields, no shape)
  I100 Info     the deck's slide count (no slide or shape fields)
A render is 160x90 pixels times dpr: white, with one bar per shape whose
colour follows the shape's text, so an edit changes that slide's pixels and
no other's. A slide out of range is refused (400 invalid_request).

Scripts use the language of the exec module with two presentation calls:
  pptx.addSlide("title")              a write: a new slide with a Title shape
  pptx.setText(N, "shape", "text")    a write: the text of a shape on slide N

Bytes that are no zip get 400 invalid_file; a content type other than the
presentation type or application/octet-stream gets 422 invalid_mime_type.
"""

import base64
import hashlib
import io
import re
import zipfile
from xml.sax.saxutils import escape

from aiohttp import web

from . import exec as exec_
from . import render as rnd
from .common import scoped, state_of
from .workbook import Refusal, _revision, _stateless_identity, refuse

PPTX = "application/vnd.openxmlformats-officedocument.presentationml.presentation"
OCTET = "application/octet-stream"

# CRLF line ends, non-ASCII text and no final newline: any conversion shows.
TYPES = ("// Tolvo presentation sandbox \u2014 declarations\r\n"
         "declare namespace PowerPoint {\r\n"
         "  /** Die Folien der Pr\u00e4sentation \u00b7 \u201cslides\u201d */\r\n"
         "  class SlideCollection {\r\n"
         "    getCount(): ClientResult<number>;\r\n"
         "    add(): void;\r\n"
         "  }\r\n"
         "  function run<T>(batch: (context: RequestContext) => Promise<T>): Promise<T>;\r\n"
         "}\r\n"
         "declare namespace TolvoCharts { function addChart(slide: number): ChartSeries; }").encode()

WIDTH, HEIGHT = 160, 90


# --- the deck model ------------------------------------------------------------------

def _slide_xml(shapes):
    parts = []
    for shape_id, name, text in shapes:
        parts.append(f'<p:sp><p:nvSpPr><p:cNvPr id="{shape_id}" name="{escape(name, {chr(34): "&quot;"})}"/>'
                     f"</p:nvSpPr><p:txBody><a:p><a:r><a:t>{escape(text)}</a:t></a:r></a:p>"
                     "</p:txBody></p:sp>")
    return ('<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n'
            '<p:sld xmlns:a="http://schemas.openxmlformats.org/drawingml/2006/main" '
            'xmlns:p="http://schemas.openxmlformats.org/presentationml/2006/main">'
            "<p:cSld><p:spTree>" + "".join(parts) + "</p:spTree></p:cSld></p:sld>")


def build_pptx(slides):
    """Deck bytes from [[(shape id, name, text), ...], ...]; reproducible."""
    buf = io.BytesIO()
    overrides = "".join(
        f'<Override PartName="/ppt/slides/slide{n}.xml" ContentType="application/'
        'vnd.openxmlformats-officedocument.presentationml.slide+xml"/>'
        for n in range(1, len(slides) + 1))
    files = [
        ("[Content_Types].xml",
         '<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n'
         '<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">'
         '<Default Extension="xml" ContentType="application/xml"/>'
         '<Override PartName="/ppt/presentation.xml" ContentType="application/'
         'vnd.openxmlformats-officedocument.presentationml.presentation.main+xml"/>'
         + overrides + "</Types>"),
        ("ppt/presentation.xml",
         '<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n'
         '<p:presentation xmlns:p="http://schemas.openxmlformats.org/presentationml/2006/main">'
         "<p:sldIdLst>" + "".join(f'<p:sldId id="{255 + n}"/>' for n in range(1, len(slides) + 1))
         + "</p:sldIdLst></p:presentation>"),
    ]
    for n, shapes in enumerate(slides, 1):
        files.append((f"ppt/slides/slide{n}.xml", _slide_xml(shapes)))
    with zipfile.ZipFile(buf, "w", zipfile.ZIP_DEFLATED) as z:
        for name, text in files:
            info = zipfile.ZipInfo(name, date_time=(2024, 1, 1, 0, 0, 0))
            info.compress_type = zipfile.ZIP_DEFLATED
            z.writestr(info, text.encode())
    return buf.getvalue()


_SHAPE = re.compile(r'<p:sp>.*?<p:cNvPr id="(\d+)" name="([^"]*)"/>(.*?)</p:sp>', re.S)
_TEXT = re.compile(r"<a:t>(.*?)</a:t>", re.S)


def _unescape(s):
    return s.replace("&lt;", "<").replace("&gt;", ">").replace("&quot;", '"').replace("&amp;", "&")


def read_pptx(data):
    """[[(shape id, name, text), ...], ...]. Raises ValueError."""
    with zipfile.ZipFile(io.BytesIO(data)) as z:
        names = z.namelist()
        numbers = sorted(int(m.group(1)) for m in
                         (re.fullmatch(r"ppt/slides/slide(\d+)\.xml", n) for n in names) if m)
        slides = []
        for n in numbers:
            xml = z.read(f"ppt/slides/slide{n}.xml").decode()
            slides.append([(sid, _unescape(name), _unescape("".join(_TEXT.findall(body))))
                           for sid, name, body in _SHAPE.findall(xml)])
        return slides


def _open(data, content_type):
    declared = (content_type or OCTET).split(";")[0].strip().lower()
    if declared not in (PPTX, OCTET):
        raise refuse(422, "invalid_mime_type", f"unsupported content type {declared}")
    try:
        return read_pptx(data)
    except (ValueError, KeyError, zipfile.BadZipFile, UnicodeDecodeError):
        raise refuse(400, "invalid_file", "failed to open the presentation") from None


# --- lint ----------------------------------------------------------------------------

def _findings(slides):
    out = []
    for n, shapes in enumerate(slides, 1):
        for sid, name, text in shapes:
            where = {"location": f"slide {n} / {name}", "slideNumber": n, "slideId": str(255 + n)}
            shape = {"shapeId": sid, "shapeName": name}
            if "hidden" in text.lower():
                out.append({"severity": "Warning", "ruleId": "P002",
                            "message": f"All text in shape {name} is hidden behind opaque objects",
                            **where, **shape})
            if len(text) > 60:
                out.append({"severity": "Warning", "ruleId": "P001",
                            "message": f"Text lines of shape {name} are hidden behind opaque objects",
                            **where, **shape})
            if "#REF!" in text:
                out.append({"severity": "Error", "ruleId": "D100",
                            "message": "Chart series data reference fails to resolve", **where})
    out.append({"severity": "Info", "ruleId": "I100",
                "message": f"Presentation has {len(slides)} slide{'' if len(slides) == 1 else 's'}",
                "location": None})
    return out


def lint_answer(slides, query):
    wanted = {int(s) for s in query.getall("slide", []) if s.isdigit()}
    skip = set(query.getall("skipRule", []))
    only = set(query.getall("onlyRule", []))
    diagnostics = [d for d in _findings(slides)
                   if d["ruleId"] not in skip and (not only or d["ruleId"] in only)
                   and (not wanted or d.get("slideNumber") in wanted)]
    return {"diagnostics": diagnostics, "total": len(diagnostics)}


# --- render --------------------------------------------------------------------------

def render_slide(slides, query):
    slide_text, dpr_text = query.get("slide", ""), query.get("dpr", "1")
    if dpr_text not in ("1", "2", "3"):
        raise refuse(400, "invalid_request", f"dpr must be 1, 2 or 3, got {dpr_text!r}")
    if not slide_text.isdigit() or not 1 <= int(slide_text) <= len(slides):
        raise refuse(400, "invalid_request",
                     f"slide {slide_text} out of range (the deck has {len(slides)} slides)")
    dpr = int(dpr_text)
    shapes = slides[int(slide_text) - 1]
    w, h = WIDTH * dpr, HEIGHT * dpr
    white = b"\xff\xff\xff" * w
    rows = [white] * h
    for i, (_, _, text) in enumerate(shapes[:8]):
        digest = hashlib.sha256(text.encode()).digest()
        colour = bytes(40 + b % 150 for b in digest[:3])
        length = max(dpr, min(len(text), 40) * (w - 20 * dpr) // 40)
        row = b"\xff\xff\xff" * (10 * dpr) + colour * length + b"\xff\xff\xff" * (w - 10 * dpr - length)
        top = (8 + i * 10) * dpr
        for y in range(top, min(top + 6 * dpr, h)):
            rows[y] = row
    return rnd.png_rgb(w, h, rows)


# --- scripts -------------------------------------------------------------------------

class Deck:
    """The deck as slides of shapes, changed by the script."""

    def __init__(self, slides):
        self.slides = [list(s) for s in slides]

    def add_slide(self, title):
        self.slides.append([("2", "Title", str(title))])
        return f"slide {len(self.slides)}"

    def set_text(self, number, name, text):
        if not isinstance(number, int) or not 1 <= number <= len(self.slides):
            raise exec_.ScriptError("Error", "SLIDE_NOT_FOUND", f"slide {number!r} not found")
        shapes = self.slides[number - 1]
        for i, (sid, shape_name, _) in enumerate(shapes):
            if shape_name == name:
                shapes[i] = (sid, shape_name, str(text))
                return f"slide {number} / {name}"
        raise exec_.ScriptError("Error", "SHAPE_NOT_FOUND", f"shape {name!r} not found on slide {number}")

    def build(self):
        return build_pptx(self.slides)


async def exec_stateless(request):
    return await exec_.stateless_exec(request, lambda part: Deck(_open(part.data, part.content_type)),
                                      lambda: Deck([]), lambda: build_pptx([]))


async def exec_files(request):
    try:
        stored, rev = _revision(request)
        req = exec_._exec_request(await request.read())
        slides = _open(rev.data, rev.content_type)
    except Refusal as exc:
        return exc.response
    answer, result, updated = exec_.run_script(req, None, exec_._locale(request, req), Deck(slides))
    if exec_._is_true(request.query.get("save")) and answer["ok"] and updated is not None:
        new = state_of(request).add_revision(stored, updated, rev.filename, rev.content_type)
        answer["revision_id"] = new.id
    return exec_.respond(answer, result)


# --- handlers ------------------------------------------------------------------------

async def lint(request):
    err = _stateless_identity(request)
    if err is not None:
        return err
    try:
        slides = _open(await request.read(), request.headers.get("Content-Type"))
    except Refusal as exc:
        return exc.response
    return web.json_response(lint_answer(slides, request.query))


async def files_lint(request):
    try:
        _, rev = _revision(request)
        slides = _open(rev.data, rev.content_type)
    except Refusal as exc:
        return exc.response
    return web.json_response(lint_answer(slides, request.query))


def _png(body):
    return web.Response(body=body, headers={"Content-Type": "image/png"})


async def render(request):
    err = _stateless_identity(request)
    if err is not None:
        return err
    try:
        body = render_slide(_open(await request.read(), request.headers.get("Content-Type")),
                            request.query)
    except Refusal as exc:
        return exc.response
    return _png(body)


async def files_render(request):
    try:
        _, rev = _revision(request)
        body = render_slide(_open(rev.data, rev.content_type), request.query)
    except Refusal as exc:
        return exc.response
    return _png(body)


async def types(request):
    return web.Response(body=TYPES, headers={"Content-Type": "text/plain; charset=utf-8"})


def routes():
    return (scoped("POST", "/pptx/lint", lint)
            + scoped("GET", "/files/{file}/pptx/lint", files_lint)
            + scoped("POST", "/pptx/render", render)
            + scoped("GET", "/files/{file}/pptx/render", files_render)
            + scoped("POST", "/pptx/exec", exec_stateless)
            + scoped("POST", "/files/{file}/pptx/exec", exec_files)
            + scoped("GET", "/pptx/exec/types", types))
