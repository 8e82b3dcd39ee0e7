#!/usr/bin/env bash
# The command that runs one input through a fuzz program again (as
# docs/developer.md gives it: the program under the 32-bit runner, the input
# file, no sanitizer options set) ends by itself within LIMIT seconds
# (default 60) and runs the input.
# Usage: reproduce_test.sh <fuzz build folder> <target> [LIMIT]
set -euo pipefail
build="$(cd "$1" && pwd)"
name="$2"
limit="${3:-60}"
root="$(cd "$(dirname "$0")/../../.." && pwd)"
runner="$(sed -n 's/^CORVANE_RUNNER:STRING=//p' "$build/CMakeCache.txt")"
prog="$build/fuzz/$name/${name}_fuzz"
input="$(find "$root/fuzz/$name/corpus" -type f | sort | head -1)"
[ -x "$prog" ] && [ -n "$input" ] || { echo "no $prog or no seed of $name"; exit 1; }
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
cmd=($runner "$prog" "$input")
echo "${cmd[*]}"
rc=0
start=$(date +%s)
# The program may ignore SIGTERM: KILL follows 5 s later.
(cd "$work" && env -u ASAN_OPTIONS -u UBSAN_OPTIONS -u LSAN_OPTIONS timeout -k 5 "$limit" "${cmd[@]}") \
	>"$work/log" 2>&1 || rc=$?
cat "$work/log"
echo "exit $rc after $(( $(date +%s) - start )) s"
[ "$rc" != 124 ] && [ "$rc" != 137 ] || { echo "it did not end within $limit s"; exit 1; }
[ "$rc" = 0 ] || { echo "it failed"; exit 1; }
grep -q "Executed .*$(basename "$input")" "$work/log" || { echo "it did not run the input"; exit 1; }
