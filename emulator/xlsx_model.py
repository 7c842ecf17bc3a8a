"""A small workbook model: read cells from .xlsx bytes, evaluate simple
formulas, write new cached values back, and build workbooks from scratch.

Only what the emulator's workbook endpoints need. Sheet XML is scanned with
regular expressions rather than parsed into a tree, so that a rewrite can
replace exactly the cell elements that changed and leave every other byte of
the workbook alone.

Formulas understood: numbers, strings, TRUE/FALSE, error literals, cell
references (also on other sheets), + - * / ^ & %, comparisons, parentheses,
and SUM, AVERAGE, MIN, MAX, COUNT over ranges and values. Anything else is
"unsupported": the cell keeps its cached value.
"""

import functools
import html
import io
import math
import posixpath
import re
import zipfile
import zlib
from xml.sax.saxutils import escape, quoteattr

OLE2_MAGIC = b"\xd0\xcf\x11\xe0"
ZIP_MAGIC = b"PK\x03\x04"

NS_MAIN = "http://schemas.openxmlformats.org/spreadsheetml/2006/main"
NS_REL = "http://schemas.openxmlformats.org/officeDocument/2006/relationships"
NS_PKG_REL = "http://schemas.openxmlformats.org/package/2006/relationships"
REL_OFFICE_DOC = NS_REL + "/officeDocument"
REL_SHARED_STRINGS = NS_REL + "/sharedStrings"

MAX_COL = 16384
MAX_ROW = 1048576


class NotAWorkbook(ValueError):
    """The bytes are not a zip-based workbook this model can read."""


class Unsupported(Exception):
    """A formula (or part of one) the evaluator does not handle."""


class AddressError(ValueError):
    pass


# --- values -------------------------------------------------------------------

class ErrorValue:
    def __init__(self, code, detail=None):
        self.code = code
        self.detail = detail

    def __eq__(self, other):
        return isinstance(other, ErrorValue) and other.code == self.code

    def __hash__(self):
        return hash(self.code)

    def __repr__(self):
        return f"ErrorValue({self.code!r})"


class Formula:
    """A formula cell for build_xlsx: text without "=", and its cached value
    (None: no cached value stored)."""

    def __init__(self, text, cached=None):
        self.text = text
        self.cached = cached


def format_number(x):
    if x == 0:
        return "0"
    if math.isfinite(x) and x == int(x) and abs(x) < 1e15:
        return str(int(x))
    return repr(x)


def value_text(v):
    """A value as the text the calc answer reports."""
    if v is None:
        return ""
    if isinstance(v, bool):
        return "TRUE" if v else "FALSE"
    if isinstance(v, float):
        return format_number(v)
    if isinstance(v, ErrorValue):
        return v.code
    return v


def same_value(a, b):
    if isinstance(a, bool) or isinstance(b, bool):
        return type(a) is type(b) and a == b
    if isinstance(a, float) and isinstance(b, float):
        # Cached values are stored rounded to 15-17 digits: ignore the noise.
        return a == b or abs(a - b) <= 1e-12 * max(abs(a), abs(b))
    if isinstance(a, ErrorValue) or isinstance(b, ErrorValue):
        return a == b
    return type(a) is type(b) and a == b


# --- addresses ----------------------------------------------------------------

@functools.lru_cache(maxsize=4096)
def col_number(letters):
    n = 0
    for ch in letters.upper():
        n = n * 26 + ord(ch) - 64
    return n


def col_letters(n):
    out = ""
    while n:
        n, rem = divmod(n - 1, 26)
        out = chr(65 + rem) + out
    return out


def quote_sheet(name):
    if re.fullmatch(r"[A-Za-z_][A-Za-z0-9_.]*", name) and not re.fullmatch(
            r"[A-Za-z]{1,3}[0-9]+", name):
        return name
    return "'" + name.replace("'", "''") + "'"


def unquote_sheet(text):
    if text.startswith("'"):
        return text[1:-1].replace("''", "'")
    return text


def cell_name(col, row):
    return f"{col_letters(col)}{row}"


def qualified(sheet, col, row):
    return f"{quote_sheet(sheet)}!{cell_name(col, row)}"


_SHEET_PREFIX = r"(?:'(?:[^']|'')+'|[A-Za-z_][A-Za-z0-9_.]*)!"
_CELL = r"\$?[A-Za-z]{1,3}\$?[0-9]+"
_RANGE_TEXT = re.compile(
    rf"(?P<sheet>{_SHEET_PREFIX})?(?:(?P<c1>{_CELL})(?::(?P<c2>{_CELL}))?"
    r"|(?P<k1>\$?[A-Za-z]{1,3}):(?P<k2>\$?[A-Za-z]{1,3})"
    r"|(?P<r1>\$?[0-9]+):(?P<r2>\$?[0-9]+))")
