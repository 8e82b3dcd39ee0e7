#!/usr/bin/env bash
# Builds the AT parser fuzz target with clang's libFuzzer (32-bit, with
# AddressSanitizer and UndefinedBehaviorSanitizer) and runs it for a fixed
# budget. Exits non-zero when the fuzzer finds a crash.
#
# Usage: fuzz/at_parser/run.sh [extra libFuzzer options]
#   FUZZ_RUNS   number of inputs to run (default 200000)
#   FUZZ_OUT    build and work folder (default <repo>/build-fuzz/at_parser)
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
out="${FUZZ_OUT:-$root/build-fuzz/at_parser}"
runs="${FUZZ_RUNS:-200000}"
cxx="${CXX_FUZZ:-clang++-14}"

mkdir -p "$out/corpus"

# Only the parser's sources and the header-only RTOS error numbers.
"$cxx" -m32 -std=c++20 -g -O1 -fno-exceptions -fno-rtti \
	-fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
	-Wall -Wextra -Werror \
	-I "$root/lib/at_parser/include" -I "$root/lib/at_parser" -I "$root/platform/rtos/include" \
	"$here/at_parser_fuzz.cpp" "$root/lib/at_parser/at_parser.cpp" "$root/lib/at_parser/at_match.cpp" \
	-o "$out/at_parser_fuzz"

# Some kernels refuse 32-bit programs; run under user-mode qemu there.
runner=()
printf 'int main(void){return 0;}\n' > "$out/probe32.c"
clang-14 -m32 "$out/probe32.c" -o "$out/probe32"
if ! "$out/probe32" 2>/dev/null; then
	runner=(qemu-i386)
fi

# LeakSanitizer cannot run under user-mode emulation and would hang at exit.
export ASAN_OPTIONS="detect_leaks=0${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
export UBSAN_OPTIONS="print_stacktrace=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"

# New inputs go to the work corpus; the seeds stay untouched.
cd "$out"
exec "${runner[@]}" "$out/at_parser_fuzz" \
	-runs="$runs" -detect_leaks=0 -print_final_stats=1 \
	-dict="$here/at_parser.dict" -artifact_prefix="$out/" \
	"$@" "$out/corpus" "$here/corpus"
