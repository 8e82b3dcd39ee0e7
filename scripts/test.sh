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

# Every fuzz target (fuzz/run-all.sh: build in build-fuzz, then a short
# fixed budget for all of them together).
FUZZ_BUILD_JOBS="$jobs" FUZZ_JOBS="$jobs" bash fuzz/run-all.sh > build-asan/fuzz.log 2>&1 ||
  { tail -60 build-asan/fuzz.log; echo "fuzzing failed"; exit 1; }
cat build-asan/fuzz.log
