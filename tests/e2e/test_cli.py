"""The command tree from the outside: exit statuses, usage and parser errors,
help, the version report and shell completion."""
import json
import os
import shutil
import subprocess
import time

import pytest
from jsonschema import Draft202012Validator

from conftest import REPO, check_json_output, free_port, schema_name
from processes import SANITIZED
from workbooks import EXAMPLES


def test_usage_then_argument_error_for_a_leaf(run):
    r = run("xlsx", "lint", "a.xlsx", "b.xlsx")
    assert r.returncode == 1
    assert r.stdout == ""
    assert r.stderr.startswith("Usage:\n  tolvo xlsx lint <file> [flags]\n")
    # The usage block, an empty line, then the one error line.
    assert r.stderr.endswith("\n\naccepts 1 arg(s), received 2\n")


@pytest.mark.parametrize("args, message", [
    (["gsheets", "lint"], "accepts 1 arg(s), received 0"),
    (["gsheets", "status", "a", "b"], "accepts at most 1 arg(s), received 2"),
    (["auth", "status", "--bogus"], "unknown flag: --bogus"),
])
def test_silenced_commands_print_only_the_error(run, args, message):
    r = run(*args)
    assert (r.returncode, r.stdout, r.stderr) == (1, "", message + "\n")


@pytest.mark.parametrize("args, message", [
    (["pptx", "exec-types", "extra"], 'unknown command "extra" for "tolvo pptx exec-types"'),
    (["xlsx", "render", "f.xlsx", "--dpr", "abc"],
     'invalid argument "abc" for "--dpr" flag: not an integer'),
    (["xlsx", "render", "f.xlsx", "-o"], "flag needs an argument: 'o' in -o"),
    (["xlsx", "exec", "f.xlsx", "--code"], "flag needs an argument: --code"),
    (["xlsx", "lint", "f.xlsx", "--json=maybe"],
     'invalid argument "maybe" for "--json" flag: not a boolean (true or false)'),
    (["xlsx", "calc", "f.xlsx", "-z"], "unknown shorthand flag: 'z' in -z"),
])
def test_parser_errors_show_usage_and_exit_1(run, args, message):
    r = run(*args)
    assert r.returncode == 1
    assert r.stderr.startswith("Usage:\n")
    assert r.stderr.endswith("\n\n" + message + "\n")
    assert r.stdout == ""


def test_unknown_root_command_with_suggestion(run):
    r = run("xlxs")
    assert r.returncode == 1
    assert r.stderr == 'unknown command "xlxs" for "tolvo"\n\nDid you mean this?\n\txlsx\n'
    r = run("frobnicate")
    assert (r.returncode, r.stderr) == (1, 'unknown command "frobnicate" for "tolvo"\n')


@pytest.mark.parametrize("args", [["xlsx"], ["xlsx", "--json"], ["gsheets"], ["auth"], ["completion"]])
def test_groups_without_a_subcommand_print_help_and_succeed(run, args):
    r = run(*args)
    assert r.returncode == 0
    assert "Available Commands:" in r.stdout
    assert r.stderr == ""


# A typo below the top level is the same error as at the root: a script must
# not read the help it got instead as success.
@pytest.mark.parametrize("args, message", [
    (["xlsx", "clac", "report.xlsx"], 'unknown command "clac" for "tolvo xlsx"\n\nDid you mean this?\n\tcalc'),
    (["auth", "lgoin"], 'unknown command "lgoin" for "tolvo auth"\n\nDid you mean this?\n\tlogin'),
    (["--api-key", "k", "gsheets", "--json", "stauts"],
     'unknown command "stauts" for "tolvo gsheets"\n\nDid you mean this?\n\tstatus'),
    (["xlsx", "nosuch"], 'unknown command "nosuch" for "tolvo xlsx"'),
    (["completion", "powershell"], 'unknown command "powershell" for "tolvo completion"'),
    (["help", "nonsense"], 'unknown help topic "nonsense"'),
    (["help", "pptx", "rendr"], 'unknown help topic "pptx rendr"\n\nDid you mean this?\n\trender'),
])
def test_unknown_words_below_the_root_fail(run, args, message):
    r = run(*args)
    assert (r.returncode, r.stderr) == (1, message + "\n")
    if "--json" in args:
        assert json.loads(r.stdout) == {"ok": False, "error": {
            "code": "usage", "message": message, "hint": "see 'tolvo gsheets --help'"}}
    else:
        assert r.stdout == ""


