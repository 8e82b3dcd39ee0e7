// What the fuzz support tests watch libFuzzer's time-out alarm with: which
// thread takes it, each thread's own thread-local storage, and the x87
// registers across it.
#pragma once

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>

inline std::atomic<int> g_alarms;
inline std::atomic<bool> g_alarm_on_fuzzer;
// The test thread, which plays the fuzzer's thread.
inline pthread_t g_fuzzer;

inline void on_alarm(int)
{
	g_alarms++;
	g_alarm_on_fuzzer = pthread_equal(pthread_self(), g_fuzzer) != 0;
}

// Counts the alarms from now on, noting the calling thread as the fuzzer's.
inline void catch_alarm()
{
	g_fuzzer = pthread_self();
	struct sigaction sa {};
	sa.sa_handler = on_alarm;
	sigemptyset(&sa.sa_mask);
	ASSERT_EQ(sigaction(SIGALRM, &sa, nullptr), 0);
	g_alarms = 0;
}

// Each thread's own copy: the fuzzer's thread sets 1.
inline thread_local int t_whose;
// Reads the calling thread's copy afresh (the compiler may keep a thread's
// storage address within one function).
[[gnu::noinline]] inline int whose()
{
	return t_whose;
}

#if defined(__i386__)
// Holds a value in the x87 unit while the process is sent SIGALRM (as
// libFuzzer's time-out timer does at any moment), then reads it back.
inline double x87_across_alarm()
{
	double out;
	const int pid = getpid();
	asm volatile("fldpi\n\t"
		     "push %%ebx\n\t"
		     "mov %1, %%ebx\n\t"
		     "mov $37, %%eax\n\t" // kill(pid, SIGALRM)
		     "mov $14, %%ecx\n\t"
		     "int $0x80\n\t"
		     "pop %%ebx\n\t"
		     "fstpl %0"
		     : "=m"(out)
		     : "r"(pid)
		     : "eax", "ecx", "memory");
	return out;
}
#endif

// Sends the process the alarm while the calling thread (the fuzzer's,
// working) holds a value in the x87 unit: the alarm must wait, and the
// value stay.
inline void send_alarm_while_working()
{
#if defined(__i386__)
	EXPECT_EQ(x87_across_alarm(), 3.141592653589793);
#else
	kill(getpid(), SIGALRM);
#endif
	EXPECT_EQ(g_alarms.load(), 0);
}
