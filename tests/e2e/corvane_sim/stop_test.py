#!/usr/bin/env python3
"""corvane-sim stopped by SIGTERM, SIGINT or SIGHUP (a service manager, a
script, a closed terminal) ends its running module process and then
itself: afterwards no process holds the module's flash file and the module
process is gone."""
import os
import signal
import subprocess
import sys
import tempfile
import time


def holders(path):
    """Pids of the processes that have the file open."""
    found = set()
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        fd_dir = os.path.join("/proc", pid, "fd")
        try:
            for fd in os.listdir(fd_dir):
                if os.readlink(os.path.join(fd_dir, fd)) == path:
                    found.add(int(pid))
        except OSError:
            continue
    return found


def children(pid):
    found = set()
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(os.path.join("/proc", entry, "stat")) as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[1]) == pid:
            found.add(int(entry))
    return found


def alive(pid):
    try:
        with open(os.path.join("/proc", str(pid), "stat")) as f:
            state = f.read().rsplit(")", 1)[1].split()[0]
    except OSError:
        return False
    return state != "Z"


def stop_with(sim, runner, sig):
    work = tempfile.mkdtemp(prefix="corvane-stop-")
    flash = os.path.join(work, "module.flash")
    proc = subprocess.Popen(runner + [sim, "--flash", flash, "--control", os.path.join(work, "module.ctl"),
                                      "--uart1", os.path.join(work, "uart1.log")],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    module = set()
    try:
        # The module run is the supervisor's child that has the flash open.
        end = time.monotonic() + 60
        while time.monotonic() < end and not module:
            module = holders(flash) & children(proc.pid)
            if proc.poll() is not None:
                break
            time.sleep(0.05)
        assert module, "%s: no module process with the flash file open" % sig.name
        proc.send_signal(sig)
        code = proc.wait(timeout=30)
        assert code == -sig, "%s: corvane-sim ended with %r" % (sig.name, code)
        left = [p for p in module if alive(p)]
        assert not left, "%s: module process %r still runs" % (sig.name, left)
        assert not holders(flash), "%s: flash file still held by %r" % (sig.name, holders(flash))
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        for pid in module:
            if alive(pid):
                os.kill(pid, signal.SIGKILL)
    print("%s: corvane-sim and its module process ended" % sig.name)


def main():
    sim = sys.argv[1]
    runner = sys.argv[2:]
    for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        stop_with(sim, runner, sig)
    return 0


if __name__ == "__main__":
    sys.exit(main())
