"""What the corvane-sim tests share: starting the program in a fresh work
folder, its control socket, and stopping it."""
import os
import select
import socket
import subprocess
import tempfile
import time


def control(path, command):
    """Sends one command to the control socket; its one-line answer."""
    return control_all(path, [command])[0]


def control_all(path, commands):
    """Sends the commands to the control socket in one write, so that they
    arrive together; their answers, one line each."""
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.settimeout(10)
        s.connect(path)
        s.sendall("".join(c + "\n" for c in commands).encode())
        answer = b""
        while answer.count(b"\n") < len(commands):
            part = s.recv(256)
            if not part:
                break
            answer += part
        return answer.decode().splitlines() + [""] * (len(commands) - answer.count(b"\n"))


def read_until(fd, text, timeout):
    """Reads fd until text came (bounded); everything read."""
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


def start(sim, runner, prefix, wanted, timeout=30, args=()):
    """Starts corvane-sim (through runner, the emulator that runs 32-bit
    programs, if any; args are further options) with its flash file, control socket and second UART's
    log in a new folder; reads its output until every line start in wanted
    came (bounded). Returns the process, the folder, the control socket's
    path and {line start: rest of that line}."""
    work = tempfile.mkdtemp(prefix=prefix)
    ctl = os.path.join(work, "module.ctl")
    proc = subprocess.Popen(runner + [sim, "--flash", os.path.join(work, "module.flash"), "--control", ctl,
                                      "--uart1", os.path.join(work, "uart1.log"), *args],
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    seen = {}
    end = time.monotonic() + timeout
    while time.monotonic() < end and not all(w in seen for w in wanted):
        line = proc.stdout.readline()
        if not line:
            break
        for w in wanted:
            if line.startswith(w):
                seen[w] = line[len(w):].strip()
    return proc, work, ctl, seen


def stop(proc):
    """Ends corvane-sim: terminated, killed when it does not end within 10 s."""
    proc.terminate()
    try:
        proc.wait(timeout=10)
    except subprocess.TimeoutExpired:
        proc.kill()
