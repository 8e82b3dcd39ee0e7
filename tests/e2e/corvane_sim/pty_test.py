#!/usr/bin/env python3
"""Starts corvane-sim as a user would and checks its AT pseudo-terminal:
before a terminal opens it DTR is deasserted, so the firmware's "Ready"
waits and RI (read through the control socket) is asserted; opening the
pty as a terminal program does asserts DTR, "Ready" arrives, and "AT" is
answered with "OK"."""
import os
import select
import sys
import termios
import time
import tty

from sim_control import control, read_until, start, stop


def quiet(fd, seconds):
    """Everything that arrives within the given time."""
    got = b""
    end = time.monotonic() + seconds
    while True:
        left = end - time.monotonic()
        if left <= 0:
            return got
        r, _, _ = select.select([fd], [], [], left)
        if r:
            got += os.read(fd, 4096)


def main():
    sim = sys.argv[1]
    runner = sys.argv[2:]  # the emulator that runs 32-bit programs, if any
    proc, _, ctl, seen = start(sim, runner, "corvane-pty-", ["AT UART: ", "Control socket: "])
    try:
        at_path = seen.get("AT UART: ")
        assert at_path, "corvane-sim printed no AT UART path"

        # Nobody has the pty open yet, so DTR is deasserted: the firmware's
        # "Ready" waits in the DTR UART, which raises RI.
        ri = None
        end = time.monotonic() + 60
        while time.monotonic() < end:
            ri = control(ctl, "ri")
            if ri == "ri 1":
                break
            time.sleep(0.2)
        assert ri == "ri 1", "RI not asserted while output waits: %r" % ri

        # Opening the pty asserts DTR: the held "Ready" arrives, RI drops.
        fd = os.open(at_path, os.O_RDWR | os.O_NOCTTY)
        tty.setraw(fd)
        attrs = termios.tcgetattr(fd)
        attrs[4] = attrs[5] = termios.B115200
        termios.tcsetattr(fd, termios.TCSANOW, attrs)
        read_until(fd, b"Ready", 20)
        end = time.monotonic() + 10
        while control(ctl, "ri") != "ri 0" and time.monotonic() < end:
            time.sleep(0.1)
        assert control(ctl, "ri") == "ri 0", "RI still asserted after delivery"

        os.write(fd, b"AT\r")
        read_until(fd, b"OK", 20)
        os.write(fd, b"AT+CGMI\r")
        got = read_until(fd, b"OK", 20)
        assert b"ERROR" not in got, got
        os.close(fd)
        print("corvane-sim answered AT on", at_path)
        return 0
    finally:
        stop(proc)


if __name__ == "__main__":
    sys.exit(main())
