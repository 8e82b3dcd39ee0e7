#!/usr/bin/env bash
# Sets up a fresh machine (packages), builds with AddressSanitizer and
# UndefinedBehaviorSanitizer and runs every test under them; then builds the
# configuration scripts/start.sh builds and runs the module tests (and the
# HAL and boot death tests) in it. Arguments go to the sanitizer run's ctest.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs="$(nproc)"
bash scripts/install-deps.sh

# The sanitizer build, warnings as errors: every test.
cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DCORVANE_SANITIZE=ON -DCORVANE_WERROR=ON >/dev/null
cmake --build build-asan -j"$jobs"
(cd build-asan && ctest --output-on-failure -j"$jobs" "$@")

# The start command's build (as scripts/start.sh configures it): only what
# its tests need.
cmake -S . -B build-start -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCORVANE_WERROR=ON >/dev/null
cmake --build build-start -j"$jobs" --target start_build_tests
(cd build-start && ctest --output-on-failure -j"$jobs" -L 'module|death' "$@")

# The AT parser's fuzz target, for a fixed budget.
FUZZ_RUNS="${FUZZ_RUNS:-20000}" bash fuzz/at_parser/run.sh -max_total_time=300 > build-asan/fuzz-at-parser.log 2>&1 ||
  { tail -40 build-asan/fuzz-at-parser.log; echo "AT parser fuzzing failed"; exit 1; }
echo "AT parser fuzzing: ${FUZZ_RUNS:-20000} runs, no crash"
