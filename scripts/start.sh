#!/usr/bin/env bash
# Sets up a fresh machine (packages, build) and starts the simulated module.
# Arguments are passed on to the module program.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCORVANE_WERROR=OFF >/dev/null
cmake --build build -j"$(nproc)" >/dev/null
runner=$(sed -n 's/^CORVANE_RUNNER:STRING=//p' build/CMakeCache.txt)
# The module's flash and OTP files live in the working directory
# (corvane.flash, created from the built image on first start).
exec ${runner} build/sim/device/corvane-sim "$@"