_CELL_PARTS = re.compile(r"(\$?)([A-Za-z]{1,3})(\$?)([0-9]+)")


class Area:
    """A rectangle on one sheet; sheet None means "the caller's sheet"."""

    def __init__(self, sheet, c1, r1, c2, r2):
        self.sheet = sheet
        self.c1, self.c2 = min(c1, c2), max(c1, c2)
        self.r1, self.r2 = min(r1, r2), max(r1, r2)

    def contains(self, sheet, col, row):
        return (sheet == self.sheet and self.c1 <= col <= self.c2
                and self.r1 <= row <= self.r2)

    def single(self):
        return self.c1 == self.c2 and self.r1 == self.r2


def _area_from_match(m):
    sheet = unquote_sheet(m.group("sheet")[:-1]) if m.group("sheet") else None
    if m.group("c1"):
        a = _CELL_PARTS.fullmatch(m.group("c1"))
        b = _CELL_PARTS.fullmatch(m.group("c2") or m.group("c1"))
        c1, r1 = col_number(a.group(2)), int(a.group(4))
        c2, r2 = col_number(b.group(2)), int(b.group(4))
    elif m.group("k1"):
        c1, c2 = col_number(m.group("k1").lstrip("$")), col_number(m.group("k2").lstrip("$"))
        r1, r2 = 1, MAX_ROW
    else:
        c1, c2 = 1, MAX_COL
        r1, r2 = int(m.group("r1").lstrip("$")), int(m.group("r2").lstrip("$"))
    for c in (c1, c2):
        if not 1 <= c <= MAX_COL:
            raise AddressError("column out of range")
    for r in (r1, r2):
        if not 1 <= r <= MAX_ROW:
            raise AddressError("row out of range")
    return Area(sheet, c1, r1, c2, r2)


def parse_area(text):
    """A range as a caller writes it: "Sheet1!A1:B5", "'My Sheet'!C3", "A:C",
    "2:4". Raises AddressError."""
    m = _RANGE_TEXT.fullmatch(text.strip())
    if m is None:
        raise AddressError(f"invalid range {text!r}")
    return _area_from_match(m)


# --- formula tokens -----------------------------------------------------------

_TOKEN = re.compile(
    rf"(?P<ws>\s+)"
    rf"|(?P<ref>(?:{_SHEET_PREFIX})?(?:{_CELL}(?::{_CELL})?|\$?[A-Za-z]{{1,3}}:\$?[A-Za-z]{{1,3}}"
    rf"|\$?[0-9]+:\$?[0-9]+))(?![A-Za-z0-9_.(!])"
    r"|(?P<num>(?:[0-9]+(?:\.[0-9]*)?|\.[0-9]+)(?:[eE][+-]?[0-9]+)?)"
    r'|(?P<str>"(?:[^"]|"")*")'
    r"|(?P<err>#DIV/0!|#N/A|#NAME\?|#NULL!|#NUM!|#REF!|#VALUE!|#SPILL!|#CALC!|#GETTING_DATA)"
    r"|(?P<func>[A-Za-z_][A-Za-z0-9_.]*)\("
    r"|(?P<name>[A-Za-z_\\][A-Za-z0-9_.]*)"
    r"|(?P<op><>|<=|>=|[-+*/^&=<>%(),])")


def tokenize(text):
    """[(kind, text, start, end)]; raises Unsupported on anything unknown."""
    out, pos = [], 0
    while pos < len(text):
        m = _TOKEN.match(text, pos)
        if m is None:
            raise Unsupported(f"cannot read {text[pos:]!r}")
        kind = m.lastgroup
        if kind == "func":
            out.append(("func", m.group("func"), m.start(), m.end()))
        elif kind != "ws":
            out.append((kind, m.group(), m.start(), m.end()))
        pos = m.end()
    return out


def _formula_area(tok):
    try:
        return _area_from_match(_RANGE_TEXT.fullmatch(tok))
    except AddressError:
        raise Unsupported(f"reference {tok} is off the sheet") from None


def ref_areas(text, home_sheet):
    """(area, is_single_reference) for every reference in a formula."""
    result = []
    for kind, tok, _, _ in tokenize(text):
        if kind == "ref":
            area = _formula_area(tok)
            if area.sheet is None:
                area.sheet = home_sheet
            result.append((area, ":" not in tok))
    return result


def shift_formula(text, dcol, drow):
    """The formula of a shared-formula cell: the master's text with its
    relative references moved by the cell's offset."""
    if dcol == 0 and drow == 0:
        return text
    parts, last = [], 0
    for kind, tok, start, end in tokenize(text):
        if kind != "ref":
            continue
        parts.append(text[last:start])
        parts.append(_shift_ref(tok, dcol, drow))
        last = end
    parts.append(text[last:])
    return "".join(parts)


