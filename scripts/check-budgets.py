#!/usr/bin/env python3
"""Checks the stated instruction budgets; exits 1 when one is exceeded.

Builds the benchmarks in a Release build (BUILD_DIR, default build-rel;
configured if it is not there yet) and counts their instructions with
tools/insncount.py, each figure as the difference of two runs (N minus 0)
so that start-up costs cancel:

  AT round trip: a short "AT+CGMR" through the AT host (bench/at_host_bench),
    all instructions per command, host libraries included;
  long line: the same with a 120-byte line, per input byte above the
    8-byte one;
  data mode: payload bytes from the UART pipe to the data-mode handler
    (bench/datamode_bench), firmware and kernel stand-in per byte (host
    libraries left out).

  scripts/check-budgets.py            # prints each figure and its budget
"""
import json
import os
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.path.abspath(os.environ.get("BUILD_DIR", os.path.join(ROOT, "build-rel")))
JOBS = os.environ.get("JOBS", "2")

AT_ROUND_TRIP = 20000
LONG_LINE_PER_BYTE = 400
DATA_MODE_PER_BYTE = 64
ITERATIONS = 200
DATA_BYTES = 16384
LONG_EXTRA_BYTES = 120 - 8


def run(cmd, **kw):
    return subprocess.run(cmd, check=True, **kw)


def count(*args):
    """insncount.py's totals for one bench run."""
    out = run([sys.executable, os.path.join(ROOT, "tools", "insncount.py"), "--"] + list(args),
              cwd=BUILD, capture_output=True, text=True).stdout
    return json.loads(out)


def main():
    if not os.path.exists(os.path.join(BUILD, "CMakeCache.txt")):
        run(["cmake", "-S", ROOT, "-B", BUILD, "-DCMAKE_BUILD_TYPE=Release"], stdout=subprocess.DEVNULL)
    run(["cmake", "--build", BUILD, "-j", JOBS, "--target", "at_host_bench", "datamode_bench"],
        stdout=subprocess.DEVNULL)

    host = "bench/at_host_bench"
    short = (count(host, f"--iterations={ITERATIONS}")["total"] - count(host, "--iterations=0")["total"]) / ITERATIONS
    long_ = (count(host, f"--iterations={ITERATIONS}", "--line=long")["total"]
             - count(host, "--iterations=0", "--line=long")["total"]) / ITERATIONS
    per_long_byte = (long_ - short) / LONG_EXTRA_BYTES

    def own(r):
        return r["total"] - r["host libraries"]

    data = "bench/datamode_bench"
    per_data_byte = (own(count(data, f"--bytes={DATA_BYTES}")) - own(count(data, "--bytes=0"))) / DATA_BYTES

    over = 0
    for name, value, budget in [
        ("AT round trip (instructions per command)", short, AT_ROUND_TRIP),
        ("long line (instructions per input byte)", per_long_byte, LONG_LINE_PER_BYTE),
        ("data mode (firmware and kernel stand-in, per byte)", per_data_byte, DATA_MODE_PER_BYTE),
    ]:
        ok = value <= budget
        over += not ok
        print(f"{name}: {value:,.1f} (budget {budget:,}){'' if ok else '  OVER BUDGET'}")
    return 1 if over else 0


if __name__ == "__main__":
    sys.exit(main())
