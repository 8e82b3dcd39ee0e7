// Fuzz programs without a kernel run each input on the input thread while
// the fuzzer's thread waits: only that wait takes libFuzzer's time-out
// alarm, and the fuzzer's thread keeps its own thread-local storage and
// x87 registers across it. This program plays libFuzzer: its test thread
// is the fuzzer's thread.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <vector>

#include "alarm_probe.h"
#include "fuzz_thread.h"

namespace {

// What the last input saw.
bool g_on_fuzzer;
bool g_alarm_blocked;
std::vector<uint8_t> g_seen;

int input(const uint8_t *data, size_t size)
{
	g_on_fuzzer = pthread_equal(pthread_self(), g_fuzzer) != 0;
	sigset_t now;
	pthread_sigmask(SIG_BLOCK, nullptr, &now);
	g_alarm_blocked = sigismember(&now, SIGALRM) == 1;
	g_seen.assign(data, data + size);
	return size == 0 ? -1 : 0;
}

TEST(FuzzThread, EachInputRunsOnTheInputThreadWithTheAlarmBlocked)
{
	g_fuzzer = pthread_self();
	const uint8_t one[] = {1, 2, 3};
	EXPECT_EQ(fuzz_thread_run(input, one, sizeof(one)), 0);
	EXPECT_FALSE(g_on_fuzzer);
	EXPECT_TRUE(g_alarm_blocked);
	EXPECT_EQ(g_seen, (std::vector<uint8_t>{1, 2, 3}));
	EXPECT_EQ(fuzz_thread_run(input, one, 0), -1);
	EXPECT_TRUE(g_seen.empty());
}

// The alarm sent while the fuzzer's thread works (mutating, say) waits
// until it waits for an input; under qemu-i386 the return from its handler
// would otherwise leave the thread with the input thread's thread-local
// storage.
TEST(FuzzThread, TheAlarmReachesTheFuzzersThreadOnlyWhileItWaits)
{
	catch_alarm();
	t_whose = 1;
	const uint8_t one[] = {7};
	fuzz_thread_run(input, one, sizeof(one));
	send_alarm_while_working();
	fuzz_thread_run(input, one, sizeof(one));
	EXPECT_EQ(g_alarms.load(), 1);
	EXPECT_TRUE(g_alarm_on_fuzzer.load());
	EXPECT_EQ(whose(), 1);
	EXPECT_TRUE(pthread_equal(pthread_self(), g_fuzzer) != 0);
}

} // namespace
