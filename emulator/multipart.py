"""A strict multipart/form-data reader over the whole body.

Our own rather than aiohttp's so that the request log can show each part's
headers exactly as sent (names, order, raw values) and malformed bodies are
refused instead of repaired.
"""

import re


class MultipartError(ValueError):
    pass


class Part:
    def __init__(self, headers, data):
        self.headers = headers  # [(name, value), ...] as sent
        self.data = data
        disposition = self.header("content-disposition") or ""
        self.disposition, self.params = parse_disposition(disposition)

    def header(self, name):
        for key, value in self.headers:
            if key.lower() == name:
                return value
        return None

    @property
    def name(self):
        return self.params.get("name")

    @property
    def filename(self):
        return self.params.get("filename")

    @property
    def content_type(self):
        return self.header("content-type")

    def describe(self):
        return {
            "name": self.name,
            "filename": self.filename,
            "content_type": self.content_type,
            "size": len(self.data),
            "headers": [[k, v] for k, v in self.headers],
        }


SEPARATORS = set('()<>@,;:\\"/[]?=')


def _quoted(text, i):
    """(value, index after the closing quote) of a quoted string whose
    opening quote is just before i."""
    out = []
    while i < len(text):
        c = text[i]
        if c == '"':
            return "".join(out), i + 1
        if c == "\\" and i + 1 < len(text) and text[i + 1] in SEPARATORS:
            out.append(text[i + 1])
            i += 2
            continue
        out.append(c)
        i += 1
    raise MultipartError("unterminated quoted parameter")


def parse_disposition(value):
    """'form-data; name="file"; filename="a.xlsx"' -> ('form-data', {...}).

    Quoted values are read as servers commonly read them: a backslash before
    a separator character (such as '"' or '\\') stands for that character, any
    other backslash is kept, so Windows-style names pass unchanged."""
    head, _, rest = value.partition(";")
    params = {}
    i = 0
    while i < len(rest):
        m = re.compile(r'\s*([^=;\s]+)\s*=\s*').match(rest, i)
        if not m:
            break
        key = m.group(1).lower()
        i = m.end()
        if i < len(rest) and rest[i] == '"':
            params[key], i = _quoted(rest, i + 1)
            m = re.compile(r'\s*(;|$)').match(rest, i)
            if not m:
                raise MultipartError("text after a quoted parameter")
            i = m.end()
        else:
            j = rest.find(";", i)
            j = len(rest) if j < 0 else j
            params[key] = rest[i:j].strip()
            i = j + 1
    return head.strip().lower(), params


def boundary_of(content_type):
    """The boundary of a multipart/form-data Content-Type, or None."""
    if not content_type:
        return None
    mime, _, params = content_type.partition(";")
    if mime.strip().lower() != "multipart/form-data":
        return None
    m = re.search(r'(?:^|;)\s*boundary\s*=\s*("([^"]*)"|[^;\s]+)', params, re.I)
    if not m:
        return None
    return m.group(2) if m.group(2) is not None else m.group(1)


def _decode(raw):
    return raw.decode("utf-8", errors="replace")


def parse(body, boundary):
    """Split body into Parts; MultipartError when it is not well formed."""
    if not boundary:
        raise MultipartError("missing boundary")
    delim = b"--" + boundary.encode("latin-1")
    if body.startswith(delim):
        pos = len(delim)
    else:
        idx = body.find(b"\r\n" + delim)
        if idx < 0:
            raise MultipartError("no opening boundary")
        pos = idx + 2 + len(delim)
    parts = []
    while True:
        if body.startswith(b"--", pos):
            return parts
        eol = body.find(b"\r\n", pos)
        if eol < 0 or body[pos:eol].strip(b" \t"):
            raise MultipartError("malformed boundary line")
        pos = eol + 2
        head_end = body.find(b"\r\n\r\n", pos - 2)
        if head_end < 0:
            raise MultipartError("unterminated part headers")
        headers = []
        if head_end >= pos:
            for line in body[pos:head_end].split(b"\r\n"):
                name, sep, value = line.partition(b":")
                if not sep or not name.strip():
                    raise MultipartError("malformed part header")
                headers.append((_decode(name.strip()), _decode(value.strip())))
        pos = head_end + 4
        end = body.find(b"\r\n" + delim, pos)
        if end < 0:
            raise MultipartError("missing closing boundary")
        parts.append(Part(headers, body[pos:end]))
        pos = end + 2 + len(delim)
