"""Waiting for a child the way the resource-bound tests need: with a
deadline, and with its resource usage (peak memory) from wait4."""

import os
import time

import pytest

# `make test-asan` sets TOLVO_SANITIZED=1: the sanitizers' shadow memory and
# quarantine make a peak resident size meaningless there.
SANITIZED = os.environ.get("TOLVO_SANITIZED") == "1"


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
