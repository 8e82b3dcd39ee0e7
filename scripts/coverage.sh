#!/usr/bin/env bash
# The coverage map: builds with gcov counters (build-cov, Debug, no
# sanitizers), runs the test suite and prints line and branch coverage per
# folder (the top-level folders and their second level) with gcovr. Module
# runs write their counters at every end of a run (reset, power-off, fatal
# error, the supervisor or a test ending them). A map, not a target.
#
#   scripts/coverage.sh [-j N] [ctest arguments...]
#
# Writes build-cov/coverage.json (gcovr's per-file summary) and
# build-cov/coverage.txt (the table printed). Tests that fail are listed but
# do not stop the map.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs="$(nproc)"
if [ "${1:-}" = "-j" ]; then
  jobs="$2"
  shift 2
fi
bash scripts/install-deps.sh
if ! command -v gcovr >/dev/null; then
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends gcovr
fi

launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
cmake -S . -B build-cov -DCMAKE_BUILD_TYPE=Debug -DCORVANE_COVERAGE=ON -DCORVANE_SANITIZE=OFF "${launcher[@]}" >/dev/null
cmake --build build-cov -j"$jobs"

# Counters from an earlier run would add up with this one.
find build-cov -name '*.gcda' -delete
(cd build-cov && ctest -j"$jobs" --output-on-failure "$@") > build-cov/coverage-ctest.log 2>&1 || true
grep -E 'tests passed|tests failed|^[[:space:]]+[0-9]+ - ' build-cov/coverage-ctest.log || true

# gcov must match the compiler that built the counters. gcovr finds each
# object's working directory itself: with a compiler cache that rewrites
# paths relative to a base folder the notes hold relative paths.
gcov_tool=gcov
ver="$(${CXX:-c++} -dumpversion | cut -d. -f1)"
if command -v "gcov-$ver" >/dev/null; then
  gcov_tool="gcov-$ver"
fi
gcovr --root . --gcov-executable "$gcov_tool" -j "$jobs" \
  --exclude 'tests/' --exclude 'bench/' --exclude 'fuzz/' --exclude 'build[^/]*/' \
  --exclude-unreachable-branches --exclude-throw-branches --gcov-ignore-parse-errors \
  --json-summary build-cov/coverage.json --json-summary-pretty build-cov >/dev/null

python3 - build-cov/coverage.json <<'PY' | tee build-cov/coverage.txt
import json, sys

# A file counts for its top-level folder and for its second level; a
# folder that only groups others (net, lib below the top) is shown one
# level deeper, so that each library has its own row.
GROUPING = {"net", "lib"}

rows = {}
def add(key, f):
    r = rows.setdefault(key, [0, 0, 0, 0])
    r[0] += f["line_covered"]; r[1] += f["line_total"]
    r[2] += f["branch_covered"]; r[3] += f["branch_total"]

data = json.load(open(sys.argv[1]))
for f in data["files"]:
    dirs = f["filename"].split("/")[:-1]
    add(dirs[0] if dirs else ".", f)
    if len(dirs) >= 2:
        key = dirs[:2]
        while key[-1] in GROUPING and len(key) < len(dirs):
            key.append(dirs[len(key)])
        add("/".join(key), f)
    add("total", f)

def pct(c, t):
    return "%5.1f %%" % (100.0 * c / t) if t else "    -  "

print("| folder | lines | line cov. | branches | branch cov. |")
print("|---|---:|---:|---:|---:|")
tops = sorted(k for k in rows if "/" not in k and k != "total")
for top in tops:
    for key in [top] + sorted(k for k in rows if k.startswith(top + "/")):
        c, t, bc, bt = rows[key]
        name = "**%s**" % key if key == top else key
        print("| %s | %d / %d | %s | %d / %d | %s |" % (name, c, t, pct(c, t), bc, bt, pct(bc, bt)))
c, t, bc, bt = rows["total"]
print("| **total** | %d / %d | %s | %d / %d | %s |" % (c, t, pct(c, t), bc, bt, pct(bc, bt)))
PY
