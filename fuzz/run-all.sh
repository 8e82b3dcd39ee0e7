#!/usr/bin/env bash
# Builds every libFuzzer target (CMake option CORVANE_FUZZ, clang, in
# build-fuzz) and runs each one. Exits non-zero when a target crashes,
# hangs (an input running longer than the time-out) or a sanitizer reports.
#
# Usage: fuzz/run-all.sh [--long N [--max-time S]] [--no-build | --build-only] [target...]
#   default     each program for a short fixed budget: all programs together
#               take at most FUZZ_BUDGET seconds (default 150) of fuzzing,
#               FUZZ_JOBS (default 2) at a time, each at most FUZZ_RUNS
#               inputs (default 200000)
#   --long N    each program for N executions, then a table of executions and
#               executions per second per program; --max-time S stops
#               each one after S seconds (the table shows what it reached)
#   --build-only  build, run nothing
#   target...   only these targets (names as in fuzz/<name>/, both builds)
# Environment: FUZZ_BUILD (build folder, default <repo>/build-fuzz),
#   FUZZ_TIMEOUT (seconds one input may take, default 25), CC_FUZZ/CXX_FUZZ
#   (default clang-14/clang++-14), FUZZ_BUILD_JOBS (default 2).
# The seed corpora in fuzz/<name>/corpus stay untouched: new inputs go to
# <build>/corpus/<program>/, crash inputs to <build>/artifacts/, logs to
# <build>/logs/.
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/.." && pwd)"
build="${FUZZ_BUILD:-$root/build-fuzz}"
budget="${FUZZ_BUDGET:-150}"
par="${FUZZ_JOBS:-2}"
runs="${FUZZ_RUNS:-200000}"
timeout="${FUZZ_TIMEOUT:-25}"
long=""
max_time=""
do_build=1
build_only=0
only=()

while [ $# -gt 0 ]; do
	case "$1" in
	--long) long="$2"; shift 2 ;;
	--max-time) max_time="$2"; shift 2 ;;
	--no-build) do_build=0; shift ;;
	--build-only) build_only=1; shift ;;
	-h|--help) sed -n '2,22p' "$0"; exit 0 ;;
	-*) echo "unknown option $1" >&2; exit 2 ;;
	*) only+=("$1"); shift ;;
	esac
done

if [ "$do_build" = 1 ]; then
	launcher=()
	if command -v ccache >/dev/null; then
		launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
	fi
	start=$(date +%s)
	CC="${CC_FUZZ:-clang-14}" CXX="${CXX_FUZZ:-clang++-14}" \
		cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Debug -DCORVANE_FUZZ=ON \
		"${launcher[@]}" >/dev/null
	cmake --build "$build" --target fuzz_all -j"${FUZZ_BUILD_JOBS:-2}" >"$build/build.log" 2>&1 ||
		{ tail -40 "$build/build.log"; echo "fuzz build failed" >&2; exit 1; }
	echo "fuzz build: $(( $(date +%s) - start )) s"
fi
[ "$build_only" = 0 ] || exit 0

manifest="$build/fuzz-targets.txt"
[ -f "$manifest" ] || { echo "no $manifest: build first" >&2; exit 1; }

runner="$(sed -n 's/^CORVANE_RUNNER:STRING=//p' "$build/CMakeCache.txt")"

