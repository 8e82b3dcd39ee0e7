#!/usr/bin/env python3
"""Starts corvane-sim as a user would and checks its AT pseudo-terminal:
before a terminal opens it DTR is deasserted, so the firmware's "Ready"
waits and RI (read through the control socket) is asserted; opening the
pty as a terminal program does asserts DTR, "Ready" arrives, and "AT" is
answered with "OK"."""
import os
import select
import socket
import subprocess
import sys
import tempfile
import termios
import time
import tty


def read_until(fd, text, timeout):
    got = b""
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        r, _, _ = select.select([fd], [], [], max(0.0, end - time.monotonic()))
        if not r:
            break
        chunk = os.read(fd, 4096)
        if not chunk:
            break
        got += chunk
        if text in got:
            return got
    raise AssertionError("no %r within %ss; got %r" % (text, timeout, got))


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


def control(path, command):
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.settimeout(10)
        s.connect(path)
        s.sendall(command.encode() + b"\n")
        answer = b""
        while not answer.endswith(b"\n"):
            part = s.recv(256)
            if not part:
                break
            answer += part
        return answer.decode().strip()


def main():
    sim = sys.argv[1]
    runner = sys.argv[2:]  # the emulator that runs 32-bit programs, if any
    work = tempfile.mkdtemp(prefix="corvane-pty-")
    flash = os.path.join(work, "module.flash")
    ctl = os.path.join(work, "module.ctl")
    proc = subprocess.Popen(runner + [sim, "--flash", flash, "--control", ctl,
                                      "--uart1", os.path.join(work, "uart1.log")],
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    try:
        at_path = None
        control_ready = False
        end = time.monotonic() + 30
        while time.monotonic() < end and not (at_path and control_ready):
            line = proc.stdout.readline()
            if not line:
                break
            if line.startswith("AT UART: "):
                at_path = line.split(": ", 1)[1].strip()
            if line.startswith("Control socket: "):
                control_ready = True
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
        proc.terminate()
        try:
            proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            proc.kill()


if __name__ == "__main__":
    sys.exit(main())
