#!/usr/bin/env bash
# Power cut at every chosen flash operation while "AT#XFOTA" writes an
# application image and its upgrade request (the full sweep; the test
# suite runs a fixed sample of it as e2e_fota_power_test). Builds what it
# needs in build-asan. About 30 s per cut point: well over an hour.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DCORVANE_SANITIZE=ON >/dev/null
cmake --build build-asan --target e2e_fota_test -j"$(nproc)"
runner=$(sed -n 's/^CORVANE_RUNNER:STRING=//p' build-asan/CMakeCache.txt)
cd build-asan/tests/e2e/fota
FOTA_POWER_POINTS=0 ASAN_OPTIONS=detect_leaks=0:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1 \
  ${runner} ./e2e_fota_test --gtest_filter='FotaPower.*' "$@"
