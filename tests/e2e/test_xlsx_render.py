"""`tolvo xlsx render` against the emulator, stateless and files-backed: the
query, the automatic ratio, flag checks and their order, output files, the
printout and its warning, the --diff image, stale revisions and service
errors."""

import base64
import json
import shutil
import struct
import zlib

import pytest

from conftest import free_port
from workbooks import EXAMPLES, MODES, sample

FILES_ENV = MODES["files"][0]
DIMENSIONS_HINT = "use the same --range and --dpr for both renders"


def render_calls(emu):
    return [r for r in emu.requests() if r["path"].endswith("/xlsx/render")]


def query(req):
    return {k: v for k, v in req["query_list"]}


def decode_png(data):
    """(width, height, [[(r, g, b, a), ...] per row]) of an 8-bit RGB or RGBA PNG."""
    assert data[:8] == b"\x89PNG\r\n\x1a\n"
    pos, idat = 8, b""
    while pos < len(data):
        (length,), kind = struct.unpack(">I", data[pos:pos + 4]), data[pos + 4:pos + 8]
        body = data[pos + 8:pos + 8 + length]
        if kind == b"IHDR":
            width, height, depth, ctype = struct.unpack(">IIBB", body[:10])
            assert depth == 8 and ctype in (2, 6) and body[12] == 0
        elif kind == b"IDAT":
            idat += body
        pos += 12 + length
    bpp = 4 if ctype == 6 else 3
    raw, stride = zlib.decompress(idat), width * bpp
    rows, prev = [], bytearray(stride)
    for y in range(height):
        kind, line = raw[y * (stride + 1)], bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            a = line[i - bpp] if i >= bpp else 0
            b, c = prev[i], prev[i - bpp] if i >= bpp else 0
            if kind == 1:
                line[i] = (line[i] + a) & 255
            elif kind == 2:
                line[i] = (line[i] + b) & 255
            elif kind == 3:
                line[i] = (line[i] + (a + b) // 2) & 255
            elif kind == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
        rows.append([tuple(line[x * bpp:x * bpp + bpp]) + ((255,) if bpp == 3 else ())
                     for x in range(width)])
        prev = line
    return width, height, rows


def temp_images(run):
    return sorted(p.name for p in run.tmp.glob("tolvo-render-*"))


def test_render_writes_image_and_prints_estimate(emu, run, mode):
    kind, env, prefix = mode
    sample(run)
    r = run("xlsx", "render", "report.xlsx", "-r", "'Sales'!d4:a1", "-o", "out/deep/img.png", env=env)
    assert (r.returncode, r.stderr) == (0, "")
    assert r.stdout == "out/deep/img.png\nSales!A1:D4 | ~512\u00d7120px | dpr=2\n"
    width, height, _ = decode_png((run.cwd / "out/deep/img.png").read_bytes())
    assert (width, height) == (512, 120)
    (req,) = render_calls(emu)
    # The service gets the range exactly as typed.
    want = [["address", "'Sales'!d4:a1"], ["dpr", "2"], ["format", "png"]]
    if kind == "stateless":
        assert (req["method"], req["path"], req["query_list"]) == ("POST", "/v0/xlsx/render", want)
    else:
        assert (req["method"], req["path"]) == ("GET", prefix + "/files/file_1/xlsx/render")
        assert req["query_list"] == want + [["revision", "rev_1"]]


@pytest.mark.parametrize("args, dpr, line", [
    (["-r", "Sales!A1:L52"], "2", "Sales!A1:L52 | ~1536\u00d71560px | dpr=2"),
    (["-r", "Sales!A1:M52"], "1", "Sales!A1:M52 | ~832\u00d7780px | dpr=1"),
    (["-r", "Sales!A1:L53"], "1", "Sales!A1:L53 | ~768\u00d7795px | dpr=1"),
    (["-r", "Sales!A1:L53", "--dpr", "0"], "1", "Sales!A1:L53 | ~768\u00d7795px | dpr=1"),
    (["-r", "Sales!A1:L53", "--dpr", "3"], "3", "Sales!A1:L53 | ~2304\u00d72385px | dpr=3\n"
     "Warning: Image exceeds 1568px. Vision models may downscale, reducing detail. "
     "Consider a smaller --range."),
    # A range the service takes but the client cannot parse: ratio 2, no size.
    (["-r", "A1:B2"], "2", "A1:B2 | dpr=2"),
    # 25 columns at ratio 1 pass 1568 pixels; 24 do not.
    (["-r", "Sales!A1:Y1", "--dpr", "1"], "1", "Sales!A1:Y1 | ~1600\u00d715px | dpr=1\n"
     "Warning: Image exceeds 1568px. Vision models may downscale, reducing detail. "
     "Consider a smaller --range."),
    (["-r", "Sales!A1:X1", "--dpr", "1"], "1", "Sales!A1:X1 | ~1536\u00d715px | dpr=1"),
])
def test_ratio_and_printout(emu, run, args, dpr, line):
    sample(run)
    r = run("xlsx", "render", "report.xlsx", "-o", "img.png", *args)
    assert (r.returncode, r.stdout, r.stderr) == (0, "img.png\n" + line + "\n", "")
    assert query(render_calls(emu)[0])["dpr"] == dpr


@pytest.mark.parametrize("args, env, want", [
    (["--format", "PNG", "-r", "Sales!A1"], {}, "--format must be 'png' or 'webp', got \"PNG\""),
    # Format before range, range before ratio.
    (["--format", "gif", "--dpr", "9"], {}, "--format must be 'png' or 'webp', got \"gif\""),
    (["--dpr", "9"], {}, "--range is required (e.g. -r \"Sheet1!A1:Z50\" or \"'My Sheet'!A1:Z50\")"),
    (["-r", "Sales!A1", "--dpr", "4"], {}, "--dpr must be 1-3, got 4"),
    (["-r", "Sales!A1", "--dpr", "-1"], {}, "--dpr must be 1-3, got -1"),
    # Credentials are resolved before any flag is checked.
    (["--format", "gif"], {"TOLVO_API_KEY": "test-key", "TOLVO_MANAGEMENT_API_URL": None},
     "resolving org for API key: "),
])
def test_flag_checks_come_before_any_request(emu, run, args, env, want):
    sample(run)
    if "TOLVO_MANAGEMENT_API_URL" in env:
        env = dict(env, TOLVO_MANAGEMENT_API_URL=f"http://127.0.0.1:{free_port()}")
    r = run("xlsx", "render", "report.xlsx", *args, env=env)
    assert (r.returncode, r.stdout) == (1, "")
    assert r.stderr.startswith(want) and r.stderr.endswith("\n") and r.stderr.count("\n") == 1
    assert render_calls(emu) == []
    assert temp_images(run) == []


def test_missing_workbook_fails_before_flags(emu, run):
    r = run("xlsx", "render", "gone.xlsx", "--format", "gif")
    assert (r.returncode, r.stdout, r.stderr) == (1, "", "open gone.xlsx: no such file or directory\n")


def test_misnamed_legacy_workbook_is_renamed_first(emu, run, mode):
    kind, env, _ = mode
    shutil.copyfile(EXAMPLES / "legacy.xls", run.cwd / "old.xlsx")
    r = run("xlsx", "render", "old.xlsx", "-r", "Sheet1!A1:B2", "-o", "img.png", env=env)
    assert (r.returncode, r.stdout) == (0, "img.png\nSheet1!A1:B2 | ~256\u00d760px | dpr=2\n")
    assert r.stderr == "note: old.xlsx is OLE2 format \u2014 renamed to old.xls\n"
    assert sorted(p.name for p in run.cwd.iterdir()) == ["img.png", "old.xls"]
    if kind == "stateless":
        assert render_calls(emu)[0]["headers"]["content-type"] == "application/vnd.ms-excel"
    else:
        assert emu.requests()[0]["multipart"][0]["filename"] == "old.xls"


def test_temporary_output_takes_the_content_type_extension(emu, run, mode):
    env = mode[1]
    sample(run)
    r = run("xlsx", "render", "report.xlsx", "-r", "Sales!A1:B2", env=env)
    assert r.returncode == 0, r.stderr
    (png_name,) = temp_images(run)
    assert png_name.endswith(".png")
    r = run("xlsx", "render", "report.xlsx", "-r", "Sales!A1:B2", "--format", "webp", env=env)
    assert r.returncode == 0, r.stderr
    (webp_name,) = [n for n in temp_images(run) if n != png_name]
    assert webp_name.endswith(".webp")
    path = run.tmp / webp_name
    assert r.stdout == f"{path}\nSales!A1:B2 | ~256\u00d760px | dpr=2\n"
    assert path.read_bytes()[:4] == b"RIFF" and path.read_bytes()[8:12] == b"WEBP"
    assert query(render_calls(emu)[-1])["format"] == "webp"


def test_diff_of_identical_renders_is_all_faded(emu, run, mode):
    env = mode[1]
    sample(run)
    rng = ["-r", "Sales!A1:D4"]
    assert run("xlsx", "render", "report.xlsx", *rng, "-o", "before.png", env=env).returncode == 0
    r = run("xlsx", "render", "report.xlsx", *rng, "--diff", "before.png", env=env)
    assert (r.returncode, r.stderr) == (0, "")
    (name,) = temp_images(run)
    assert r.stdout == f"{run.tmp / name}\nSales!A1:D4 | ~512\u00d7120px | dpr=2 | diff: no changes\n"
    _, _, before = decode_png((run.cwd / "before.png").read_bytes())
    _, _, diff = decode_png((run.tmp / name).read_bytes())
    for brow, drow in zip(before, diff):
        for (r_, g, b, _), got in zip(brow, drow):
            grey = int((0.299 * r_ + 0.587 * g + 0.114 * b) * 0.3 + 178.5)
            assert got == (grey, grey, grey, 255)


def test_diff_after_an_edit_highlights_the_changed_cell(emu, run):
    sample(run)
    rng = ["-r", "Sales!A1:D4", "--dpr", "1"]
    assert run("xlsx", "render", "report.xlsx", *rng, "-o", "before.png", env=FILES_ENV).returncode == 0
    # Recalculation fixes the stale total in C4 (400 -> 430).
    assert run("xlsx", "calc", "report.xlsx", env=FILES_ENV).returncode == 2
    r = run("xlsx", "render", "report.xlsx", *rng, "--diff", "before.png", "-o", "diff.png", env=FILES_ENV)
    assert r.returncode == 0, r.stderr
    path, line = r.stdout.splitlines()
    assert path == "diff.png"
    assert line.startswith("Sales!A1:D4 | ~256\u00d760px | dpr=1 | diff: ")
    _, _, diff = decode_png((run.cwd / "diff.png").read_bytes())
    _, _, before = decode_png((run.cwd / "before.png").read_bytes())
    changed = [(x, y) for y, row in enumerate(diff) for x, px in enumerate(row)
               if px != (0, 0, 0, 255) and px != (255, 255, 255, 255) and px[0] < 178]
    assert changed, "no changed pixel kept its colour"
    # Every change lies in C4 (columns 128..191, rows 45..59 at ratio 1) and
    # keeps the new render's colour, which differs from the baseline's.
    assert all(128 <= x < 192 and 45 <= y < 60 for x, y in changed)
    assert all(diff[y][x] != before[y][x] for x, y in changed)
    count = int(line.split("diff: ")[1].split()[0])
    assert count >= len(changed)
    assert line.endswith(f"({count / (256 * 60) * 100:.1f}%)")


def test_diff_needs_png_but_costs_one_render(emu, run):
    sample(run)
    (run.cwd / "before.png").write_bytes(b"unused")
    r = run("xlsx", "render", "report.xlsx", "-r", "Sales!A1", "--format", "webp", "--diff", "before.png")
    assert (r.returncode, r.stdout) == (1, "")
    assert r.stderr == "--diff requires --format png (got \"webp\")\n"
    assert len(render_calls(emu)) == 1
    assert temp_images(run) == []


def test_diff_output_is_png_whatever_the_service_called_it(emu, run):
    sample(run)
    assert run("xlsx", "render", "report.xlsx", "-r", "Sales!A1", "-o", "before.png").returncode == 0
    image = (run.cwd / "before.png").read_bytes()
    emu.queue("/v0/xlsx/render", [{"body_base64": base64.b64encode(image).decode(),
                                   "headers": {"Content-Type": "image/webp"}}])
    r = run("xlsx", "render", "report.xlsx", "-r", "Sales!A1", "--diff", "before.png")
    assert r.returncode == 0, r.stderr
    (name,) = temp_images(run)
    assert name.endswith(".png") and r.stdout.endswith("| diff: no changes\n")


@pytest.mark.parametrize("baseline, want", [
    (None, "reading baseline image: open before.png: no such file or directory\n"),
    (b"not an image", "decoding baseline image: "),
])
def test_unreadable_baseline(emu, run, baseline, want):
    sample(run)
    if baseline is not None:
        (run.cwd / "before.png").write_bytes(baseline)
    r = run("xlsx", "render", "report.xlsx", "-r", "Sales!A1", "--diff", "before.png")
    assert (r.returncode, r.stdout) == (1, "")
    assert r.stderr.startswith(want) and r.stderr.count("\n") == 1
    assert temp_images(run) == []


def test_baseline_of_another_size_names_the_baseline_first(emu, run):
    sample(run)
    assert run("xlsx", "render", "report.xlsx", "-r", "Sales!A1:B2", "-o", "before.png").returncode == 0
    r = run("xlsx", "render", "report.xlsx", "-r", "Sales!A1:C2", "--diff", "before.png")
    assert (r.returncode, r.stdout) == (1, "")
    assert r.stderr == ("diffing images: image dimensions differ: before is 256\u00d760, "
                        f"after is 384\u00d760 \u2014 {DIMENSIONS_HINT}\n")


def test_stale_revision_is_uploaded_again_once(emu, run):
    sample(run)
    assert run("xlsx", "render", "report.xlsx", "-r", "Sales!A1", "-o", "a.png", env=FILES_ENV).returncode == 0
    emu._call("POST", "/_emu/forget", {"file": "file_1"})
    before = len(emu.requests())
    r = run("xlsx", "render", "report.xlsx", "-r", "Sales!A1", "-o", "b.png", env=FILES_ENV)
    assert (r.returncode, r.stdout, r.stderr) == (0, "b.png\nSales!A1 | ~128\u00d730px | dpr=2\n", "")
    prefix = "/v0/orgs/org_1"
    assert [(q["method"], q["path"]) for q in emu.requests()[before:]] == [
        ("GET", prefix + "/files/file_1/xlsx/render"),
        ("POST", prefix + "/files"),
        ("GET", prefix + "/files/file_2/xlsx/render")]
    assert (run.cwd / "a.png").read_bytes() == (run.cwd / "b.png").read_bytes()


@pytest.mark.parametrize("queued, want", [
    # The emulator's own answer for an unknown sheet: the message alone.
    (None, "sheet \"Nope\" not found\n"),
    ({"status": 403, "body": {"error": {"code": "forbidden", "message": "no renders"}}},
     "API error 403: forbidden \u2014 no renders\n"),
])
def test_service_error_is_returned_unchanged(emu, run, mode, queued, want):
    kind, env, prefix = mode
    sample(run)
    if queued is not None:
        path = prefix + ("/xlsx/render" if kind == "stateless" else "/files/file_1/xlsx/render")
        emu.queue(path, [queued])
    r = run("xlsx", "render", "report.xlsx", "-r", "Nope!A1", env=env)
    assert (r.returncode, r.stdout, r.stderr) == (1, "", want)
    assert len(render_calls(emu)) == 1
    assert temp_images(run) == []


def test_write_failure(emu, run):
    sample(run)
    (run.cwd / "taken").write_text("a file, not a folder")
    r = run("xlsx", "render", "report.xlsx", "-r", "Sales!A1", "-o", "taken/img.png")
    assert (r.returncode, r.stdout) == (1, "")
    assert r.stderr == "writing output: open taken/img.png: not a directory\n"


# --- --json ------------------------------------------------------------------------

@pytest.mark.parametrize("args, want, warned", [
    (["-r", "'Sales'!d4:a1", "-o", "img.png"],
     {"path": "img.png", "range": "Sales!A1:D4", "width": 512, "height": 120, "dpr": 2, "format": "png"}, False),
    # The size is the image's own (the emulator's WebP is one pixel), not the estimate.
    (["-r", "Sales!A1:B2", "--format", "webp", "-o", "img.webp"],
     {"path": "img.webp", "range": "Sales!A1:B2", "width": 1, "height": 1, "dpr": 2, "format": "webp"}, False),
    # Past 1568 pixels the warning is a diagnostic: it goes to stderr.
    (["-r", "Sales!A1:Y1", "--dpr", "1", "-o", "img.png"],
     {"path": "img.png", "range": "Sales!A1:Y1", "width": 1600, "height": 15, "dpr": 1, "format": "png"}, True),
])
def test_render_json_is_one_document(emu, run, args, want, warned):
    sample(run)
    r = run("xlsx", "render", "report.xlsx", "--json", *args)
    assert r.returncode == 0, r.stderr
    assert json.loads(r.stdout) == want
    assert r.stderr == ("Warning: Image exceeds 1568px. Vision models may downscale, reducing detail. "
                        "Consider a smaller --range.\n" if warned else "")


def test_render_json_with_diff_gives_the_figures(emu, run):
    sample(run)
    assert run("xlsx", "render", "report.xlsx", "-r", "Sales!A1:D4", "-o", "before.png").returncode == 0
    r = run("xlsx", "--json", "render", "report.xlsx", "-r", "Sales!A1:D4", "--diff", "before.png", "-o", "d.png")
    assert (r.returncode, r.stderr) == (0, "")
    assert json.loads(r.stdout) == {"path": "d.png", "range": "Sales!A1:D4", "width": 512, "height": 120, "dpr": 2,
                                    "format": "png", "diff": {"changed_pixels": 0, "total_pixels": 512 * 120}}
