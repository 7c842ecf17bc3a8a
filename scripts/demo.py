#!/usr/bin/env python3
"""Starts the local service emulator, runs a short sequence of real tolvo
commands against it, and stops it. Exits 0 when every step behaved as shown."""
import argparse
import json
import os
import shlex
import shutil
import socket
import subprocess
import sys
import tempfile
import urllib.request

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def start_emulator():
    proc = subprocess.Popen(
        [sys.executable, "-m", "emulator", "--api-port", "0", "--management-port", "0"],
        cwd=ROOT, stdout=subprocess.PIPE, text=True)
    urls = {}
    for _ in range(2):
        line = proc.stdout.readline().strip()
        if "=" not in line:
            proc.kill()
            sys.exit("demo: the emulator did not start")
        key, value = line.split("=", 1)
        urls[key] = value
    return proc, urls


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def sign_in(binary, env, home, urls):
    """An agent-mode sign-in: the first event carries the address and code for
    a person; the demo approves the code as that person would, and the
    command, still polling, finishes on its own."""
    print("\n### Sign in as an agent would: events on stdout, approved by a person elsewhere")
    print("$ tolvo auth login --json")
    login = subprocess.Popen([binary, "auth", "login", "--json"], env=env, cwd=home, text=True,
                             stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    first = login.stdout.readline()
    print("  " + first.rstrip("\n"))
    code = json.loads(first)["user_code"]
    print(f"  (the person opens the address and approves code {code}; the command polls every 5 s)")
    approve = urllib.request.Request(
        urls["api_url"] + "/_emu/device", method="POST", headers={"Content-Type": "application/json"},
        data=json.dumps({"action": "approve", "user_code": code, "email": "demo@example.com"}).encode())
    urllib.request.urlopen(approve, timeout=10).read()
    out, err = login.communicate(timeout=60)
    for line in out.splitlines():
        print("  " + line)
    for line in err.splitlines():
        print("  (stderr) " + line)
    print(f"  -> exit status {login.returncode}")
    if login.returncode != 0:
        print("  !! expected exit status 0")
        return False
    return True


def emu_state(urls, patch):
    """Plays the person in the browser: the emulator's state takes the patch."""
    req = urllib.request.Request(urls["api_url"] + "/_emu/state", method="POST",
                                 headers={"Content-Type": "application/json"}, data=json.dumps(patch).encode())
    urllib.request.urlopen(req, timeout=10).read()


def saved_session(env):
    with open(os.path.join(env["TOLVO_CONFIG_DIR"], "config.json")) as f:
        return json.load(f)["session_token"]


NOTES = """# Quarterly notes

Sales rose in every region.

## Costs
Rent and salaries are flat.

## Plans
Open the second warehouse.
"""


def read_documents(step, home, urls):
    """Text extraction: a local file, its outline, and a document on the web
    (served here by the emulator's reply queue)."""
    with open(os.path.join(home, "notes.md"), "w") as f:
        f.write(NOTES)
    step("Read a document: numbered lines, the summary on stderr", ["read", "notes.md"], 0)
    step("Its outline first, as an agent would", ["read", "notes.md", "--outline"], 0)
    queue = urllib.request.Request(
        urls["api_url"] + "/_emu/queue", method="POST", headers={"Content-Type": "application/json"},
        data=json.dumps({"path": "/docs/guide", "replies": [
            {"body": "<html><body><h1>Guide</h1><p>Step one.</p><h2>Details</h2><p>Step two.</p></body></html>",
             "headers": {"Content-Type": "text/html; charset=utf-8"}}]}).encode())
    urllib.request.urlopen(queue, timeout=10).read()
    step("Read a URL: downloaded to a private temporary file, named by its type, removed after",
         ["read", urls["api_url"] + "/docs/guide"], 0)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", default=os.path.join(ROOT, "build", "tolvo"))
    args = ap.parse_args()
    binary = os.path.abspath(args.bin)

    proc, urls = start_emulator()
    home = tempfile.mkdtemp(prefix="tolvo-demo-")
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "LANG": "C.UTF-8", "HOME": home,
           "TOLVO_CONFIG_DIR": os.path.join(home, "config"),
           # The revision cache lives under the temporary folder: keep it in the demo's.
           "TMPDIR": os.path.join(home, "tmp"),
           "TOLVO_API_URL": urls["api_url"], "TOLVO_MANAGEMENT_API_URL": urls["management_url"]}
    os.makedirs(env["TMPDIR"])
    # Commands below rewrite workbooks: they work on copies, never on examples/.
    for name in ("report.xlsx", "budget.xlsx", "deck.pptx"):
        shutil.copyfile(os.path.join(ROOT, "examples", name), os.path.join(home, name))
    # The emulator's API key: files-backed mode, uploads reused across commands.
    keyed = {"TOLVO_API_KEY": "test-key"}
    ok = True

    def step(title, argv, expect, extra_env=None, lines=None):
        """lines: what goes to standard input, one request per line (RPC sessions)."""
        nonlocal ok
        print(f"\n### {title}")
        print("$ tolvo " + " ".join(shlex.quote(a) for a in argv))
        for line in lines or []:
            print("  > " + line)
        r = subprocess.run([binary, *argv], env={**env, **(extra_env or {})}, cwd=home, capture_output=True, text=True,
                           input="".join(line + "\n" for line in lines) if lines is not None else None,
                           stdin=subprocess.DEVNULL if lines is None else None, timeout=60)
        for line in r.stdout.splitlines():
            print("  " + line)
        for line in r.stderr.splitlines():
            print("  (stderr) " + line)
        print(f"  -> exit status {r.returncode}")
        if r.returncode != expect:
            print(f"  !! expected exit status {expect}")
            ok = False

    try:
        print(f"emulator: document service {urls['api_url']}, management service {urls['management_url']}")
        step("Program and service versions", ["--version"], 0)
        step("The version report when the service is unreachable",
             ["--api-url", f"http://127.0.0.1:{free_port()}", "--version"], 0)
        step("A usage error: lint takes exactly one file", ["xlsx", "lint", "a.xlsx", "b.xlsx"], 1)
        step("A mistyped command gets suggestions", ["xlxs"], 1)
        step("Lint a workbook: findings end in exit status 2", ["xlsx", "lint", "report.xlsx"], 2, keyed)
        step("Lint a clean workbook (its first upload)", ["xlsx", "lint", "budget.xlsx"], 0, keyed)
        step("Render a range (the pixel ratio is chosen from its size)",
             ["xlsx", "render", "report.xlsx", "-r", "Sales!A1:D4", "-o", "before.png"], 0, keyed)
        step("Recalculate: the stale total is written back; the formula error means exit status 2",
             ["xlsx", "calc", "report.xlsx"], 2, keyed)
        diff_path = os.path.join(ROOT, "build", "demo-diff.png")
        step("Render again with --diff: the recalculated total is highlighted",
             ["xlsx", "render", "report.xlsx", "-r", "Sales!A1:D4", "--diff", "before.png", "-o", diff_path],
             0, keyed)
        print(f"  (the diff image stays at {diff_path})")
        step("Verify the written workbook: nothing changed, no upload needed (the error still counts)",
             ["xlsx", "calc", "report.xlsx", "--verify", "--show-touched"], 2, keyed)
        step("Run a script: console output, then the result as JSON",
             ["xlsx", "exec", "report.xlsx", "--code",
              'console.log("reading Sales"); return {"total": 430, "currency": "EUR"}'], 0, keyed)
        step("A single expression reads a cell",
             ["xlsx", "exec", "report.xlsx", "--expr", 'await xlsx.readCell(wb, "Sales!C4")'], 0, keyed)
        step("Write a cell and save: the new revision replaces the local file",
             ["xlsx", "--json", "exec", "report.xlsx", "--save", "--code",
              'xlsx.setCell(wb, "Sales!A6", "checked"); return true'], 0, keyed)
        step("A failing script: its output, the error line and the image path are all shown",
             ["xlsx", "exec", "report.xlsx", "--code",
              'console.log("drawing"); emitImage("png"); throw new Error("chart data missing")'], 1, keyed)
        step("Create a new workbook and save it",
             ["xlsx", "exec", "model.xlsx", "--create", "--save", "--code",
              'await xlsx.addSheet(wb, "Inputs"); return true'], 0, keyed)
        step("Hold an RPC session: one JSON request per line, one answer per line; the save "
             "writes the workbook back (its transport metadata never reaches stdout)",
             ["xlsx", "rpc", "report.xlsx"], 0, keyed, lines=[
                 '{"id":"1","op":"listSheets","args":{}}',
                 '{"id":"2","op":"readRange","args":{"address":"Sales!A1:D2"}}',
                 '{"id":"3","op":"setCells","args":{"cells":[{"address":"Sales!A7","value":"via rpc"}]}}',
                 '{"id":"4","op":"save","args":{}}'])
        step("The saved cell is in the local workbook now (no upload: the saved revision is cached)",
             ["xlsx", "exec", "report.xlsx", "--expr", 'await xlsx.readCell(wb, "Sales!A7")'], 0, keyed)
        step("Lint a presentation: findings in the service's order, exit status 2",
             ["pptx", "lint", "deck.pptx"], 2, keyed)
        step("Render a slide", ["pptx", "render", "deck.pptx", "--slide", "2", "-o", "slide-2.png"], 0, keyed)
        step("Edit a slide's title and save: the new revision replaces the local deck",
             ["pptx", "exec", "deck.pptx", "--save", "--code",
              'pptx.setText(2, "Title", "Results"); return true'], 0, keyed)
        step("Lint again: the hidden title is gone", ["pptx", "lint", "deck.pptx"], 2, keyed)
        ok = sign_in(binary, env, home, urls) and ok
        session = saved_session(env)
        step("Connect Google Sheets as an agent: the address for a person, no browser, no wait",
             ["gsheets", "connect", "--json"], 0)
        print("  (the person opens the address and approves Google's consent)")
        emu_state(urls, {"sessions": {session: {"gsheets": {"status": "active",
                                                            "expires_at": "2031-01-01T00:00:00Z"}}}})
        step("The agent waits for the connection (a check every 2 s), then reports it",
             ["gsheets", "status", "--wait", "--json"], 0)
        step("Authorize one existing spreadsheet: the file picker's address for the person",
             ["gsheets", "authorize", "--json", "gs://demo-sheet-1"], 0)
        print("  (the person picks the spreadsheet in Google's file picker)")
        emu_state(urls, {"sessions": {session: {"gsheets": {"authorized": ["demo-sheet-1"]}}}})
        step("The spreadsheet is authorized now", ["gsheets", "status", "gs://demo-sheet-1"], 0)
        step("Create a spreadsheet: its address on stdout, how to use it on stderr",
             ["gsheets", "create", "--title", "Demo Budget"], 0)
        step("Run a script on it: the write persists in the spreadsheet at once",
             ["gsheets", "exec", "gs://sheet_1", "--code",
              'xlsx.setCell(wb, "Sheet1!A1", 1200); xlsx.setCell(wb, "Sheet1!B1", "=A1*2"); return true'], 0)
        step("Render a range of it", ["gsheets", "render", "gs://sheet_1", "-r", "Sheet1!A1:B2",
                                      "-o", "sheet.png"], 0)
        step("Hold an RPC session on it: each answer printed exactly as the service sent it",
             ["gsheets", "rpc", "gs://sheet_1"], 0, lines=[
                 '{"id":"1","op":"readRange","args":{"address":"Sheet1!A1:B1"}}',
                 '{"id":"2","op":"setCells","args":{"cells":[{"address":"Sheet1!C1","value":"=B1+1"}]}}',
                 '{"id":"3","op":"readRange","args":{"address":"Sheet1!C1"}}'])
        step("An RPC session that creates a spreadsheet: where it is goes to stderr first",
             ["gsheets", "rpc", "--create", "--title", "Scratch"], 0, lines=['{"id":"1","op":"listSheets","args":{}}'])
        step("An unauthorized spreadsheet: a person must act, exit status 3",
             ["gsheets", "lint", "gs://someone-elses-sheet"], 3)
        step("Which credential is active now (the saved session)", ["auth", "status"], 0)
        step("Sign out: the session is revoked and forgotten", ["auth", "logout"], 0)
        step("Nothing is active any more", ["auth", "status"], 0)
        read_documents(step, home, urls)
    finally:
        proc.terminate()
        proc.wait(timeout=10)
        shutil.rmtree(home, ignore_errors=True)
    print("\ndemo: " + ("done" if ok else "FAILED"))
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
