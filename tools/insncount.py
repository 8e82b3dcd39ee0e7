#!/usr/bin/env python3
"""Counts the instructions a 32-bit program executes, by function group.

Runs the program under qemu-i386 in single-step mode with an execution
trace (one line per executed instruction), maps each program counter to the
function that holds it (the program must be linked without PIE so its
addresses are those of `nm`), and sums the counts per group. A group is a
set of static libraries (or object files) whose functions it collects;
instructions outside the program (libc, libstdc++) are counted as "host
libraries". The position-independent code's PC thunks, which every group
calls, count for their call site.

  insncount.py --group kernel=build/platform/rtos/librtos.a:kernel_ \\
               -- build/bench/at_host_bench --iterations=100

prints JSON: {"total": N, "groups": {"kernel": n, ...}, "other": n}.
A group member "lib.a:prefix" takes only the objects of lib.a whose names
start with prefix.

With --phase PREFIX, functions of the program whose names start with PREFIX
are phase markers: everything executed from a marker's entry up to the next
marker's (host libraries included) also counts for the phase named by the
rest of the marker's name, reported under "phases" with the same groups.
"""
import argparse
import bisect
import json
import os
import subprocess
import sys
import tempfile


def symbols(path):
    out = subprocess.run(["nm", "-n", "--defined-only", path], capture_output=True, text=True).stdout
    addrs, names = [], []
    for line in out.splitlines():
        parts = line.split()
        if len(parts) == 3 and parts[1] in "tTwW":
            addrs.append(int(parts[0], 16))
            names.append(parts[2])
    return addrs, names


def group_symbols(spec):
    """Names of functions defined in the objects a group names."""
    names = set()
    for member in spec.split(","):
        lib, _, prefix = member.partition(":")
        out = subprocess.run(["nm", "--defined-only", "-A", lib], capture_output=True, text=True).stdout
        for line in out.splitlines():
            loc, _, rest = line.rpartition(" ")
            obj = loc.split(":")[1] if loc.count(":") >= 2 else ""
            kind = line.split()[-2] if len(line.split()) >= 3 else ""
            if kind in "tTwW" and (not prefix or os.path.basename(obj).startswith(prefix)):
                names.add(rest)
    return names


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--group", action="append", default=[], help="NAME=lib.a[:objprefix][,...]")
    ap.add_argument("--qemu", default="qemu-i386")
    ap.add_argument("--top", type=int, default=0, help="also list the N functions of the program that ran most: [instructions, calls]")
    ap.add_argument("--phase", default="", help="name prefix of the program's phase marker functions")
    ap.add_argument("cmd", nargs=argparse.REMAINDER)
    a = ap.parse_args()
    cmd = a.cmd[1:] if a.cmd and a.cmd[0] == "--" else a.cmd
    addrs, names = symbols(cmd[0])
    groups = {}
    for g in a.group:
        name, _, spec = g.partition("=")
        groups[name] = group_symbols(spec)
    with tempfile.TemporaryDirectory() as d:
        log = os.path.join(d, "trace")
        subprocess.run([a.qemu, "-singlestep", "-d", "nochain,exec", "-D", log] + cmd, check=True,
                       stdout=subprocess.DEVNULL)
        # The PIC thunks (__x86.get_pc_thunk.*) are shared by every group's
        # code: their instructions count for the call site that ran them.
        thunks = [(addrs[i], addrs[i + 1] if i + 1 < len(addrs) else addrs[i] + 16)
                  for i, name in enumerate(names) if name.startswith("__x86.get_pc_thunk.")]
        def in_thunk(pc):
            return any(lo <= pc < hi for lo, hi in thunks)
        counts = {}
        total = 0
        caller = 0
        markers = {addrs[i]: name[len(a.phase):] for i, name in enumerate(names)
                   if a.phase and name.startswith(a.phase)}
        phases = {}
        phase = None
        with open(log, "rb") as f:
            for line in f:
                if not line.startswith(b"Trace"):
                    continue
                lb = line.index(b"[")
                pc = int(line[lb + 1:].split(b"/")[1], 16)
                if thunks and in_thunk(pc):
                    pc = caller
                else:
                    caller = pc
                counts[pc] = counts.get(pc, 0) + 1
                total += 1
                if markers:
                    if pc in markers:
                        phase = phases.setdefault(markers[pc], {})
                    if phase is not None:
                        phase[pc] = phase.get(pc, 0) + 1
    lo, hi = (addrs[0], addrs[-1] + 0x10000) if addrs else (0, 0)

    def tally(pcs, per_function=None, calls=None):
        """Sums instruction counts by program counter into the groups."""
        out = {"total": sum(pcs.values()), "groups": {g: 0 for g in groups}, "other": 0, "host libraries": 0}
        for pc, n in pcs.items():
            if not (lo <= pc < hi):
                out["host libraries"] += n
                continue
            idx = bisect.bisect_right(addrs, pc) - 1
            sym = names[idx]
            if per_function is not None:
                per_function[sym] = per_function.get(sym, 0) + n
                if pc == addrs[idx]:
                    calls[sym] = calls.get(sym, 0) + n
            for g, members in groups.items():
                if sym in members:
                    out["groups"][g] += n
                    break
            else:
                out["other"] += n
        return out

    per_function = {}
    calls = {}
    result = tally(counts, per_function, calls)
    result["total"] = total
    if a.phase:
        result["phases"] = {name: tally(c) for name, c in phases.items()}
    if a.top > 0:
        top = sorted(per_function.items(), key=lambda kv: -kv[1])[:a.top]
        result["top"] = {name: [n, calls.get(name, 0)] for name, n in top}
    json.dump(result, sys.stdout, indent=1)
    print()


if __name__ == "__main__":
    main()
