"""Credentials stay where they belong: every command family runs with a
recognisable API key and a recognisable session token, undisturbed and
against a gateway whose error page quotes the request's headers back, and
neither secret (nor a service token exchanged for the session) may show up
on standard output, on standard error or in any file but config.json; the
API key not even there (only its hash), the session token only there.

Peak memory against an endless reply is measured, family by family, in
test_fault_matrix (its "endless reply" row)."""

import pytest

from test_gsheets_account import write_config
from workbooks import sample

KEY = "tk_live_SECRETKEY_9f8e7d6c5b4a3f2e"
TOKEN = "sess_SECRETTOKEN_1a2b3c4d5e6f7a8b"
WITH_KEY = {"TOLVO_API_KEY": KEY}
ORG = "/v0/orgs/org_1"
ECHO = [{"status": 502, "echo_headers": True}] * 3
MGMT_ECHO = [{"status": 502, "echo_headers": True}]
RPC_INPUT = '{"id":"1","op":"listSheets","args":{}}\n{"id":"2","op":"save","args":{}}\n'

# (what runs, arguments, environment, (service, path) answered by the echoing
# gateway or None, the exit status). The session runs go in this order: the
# sign-in saves the token the later ones use; sign-out comes last.
RUNS = [
    ("xlsx lint, files-backed", ["xlsx", "lint", "report.xlsx"], WITH_KEY, None, 2),
    ("xlsx calc, write-back", ["xlsx", "calc", "report.xlsx"], WITH_KEY, None, 2),
    ("xlsx exec", ["xlsx", "exec", "report.xlsx", "--code", "return 1"], WITH_KEY, None, 0),
    ("xlsx render", ["xlsx", "render", "report.xlsx", "-r", "Sales!A1:B2", "-o", "out.png"], WITH_KEY, None, 0),
    ("xlsx lint, stateless with a key", ["xlsx", "lint", "report.xlsx", "--stateless"], WITH_KEY, None, 2),
    ("xlsx lint, key as a flag", ["xlsx", "lint", "report.xlsx", "--api-key", KEY], {}, None, 2),
    ("pptx lint", ["pptx", "lint", "deck.pptx"], WITH_KEY, None, 2),
    ("pptx render", ["pptx", "render", "deck.pptx", "--slide", "1", "-o", "slide.png"], WITH_KEY, None, 0),
    ("read of a URL", ["read", "{api}/docs/a.md"], WITH_KEY, None, 0),
    ("xlsx rpc, files-backed", ["xlsx", "rpc", "report.xlsx"], WITH_KEY, None, 0),
    ("xlsx rpc, stateless", ["xlsx", "rpc", "report.xlsx", "--stateless"], WITH_KEY, None, 0),
    ("xlsx rpc, refused upgrade", ["xlsx", "rpc", "report.xlsx"], WITH_KEY,
     ("api", ORG + "/files/file_1/xlsx/ws"), 1),
    ("auth status, key", ["auth", "status"], WITH_KEY, None, 0),
    ("auth status --json, key", ["auth", "status", "--json"], WITH_KEY, None, 0),
    ("xlsx lint, gateway page", ["xlsx", "lint", "report.xlsx"], WITH_KEY,
     ("api", ORG + "/files/file_1/xlsx/lint"), 1),
    ("read of a URL, gateway page", ["read", "{api}/docs/a.md"], WITH_KEY, ("api", ORG + "/files"), 1),
    ("auth login, agent mode", ["auth", "login", "--json", "--org", "org_1"], {}, None, 0),
    ("auth status, session", ["auth", "status", "--json"], {}, None, 0),
    ("xlsx lint, session", ["xlsx", "lint", "report.xlsx"], {}, None, 2),
    ("xlsx lint, session, gateway page", ["xlsx", "lint", "report.xlsx"], {},
     ("api", ORG + "/files/file_1/xlsx/lint"), 1),
    ("gsheets create", ["gsheets", "create"], {}, None, 0),
    ("gsheets exec", ["gsheets", "exec", "gs://sheet_1", "--code", "return 1"], {}, None, 0),
    ("gsheets lint", ["gsheets", "lint", "gs://sheet_1"], {}, None, 0),
    ("gsheets status", ["gsheets", "status"], {}, None, 0),
    ("gsheets rpc", ["gsheets", "rpc", "gs://sheet_1"], {}, None, 0),
    ("gsheets lint, gateway page", ["gsheets", "lint", "gs://sheet_1"], {},
     ("api", ORG + "/gsheets/sheet_1/lint"), 1),
    ("gsheets status, gateway page", ["gsheets", "status"], {},
     ("management", "/v0/integrations/google-sheets/status"), 0),
    ("auth login, gateway page", ["auth", "login", "--json", "--org", "org_1"], {},
     ("management", "/v0/auth/get-session"), 1),
    ("auth logout, gateway page", ["auth", "logout"], {}, ("management", "/v0/auth/sign-out"), None),
    ("auth logout", ["auth", "logout"], {}, None, 0),
]


def files_holding(run, secret):
    data = secret.encode()
    return sorted(str(p.relative_to(run.home.parent)) for root in (run.home, run.cwd, run.tmp)
                  for p in root.rglob("*") if p.is_file() and data in p.read_bytes())


def test_secrets_appear_nowhere_but_config(emu, run):
    emu.set_state(api_keys={KEY: ["org_1"]},
                  sessions={TOKEN: {"email": "s@example.com", "orgs": ["org_1"], "alive": True,
                                    "gsheets": {"status": "active", "authorized": ["sheet_1"]}}})
    sample(run, "report.xlsx")
    sample(run, "deck.pptx")
    config = run.config_dir / "config.json"
    leaks, statuses = [], {}
    for name, args, env, echo, want in RUNS:
        if name == "auth login, agent mode":
            # A sign-in stopped at the organisation choice, finished now: it
            # saves the token (and replaces the record of the key's org).
            write_config(run, {"v": 1, "session_token": TOKEN})
        if name == "auth login, gateway page":
            write_config(run, {"v": 1, "session_token": TOKEN})
        if "{api}" in " ".join(args):
            emu.queue("/docs/a.md", [{"body": "# Notes\n", "headers": {"Content-Type": "text/markdown"}}])
        if echo:
            service, path = echo
            emu.queue(path, ECHO if service == "api" else MGMT_ECHO, service=service)
        stdin = RPC_INPUT if "rpc" in args else None
        r = run(*[a.format(api=emu.api_url) for a in args], env=env, input=stdin)
        statuses[name] = (r.returncode, r.stderr)
        if want is not None:
            assert r.returncode == want, (name, r.returncode, r.stderr)
        service_tokens = list(emu.state().get("service_tokens", {}))
        for secret in [KEY, TOKEN] + service_tokens:
            for stream, text in (("stdout", r.stdout), ("stderr", r.stderr)):
                if secret in text:
                    leaks.append((name, stream, secret))
        if echo and (echo[0] == "api" or name.startswith("gsheets status")) and "rpc" not in args:
            # The page did quote the credential: shown redacted.
            assert "Bearer [redacted]" in r.stderr, (name, r.stderr)
        for secret in [KEY] + service_tokens:
            for path in files_holding(run, secret):
                leaks.append((name, path, secret))
        for path in files_holding(run, TOKEN):
            if path != str(config.relative_to(run.home.parent)):
                leaks.append((name, path, TOKEN))
    assert leaks == []
    # The sign-out removed the record, and with it the token.
    assert not config.exists()
