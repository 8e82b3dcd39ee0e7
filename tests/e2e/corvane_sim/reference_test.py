#!/usr/bin/env python3
"""The command reference (docs/at-commands.md) names exactly the commands
"AT#XCLAC" lists on a running module: each of the module's own commands is
a "### <command>" heading before the section "## Modem commands"."""
import os
import sys
import termios
import tty

from sim_control import read_until, start, stop


def reference_commands(path):
    names = []
    with open(path, encoding="utf-8") as f:
        for line in f:
            if line.startswith("## Modem commands"):
                break
            if line.startswith("### AT"):
                names.append(line[4:].strip())
    return names


def module_commands(sim, runner):
    """The lines "AT#XCLAC" answers on a module started directly."""
    proc, _, _, seen = start(sim, runner, "corvane-ref-", ["AT UART: "], args=["--direct"])
    try:
        at_path = seen.get("AT UART: ")
        assert at_path, "corvane-sim printed no AT UART path"
        fd = os.open(at_path, os.O_RDWR | os.O_NOCTTY)
        try:
            tty.setraw(fd)
            attrs = termios.tcgetattr(fd)
            attrs[4] = attrs[5] = termios.B115200
            termios.tcsetattr(fd, termios.TCSANOW, attrs)
            read_until(fd, b"Ready\r\n", 60)
            os.write(fd, b"AT#XCLAC\r")
            got = read_until(fd, b"\r\nOK\r\n", 20).decode()
        finally:
            os.close(fd)
    finally:
        stop(proc)
    listing = got[:got.index("\r\nOK\r\n")]
    return [l for l in listing.split("\r\n") if l]


def main():
    reference, sim = sys.argv[1], sys.argv[2]
    runner = sys.argv[3:]  # the emulator that runs 32-bit programs, if any
    documented = reference_commands(reference)
    listed = module_commands(sim, runner)
    assert len(listed) > 10, "AT#XCLAC listed too little: %r" % listed
    doubles = sorted({n for n in documented if documented.count(n) > 1})
    missing = sorted(set(listed) - set(documented))
    extra = sorted(set(documented) - set(listed))
    problems = []
    if missing:
        problems.append("listed by AT#XCLAC, not in %s: %s" % (reference, ", ".join(missing)))
    if extra:
        problems.append("in %s, not listed by AT#XCLAC: %s" % (reference, ", ".join(extra)))
    if doubles:
        problems.append("in %s more than once: %s" % (reference, ", ".join(doubles)))
    assert not problems, "\n".join(problems)
    print("the reference names the %d commands AT#XCLAC lists" % len(listed))
    return 0


if __name__ == "__main__":
    sys.exit(main())
