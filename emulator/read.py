"""Document reading, stateless and files-backed.

POST {prefix}/read                   body: the document, typed by Content-Type
GET  {prefix}/files/{file}/read      ?revision=rev_N (the stored revision)
     query: pages, slides (ranges such as "1-3,5"), offset (first line,
     1-based), limit (lines; default 2000), outline=true
     -> {"content", "format", "metadata"} or, with outline=true,
        {"outline": [{"title", "level", "pages"|"slides"|"offset"}],
         "metadata"}

The format comes from the Content-Type; an upload typed
application/octet-stream (the general upload mapping gives that for .txt,
.md, ...) goes by its file name instead.

Real extraction for text: plain text (also TSV, NDJSON, XML, YAML, TOML) as
it is, Markdown as it is, CSV as a Markdown table, JSON pretty-printed, HTML
with its tags stripped (scripts and styles dropped, h1-h6 as "#" headings,
block elements on lines of their own). The outline of these is their
Markdown headings: level = number of "#" - 1, offset = the heading's line.

Placeholders for the binary formats, computed from the size alone (so a
large document costs nothing): a PDF of N bytes has ceil(N / 1000) pages (1
to 40), each "## Page n" and one line of text, outlined as sections of
three pages (level 0, "pages": "1-3") holding their pages (level 1); a
DOCX/DOC has that many headings "# Heading n", each with a paragraph,
outlined by offset; a PPTX/PPT has that many slides "## Slide n",
outlined one entry per slide ("slides": "n").

pages/slides select what is extracted (read_pages/read_slides count it) and
which outline entries are listed; offset/limit select the line window of
the content, and the outline entries whose offset falls in it. Refusals:
400 invalid_request for a malformed range, offset or limit; 422
extraction_failed for JSON that does not parse. Credentials as for the
workbook endpoints.
"""

import csv
import html.parser
import io
import json
import re

from aiohttp import web

from .common import scoped
from .workbook import Refusal, _revision, _stateless_identity, refuse

DEFAULT_LIMIT = 2000
MAX_PLACEHOLDERS = 40

TYPES = {
    "application/pdf": "pdf",
    "application/vnd.openxmlformats-officedocument.wordprocessingml.document": "docx",
    "application/msword": "doc",
    "application/vnd.openxmlformats-officedocument.presentationml.presentation": "pptx",
    "application/vnd.ms-powerpoint": "ppt",
    "text/html": "html",
    "text/markdown": "markdown",
    "text/csv": "csv",
    "application/json": "json",
}
EXTENSIONS = {
    ".pdf": "pdf", ".docx": "docx", ".doc": "doc", ".pptx": "pptx", ".ppt": "ppt",
    ".html": "html", ".htm": "html", ".md": "markdown", ".csv": "csv", ".json": "json",
}
PAGED = ("pdf",)
SLIDES = ("pptx", "ppt")


def _format(content_type, filename=None):
    declared = (content_type or "").split(";")[0].strip().lower()
    if declared in TYPES:
        return TYPES[declared]
    if declared in ("", "application/octet-stream") and filename:
        dot = filename.rfind(".")
        if dot >= 0 and filename[dot:].lower() in EXTENSIONS:
            return EXTENSIONS[filename[dot:].lower()]
    return "text"


# --- query -------------------------------------------------------------------

def _ranges(text, what):
    """The set of numbers in "1-3,5"; None when not asked for."""
    if text is None or text == "":
        return None
    chosen = set()
    for part in text.split(","):
        m = re.fullmatch(r"\s*(\d+)\s*(?:-\s*(\d+)\s*)?", part)
        if not m or int(m.group(1)) < 1 or (m.group(2) and int(m.group(2)) < int(m.group(1))):
            raise refuse(400, "invalid_request", f"invalid {what} range {text!r}")
        lo = int(m.group(1))
        chosen.update(range(lo, int(m.group(2) or lo) + 1))
    return chosen


def _count(query, name, default):
    text = query.get(name)
    if text is None:
        return default
    if not re.fullmatch(r"\d+", text) or int(text) < 1:
        raise refuse(400, "invalid_request", f"{name} must be a positive integer")
    return int(text)


def _span(numbers):
    """"3" or "3-5" for a run of numbers."""
    return str(numbers[0]) if len(numbers) == 1 else f"{numbers[0]}-{numbers[-1]}"


# --- extraction --------------------------------------------------------------

class _Stripper(html.parser.HTMLParser):
    BLOCKS = {"p", "div", "br", "li", "tr", "section", "article", "header", "footer", "ul", "ol",
              "table", "blockquote", "pre"}
    SKIP = {"script", "style", "head", "title"}

    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.lines, self.current, self.skipping, self.heading = [], "", 0, 0

    def _break(self):
        text = " ".join(self.current.split())
        if text:
            self.lines.append(("#" * self.heading + " " + text) if self.heading else text)
        self.current = ""

    def handle_starttag(self, tag, attrs):
        if tag in self.SKIP:
            self.skipping += 1
        elif re.fullmatch(r"h[1-6]", tag):
            self._break()
            self.heading = int(tag[1])
        elif tag in self.BLOCKS:
            self._break()

    def handle_endtag(self, tag):
        if tag in self.SKIP:
            self.skipping = max(0, self.skipping - 1)
        elif re.fullmatch(r"h[1-6]", tag):
            self._break()
            self.heading = 0
        elif tag in self.BLOCKS:
            self._break()

    def handle_data(self, data):
        if not self.skipping:
            self.current += data


