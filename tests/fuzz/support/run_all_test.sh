#!/usr/bin/env bash
# fuzz/run-all.sh reports each program's own exit code: a stand-in build
# folder lists programs that end like libFuzzer does (0 clean, 77 on a
# crash, 70 on a time-out), and the script must name each code; a crash's
# excerpt shows the firmware's own message, which comes before libFuzzer's.
# Usage: run_all_test.sh <path of fuzz/run-all.sh> <scratch folder>
set -euo pipefail
script="$1"
build="$2"
rm -rf "$build"
mkdir -p "$build/seeds"
echo "CORVANE_RUNNER:STRING=" >"$build/CMakeCache.txt"
: >"$build/fuzz-targets.txt"
for code in 0 77 70; do
	printf '#!/bin/sh\nexit %s\n' "$code" >"$build/exit$code"
	chmod +x "$build/exit$code"
	echo "exit$code native $build/exit$code $build/seeds -" >>"$build/fuzz-targets.txt"
done
cat >"$build/assert" <<'EOF'
#!/bin/sh
echo "INFO: Seed: 1"
echo "ASSERTION FAIL [len <= 8] @ lib/planted.c:42" >&2
echo ">>> FATAL ERROR 4 in thread main" >&2
echo "fuzz kernel: the firmware halted (fatal error 4)" >&2
echo "==1== ERROR: libFuzzer: deadly signal" >&2
echo "SUMMARY: libFuzzer: deadly signal" >&2
exit 77
EOF
chmod +x "$build/assert"
echo "assert native $build/assert $build/seeds -" >>"$build/fuzz-targets.txt"
rc=0
out="$(FUZZ_BUILD="$build" FUZZ_BUDGET=3 bash "$script" --no-build 2>&1)" || rc=$?
echo "$out"
failed=0
expect() {
	grep -qF "$1" <<<"$out" || { echo "missing: $1"; failed=1; }
}
expect "fuzz exit0-native: ? inputs, ?/s, clean"
expect "fuzz exit77-native: ? inputs, ?/s, FAILED (exit 77,"
expect "fuzz exit70-native: ? inputs, ?/s, FAILED (exit 70,"
expect "fuzz assert-native: ? inputs, ?/s, FAILED (exit 77,"
expect "ASSERTION FAIL [len <= 8] @ lib/planted.c:42"
expect ">>> FATAL ERROR 4 in thread main"
[ "$rc" = 1 ] || { echo "run-all.sh exited $rc, not 1"; failed=1; }
exit "$failed"