# Under --json every failure the command does not report itself leaves one
# document on stdout beside the human line on stderr; its message is that line.
@pytest.mark.parametrize("args, env, code", [
    (["xlsx", "lint", "gone.xlsx", "--json"], {}, "not_found"),
    # A value or combination the command refuses after parsing is a usage
    # error as much as one the parser refuses.
    (["xlsx", "--json", "render", "report.xlsx", "-r", "Sales!A1", "--dpr", "9"], {}, "usage"),
    (["xlsx", "--json", "exec", "report.xlsx", "--expr", " "], {}, "usage"),
    (["pptx", "--json", "exec", "deck.pptx", "--code", "1", "--expr", "1"], {}, "usage"),
    (["gsheets", "--json", "exec", "gs://abc", "--title", "T", "--code", "1"], {}, "usage"),
    (["xlsx", "render", "report.xlsx", "--json", "--dpr", "x"], {}, "usage"),
    (["xlsx", "render", "report.xlsx", "--bogus", "--json"], {}, "usage"),
    (["xlsx", "lint", "a.xlsx", "b.xlsx", "--json"], {}, "usage"),
    (["pptx", "--json", "exec-types", "extra"], {}, "usage"),
    (["read", "--json", "gone.pdf"], {}, "not_found"),
    (["auth", "status", "--json", "--bogus"], {}, "usage"),
    (["xlsx", "calc", "report.xlsx", "--json"], {"TOLVO_API_KEY": "test-key", "TOLVO_MANAGEMENT_API_URL": "refused"},
     "network_error"),
    (["gsheets", "--json", "disconnect"], {}, "unauthenticated"),
])
def test_failures_under_json_print_one_error_document(run, args, env, code):
    for name in ("report.xlsx", "deck.pptx"):
        shutil.copyfile(EXAMPLES / name, run.cwd / name)
    if env.get("TOLVO_MANAGEMENT_API_URL") == "refused":
        env = dict(env, TOLVO_MANAGEMENT_API_URL=f"http://127.0.0.1:{free_port()}")
    r = run(*args, env=env)
    assert r.returncode == 1
    doc = json.loads(r.stdout)
    assert set(doc) == {"ok", "error"} and doc["ok"] is False
    assert doc["error"]["code"] == code, doc
    # The human line is printed unchanged after any usage text.
    assert r.stderr.endswith("\n" + doc["error"]["message"] + "\n") or r.stderr == doc["error"]["message"] + "\n"
    assert set(doc["error"]) <= {"code", "message", "hint"}
    assert ("hint" in doc["error"]) == (code == "usage")


@pytest.mark.parametrize("reply, code", [
    ({"status": 400, "body": {"error": {"code": "INVALID_ARG", "message": "bad"}}}, "invalid_request"),
    ({"status": 401, "body": {"error": {"code": "unauthorized", "message": "no"}}}, "unauthenticated"),
    ({"status": 404, "body": {"error": {"code": "NOT_FOUND", "message": "no sheet"}}}, "not_found"),
    ({"status": 429, "headers": {"Retry-After": "120"}}, "rate_limited"),
    ({"status": 500, "body": "boom"}, "service_error"),
])
def test_service_failures_under_json_carry_the_status_code(run, emu, reply, code):
    shutil.copyfile(EXAMPLES / "report.xlsx", run.cwd / "report.xlsx")
    emu.queue("/v0/xlsx/lint", [reply] * 3)
    r = run("xlsx", "lint", "report.xlsx", "--json")
    assert r.returncode == 1
    doc = json.loads(r.stdout)
    assert doc["ok"] is False and doc["error"]["code"] == code
    assert r.stderr == doc["error"]["message"] + "\n"


def test_help_forms_agree(run):
    a = run("help", "xlsx", "render")
    b = run("xlsx", "render", "--help")
    c = run("xlsx", "render", "-h")
    assert a.returncode == b.returncode == c.returncode == 0
    assert a.stdout == b.stdout == c.stdout
    assert "  -o, --output string" in a.stdout
    assert "Global Flags:" in a.stdout and "--json" in a.stdout


