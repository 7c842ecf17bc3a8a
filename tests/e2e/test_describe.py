"""What the program says about itself to programs and shells: `help --json`
against the help texts it must agree with, and the completion scripts run
in the shells they are for."""
import json
import os
import re
import shutil
import subprocess
from pathlib import Path

import pytest

# Nothing here talks to a service; should anything try, it finds loopback.
ENV = {**os.environ, "TOLVO_API_URL": "http://127.0.0.1:9", "TOLVO_MANAGEMENT_API_URL": "http://127.0.0.1:9"}


def tolvo(tolvo_bin, *args, cwd=None):
    return subprocess.run([tolvo_bin, *args], capture_output=True, text=True, timeout=30, env=ENV,
                          stdin=subprocess.DEVNULL, cwd=cwd)


def sections(text):
    """Section title -> its lines, for the blocks after "Usage:" in a help text."""
    found, current = {}, None
    for line in text.split("\nUsage:\n")[-1].splitlines():
        if line and not line.startswith(" ") and line.endswith(":"):
            current = found.setdefault(line[:-1], [])
        elif not line:
            current = None
        elif current is not None:
            current.append(line)
    return found


@pytest.fixture(scope="module")
def helps(tolvo_bin):
    """Every command help leads to: its words -> its --help text."""
    found, todo = {}, [()]
    while todo:
        path = todo.pop()
        r = tolvo(tolvo_bin, *path, "--help")
        assert r.returncode == 0, r.stderr
        found[path] = r.stdout
        todo += [path + (line.split()[0],) for line in sections(r.stdout).get("Available Commands", [])]
    return found


@pytest.fixture(scope="module")
def described(tolvo_bin):
    r = tolvo(tolvo_bin, "help", "--json")
    assert (r.returncode, r.stderr) == (0, ""), r.stderr
    return json.loads(r.stdout)


def commands(node):
    yield node
    for child in node["commands"]:
        yield from commands(child)


def by_path(doc):
    return {tuple(c["path"].split()[1:]): c for c in commands(doc["command"])}


def test_the_document_covers_the_tree(tolvo_bin, helps, described):
    version = (Path(tolvo_bin).resolve().parent / "version.txt").read_text().strip()
    assert (described["schema_version"], described["version"]) == (1, version)
    nodes = by_path(described)
    assert sorted(nodes) == sorted(helps)
    for path, node in nodes.items():
        # Listed as help lists them.
        assert [c["name"] for c in node["commands"]] == sorted(c["name"] for c in node["commands"])
        if node["runnable"]:
            assert node["usage"] in helps[path]
    assert [s["code"] for s in described["exit_statuses"]] == [0, 1, 2, 3]
    assert {"TOLVO_API_KEY", "TOLVO_CONFIG_DIR"} <= {e["name"] for e in described["environment"]}
    assert [f["path"].rsplit("/", 1)[-1] for f in described["files"]][:3] == ["config.json", "cookies.json",
                                                                              "cache.json"]
    assert described["files"][0]["mode"] == "0600"
    # The arguments and the kinds of file they name.
    assert nodes[("xlsx", "lint")]["arguments"] == [
        {"name": "file", "required": True, "extensions": [".xlsx", ".xlsm", ".xls"]}]
    assert nodes[("gsheets", "status")]["arguments"] == [{"name": "spreadsheet", "required": False}]
    assert ".pdf" in nodes[("read",)]["arguments"][0]["extensions"]


# "  -s, --skip-rule stringArray   Rule ID to skip (repeatable)"
FLAG = re.compile(r"^\s+(?:-(\w), )?--([\w-]+)(?: (\w+))?\s{3,}(.*)$")
TYPE_WORD = {"bool": None, "string": "string", "int": "int", "float": "float", "stringArray": "stringArray",
             "intSlice": "ints"}


@pytest.mark.parametrize("path", [(), ("auth", "login"), ("read",), ("xlsx", "lint"), ("xlsx", "render"),
                                  ("xlsx", "exec"), ("pptx", "lint"), ("gsheets", "status"), ("help",)])
def test_every_flag_help_shows_is_described_alike(helps, described, path):
    node = by_path(described)[path]
    shown = sections(helps[path])
    for title, inherited in (("Flags", False), ("Global Flags", True)):
        from_help = []
        for line in shown.get(title, []):
            short, name, type_word, text = FLAG.match(line).groups()
            from_help.append((name, short, type_word, text))
        from_json = []
        for f in node["flags"]:
            if f["inherited"] != inherited:
                continue
            text = f["help"]
            default = f["default"]
            if default not in ("", False, 0, []):
                text += f' (default "{default}")' if f["kind"] == "string" else f" (default {default})"
            from_json.append((f["name"], f.get("shorthand"), TYPE_WORD[f["kind"]], text))
        assert from_json == from_help, title
    for f in node["flags"]:
        env = re.search(r"\(env: ([A-Z_]+)", f["help"])
        assert f.get("env") == (env and env.group(1)), f["name"]


def test_flag_values_are_those_the_help_lists(helps, described):
    nodes = by_path(described)
    for path in (("xlsx", "lint"), ("pptx", "lint"), ("gsheets", "lint")):
        listed = re.findall(r"^  ([DP]\d{3}) \(", helps[path].split("Available rules:\n")[1], re.M)
        flags = {f["name"]: f for f in nodes[path]["flags"]}
        assert flags["skip-rule"]["values"] == listed == flags["only-rule"]["values"], path
    for path in (("xlsx", "render"), ("gsheets", "render")):
        assert {f["name"]: f for f in nodes[path]["flags"]}["format"]["values"] == ["png", "webp"]