# The programs to run: name, bits, program, seeds, dictionary.
programs=()
while read -r name bits prog seeds dict; do
	[ -n "$name" ] || continue
	if [ ${#only[@]} -gt 0 ]; then
		keep=0
		for o in "${only[@]}"; do [ "$o" = "$name" ] && keep=1; done
		[ "$keep" = 1 ] || continue
	fi
	programs+=("$name $bits $prog $seeds $dict")
done <"$manifest"
[ ${#programs[@]} -gt 0 ] || { echo "no fuzz target selected" >&2; exit 1; }

# The short run's share of the budget per program.
per=$(( budget * par / ${#programs[@]} ))
[ "$per" -ge 3 ] || per=3

# LeakSanitizer cannot run under user-mode emulation (and fuzz targets keep
# per-process state on purpose).
export ASAN_OPTIONS="detect_leaks=0${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"

mkdir -p "$build/logs" "$build/artifacts" "$build/corpus"

# run_one "<name> <bits> <prog> <seeds> <dict>": one fuzzing run, its log in
# logs/<label>.log; the exit code is libFuzzer's.
run_one() {
	local name bits prog seeds dict label work cmd list
	read -r name bits prog seeds dict <<<"$1"
	label="$name-$bits"
	work="$build/corpus/$label"
	mkdir -p "$work"
	cmd=()
	if [ "$bits" = 32 ]; then
		# A small quarantine: long 32-bit runs under qemu otherwise exhaust
		# the address space the sanitizer's allocator can map.
		cmd=(env "ASAN_OPTIONS=$ASAN_OPTIONS:quarantine_size_mb=16")
		[ -z "$runner" ] || cmd+=("$runner")
	fi
	cmd+=("$prog" -timeout="$timeout" -detect_leaks=0 -print_final_stats=1
		-artifact_prefix="$build/artifacts/$label-")
	[ "$dict" = "-" ] || cmd+=(-dict="$dict")
	if [ -n "$long" ]; then
		cmd+=(-runs="$long")
		[ -z "$max_time" ] || cmd+=(-max_total_time="$max_time")
	else
		cmd+=(-runs="$runs" -max_total_time="$per")
	fi
	# The seeds and the inputs kept from earlier runs go in as a list of
	# files: under qemu-i386, 32-bit programs may read directories on a
	# 64-bit file system as empty. New inputs go to the work folder.
	list="$build/logs/$label.seeds"
	find "$seeds" "$work" -type f 2>/dev/null | paste -sd, - >"$list"
	[ -s "$list" ] && cmd+=(-seed_inputs=@"$list")
	cmd+=("$work")
	(cd "$work" && "${cmd[@]}") >"$build/logs/$label.log" 2>&1
}

# Runs the programs, FUZZ_JOBS at a time; records each one's exit code
# (taken with || so that set -e does not end the subshell before).
for p in "${programs[@]}"; do
	while [ "$(jobs -rp | wc -l)" -ge "$par" ]; do
		wait -n || true
	done
	read -r name bits _ <<<"$p"
	( rc=0; run_one "$p" || rc=$?; echo "$rc" >"$build/logs/$name-$bits.rc" ) &
done
wait

stat() { sed -n "s/^stat::$1: *//p" "$2" | tail -1; }

failed=0
if [ -n "$long" ]; then
	printf '%-22s %-7s %12s %10s  %s\n' target build executions exec/s result
fi
for p in "${programs[@]}"; do
	read -r name bits _ <<<"$p"
	label="$name-$bits"
	log="$build/logs/$label.log"
	rc="$(cat "$build/logs/$label.rc" 2>/dev/null || echo 1)"
	execs="$(stat number_of_executed_units "$log")"
	speed="$(stat average_exec_per_sec "$log")"
	if [ "$rc" = 0 ] && ! grep -qE 'ERROR: (AddressSanitizer|UndefinedBehaviorSanitizer|libFuzzer)|runtime error:' "$log"; then
		result=clean
	else
		result="FAILED (exit $rc, log $log)"
		failed=1
	fi
	if [ -n "$long" ]; then
		printf '%-22s %-7s %12s %10s  %s\n' "$name" "$bits" "${execs:-?}" "${speed:-?}" "$result"
	else
		echo "fuzz $label: ${execs:-?} inputs, ${speed:-?}/s, $result"
	fi
	if [ "$result" != clean ]; then
		# The firmware's own message (an assertion, a fatal error, the
		# fuzz kernel's verdict) comes before libFuzzer's report.
		grep -E 'ASSERTION FAIL|^>>> FATAL ERROR|^fuzz kernel:' "$log" | head -10 || true
		grep -E -A12 'ERROR:|runtime error:|SUMMARY' "$log" | head -40 || tail -20 "$log"
	fi
done
exit "$failed"