def _shift_ref(tok, dcol, drow):
    prefix = ""
    if "!" in tok:
        cut = tok.rindex("!") + 1
        prefix, tok = tok[:cut], tok[cut:]

    def one(piece):
        m = _CELL_PARTS.fullmatch(piece)
        if m:
            col, row = col_number(m.group(2)), int(m.group(4))
            col = col if m.group(1) else col + dcol
            row = row if m.group(3) else row + drow
            if not (1 <= col <= MAX_COL and 1 <= row <= MAX_ROW):
                raise Unsupported("shifted reference leaves the sheet")
            return f"{m.group(1)}{col_letters(col)}{m.group(3)}{row}"
        absolute = piece.startswith("$")
        bare = piece.lstrip("$")
        if bare.isdigit():
            return piece if absolute else str(int(bare) + drow)
        return piece if absolute else col_letters(col_number(bare) + dcol)

    return prefix + ":".join(one(p) for p in tok.split(":"))


# --- formula parser -----------------------------------------------------------

class _Parser:
    def __init__(self, text):
        self.toks = tokenize(text)
        self.i = 0

    def peek(self):
        return self.toks[self.i] if self.i < len(self.toks) else (None, None, 0, 0)

    def take(self):
        tok = self.peek()
        self.i += 1
        return tok

    def expect(self, text):
        kind, tok, _, _ = self.take()
        if kind != "op" or tok != text:
            raise Unsupported(f"expected {text!r}")

    def parse(self):
        node = self.comparison()
        if self.i != len(self.toks):
            raise Unsupported("trailing tokens")
        return node

    def _binary(self, ops, sub):
        node = sub()
        while self.peek()[0] == "op" and self.peek()[1] in ops:
            op = self.take()[1]
            node = ("bin", op, node, sub())
        return node

    def comparison(self):
        return self._binary(("=", "<>", "<", ">", "<=", ">="), self.concat)

    def concat(self):
        return self._binary(("&",), self.additive)

    def additive(self):
        return self._binary(("+", "-"), self.multiplicative)

    def multiplicative(self):
        return self._binary(("*", "/"), self.power)

    def power(self):
        return self._binary(("^",), self.percent)

    def percent(self):
        node = self.unary()
        while self.peek()[:2] == ("op", "%"):
            self.take()
            node = ("pct", node)
        return node

    def unary(self):
        kind, tok, _, _ = self.peek()
        if kind == "op" and tok in ("-", "+"):
            self.take()
            return ("neg", self.unary()) if tok == "-" else self.unary()
        return self.primary()

    def primary(self):
        kind, tok, _, _ = self.take()
        if kind == "num":
            return ("lit", float(tok))
        if kind == "str":
            return ("lit", tok[1:-1].replace('""', '"'))
        if kind == "err":
            return ("lit", ErrorValue(tok))
        if kind == "name" and tok.upper() in ("TRUE", "FALSE"):
            return ("lit", tok.upper() == "TRUE")
        if kind == "ref":
            return ("ref", tok, _formula_area(tok))
        if kind == "func":
            args = []
            if self.peek()[:2] != ("op", ")"):
                while True:
                    args.append(self.comparison())
                    if self.peek()[:2] != ("op", ","):
                        break
                    self.take()
            self.expect(")")
            return ("call", tok.upper(), args)
        if kind == "op" and tok == "(":
            node = self.comparison()
            self.expect(")")
            return node
        raise Unsupported(f"unexpected {tok!r}")


# --- workbook -----------------------------------------------------------------

class Cell:
    __slots__ = ("sheet", "col", "row", "type", "value", "formula", "shared_si", "span",
                 "attrs", "prefix", "f_xml")

    def __init__(self, sheet, col, row):
        self.sheet = sheet
        self.col = col
        self.row = row
        self.type = None       # the t attribute
        self.value = None      # cached/literal value: float, str, bool, ErrorValue or None
        self.formula = None    # text without "=", shared formulas expanded
        self.shared_si = None  # shared-formula group of a cell without its own text
        self.span = None       # (start, end) of the <c> element in the sheet XML
        self.attrs = ""        # raw attribute text of the <c> element
        self.prefix = ""       # its namespace prefix with the colon, if any
        self.f_xml = ""        # the <f> element exactly as stored

    @property
    def address(self):
        return qualified(self.sheet, self.col, self.row)

    @property
    def empty(self):
        return self.value is None and self.formula is None


class Sheet:
    def __init__(self, name, member):
        self.name = name
        self.member = member  # zip member holding the sheet XML
        self.xml = ""
        self.cells = {}       # (col, row) -> Cell, in document order

    def has_formulas(self):
        return any(c.formula is not None for c in self.cells.values())