def test_every_json_command_shows_its_schema_and_no_other_command_does(run):
    files = sorted((REPO / "schemas").glob("*.schema.json"))
    assert len(files) >= 20
    for f in files:
        # The title names the command: "tolvo pptx exec-types --json".
        words = [w for w in json.loads(f.read_text())["title"].split()[1:] if w != "--json"]
        r = run("help", "--json-schema", *words)
        assert (r.returncode, r.stderr) == (0, ""), words
        assert r.stdout == f.read_text()
        Draft202012Validator.check_schema(json.loads(r.stdout))
    for words, message in [
        (["xlsx", "clac"], 'unknown help topic "xlsx clac"'),
        (["auth", "logout"], '"tolvo auth logout" prints no JSON: it has no --json flag'),
        ([], '"tolvo" prints no JSON: it has no --json flag'),
    ]:
        r = run("help", "--json-schema", *words)
        assert (r.returncode, r.stdout, r.stderr.splitlines()[0]) == (1, "", message)


def test_the_failure_codes_are_the_readme_table():
    table = (REPO / "README.md").read_text().split("| code | the failure |\n")[1].split("\n\n")[0]
    documented = []
    for row in table.splitlines()[1:]:
        documented += [c.strip("` ") for c in row.split("|")[1].split(",")]
    schema = json.loads((REPO / "schemas" / "xlsx-calc.schema.json").read_text())
    assert sorted(schema["$defs"]["failure"]["properties"]["error"]["properties"]["code"]["enum"]) == sorted(documented)


@pytest.mark.parametrize("args, name", [
    (["gsheets", "--json", "rpc", "gs://x"], "gsheets-rpc"),
    (["--api-url", "http://127.0.0.1:1", "xlsx", "render", "a.xlsx", "-r", "A1", "--json"], "xlsx-render"),
    (["pptx", "exec-types", "--json"], "pptx-exec-types"),
    (["read", "a.txt", "--json"], "read"),
    (["xlsx", "clac", "--json"], "xlsx"),
    (["auth", "logout", "--json"], None),
    (["xlsx", "lint", "a.xlsx"], None),
    (["xlsx", "rpc", "a.xlsx"], "xlsx-rpc"),
    (["gsheets", "rpc", "gs://x"], None),
])
def test_the_schema_a_json_run_is_checked_against(args, name):
    assert schema_name(args) == name


@pytest.mark.parametrize("out", [
    '{"diagnostics": [], "total": 0, "extra": 1}\n',
    '{"diagnostics": [], "total": 0}\n{"diagnostics": [], "total": 0}\n',
    '{"ok": false, "error": {"code": "Not Found", "message": "x"}}\n',
    "1 issue\n",
])
def test_a_document_of_another_shape_fails_the_run_that_printed_it(out):
    check_json_output(["xlsx", "lint", "a.xlsx", "--json"], '{"diagnostics": null, "total": 0}\n')
    with pytest.raises(pytest.fail.Exception):
        check_json_output(["xlsx", "lint", "a.xlsx", "--json"], out)


def test_persistent_flags_before_or_after_subcommand_words(run, tmp_path):
    # The flags parse wherever they stand: the handler runs and fails on the
    # missing file, with no usage text.
    for args in (["--api-key", "k", "xlsx", "--json", "lint", "f.xlsx"],
                 ["xlsx", "lint", "f.xlsx", "--json", "--api-key=k", "--stateless=false"],
                 ["--stateless", "xlsx", "lint", "--", "f.xlsx"]):
        r = run(*args)
        assert r.returncode == 1
        assert r.stderr == "open f.xlsx: no such file or directory\n", args


def test_bad_bytes_and_huge_values_do_not_crash(run):
    # "\udcff" reaches the program as the raw byte 0xff.
    r = run("xlsx", "lint", "\udcff\udcfe.xlsx", "--range", "x" * 100000)
    assert r.returncode == 1
    r = run("xlsx", "render", "f", "--dpr", "9" * 400)
    assert r.returncode == 1 and "value out of range" in r.stderr
    r = run("--\udcff")
    assert r.returncode == 1 and r.stderr.startswith("Usage:")
    r = run("")
    assert r.returncode == 1 and 'unknown command "" for "tolvo"' in r.stderr


# ---------------------------------------------------------------- version report

