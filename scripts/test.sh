#!/usr/bin/env bash
# Sets up a fresh machine (packages), builds with AddressSanitizer and
# UndefinedBehaviorSanitizer, and runs every test under them.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DCORVANE_SANITIZE=ON >/dev/null
cmake --build build-asan -j"$(nproc)"
cd build-asan
ctest --output-on-failure -j"$(nproc)" "$@"