_ATTR = re.compile(r"""([\w.:-]+)\s*=\s*("[^"]*"|'[^']*')""")
# A row start tag, or a whole cell element with its body (cells never nest).
_ROW_OR_CELL = re.compile(
    r"<(?:[\w.-]+:)?row(?=[\s/>])(?P<rattrs>[^>]*)>"
    r"|<(?P<p>[\w.-]+:)?c(?=[\s/>])(?P<attrs>[^>]*?)(?:/>|>(?P<body>.*?)</(?:[\w.-]+:)?c>)",
    re.S)
_R_ATTR = re.compile(r"""(?:^|\s)r\s*=\s*["']([^"']*)["']""")
_T_ATTR = re.compile(r"""(?:^|\s)t\s*=\s*["']([^"']*)["']""")
_F = re.compile(r"<(?:[\w.-]+:)?f(?=[\s/>])([^>]*?)(?:/>|>(.*?)</(?:[\w.-]+:)?f>)", re.S)
_V = re.compile(r"<(?:[\w.-]+:)?v(?:\s[^>]*)?>(.*?)</(?:[\w.-]+:)?v>", re.S)
_T = re.compile(r"<(?:[\w.-]+:)?t(?:\s[^>]*)?>(.*?)</(?:[\w.-]+:)?t>", re.S)
_T_EMPTY = re.compile(r"<(?:[\w.-]+:)?t(?:\s[^>]*)?/>")
_RPH = re.compile(r"<(?:[\w.-]+:)?rPh\b.*?</(?:[\w.-]+:)?rPh>", re.S)
_SI = re.compile(r"<(?:[\w.-]+:)?si(?:\s[^>]*)?(?:/>|>(.*?)</(?:[\w.-]+:)?si>)", re.S)
_SHEET_EL = re.compile(r"<(?:[\w.-]+:)?sheet(?=[\s/>])([^>]*?)/?>")
_REL_EL = re.compile(r"<(?:[\w.-]+:)?Relationship(?=[\s/>])([^>]*?)/?>")


def _unescape(text):
    return html.unescape(text) if "&" in text else text


def _attrs(text):
    return {k: html.unescape(v[1:-1]) for k, v in _ATTR.findall(text)}


def _text_runs(xml):
    xml = _RPH.sub("", xml)
    return "".join(html.unescape(t) for t in _T.findall(xml))


def _rels(zf, member):
    """Id -> (type, absolute member name) of a part's relationships."""
    base = posixpath.dirname(posixpath.dirname(member))  # xl/_rels/x.rels -> xl
    try:
        xml = zf.read(member).decode("utf-8")
    except KeyError:
        return {}
    out = {}
    for attrs in map(_attrs, _REL_EL.findall(xml)):
        target = attrs.get("Target", "")
        if attrs.get("TargetMode") == "External":
            continue
        path = target[1:] if target.startswith("/") else posixpath.normpath(
            posixpath.join(base, target))
        out[attrs.get("Id", "")] = (attrs.get("Type", ""), path)
    return out


def _rels_member(member):
    d, name = posixpath.split(member)
    return posixpath.join(d, "_rels", name + ".rels")