def test_version_reports_both_sides(run, emu):
    r = run("--version")
    assert (r.returncode, r.stdout, r.stderr) == (0, "tolvo version 0.14.0\nAPI version: 2026.12.1\n", "")
    [req] = emu.requests()
    assert req["path"] == "/health"
    assert req["headers"]["user-agent"] == "tolvo-cli/0.14.0"
    assert "authorization" not in req["headers"]


def test_version_short_flag_and_api_url_flag_win(run, emu):
    r = run("-v", "--api-url", emu.api_url, env={"TOLVO_API_URL": "http://127.0.0.1:9"})
    assert r.stdout.endswith("API version: 2026.12.1\n")


def test_version_when_the_service_is_unreachable(run):
    start = time.monotonic()
    r = run("--api-url", f"http://127.0.0.1:{free_port()}", "--version")
    assert (r.returncode, r.stdout, r.stderr) == (0, "tolvo version 0.14.0\nAPI version: unavailable\n", "")
    assert time.monotonic() - start < 5


@pytest.mark.parametrize("reply", [
    {"status": 200, "body": {"meta": {"VERSION": "   "}}},
    {"status": 200, "body": {"meta": {}}},
    {"status": 200, "body": "not json"},
    {"status": 503, "body": {"meta": {"VERSION": "1"}}},
])
def test_version_unavailable_for_unusable_replies(run, emu, reply):
    emu.queue("/health", [reply])
    r = run("--version")
    assert r.stdout == "tolvo version 0.14.0\nAPI version: unavailable\n"
    assert len(emu.requests()) == 1  # one attempt, no retry


def test_version_base_url_with_path_and_trailing_slashes(run, emu):
    emu.queue("/api/health", [{"status": 200, "body": {"meta": {"VERSION": "9.9"}}}])
    r = run("--api-url", emu.api_url + "/api///", "--version")
    assert r.stdout == "tolvo version 0.14.0\nAPI version: 9.9\n"
    assert [q["path"] for q in emu.requests()] == ["/api/health"]


def test_version_gives_up_after_five_seconds(run, emu):
    emu.queue("/health", [{"status": 200, "body": {"meta": {"VERSION": "late"}}, "delay_ms": 8000}])
    start = time.monotonic()
    r = run("--version")
    elapsed = time.monotonic() - start
    assert r.stdout.endswith("API version: unavailable\n")
    assert elapsed > 4.5
    if SANITIZED:
        pytest.skip("no upper time bound under the sanitizers")
    assert elapsed < 7.5


# ---------------------------------------------------------------- completion

def bash_complete(tolvo_bin, line):
    """Completes the last word of line the way bash would, through the
    generated script; returns the candidates."""
    script = subprocess.run([tolvo_bin, "completion", "bash"], capture_output=True, text=True, check=True).stdout
    words = line.split(" ")
    prog = f"""
{script}
COMP_WORDS=({' '.join(repr(w) for w in [tolvo_bin] + words[1:])})
COMP_CWORD={len(words) - 1}
_tolvo_complete
printf '%s\\n' "${{COMPREPLY[@]}}"
"""
    r = subprocess.run(["bash", "--norc", "-c", prog], capture_output=True, text=True, timeout=20)
    assert r.returncode == 0, r.stderr
    return [w for w in r.stdout.splitlines() if w]


def test_bash_completion_of_commands_and_flags(tolvo_bin):
    assert bash_complete(tolvo_bin, "tolvo x") == ["xlsx"]
    assert bash_complete(tolvo_bin, "tolvo xlsx ") == ["calc", "exec", "lint", "render", "rpc"]
    assert bash_complete(tolvo_bin, "tolvo xlsx render --f") == ["--format"]
    assert set(bash_complete(tolvo_bin, "tolvo xlsx lint --")) >= {"--skip-rule", "--json", "--api-key", "--help"}
    assert bash_complete(tolvo_bin, "tolvo --api-key k g") == ["gsheets"]


@pytest.mark.parametrize("shell", ["bash", "zsh", "fish"])
def test_completion_scripts_are_printed(run, shell):
    r = run("completion", shell)
    assert r.returncode == 0 and "__complete" in r.stdout and r.stderr == ""
    if shell == "bash":
        assert subprocess.run(["bash", "-n"], input=r.stdout, text=True).returncode == 0
