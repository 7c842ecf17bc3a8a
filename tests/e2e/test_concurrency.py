"""Two to eight tolvo processes at once on one workbook, one config.json,
one cache.json and one cookies.json: files-backed lint, calc writing the
workbook back, and a sign-in saving its session. A watcher parses the three
state files over and over while they run: none may ever be seen half-written
or malformed, the workbook never stops being a whole workbook, and the
session the sign-in saved is never lost to another process's write."""

import json
import os
import subprocess
import threading
import zipfile

import pytest

from conftest import check_json_output
from processes import wait_for
from workbooks import sample

KEY = "tk_concurrency_7d3a"
ROUNDS = 3
LINT_PATH = "/v0/orgs/org_1/files/file_1/xlsx/lint"
CLEAN_LINT = {"diagnostics": [], "total": 0}
CONFLICT = "changed during the run"


class Watcher(threading.Thread):
    """Reads and parses the state files until stopped; keeps what failed."""

    def __init__(self, paths):
        super().__init__(daemon=True)
        self.paths, self.failures, self.reads = paths, [], 0
        self.stopping = threading.Event()

    def run(self):
        while not self.stopping.is_set():
            for path in self.paths:
                try:
                    data = path.read_bytes()
                except FileNotFoundError:
                    continue
                self.reads += 1
                try:
                    json.loads(data)
                except ValueError as exc:
                    self.failures.append((path.name, str(exc), data[:200]))

    def stop(self):
        self.stopping.set()
        self.join(timeout=10)


def commands(n, round_no):
    """n commands: the sign-in, then lint and calc in turn."""
    login = (["auth", "login", "--json", "--org", "org_1"], {})
    calc = (["xlsx", "calc", "report.xlsx"], {"TOLVO_API_KEY": KEY})
    lint = (["xlsx", "lint", "report.xlsx"], {"TOLVO_API_KEY": KEY})
    rest = [lint if i % 2 == 0 else calc for i in range(n - 1)]
    return [login] + rest


def put_config(run, record):
    """config.json replaced by rename, as the program does, so the watcher
    never sees the test's own write half done."""
    run.config_dir.mkdir(mode=0o700, parents=True, exist_ok=True)
    tmp = run.config_dir / "config.json.test"
    tmp.write_text(json.dumps(record))
    tmp.chmod(0o600)
    os.replace(tmp, run.config_dir / "config.json")


def whole_workbook(path):
    with zipfile.ZipFile(path) as z:
        return z.testzip() is None and "xl/workbook.xml" in z.namelist()


@pytest.mark.parametrize("n", [2, 8])
def test_concurrent_runs_share_state_safely(emu, run, n):
    emu.set_state(api_keys={KEY: ["org_1"]})
    book = sample(run, "report.xlsx")
    config = run.config_dir / "config.json"
    cache = run.tmp / "tolvo" / "cache.json"
    cookies = run.config_dir / "cookies.json"
    # Uploaded once beforehand, so every lint names file_1 and gets a
    # cookie from the queue below.
    assert run("xlsx", "lint", "report.xlsx", env={"TOLVO_API_KEY": KEY}).returncode == 2

    watcher = Watcher([config, cache, cookies])
    watcher.start()
    try:
        for round_no in range(ROUNDS):
            session = f"session-r{round_no}"
            emu.set_state(sessions={session: {"email": "r@example.com", "orgs": ["org_1"], "alive": True}})
            # A sign-in stopped at the organisation choice: the run resumes it
            # and saves the session with its organisation. The API key's
            # organisation is not cached, so every other run saves too.
            put_config(run, {"v": 1, "session_token": session})
            emu.queue(LINT_PATH, [{"body": CLEAN_LINT, "headers": {
                "Set-Cookie": f"c{round_no}_{i}=v{i}; Path=/; Max-Age=3600"}} for i in range(n)])
            procs = []
            for args, env in commands(n, round_no):
                child_env = {**run.base_env(), **env}
                procs.append(subprocess.Popen([run.default_bin, *args], cwd=run.cwd, env=child_env,
                                              stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                              stderr=subprocess.PIPE, text=True))
            results = [(p.args[1:], *p.communicate(timeout=60), p.returncode) for p in procs]
            for args, out, _, _ in results:
                check_json_output(args, out)

            login_args, out, err, status = results[0]
            assert (status, err) == (0, "\u2713 Logged in as r@example.com\n"), err
            for args, out, err, status in results[1:]:
                # Findings (2), clean (0), or a calc that found the workbook
                # rewritten under it by another calc and kept its result aside.
                assert status in (0, 2) or (status == 1 and CONFLICT in err), (args, status, err)
            assert whole_workbook(book)

            saved = json.loads(config.read_text())
            assert (saved.get("session_token"), saved.get("session_org_id")) == (session, "org_1"), saved
            for path in (cache, cookies):
                json.loads(path.read_text())
    finally:
        watcher.stop()
    assert watcher.failures == []
    assert watcher.reads > 0
    print(f"{n} processes x {ROUNDS} rounds: {watcher.reads} reads of the state files")


def test_a_session_signed_in_while_another_run_drops_the_dead_one_stays(emu, run):
    """A run finds the saved session dead (401) while, meanwhile, a sign-in
    saved a new one: the run forgets the dead session only, never the new."""
    emu.set_state(sessions={"session-new": {"email": "n@example.com", "orgs": ["org_1"], "alive": True}})
    sample(run, "report.xlsx")
    put_config(run, {"v": 1, "session_token": "session-dead", "session_org_id": "org_1"})
    # Held long enough for the sign-in below to finish first, even under the
    # sanitizers on a loaded machine.
    emu.queue("/v0/auth/token", [{"status": 401, "delay_ms": 4000, "body": {
        "error": {"code": "unauthorized", "message": "invalid session"}}}], service="management")
    slow = subprocess.Popen([run.default_bin, "xlsx", "lint", "report.xlsx"], cwd=run.cwd, env=run.base_env(),
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    wait_for(lambda: emu.requests("management"), "the run's token request")
    # The sign-in that stopped at the organisation choice, finished now.
    put_config(run, {"v": 1, "session_token": "session-new"})
    login = run("auth", "login", "--json", "--org", "org_1")
    assert login.returncode == 0, login.stderr
    out, err = slow.communicate(timeout=30)
    # The run itself lost its credential: it went on without one and the
    # service refused it; run again, it uses the new session.
    assert (slow.returncode, out) == (1, "")
    assert err == "authentication required — run 'tolvo auth login' or set TOLVO_API_KEY\n"
    saved = json.loads((run.config_dir / "config.json").read_text())
    assert saved == {"v": 1, "session_token": "session-new", "session_org_id": "org_1",
                     "session_management_url": emu.management_url}
