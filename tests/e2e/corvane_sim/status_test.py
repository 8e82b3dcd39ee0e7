#!/usr/bin/env python3
"""Starts corvane-sim and follows the control socket's "status" through a
power cut and a reset-pin press: each names how the last run ended."""
import sys
import time

from sim_control import control, start, stop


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
    proc, _, ctl, _ = start(sim, runner, "corvane-status-", ["Control socket: "])
    try:
        wait_status(ctl, ["runs 1 "])
        assert control(ctl, "power off") == "ok"
        wait_status(ctl, ["runs 1 ", "last 14 power cut"])
        assert control(ctl, "power on") == "ok"
        wait_status(ctl, ["runs 2 "])
        assert control(ctl, "reset") == "ok"
        print(wait_status(ctl, ["runs 3 ", "last 15 reset pin"]))
        return 0
    finally:
        stop(proc)


if __name__ == "__main__":
    sys.exit(main())
