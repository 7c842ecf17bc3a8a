"""Installing tolvo: what `cmake --install` and `make install` lay out under a
prefix (DESTDIR included), the manual pages the program writes of its own
command tree, and the Debian package unpacked and run from where it landed."""
import os
import re
import shutil
import subprocess
from pathlib import Path

import pytest

from conftest import REPO

FIXED = [
    "bin/tolvo",
    "share/bash-completion/completions/tolvo",
    "share/fish/vendor_completions.d/tolvo.fish",
    "share/zsh/vendor-completions/_tolvo",
]


@pytest.fixture(scope="module")
def build_dir(tolvo_bin):
    build = Path(tolvo_bin).resolve().parent
    if not (build / "cmake_install.cmake").is_file():
        pytest.fail(f"{build} is not a CMake build folder")
    return build


def sh(*args, env=None, cwd=None):
    proc = subprocess.run([str(a) for a in args], capture_output=True, text=True, timeout=120,
                          env=None if env is None else {**os.environ, **env}, cwd=cwd)
    assert proc.returncode == 0, (args, proc.stdout, proc.stderr)
    return proc.stdout


def help_sections(text):
    """Section title -> its lines, for the blocks of a help text."""
    sections, current = {}, None
    for line in text.splitlines():
        if line and not line.startswith(" ") and line.endswith(":"):
            current = sections.setdefault(line[:-1], [])
        elif not line:
            current = None
        elif current is not None:
            current.append(line)
    return sections


@pytest.fixture(scope="module")
def tree(tolvo_bin):
    """Every command help leads to: its path -> its --help text."""
    found, todo = {}, [()]
    while todo:
        path = todo.pop()
        proc = subprocess.run([tolvo_bin, *path, "--help"], capture_output=True, text=True, timeout=30,
                              stdin=subprocess.DEVNULL)
        assert proc.returncode == 0, proc.stderr
        found[path] = proc.stdout
        for line in help_sections(proc.stdout.split("\nUsage:\n")[-1]).get("Available Commands", []):
            todo.append(path + (line.split()[0],))
    return found


def page_name(path):
    return "-".join(("tolvo",) + path) + ".1"


def landed(root):
    return sorted(str(p.relative_to(root)) for p in root.rglob("*") if not p.is_dir())


@pytest.mark.parametrize("how", ["cmake prefix", "cmake destdir", "make destdir"])
def test_install_lays_out_the_program_its_pages_and_completions(tmp_path, build_dir, tree, how):
    stage = tmp_path / "stage"
    if how == "cmake prefix":
        sh("cmake", "--install", build_dir, "--prefix", stage)
        root = stage
    elif how == "cmake destdir":
        sh("cmake", "--install", build_dir, "--prefix", "/opt/tolvo", env={"DESTDIR": str(stage)})
        root = stage / "opt" / "tolvo"
    else:
        sh("make", "-s", "install", f"BUILD={build_dir}", "PREFIX=/usr", f"DESTDIR={stage}", cwd=REPO)
        root = stage / "usr"
    pages = sorted(f"share/man/man1/{page_name(p)}" for p in tree)
    pages += [f"share/tolvo/schemas/{f.name}" for f in (REPO / "schemas").glob("*.schema.json")]
    if how == "make destdir":
        # The program without debug information; that goes under lib/debug,
        # named by the build id.
        build_id = re.search(r"Build ID: (\w+)", sh("readelf", "-n", root / "bin" / "tolvo")).group(1)
        debug = f"lib/debug/.build-id/{build_id[:2]}/{build_id[2:]}.debug"
        pages.append(debug)
        assert ".debug_info" not in sh("readelf", "-S", "-W", root / "bin" / "tolvo")
        assert ".debug_info" in sh("readelf", "-S", "-W", root / debug)
    # Nothing else, and nothing outside the prefix.
    assert landed(stage) == [str((root / f).relative_to(stage)) for f in sorted(FIXED + pages)]
    assert os.access(root / "bin" / "tolvo", os.X_OK)
    r = subprocess.run([root / "bin" / "tolvo", "completion", "bash"], capture_output=True, text=True)
    assert (root / FIXED[1]).read_text() == r.stdout
    schema = root / "share" / "tolvo" / "schemas" / "xlsx-calc.schema.json"
    r = subprocess.run([root / "bin" / "tolvo", "help", "--json-schema", "xlsx", "calc"], capture_output=True, text=True)
    assert r.stdout == schema.read_text()


FLAG = re.compile(r"^\s+(?:-(\w), )?--([\w-]+)(?: \w+)?\s{3,}(.*)$")


def words(text):
    return " ".join(text.split())


