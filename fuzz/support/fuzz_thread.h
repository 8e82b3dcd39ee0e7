/*
 * What every fuzz program links: libFuzzer's time-out alarm reaches only
 * the fuzzer's thread, and only while it waits for an input to end on
 * another thread; the program's own sanitizer defaults.
 *
 * Under qemu-i386 a signal delivered to a thread loses the x87 registers
 * that thread had live and, on the return from the handler, may give it
 * the thread-local storage of the thread created last. libFuzzer's own
 * arithmetic and allocations (mutations, the input's run) would then go
 * wrong. So the alarm is blocked in every thread from the program's start,
 * each input runs on a thread of its own, and the fuzzer's thread lets the
 * alarm through only while it waits in a system call, with nothing live,
 * taking its own thread area back after the wait.
 */
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>

/* Let the alarm through on the calling thread (the fuzzer's), and block it
 * again, giving the thread its own thread area back. */
void fuzz_alarm_let_through();
void fuzz_alarm_block();

/* Waits on cv (with l held) until done() holds, the alarm let through for
 * the wait. Called on the fuzzer's thread only. */
template <typename Pred>
void fuzz_wait(std::unique_lock<std::mutex> &l, std::condition_variable &cv, Pred done)
{
	fuzz_alarm_let_through();
	cv.wait(l, done);
	fuzz_alarm_block();
}

using fuzz_input_fn = int (*)(const uint8_t *data, size_t size);

/* Runs fn(data, size) on the input thread (started at the first call)
 * while the fuzzer's thread waits, and returns its result once it ended. */
int fuzz_thread_run(fuzz_input_fn fn, const uint8_t *data, size_t size);
