#!/usr/bin/env python3
"""Fails when firmware includes a header of the simulation.

Firmware (the images' own code and the platform layer under it) sees the
chip only through its description in soc/; the simulation's headers
(everything under a sim/*/include folder: the chip model's agent API, the
modem core, the module program) are for the simulation, tools and tests.
The platform stand-ins bind to the simulation in the few units named in
BINDINGS, and only there.

Usage: check-layering.py [source-root]
"""
import os
import re
import sys

FIRMWARE = ["app", "boot", "drivers", "hal", "lib", "modem_library", "modules",
            "platform", "samples", "soc", "subsys", "vlkxlib"]
# Units of the platform stand-ins that bind to the simulation, and what
# they may take from it.
BINDINGS = {
    # The secure runtime's core port: security state, fault entry, TT test.
    "platform/secure/src/tfm_core_port.cpp": {"soc/chip.h"},
    # The secure runtime's start of the non-secure image and the non-secure
    # client's gateway look-up: the module program's image interface.
    "platform/secure/src/tfm_ns_start.cpp": {"sim/image.h"},
    "platform/secure/src/tfm_spm.cpp": {"sim/image.h"},
    "platform/secure/src/tfm_ns_client.cpp": {"sim/image.h"},
}
INCLUDE = re.compile(r'^\s*#\s*include\s*[<"]([^>"]+)[>"]', re.M)
SOURCES = (".c", ".cc", ".cpp", ".h", ".hpp")


def sim_headers(root):
    names = set()
    sim = os.path.join(root, "sim")
    for dirpath, dirnames, _ in os.walk(sim):
        if os.path.basename(dirpath) == "include":
            for inc_root, _, files in os.walk(dirpath):
                for f in files:
                    names.add(os.path.relpath(os.path.join(inc_root, f), dirpath))
            dirnames[:] = []
    return names


def main():
    root = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), ".."))
    banned = sim_headers(root)
    bad = []
    for top in FIRMWARE:
        for dirpath, _, files in os.walk(os.path.join(root, top)):
            for f in files:
                if not f.endswith(SOURCES):
                    continue
                path = os.path.join(dirpath, f)
                rel = os.path.relpath(path, root)
                allowed = BINDINGS.get(rel, set())
                with open(path, encoding="utf-8", errors="replace") as fh:
                    for name in INCLUDE.findall(fh.read()):
                        if name in banned and name not in allowed:
                            bad.append(f"{rel}: includes {name}, a header of the simulation")
    for line in bad:
        print(line)
    if bad:
        print(f"{len(bad)} firmware include(s) of the simulation")
        return 1
    print("firmware includes no header of the simulation")
    return 0


if __name__ == "__main__":
    sys.exit(main())