class Workbook:
    def __init__(self, data):
        self.data = data
        self.sheets = []
        try:
            self.zip = zipfile.ZipFile(io.BytesIO(data))
            self._load()
        except (zipfile.BadZipFile, zipfile.LargeZipFile, KeyError, UnicodeDecodeError,
                ValueError, EOFError, NotImplementedError, RuntimeError, zlib.error) as exc:
            if isinstance(exc, NotAWorkbook):
                raise
            raise NotAWorkbook(f"not a readable workbook: {exc}") from None

    def _load(self):
        wb_member = "xl/workbook.xml"
        for rtype, path in _rels(self.zip, "_rels/.rels").values():
            if rtype == REL_OFFICE_DOC:
                wb_member = path
        try:
            wb_xml = self.zip.read(wb_member).decode("utf-8")
        except KeyError:
            raise NotAWorkbook("the archive holds no workbook part") from None
        rels = _rels(self.zip, _rels_member(wb_member))
        self.shared = []
        for rtype, path in rels.values():
            if rtype == REL_SHARED_STRINGS and path in self.zip.namelist():
                sst = self.zip.read(path).decode("utf-8")
                self.shared = [_text_runs(m.group(1) or "") for m in _SI.finditer(sst)]
        for attrs in map(_attrs, _SHEET_EL.findall(wb_xml)):
            rid = next((v for k, v in attrs.items() if k.endswith(":id")), None)
            rel = rels.get(rid)
            if rel is None or rel[1] not in self.zip.namelist():
                continue  # a chart sheet or a dangling entry: nothing to read
            sheet = Sheet(attrs.get("name", ""), rel[1])
            sheet.xml = self.zip.read(rel[1]).decode("utf-8")
            self._read_cells(sheet)
            self.sheets.append(sheet)
        if not self.sheets:
            raise NotAWorkbook("the workbook has no worksheets")

    def _read_cells(self, sheet):
        masters = {}  # shared-formula index -> (col, row, text)
        row = col = 0
        for m in _ROW_OR_CELL.finditer(sheet.xml):
            attrs = m.group("attrs")
            if attrs is None:
                r = _R_ATTR.search(m.group("rattrs"))
                row = int(r.group(1)) if r else row + 1
                col = 0
                continue
            r = _R_ATTR.search(attrs)
            ref = _CELL_PARTS.fullmatch(r.group(1)) if r else None
            if ref:
                col, row = col_number(ref.group(2)), int(ref.group(4))
            else:
                col += 1
            body = m.group("body") or ""
            cell = Cell(sheet.name, col, row)
            cell.span = m.span()
            cell.attrs = attrs
            cell.prefix = m.group("p") or ""
            t = _T_ATTR.search(attrs) if "t" in attrs else None
            cell.type = t.group(1) if t else "n"
            self._read_value(cell, body)
            fm = _F.search(body) if "f" in body else None
            if fm is not None:
                cell.f_xml = fm.group(0)
                fattrs = _attrs(fm.group(1))
                text = _unescape(fm.group(2) or "")
                if fattrs.get("t") == "shared" and "si" in fattrs:
                    if text:
                        masters[fattrs["si"]] = (col, row, text)
                    else:
                        cell.shared_si = fattrs["si"]
                if text:
                    cell.formula = text
            sheet.cells[(col, row)] = cell
        for cell in sheet.cells.values():
            if cell.shared_si is not None and cell.shared_si in masters:
                mc, mr, text = masters[cell.shared_si]
                try:
                    cell.formula = shift_formula(text, cell.col - mc, cell.row - mr)
                except Unsupported:
                    cell.formula = None

    def _read_value(self, cell, body):
        t = cell.type
        if t == "inlineStr":
            cell.value = _text_runs(body) if (_T.search(body) or _T_EMPTY.search(body)) else None
            return
        vm = _V.search(body)
        if vm is None:
            return
        raw = _unescape(vm.group(1))
        if t == "s":
            try:
                cell.value = self.shared[int(raw)]
            except (ValueError, IndexError):
                cell.value = None
        elif t in ("str", "d"):
            cell.value = raw
        elif t == "b":
            cell.value = raw.strip() in ("1", "true")
        elif t == "e":
            cell.value = ErrorValue(raw.strip())
        else:
            try:
                cell.value = float(raw)
            except ValueError:
                cell.value = raw
            if isinstance(cell.value, float) and not math.isfinite(cell.value):
                cell.value = raw

    # --- lookups -------------------------------------------------------------

    def sheet(self, name):
        for s in self.sheets:
            if s.name.lower() == name.lower():
                return s
        return None

    def cells(self):
        for sheet in self.sheets:
            yield from sheet.cells.values()

    def formula_cells(self):
        return [c for c in self.cells() if c.formula is not None]

    def resolve_area(self, area):
        """The area with its sheet name as the workbook spells it. Raises
        KeyError for an unknown sheet."""
        name = self.sheets[0].name if area.sheet is None else area.sheet
        sheet = self.sheet(name)
        if sheet is None:
            raise KeyError(name)
        return Area(sheet.name, area.c1, area.r1, area.c2, area.r2)

    # --- writing -------------------------------------------------------------

    def with_values(self, new_values):
        """The workbook's bytes with new cached values for the given cells
        ({Cell: value}); every other byte of every part is kept."""
        if not new_values:
            return self.data
        by_member = {}
        for cell, value in new_values.items():
            sheet = next(s for s in self.sheets if s.name == cell.sheet)
            by_member.setdefault(sheet.member, (sheet, []))[1].append((cell, value))
        replaced = {}
        for member, (sheet, items) in by_member.items():
            xml, pieces, last = sheet.xml, [], 0
            for cell, value in sorted(items, key=lambda it: it[0].span[0]):
                pieces.append(xml[last:cell.span[0]])
                pieces.append(_cell_xml(cell, value))
                last = cell.span[1]
            pieces.append(xml[last:])
            replaced[member] = "".join(pieces).encode("utf-8")
        out = io.BytesIO()
        with zipfile.ZipFile(out, "w") as zout:
            for info in self.zip.infolist():
                zout.writestr(info, replaced.get(info.filename) or self.zip.read(info.filename))
            zout.comment = self.zip.comment
        return out.getvalue()


