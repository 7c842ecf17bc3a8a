"""The local service emulator as a child process, for the benchmarks that
talk to it (from Python: from emu_process import start_emulator)."""

import subprocess
import sys
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]


def start_emulator():
    """(process, {"api_url": ..., "management_url": ...}) of a new emulator on
    free loopback ports; ends the benchmark when it does not start."""
    proc = subprocess.Popen([sys.executable, "-m", "emulator", "--api-port", "0", "--management-port", "0"],
                            cwd=REPO, stdout=subprocess.PIPE, stdin=subprocess.DEVNULL)
    urls = {}
    for _ in range(2):
        key, _, value = proc.stdout.readline().decode().strip().partition("=")
        urls[key] = value
    if "api_url" not in urls:
        proc.kill()
        sys.exit("bench: the emulator did not start")
    return proc, urls
