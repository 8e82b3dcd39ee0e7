#!/usr/bin/env bash
# Sets up a fresh machine (packages), builds with AddressSanitizer and
# UndefinedBehaviorSanitizer, and runs every test under them.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DCORVANE_SANITIZE=ON -DCORVANE_WERROR=ON >/dev/null
cmake --build build-asan -j"$(nproc)"
cd build-asan
ctest --output-on-failure -j"$(nproc)" "$@"
cd ..
# The AT parser's fuzz target, for a fixed budget.
FUZZ_RUNS="${FUZZ_RUNS:-20000}" bash fuzz/at_parser/run.sh -max_total_time=300 > build-asan/fuzz-at-parser.log 2>&1 ||
  { tail -40 build-asan/fuzz-at-parser.log; echo "AT parser fuzzing failed"; exit 1; }
echo "AT parser fuzzing: ${FUZZ_RUNS:-20000} runs, no crash"