def _html_text(data):
    p = _Stripper()
    p.feed(data.decode("utf-8", "replace"))
    p.close()
    p._break()
    return "\n".join(p.lines)


def _csv_text(data):
    rows = list(csv.reader(io.StringIO(data.decode("utf-8", "replace"))))
    if not rows:
        return ""
    width = max(len(r) for r in rows)
    rows = [r + [""] * (width - len(r)) for r in rows]
    out = ["| " + " | ".join(rows[0]) + " |", "|" + "---|" * width]
    out += ["| " + " | ".join(r) + " |" for r in rows[1:]]
    return "\n".join(out)


def _json_text(data):
    try:
        return json.dumps(json.loads(data), indent=2, ensure_ascii=False)
    except ValueError:
        raise refuse(422, "extraction_failed", "the document is not valid JSON") from None


def _units(data):
    return max(1, min(MAX_PLACEHOLDERS, -(-len(data) // 1000)))


def _extract(fmt, data, query):
    """(lines, metadata counts, outline entries without window filtering)."""
    extra, outline = {}, []
    if fmt in PAGED or fmt in SLIDES:
        total = _units(data)
        kind = "pages" if fmt in PAGED else "slides"
        wanted = _ranges(query.get(kind), kind[:-1])
        chosen = [n for n in range(1, total + 1) if wanted is None or n in wanted]
        lines = []
        for n in chosen:
            if lines:
                lines.append("")
            if kind == "pages":
                lines += [f"## Page {n}", f"Placeholder text of page {n} of {total}."]
            else:
                lines += [f"## Slide {n}", f"Placeholder bullet of slide {n} of {total}."]
        extra = {f"total_{kind}": total, f"read_{kind}": len(chosen)}
        if kind == "pages":
            for start in range(1, total + 1, 3):
                section = list(range(start, min(total, start + 2) + 1))
                pages = [n for n in section if n in chosen]
                if not pages:
                    continue
                outline.append({"title": f"Section {start // 3 + 1}", "level": 0, "pages": _span(section)})
                outline += [{"title": f"Page {n}", "level": 1, "pages": str(n)} for n in pages]
        else:
            outline = [{"title": f"Slide {n}", "level": 0, "slides": str(n)} for n in chosen]
        return lines, extra, outline

    if fmt in ("docx", "doc"):
        lines = []
        for n in range(1, _units(data) + 1):
            if lines:
                lines.append("")
            lines += [f"# Heading {n}", "", f"Placeholder paragraph {n}."]
    elif fmt == "html":
        lines = _html_text(data).split("\n")
    elif fmt == "csv":
        lines = _csv_text(data).split("\n")
    elif fmt == "json":
        lines = _json_text(data).split("\n")
    else:
        text = data.decode("utf-8", "replace")
        lines = text.split("\n")
        if text.endswith("\n"):
            lines.pop()
    if fmt in ("docx", "doc", "html", "markdown"):
        for i, line in enumerate(lines, 1):
            m = re.match(r"(#{1,6})\s+(.*\S)", line)
            if m:
                outline.append({"title": m.group(2), "level": len(m.group(1)) - 1, "offset": i})
    return lines, extra, outline


def read_answer(data, content_type, filename, query):
    fmt = _format(content_type, filename)
    offset = _count(query, "offset", 1)
    limit = _count(query, "limit", DEFAULT_LIMIT)
    lines, extra, outline = _extract(fmt, data, query)
    if lines == [""]:
        lines = []
    if query.get("outline") == "true":
        meta = {k: v for k, v in extra.items() if k.startswith("total_")}
        meta["total_lines"] = len(lines)
        if "offset" in query or "limit" in query:
            outline = [e for e in outline
                       if "offset" not in e or offset <= e["offset"] < offset + limit]
        return {"outline": outline, "metadata": meta}
    window = lines[offset - 1:offset - 1 + limit]
    meta = dict(extra)
    meta.update({"total_lines": len(lines), "offset": offset, "limit": limit})
    return {"content": "\n".join(window), "format": fmt, "metadata": meta}


# --- handlers ----------------------------------------------------------------

async def read(request):
    err = _stateless_identity(request)
    if err is not None:
        return err
    data = await request.read()
    try:
        answer = read_answer(data, request.headers.get("Content-Type"), None, request.query)
    except Refusal as exc:
        return exc.response
    return web.json_response(answer)


async def files_read(request):
    try:
        _, rev = _revision(request)
        answer = read_answer(rev.data, rev.content_type, rev.filename, request.query)
    except Refusal as exc:
        return exc.response
    return web.json_response(answer)


def routes():
    return scoped("POST", "/read", read) + scoped("GET", "/files/{file}/read", files_read)