def test_every_page_renders_cleanly_and_says_what_help_says(tmp_path, tolvo_bin, tree):
    """One page per command, nothing more; each renders without a warning
    and carries the help's description and every flag with its text and
    default, local and global."""
    sh(tolvo_bin, "__man", tmp_path)
    assert sorted(p.name for p in tmp_path.iterdir()) == sorted(page_name(p) for p in tree)
    problems = []
    for path, help_text in sorted(tree.items()):
        page = tmp_path / page_name(path)
        groff = subprocess.run(["groff", "-man", "-ww", "-z", page], capture_output=True, text=True)
        if groff.returncode != 0 or groff.stderr:
            problems.append((page.name, "groff", groff.stderr))
        shown = subprocess.run(["man", "--warnings", "-l", page], capture_output=True, text=True,
                               env={"PATH": os.environ["PATH"], "MANWIDTH": "80", "LANG": "C.UTF-8"})
        if shown.returncode != 0 or shown.stderr:
            problems.append((page.name, "man", shown.stderr))
        rendered = words(shown.stdout)
        description, usage = help_text.split("\nUsage:\n")
        sections = help_sections("Usage:\n" + usage)
        for line in description.splitlines():
            if line.strip() and words(line) not in rendered:
                problems.append((page.name, "description", line))
        flags = sections.get("Flags", []) + sections.get("Global Flags", [])
        assert flags, path
        for line in flags:
            m = FLAG.match(line)
            assert m, line
            short, name, text = m.groups()
            tag = f"-{short}, --{name}" if short else f"--{name}"
            if tag not in rendered or words(text) not in rendered:
                problems.append((page.name, "flag", line))
        for section in ("NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "EXIT STATUS", "ENVIRONMENT", "FILES"):
            if f"\n{section}\n" not in shown.stdout:
                problems.append((page.name, "section", section))
        if "config.json" not in rendered or "Mode 0600." not in rendered:
            problems.append((page.name, "files", "config.json"))
        if path and f"tolvo{'-'.join(('',) + path[:-1])}(1)" not in rendered:
            problems.append((page.name, "see also", "parent"))
    assert problems == []


def test_the_package_unpacks_and_runs(tmp_path, build_dir, run, emu):
    deb = Path(sh("bash", REPO / "scripts" / "package-deb", build_dir, tmp_path).strip())
    version = (build_dir / "version.txt").read_text().strip()
    assert deb.name == f"tolvo_{version}_{sh('dpkg', '--print-architecture').strip()}.deb"

    depends = sh("dpkg-deb", "-f", deb, "Depends")
    # The libraries opened at run time, which no tool finds on its own.
    for lib in ("libcurl4 (>= 7.85.0)", "libssl3 (>= 1.1.0)", "libspng0 (>= 0.7.0)", "libc6"):
        assert lib in depends
    root = tmp_path / "root"
    sh("dpkg-deb", "-x", deb, root)
    files = landed(root / "usr")
    assert [f for f in FIXED if f not in files] == []
    assert "share/man/man1/tolvo-xlsx-lint.1.gz" in files
    assert "share/doc/tolvo/copyright" in files
    program = root / "usr" / "bin" / "tolvo"
    # Stripped: no debugging sections.
    assert ".debug_info" not in sh("objdump", "-h", program)

    emu.set_state(version="9.8.7")
    r = run("--version", bin=program)
    assert (r.returncode, r.stdout, r.stderr) == (0, f"tolvo version {version}\nAPI version: 9.8.7\n", "")
    r = run("--help", bin=program)
    assert r.returncode == 0 and "Available Commands:" in r.stdout
    (run.cwd / "notes.txt").write_text("one\ntwo\n")
    r = run("read", "notes.txt", "--stateless", bin=program)
    assert (r.returncode, r.stdout) == (0, "     1\tone\n     2\ttwo\n"), r.stderr

    if shutil.which("lintian"):
        lint = subprocess.run(["lintian", deb], capture_output=True, text=True)
        assert [l for l in lint.stdout.splitlines() if l.startswith("E:")] == [], lint.stdout


@pytest.mark.parametrize("goal", ["install", "package"])
def test_installing_builds_only_the_program_and_its_pages(build_dir, goal):
    """What `make install` and `make package` would build, read from make's
    and ninja's dry runs: the program and its pages, no test binary."""
    plan = sh("make", "-n", goal, f"BUILD={build_dir}", cwd=REPO)
    builds = [line.split() for line in plan.splitlines() if line.startswith("cmake --build")]
    assert builds, plan
    targets = []
    for words_ in builds:
        targets += words_[words_.index("--target") + 1:] if "--target" in words_ else ["all"]
    commands = sh("ninja", "-C", build_dir, "-t", "commands", *targets)
    assert "src/main.cpp" in commands and "generate-docs.cmake" in commands
    assert "tests/unit" not in commands and "tests/driver" not in commands
