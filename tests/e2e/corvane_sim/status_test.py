#!/usr/bin/env python3
"""Starts corvane-sim and follows the control socket's "status" through a
power cut and a reset-pin press: each names how the last run ended. Commands
that arrive together (within one poll of the socket) still end in a power
cut followed by a running module."""
import sys
import time

from sim_control import control, control_all, start, stop


def wait_status(proc, ctl, want, timeout=60):
    """Polls "status" (bounded) until it holds every text in want; fails at
    once when corvane-sim has ended."""
    end = time.monotonic() + timeout
    status = ""
    while time.monotonic() < end:
        if proc.poll() is not None:
            raise AssertionError("corvane-sim ended (%r) waiting for %r; last %r" % (proc.returncode, want, status))
        try:
            status = control(ctl, "status")
        except OSError as e:
            status = "no answer: %s" % e
        if all(w in status for w in want):
            return status
        time.sleep(0.1)
    raise AssertionError("status never showed %r; last %r" % (want, status))


def main():
    sim = sys.argv[1]
    runner = sys.argv[2:]
    proc, _, ctl, _ = start(sim, runner, "corvane-status-", ["Control socket: "])
    try:
        wait_status(proc, ctl, ["runs 1 "])
        assert control(ctl, "power off") == "ok"
        wait_status(proc, ctl, ["runs 1 ", "last 14 power cut"])
        assert control(ctl, "power on") == "ok"
        wait_status(proc, ctl, ["runs 2 "])
        assert control(ctl, "reset") == "ok"
        print(wait_status(proc, ctl, ["runs 3 ", "last 15 reset pin"]))
        runs = 3
        for together in (["power off", "power on"], ["reset", "power off", "power on"],
                         ["power off", "reset", "power on"]):
            assert control_all(ctl, together) == ["ok"] * len(together), together
            runs += 1
            print(together, wait_status(proc, ctl, ["runs %d " % runs, "last 14 power cut"]))
        return 0
    finally:
        stop(proc)


if __name__ == "__main__":
    sys.exit(main())