def _cell_xml(cell, value):
    attrs = re.sub(r"""\s+t\s*=\s*("[^"]*"|'[^']*')""", "", cell.attrs).rstrip("/").rstrip()
    p = cell.prefix
    if isinstance(value, bool):
        t, v = ' t="b"', "1" if value else "0"
    elif isinstance(value, float):
        t, v = "", format_number(value)
    elif isinstance(value, ErrorValue):
        t, v = ' t="e"', value.code
    else:
        t, v = ' t="str"', escape(value_text(value))
    return f"<{p}c{attrs}{t}>{cell.f_xml}<{p}v>{v}</{p}v></{p}c>"


def sniff(data):
    if data[:4] == ZIP_MAGIC:
        return "OOXML"
    if data[:4] == OLE2_MAGIC:
        return "OLE2"
    return None


# --- evaluation -----------------------------------------------------------------

class Evaluator:
    """Computes every formula cell of a workbook once (memoised)."""

    def __init__(self, workbook):
        self.wb = workbook
        self.memo = {}
        self.active = set()
        self.unsupported = set()

    def value(self, cell):
        """The computed value of a formula cell, or its stored value."""
        if cell.formula is None:
            return cell.value
        key = id(cell)
        if key in self.memo:
            return self.memo[key]
        if key in self.active:
            raise Unsupported("circular reference")
        self.active.add(key)
        try:
            result = self._eval(_Parser(cell.formula).parse(), cell.sheet)
            if isinstance(result, list):
                raise Unsupported("a range as a result")
            if result is None:
                result = 0.0
            if isinstance(result, float) and not math.isfinite(result):
                result = ErrorValue("#NUM!", "result is not a finite number")
        except (Unsupported, RecursionError):
            # RecursionError: a reference chain too long to follow here.
            self.unsupported.add(key)
            result = cell.value
        finally:
            self.active.discard(key)
        self.memo[key] = result
        return result

    def _cell_value(self, sheet, col, row):
        s = self.wb.sheet(sheet)
        cell = s.cells.get((col, row)) if s else None
        if cell is None:
            return None
        v = self.value(cell)
        if isinstance(v, ErrorValue):
            return ErrorValue(v.code, f"{cell.address} is {v.code}")
        return v

    def _area(self, node, home):
        area = node[2]
        sheet = home if area.sheet is None else area.sheet
        if self.wb.sheet(sheet) is None:
            return ErrorValue("#REF!", f"sheet {sheet!r} does not exist")
        return Area(sheet, area.c1, area.r1, area.c2, area.r2)

    def _eval(self, node, home):
        kind = node[0]
        if kind == "lit":
            return node[1]
        if kind == "ref":
            area = self._area(node, home)
            if isinstance(area, ErrorValue):
                return area
            if area.single():
                return self._cell_value(area.sheet, area.c1, area.r1)
            s = self.wb.sheet(area.sheet)
            size = (area.c2 - area.c1 + 1) * (area.r2 - area.r1 + 1)
            if size <= len(s.cells):
                spots = ((c, r) for r in range(area.r1, area.r2 + 1)
                         for c in range(area.c1, area.c2 + 1) if (c, r) in s.cells)
            else:  # whole columns or rows: walk the cells that exist instead
                spots = [(c, r) for (c, r) in s.cells if area.contains(area.sheet, c, r)]
            return [self._cell_value(area.sheet, c, r) for (c, r) in spots]
        if kind == "neg":
            v = _number(self._scalar(node[1], home))
            return v if isinstance(v, ErrorValue) else -v
        if kind == "pct":
            v = _number(self._scalar(node[1], home))
            return v if isinstance(v, ErrorValue) else v / 100.0
        if kind == "bin":
            return self._binary(node[1], self._scalar(node[2], home),
                                self._scalar(node[3], home))
        if kind == "call":
            return self._call(node[1], node[2], home)
        raise Unsupported(kind)

    def _scalar(self, node, home):
        v = self._eval(node, home)
        if isinstance(v, list):
            raise Unsupported("a range used as a single value")
        return v

    def _binary(self, op, a, b):
        if op == "&":
            for v in (a, b):
                if isinstance(v, ErrorValue):
                    return v
            return value_text(a) + value_text(b)
        if op in ("=", "<>", "<", ">", "<=", ">="):
            for v in (a, b):
                if isinstance(v, ErrorValue):
                    return v
            ka, kb = _order_key(a, b), _order_key(b, a)
            return {"=": ka == kb, "<>": ka != kb, "<": ka < kb, ">": ka > kb,
                    "<=": ka <= kb, ">=": ka >= kb}[op]
        x, y = _number(a), _number(b)
        for v in (x, y):
            if isinstance(v, ErrorValue):
                return v
        if op == "+":
            return x + y
        if op == "-":
            return x - y
        if op == "*":
            return x * y
        if op == "/":
            if y == 0:
                return ErrorValue("#DIV/0!", "division by zero")
            return x / y
        try:
            result = math.pow(x, y)
        except (OverflowError, ValueError):
            return ErrorValue("#NUM!", "power out of range")
        return result

    def _call(self, name, args, home):
        if name not in ("SUM", "AVERAGE", "MIN", "MAX", "COUNT"):
            raise Unsupported(f"function {name}")
        numbers = []
        for arg in args:
            v = self._eval(arg, home)
            if isinstance(v, list) or arg[0] == "ref":
                # Values that come from cells: text, logical values and blanks are skipped.
                for item in v if isinstance(v, list) else [v]:
                    if isinstance(item, ErrorValue):
                        if name != "COUNT":
                            return item
                    elif isinstance(item, float):
                        numbers.append(item)
                continue
            n = _number(v)
            if isinstance(n, ErrorValue):
                if name == "COUNT":
                    continue
                return n
            numbers.append(n)
        if name == "SUM":
            return math.fsum(numbers)
        if name == "COUNT":
            return float(len(numbers))
        if name == "AVERAGE":
            if not numbers:
                return ErrorValue("#DIV/0!", "average of no numbers")
            return math.fsum(numbers) / len(numbers)
        if not numbers:
            return 0.0
        return min(numbers) if name == "MIN" else max(numbers)


