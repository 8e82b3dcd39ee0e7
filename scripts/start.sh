#!/usr/bin/env bash
# Sets up a fresh machine (packages, build) and starts the simulated module.
# Arguments are passed on to the module program.
#
# The module's flash, OTP and control-socket files (corvane.flash,
# corvane.flash.otp, corvane.flash.ctl) are made in the directory this script
# is started from: the flash file is copied from the built image on the first
# start and keeps the module's state from one start to the next.
set -euo pipefail
here=$PWD
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
bash scripts/install-deps.sh
echo "start.sh: configuring the build in $root/build" >&2
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCORVANE_WERROR=OFF >/dev/null
# Only the module program and what it loads: the firmware images and the
# flash files (scripts/test.sh builds the tests).
echo "start.sh: building the module (the first build takes several minutes; later ones only what changed)" >&2
cmake --build build -j"$(nproc)" --target corvane-sim
runner=$(sed -n 's/^CORVANE_RUNNER:STRING=//p' build/CMakeCache.txt)
echo "start.sh: starting the module; its files are in $here" >&2
cd "$here"
exec ${runner} "$root/build/sim/device/corvane-sim" "$@"
