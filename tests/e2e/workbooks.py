"""Shared by the workbook command tests: the two modes, the sample
workbooks, and what the emulator saw."""
import json
import shutil

from conftest import REPO

EXAMPLES = REPO / "examples"

# mode name -> (extra environment, path prefix of the document service)
MODES = {
    "stateless": ({}, "/v0"),
    "files": ({"TOLVO_API_KEY": "test-key"}, "/v0/orgs/org_1"),
}


def sample(run, name="report.xlsx", as_name=None):
    """Copies an example workbook into the run's working folder."""
    dest = run.cwd / (as_name or name)
    shutil.copyfile(EXAMPLES / name, dest)
    return dest


def calls(emu):
    """(method, path) of every document-service request, in order."""
    return [(r["method"], r["path"]) for r in emu.requests()]


def cache_entries(run):
    path = run.tmp / "tolvo" / "cache.json"
    return json.loads(path.read_text())["entries"] if path.exists() else {}