def _number(v):
    if v is None:
        return 0.0
    if isinstance(v, bool):
        return 1.0 if v else 0.0
    if isinstance(v, (float, ErrorValue)):
        return v
    try:
        return float(v.strip())
    except ValueError:
        return ErrorValue("#VALUE!", f"text {v!r} is not a number")


def _order_key(v, other):
    # Blank compares as the other side's kind of empty; numbers < text < logical.
    if v is None:
        v = "" if isinstance(other, str) else False if isinstance(other, bool) else 0.0
    if isinstance(v, bool):
        return (2, v)
    if isinstance(v, float):
        return (0, v)
    return (1, v.lower())


# --- building workbooks -----------------------------------------------------------

_CONTENT_TYPES = (
    '<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n'
    '<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">'
    '<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>'
    '<Default Extension="xml" ContentType="application/xml"/>'
    '<Override PartName="/xl/workbook.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml"/>'
    '<Override PartName="/xl/styles.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.styles+xml"/>'
    "{overrides}</Types>")
_SHEET_TYPE = "application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml"
_SST_TYPE = "application/vnd.openxmlformats-officedocument.spreadsheetml.sharedStrings+xml"
_STYLES = (
    '<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n'
    f'<styleSheet xmlns="{NS_MAIN}">'
    '<fonts count="1"><font><sz val="11"/><name val="Calibri"/></font></fonts>'
    '<fills count="2"><fill><patternFill patternType="none"/></fill>'
    '<fill><patternFill patternType="gray125"/></fill></fills>'
    '<borders count="1"><border><left/><right/><top/><bottom/><diagonal/></border></borders>'
    '<cellStyleXfs count="1"><xf numFmtId="0" fontId="0" fillId="0" borderId="0"/></cellStyleXfs>'
    '<cellXfs count="1"><xf numFmtId="0" fontId="0" fillId="0" borderId="0" xfId="0"/></cellXfs>'
    '<cellStyles count="1"><cellStyle name="Normal" xfId="0" builtinId="0"/></cellStyles>'
    "</styleSheet>")
FIXED_TIME = (1980, 1, 1, 0, 0, 0)


