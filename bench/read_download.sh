#!/usr/bin/env bash
# `tolvo read --stateless <URL>` of a 25 MB PDF (the largest document the
# service accepts, and so the largest a download may be) served by the emulator:
# peak RSS against the same run on a 1 MB document (the download streams to
# disk and the upload streams from it, so both should be alike), and wall
# time against `curl -o` of the same URL followed by `tolvo read` of the
# saved file, alternated in one run. The emulator answers a PDF with
# placeholder pages computed from its size alone, so its own work is a
# read of the body. Prints a row of the bench table (bench/table.py).
# Usage: bench/read_download.sh [path/to/tolvo] [rounds]
set -euo pipefail
tolvo=$(realpath "${1:-build/tolvo}")
rounds=${2:-5}
command -v curl >/dev/null || { echo "bench: curl is not installed" >&2; exit 1; }
repo=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/tolvo-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT

cd "$repo"
/usr/bin/python3 - "$tolvo" "$work" "$rounds" "$repo/bench" <<'PY'
import json, os, statistics, subprocess, sys, urllib.request

tolvo, work, rounds = sys.argv[1], sys.argv[2], int(sys.argv[3])
sys.path.insert(0, sys.argv[4])
import table
from table import row
MB = 1000 * 1000
CHUNK = "%PDF-1.7 " + "x" * 991  # 1000 bytes

emu = subprocess.Popen([sys.executable, "-m", "emulator", "--api-port", "0", "--management-port", "0"],
                       stdout=subprocess.PIPE, text=True)
try:
    urls = dict(emu.stdout.readline().strip().split("=", 1) for _ in range(2))
    api = urls["api_url"]

    def control(path, payload):
        req = urllib.request.Request(api + path, method="POST", data=json.dumps(payload).encode(),
                                     headers={"Content-Type": "application/json"})
        urllib.request.urlopen(req, timeout=30).read()

    def serve(name, size):
        """The next request for /docs/<name> gets a PDF of size bytes."""
        control("/_emu/queue", {"path": "/docs/" + name, "replies": [{
            "headers": {"Content-Type": "application/pdf"},
            "stream": {"chunk": CHUNK, "count": size // len(CHUNK), "length": True}}]})

    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "LANG": "C.UTF-8", "HOME": work,
           "TMPDIR": os.path.join(work, "tmp"), "TOLVO_CONFIG_DIR": os.path.join(work, "config"),
           "TOLVO_API_URL": api, "TOLVO_MANAGEMENT_API_URL": urls["management_url"]}
    os.makedirs(env["TMPDIR"], exist_ok=True)

    def timed(argv):
        """(seconds, peak RSS in MiB) of one run, which must succeed."""
        return table.timed(argv, env)

    saved = os.path.join(work, "big.pdf")
    rss_small, rss_big, direct, two_step, curl_only, rss_peer = [], [], [], [], [], []
    for _ in range(rounds):
        # The emulator logs every request body: a reset keeps its memory flat.
        control("/_emu/reset", {})
        serve("small.pdf", 1 * MB)
        rss_small.append(timed([tolvo, "read", "--stateless", api + "/docs/small.pdf"])[1])

        serve("big.pdf", 25 * MB)
        took, rss = timed([tolvo, "read", "--stateless", api + "/docs/big.pdf"])
        direct.append(took)
        rss_big.append(rss)

        control("/_emu/reset", {})
        serve("big.pdf", 25 * MB)
        t_curl, m_curl = timed(["curl", "-sf", "-o", saved, api + "/docs/big.pdf"])
        t_read, m_read = timed([tolvo, "read", "--stateless", saved])
        rss_peer.append(max(m_curl, m_read))
        curl_only.append(t_curl)
        two_step.append(t_curl + t_read)
        os.remove(saved)
        left = [n for n in os.listdir(env["TMPDIR"]) if n.startswith("tolvo-read-")]
        if left:
            sys.exit(f"bench: temporary files left behind: {left}")

    med = statistics.median
    print(f"peak RSS: 1 MB document {med(rss_small):.1f} MiB, 25 MB document {med(rss_big):.1f} MiB "
          f"(median of {rounds})", file=sys.stderr)
    print(f"wall time, median of {rounds}: tolvo read URL {med(direct):.2f} s; "
          f"curl -o {med(curl_only):.2f} s + tolvo read file = {med(two_step):.2f} s; "
          f"ratio {med(direct) / med(two_step):.2f}", file=sys.stderr)
    print(row("read of a 25 MB URL", med(direct), med(rss_big), "curl -o, then read of the file",
              med(two_step), med(rss_peer), f"peak as for 1 MB ({med(rss_small):.1f} MiB)"))
finally:
    emu.terminate()
    emu.wait(timeout=10)
PY
