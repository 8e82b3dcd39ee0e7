#!/usr/bin/env python3
"""Starts corvane-sim and follows the control socket's "status" through a
power cut and a reset-pin press: each names how the last run ended."""
import os
import subprocess
import sys
import tempfile
import time

from pty_test import control


def wait_status(ctl, want, timeout=60):
    """Polls "status" (bounded) until it holds every text in want."""
    end = time.monotonic() + timeout
    status = ""
    while time.monotonic() < end:
        status = control(ctl, "status")
        if all(w in status for w in want):
            return status
        time.sleep(0.1)
    raise AssertionError("status never showed %r; last %r" % (want, status))


def main():
    sim = sys.argv[1]
    runner = sys.argv[2:]
    work = tempfile.mkdtemp(prefix="corvane-status-")
    ctl = os.path.join(work, "module.ctl")
    proc = subprocess.Popen(runner + [sim, "--flash", os.path.join(work, "module.flash"), "--control", ctl,
                                      "--uart1", os.path.join(work, "uart1.log")],
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    try:
        end = time.monotonic() + 30
        while time.monotonic() < end:
            line = proc.stdout.readline()
            if not line or line.startswith("Control socket: "):
                break
        wait_status(ctl, ["runs 1 "])
        assert control(ctl, "power off") == "ok"
        wait_status(ctl, ["runs 1 ", "last 14 power cut"])
        assert control(ctl, "power on") == "ok"
        wait_status(ctl, ["runs 2 "])
        assert control(ctl, "reset") == "ok"
        print(wait_status(ctl, ["runs 3 ", "last 15 reset pin"]))
        return 0
    finally:
        proc.terminate()
        try:
            proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            proc.kill()


if __name__ == "__main__":
    sys.exit(main())
