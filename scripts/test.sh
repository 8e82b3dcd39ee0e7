#!/usr/bin/env bash
# Sets up a fresh machine (packages), builds with AddressSanitizer and
# UndefinedBehaviorSanitizer and runs every test under them; then builds the
# configuration scripts/start.sh builds and runs the module tests (and the
# HAL and boot death tests) in it; then every fuzz target for a short budget
# and one input run again as docs/developer.md says.
# Arguments go to the sanitizer run's ctest.
#
# The start build and the fuzz build run at the lowest priority while the
# tests before them run: they take the CPU those tests leave idle (waits on
# peers, timers and the simulated modem), and the tests keep theirs.
#
# The tests and the fuzzing run in a network namespace of their own with
# only the loopback interface, so that none reaches the host's resolver or
# an address off the machine; the packages are installed and the programs
# built outside it.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs="$(nproc)"
bash scripts/install-deps.sh

# isolated COMMAND...: runs COMMAND in the tests' network namespace (or as
# it is where the machine refuses one).
if unshare -n sh -c 'ip link set lo up' 2>/dev/null; then
  isolated() { unshare -n sh -c 'ip link set lo up && exec "$@"' isolated "$@"; }
else
  echo "no network namespace for the tests here (unshare -n refused): they run in the machine's network"
  isolated() { "$@"; }
fi

background=()
trap 'for p in "${background[@]}"; do kill -- -"$p" 2>/dev/null || true; done' EXIT
# in_background LOG COMMAND...: runs COMMAND niced in its own process group
# (ended with the script), its output in LOG; the pid in $last. Its session
# is also a scheduling group of its own where the kernel groups tasks by
# session (autogroup): a nice value counts only inside its group, so the
# group gets the lowest priority too, or the build would take half the CPU
# from the tests.
in_background() {
  local log="$1"
  shift
  setsid sh -c 'echo 19 >/proc/self/autogroup 2>/dev/null || true; exec nice -n 19 "$@"' in_background "$@" \
    >"$log" 2>&1 &
  last=$!
  background+=("$last")
}
# finish PID LOG WHAT: waits for a background build; on failure shows its log.
finish() {
  wait "$1" || { tail -60 "$2"; echo "$3 failed"; exit 1; }
}

# The sanitizer build, warnings as errors: every test.
cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DCORVANE_SANITIZE=ON -DCORVANE_WERROR=ON >/dev/null
cmake --build build-asan -j"$jobs"

# The start command's build (as scripts/start.sh configures it): only what
# its tests need, built while the sanitizer tests run.
cmake -S . -B build-start -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCORVANE_WERROR=ON >/dev/null
in_background build-start/build.log cmake --build build-start -j"$jobs" --target start_build_tests
start_build=$last

(cd build-asan && isolated ctest --output-on-failure -j"$jobs" "$@")

finish "$start_build" build-start/build.log "the start build"
cat build-start/build.log

# Every fuzz target (fuzz/run-all.sh: build in build-fuzz, while the start
# build's tests run; then a short fixed budget for all of them together).
in_background build-asan/fuzz-build.log env FUZZ_BUILD_JOBS="$jobs" bash fuzz/run-all.sh --build-only
fuzz_build=$last

(cd build-start && isolated ctest --output-on-failure -j"$jobs" -L 'module|death' "$@")

finish "$fuzz_build" build-asan/fuzz-build.log "the fuzz build"
cat build-asan/fuzz-build.log
isolated env FUZZ_JOBS="$jobs" bash fuzz/run-all.sh --no-build > build-asan/fuzz.log 2>&1 ||
  { tail -60 build-asan/fuzz.log; echo "fuzzing failed"; exit 1; }
cat build-asan/fuzz.log
# The command that runs one input again ends by itself (a program without
# the kernel stand-in, under the 32-bit runner).
isolated bash tests/fuzz/support/reproduce_test.sh build-fuzz coap 60
