#!/usr/bin/env bash
# Power cut at every chosen flash operation of the two boot-time updates
# (the primary image's swap and the second stage's copy): the full sweep of
# boot_update_power_test, whose test-suite runs take a fixed sample. Builds
# what it needs in build-asan and runs the cut points over 16 shards per
# update, JOBS (default: the number of cores) at a time. About 9 s of CPU
# per cut point under qemu, some 180 points.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs="${JOBS:-$(nproc)}"
cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DCORVANE_SANITIZE=ON >/dev/null
cmake --build build-asan --target boot_update_power_test -j"$jobs"
runner=$(sed -n 's/^CORVANE_RUNNER:STRING=//p' build-asan/CMakeCache.txt)
logs=build-asan/boot-power-sweep
rm -rf "$logs" && mkdir -p "$logs"
export BOOT_POWER_POINTS=0 ASAN_OPTIONS=detect_leaks=0:abort_on_error=0:quarantine_size_mb=16 \
  UBSAN_OPTIONS=print_stacktrace=1 RUNNER="$runner" LOGS="$logs"
shards=16
for update in PrimaryImage SecondStage; do
  for ((i = 0; i < shards; i++)); do echo "$update $i $shards"; done
done | xargs -P "$jobs" -L 1 bash -c '
  log="$LOGS/$0_$1.log"
  if CORVANE_TEST_SHARD="$1/$2" $RUNNER build-asan/tests/boot/boot_update_power_test \
       --gtest_filter="*/$0" > "$log" 2>&1; then
    echo "$0 shard $1/$2: passed"
  else
    echo "$0 shard $1/$2: FAILED (see $log)"; exit 255
  fi'
echo "every cut point passed; logs in $logs"