def test_a_subtree_and_an_unknown_topic(tolvo_bin, described):
    r = tolvo(tolvo_bin, "help", "--json", "xlsx", "lint")
    assert r.returncode == 0, r.stderr
    doc = json.loads(r.stdout)
    assert doc["command"] == by_path(described)[("xlsx", "lint")]
    assert doc["exit_statuses"] == described["exit_statuses"]
    r = tolvo(tolvo_bin, "help", "--json", "xlsx", "clac")
    assert r.returncode == 1
    assert 'unknown help topic "xlsx clac"' in r.stderr
    # Under --json the failure is a document too.
    assert json.loads(r.stdout)["error"]["code"] == "usage"


# ---------------------------------------------------------------- completion scripts

@pytest.fixture
def folder(tmp_path, tolvo_bin):
    """Files of several kinds and a folder; the program on PATH as `tolvo`."""
    work = tmp_path / "work"
    (work / "sub").mkdir(parents=True)
    for name in ("book.xlsx", "OLD.XLS", "notes.txt", "deck.pptx", "report.pdf"):
        (work / name).write_text("x")
    (tmp_path / "bin").mkdir()
    (tmp_path / "bin" / "tolvo").symlink_to(Path(tolvo_bin).resolve())
    return work


def shell_env(folder):
    return {**ENV, "PATH": f"{folder.parent / 'bin'}:{ENV['PATH']}", "HOME": str(folder.parent)}


def script(tolvo_bin, shell):
    return tolvo(tolvo_bin, "completion", shell).stdout


# What each shell is asked to complete, and what it must offer. Descriptions
# are shown by zsh and fish only.
CASES = [
    ("tolvo xlsx render --format ", ["png", "webp"], {"png": "PNG image"}),
    ("tolvo xlsx lint -s D00", [f"D00{i}" for i in range(1, 10)], {"D004": "Cell value is an Excel calculation error"}),
    ("tolvo pptx lint --only-rule P", ["P001", "P002"], {}),
    ("tolvo xlsx calc ", ["OLD.XLS", "book.xlsx", "sub"], {}),
    ("tolvo pptx render ", ["deck.pptx", "sub"], {}),
    ("tolvo read ", ["deck.pptx", "notes.txt", "report.pdf", "sub"], {}),
    ("tolvo xlsx l", ["lint"], {"lint": "Run semantic workbook checks"}),
    ("tolvo xlsx lint --sk", ["--skip-rule"], {"--skip-rule": "Rule ID to skip (repeatable)"}),
]


@pytest.mark.parametrize("line, offered, _", CASES)
def test_bash_completes_values_and_files_by_kind(tolvo_bin, folder, line, offered, _):
    words = line.split(" ")
    prog = f"""
{script(tolvo_bin, "bash")}
COMP_WORDS=({' '.join(repr(w) for w in words)})
COMP_CWORD={len(words) - 1}
_tolvo_complete
printf '%s\\n' "${{COMPREPLY[@]}}"
"""
    r = subprocess.run(["bash", "--norc", "-c", prog], capture_output=True, text=True, timeout=20, cwd=folder,
                       env=shell_env(folder))
    assert r.returncode == 0, r.stderr
    assert sorted(w for w in r.stdout.splitlines() if w) == offered


@pytest.mark.skipif(not shutil.which("fish"), reason="fish is not installed")
@pytest.mark.parametrize("line, offered, described_as", CASES)
def test_fish_completes_with_descriptions(tolvo_bin, folder, line, offered, described_as):
    (folder / "tolvo.fish").write_text(script(tolvo_bin, "fish"))
    r = subprocess.run(["fish", "--no-config", "-c", f"source tolvo.fish; complete -C {line!r}"],
                       capture_output=True, text=True, timeout=20, cwd=folder, env=shell_env(folder))
    assert r.returncode == 0, r.stderr
    got = dict((l.split("\t") + [""])[:2] for l in r.stdout.splitlines())
    assert sorted(k.rstrip("/") for k in got) == offered
    for word, text in described_as.items():
        assert got[word] == text


@pytest.mark.skipif(not shutil.which("zsh"), reason="zsh is not installed")
@pytest.mark.parametrize("line, offered, described_as", CASES)
def test_zsh_completes_with_descriptions(tolvo_bin, folder, line, offered, described_as):
    """The completion function run with the completion system's two entry
    points it uses stood in for: what it hands _describe and _files."""
    (folder / "_tolvo").write_text(script(tolvo_bin, "zsh"))
    probe = """
compdef() { :; }
_describe() { print -rl -- "${(@P)${@[-1]}}"; }
_files() { setopt localoptions extendedglob; print -rl -- ${~${@[-1]}}(N) *(N/); }
source ./_tolvo
words=("$@"); CURRENT=$#
_tolvo
"""
    r = subprocess.run(["zsh", "-f", "-c", probe, "zsh", *line.split(" ")], capture_output=True, text=True,
                       timeout=20, cwd=folder, env=shell_env(folder))
    assert r.returncode == 0, r.stderr
    got = dict(entry.partition(":")[::2] for entry in r.stdout.splitlines())
    assert sorted(got) == offered
    for word, text in described_as.items():
        assert got[word] == text
