"""Waiting on a child: for a state it reaches (a request seen, a call it
blocks in) before a signal is sent, with a deadline; for its end with its
resource usage (peak memory) from wait4; and time bounds that hold under the
sanitizers too."""

import os
import platform
import select
import struct
import time

import pytest

# `make test-asan` sets TOLVO_SANITIZED=1: the sanitizers' shadow memory and
# quarantine make a peak resident size meaningless there.
SANITIZED = os.environ.get("TOLVO_SANITIZED") == "1"


def bound(seconds):
    """An upper time bound for the plain build, relaxed fourfold under the
    sanitizers: they slow start-up and every allocation, and CI runs them on a
    shared 2-core machine. Callers keep the bound well below the wait it tells
    apart (a delay, a pause, a server that never answers)."""
    return seconds * 4 if SANITIZED else seconds


def wait_for(check, what, limit=10):
    """Polls check() until it is true; the test fails after limit seconds."""
    deadline = time.monotonic() + limit
    while not check():
        if time.monotonic() > deadline:
            pytest.fail(f"timed out waiting for {what}")
        time.sleep(0.02)


# System call numbers, for telling what a sleeping child waits in.
SYSCALLS = {
    "x86_64": {"read": 0, "poll": 7, "openat": 257, "ppoll": 271},
    "aarch64": {"read": 63, "openat": 56, "ppoll": 73},
}.get(platform.machine(), {})


def sleeping_in(proc, call, fd=None):
    """Whether proc is asleep inside this system call (read from /proc: a
    signal sent now finds it waiting there, not on its way); with fd, only
    when the call reads that descriptor or polls it among others."""
    try:
        with open(f"/proc/{proc.pid}/stat") as f:
            state = f.read().rsplit(")", 1)[1].split()[0]
        with open(f"/proc/{proc.pid}/syscall") as f:
            number, *args = f.read().split()
        if state != "S" or number != str(SYSCALLS[call]):
            return False
        if fd is None:
            return True
        if call == "read":
            return int(args[0], 16) == fd
        if call in ("poll", "ppoll"):
            # struct pollfd: int fd, short events, short revents.
            fds, count = int(args[0], 16), int(args[1], 16)
            with open(f"/proc/{proc.pid}/mem", "rb") as mem:
                mem.seek(fds)
                table = mem.read(8 * count)
            return fd in struct.unpack(f"{2 * count}i", table)[::2]
        raise ValueError(call)
    except (OSError, IndexError, struct.error):  # it ended, or moved on meanwhile
        return False


def read_until(stream, ending, what, limit=10):
    """Reads a child's output pipe until it ends with ending; returns what was
    read (the rest stays in the pipe, for communicate)."""
    fd, got = stream.fileno(), b""
    deadline = time.monotonic() + limit
    while not got.endswith(ending):
        left = deadline - time.monotonic()
        if left <= 0:
            pytest.fail(f"timed out waiting for {what}; read {got!r}")
        if select.select([fd], [], [], left)[0]:
            chunk = os.read(fd, 4096)
            if not chunk:
                pytest.fail(f"output ended before {what}; read {got!r}")
            got += chunk
    return got


def check_peak(peak, limit, what="peak"):
    """Asserts peak < limit; under the sanitizers skips the test instead, so
    call it after the test's other checks."""
    if SANITIZED:
        pytest.skip("peak memory is not measured under the sanitizers")
    assert peak < limit, f"{what} {peak}"


def wait_with_usage(proc, what, timeout):
    """(exit status, rusage) of proc; the test fails when it outlives timeout."""
    deadline = time.monotonic() + timeout
    while True:
        pid, status, usage = os.wait4(proc.pid, os.WNOHANG)
        if pid:
            return os.waitstatus_to_exitcode(status), usage
        if time.monotonic() > deadline:
            proc.kill()
            os.wait4(proc.pid, 0)
            pytest.fail(f"{what} still running after {timeout}s")
        time.sleep(0.02)