def build_xlsx(sheets, shared_strings=True):
    """Bytes of a minimal workbook. sheets: [(name, {"A1": value, ...})] where
    a value is a number, text, bool, ErrorValue or Formula. Deterministic:
    fixed timestamps, fixed member order."""
    strings, index = [], {}

    def string_ref(text):
        if text not in index:
            index[text] = len(strings)
            strings.append(text)
        return index[text]

    def value_xml(v):
        """(t attribute, inner XML) for a literal or cached value."""
        if isinstance(v, bool):
            return ' t="b"', f"<v>{int(v)}</v>"
        if isinstance(v, (int, float)):
            return "", f"<v>{format_number(float(v))}</v>"
        if isinstance(v, ErrorValue):
            return ' t="e"', f"<v>{escape(v.code)}</v>"
        return None, None

    sheet_parts = []
    for _, cells in sheets:
        rows = {}
        for ref, v in cells.items():
            m = _CELL_PARTS.fullmatch(ref)
            rows.setdefault(int(m.group(4)), []).append((col_number(m.group(2)), ref, v))
        out = []
        for r in sorted(rows):
            out.append(f'<row r="{r}">')
            for _, ref, v in sorted(rows[r]):
                if isinstance(v, Formula):
                    f = f"<f>{escape(v.text)}</f>"
                    if v.cached is None:
                        out.append(f'<c r="{ref}">{f}</c>')
                    elif isinstance(v.cached, str):
                        out.append(f'<c r="{ref}" t="str">{f}<v>{escape(v.cached)}</v></c>')
                    else:
                        t, inner = value_xml(v.cached)
                        out.append(f'<c r="{ref}"{t}>{f}{inner}</c>')
                    continue
                t, inner = value_xml(v)
                if t is not None:
                    out.append(f'<c r="{ref}"{t}>{inner}</c>')
                elif shared_strings:
                    out.append(f'<c r="{ref}" t="s"><v>{string_ref(v)}</v></c>')
                else:
                    out.append(f'<c r="{ref}" t="inlineStr"><is><t>{escape(v)}</t></is></c>')
            out.append("</row>")
        sheet_parts.append(
            '<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n'
            f'<worksheet xmlns="{NS_MAIN}" xmlns:r="{NS_REL}"><sheetData>'
            + "".join(out) + "</sheetData></worksheet>")

    n = len(sheets)
    members = [
        ("_rels/.rels",
         '<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n'
         f'<Relationships xmlns="{NS_PKG_REL}">'
         f'<Relationship Id="rId1" Type="{REL_OFFICE_DOC}" Target="xl/workbook.xml"/>'
         "</Relationships>"),
        ("xl/workbook.xml",
         '<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n'
         f'<workbook xmlns="{NS_MAIN}" xmlns:r="{NS_REL}"><sheets>'
         + "".join(f"<sheet name={quoteattr(name)} sheetId=\"{i + 1}\" r:id=\"rId{i + 1}\"/>"
                   for i, (name, _) in enumerate(sheets))
         + '</sheets><calcPr calcId="191029"/></workbook>'),
        ("xl/_rels/workbook.xml.rels",
         '<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n'
         f'<Relationships xmlns="{NS_PKG_REL}">'
         + "".join(f'<Relationship Id="rId{i + 1}" Type="{NS_REL}/worksheet" '
                   f'Target="worksheets/sheet{i + 1}.xml"/>' for i in range(n))
         + f'<Relationship Id="rId{n + 1}" Type="{NS_REL}/styles" Target="styles.xml"/>'
         + (f'<Relationship Id="rId{n + 2}" Type="{REL_SHARED_STRINGS}" '
            'Target="sharedStrings.xml"/>' if strings else "")
         + "</Relationships>"),
        ("xl/styles.xml", _STYLES),
    ]
    members += [(f"xl/worksheets/sheet{i + 1}.xml", xml) for i, xml in enumerate(sheet_parts)]
    if strings:
        members.append((
            "xl/sharedStrings.xml",
            '<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n'
            f'<sst xmlns="{NS_MAIN}" count="{len(strings)}" uniqueCount="{len(strings)}">'
            + "".join(f"<si><t>{escape(s)}</t></si>" for s in strings) + "</sst>"))
    overrides = "".join(
        f'<Override PartName="/xl/worksheets/sheet{i + 1}.xml" ContentType="{_SHEET_TYPE}"/>'
        for i in range(n))
    if strings:
        overrides += f'<Override PartName="/xl/sharedStrings.xml" ContentType="{_SST_TYPE}"/>'
    members.insert(0, ("[Content_Types].xml", _CONTENT_TYPES.format(overrides=overrides)))

    out = io.BytesIO()
    with zipfile.ZipFile(out, "w") as zf:
        for name, text in members:
            info = zipfile.ZipInfo(name, date_time=FIXED_TIME)
            info.compress_type = zipfile.ZIP_DEFLATED
            info.external_attr = 0o644 << 16
            zf.writestr(info, text.encode("utf-8"))
    return out.getvalue()


def legacy_stub():
    """A 512-byte compound-document header with no streams: enough for
    format sniffing, not a readable workbook."""
    header = bytearray(512)
    header[0:8] = b"\xd0\xcf\x11\xe0\xa1\xb1\x1a\xe1"
    header[24:26] = (0x3E).to_bytes(2, "little")    # minor version
    header[26:28] = (3).to_bytes(2, "little")       # major version 3: 512-byte sectors
    header[28:30] = (0xFFFE).to_bytes(2, "little")  # little-endian byte order mark
    header[30:32] = (9).to_bytes(2, "little")       # sector shift
    header[32:34] = (6).to_bytes(2, "little")       # mini sector shift
    header[48:52] = (0xFFFFFFFE).to_bytes(4, "little")  # no directory chain
    header[56:60] = (4096).to_bytes(4, "little")
    header[60:64] = (0xFFFFFFFE).to_bytes(4, "little")
    header[68:72] = (0xFFFFFFFE).to_bytes(4, "little")
    header[76:512] = b"\xff" * 436                  # empty allocation table list
    return bytes(header)
