// The hand-over of fuzz inputs to the kernel's main thread: each step runs
// once, for its own input, only while fuzz_kernel_run waits for it, and
// the fuzzer's thread keeps its floating-point state whatever the kernel's
// threads do or whenever libFuzzer's alarm comes. This program plays
// libFuzzer: its test thread is the fuzzer's thread.
#include <gtest/gtest.h>
#include <fenv.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "alarm_probe.h"
#include "fuzz_kernel.h"
#include "rtos/kernel.h"

namespace {

// What a step saw: its input's first byte and whether that input's run was
// waiting for it.
struct Seen {
	uint8_t id;
	bool in_own_run;
	bool operator==(const Seen &o) const { return id == o.id && in_own_run == o.in_own_run; }
};

std::mutex g_log_lock;
std::vector<Seen> g_log;
const uint8_t *g_running; // the input fuzz_kernel_run has been given, or null
bool g_alarm_blocked_in_step;

void setup() {}

// The first byte is the step's command, then its id.
void step(const uint8_t *data, size_t size)
{
	{
		std::lock_guard<std::mutex> l(g_log_lock);
		g_log.push_back({size >= 2 ? data[1] : uint8_t{0}, data == g_running});
	}
	switch (size >= 1 ? data[0] : 0) {
	case 's':
		// A stray interrupt on the hand-over line while the step runs,
		// as when a torn read of the pending lines shows it.
		NVIC_SetPendingIRQ(FUZZ_KERNEL_IRQ);
		k_sleep(K_MSEC(1));
		break;
	case 'u':
		// This kernel thread traps on division by zero and invalid
		// operations from now on.
		feenableexcept(FE_DIVBYZERO | FE_INVALID);
		break;
	case 'm':
		fedisableexcept(FE_ALL_EXCEPT);
		break;
	case 'A':
		__ASSERT(size == 0, "planted");
		break;
	case 'P':
		k_panic();
		break;
	case 'R':
		sys_reboot(SYS_REBOOT_COLD);
		break;
	case 'E':
		exit(3);
	case 'a': {
		sigset_t now;
		pthread_sigmask(SIG_BLOCK, nullptr, &now);
		g_alarm_blocked_in_step = sigismember(&now, SIGALRM) == 1;
		break;
	}
	default:
		break;
	}
}

void run(std::vector<uint8_t> input)
{
	{
		std::lock_guard<std::mutex> l(g_log_lock);
		g_running = input.data();
	}
	fuzz_kernel_run(setup, step, input.data(), input.size());
	// fuzz_kernel_run's exit handler ends the process with 0; this one,
	// run before it, ends it with the tests' result.
	static const bool exit_code = [] {
		std::atexit([] { std::_Exit(testing::UnitTest::GetInstance()->Failed() ? 1 : 0); });
		return true;
	}();
	(void)exit_code;
	std::lock_guard<std::mutex> l(g_log_lock);
	g_running = nullptr;
}

// Waits until the kernel has nothing left to run: its idle loop asks the
// probes whether outside input is pending.
std::mutex g_idle_lock;
std::condition_variable g_idle_cv;
bool g_idle;

bool idle_probe(void *)
{
	{
		std::lock_guard<std::mutex> l(g_idle_lock);
		g_idle = true;
	}
	g_idle_cv.notify_all();
	return false;
}

void wait_kernel_idle()
{
	{
		std::lock_guard<std::mutex> l(g_idle_lock);
		g_idle = false;
	}
	rtos_register_idle_probe(idle_probe, nullptr);
	rtos_kick();
	{
		std::unique_lock<std::mutex> l(g_idle_lock);
		g_idle_cv.wait(l, [] { return g_idle; });
	}
	rtos_unregister_idle_probe(idle_probe, nullptr);
}

std::vector<Seen> take_log()
{
	std::lock_guard<std::mutex> l(g_log_lock);
	std::vector<Seen> out;
	out.swap(g_log);
	return out;
}

// A firmware fatal error, reboot or exit ends the fuzzing process at once
// as a crash (SIGABRT, which libFuzzer reports with the input and the
// stack), with the firmware's message; so does a stray hand-over interrupt.
// The run plays libFuzzer with a one-second time-out. These cases fork the
// process before any kernel runs in it (death tests run first).
struct fatal_case {
	uint8_t command;
	const char *message;
};

class FuzzKernelDeathTest : public testing::TestWithParam<fatal_case> {};

TEST_P(FuzzKernelDeathTest, EndsTheRunAsACrashAtOnce)
{
	GTEST_FLAG_SET(death_test_style, "fast"); // re-executing the program fails under the emulator
	const fatal_case c = GetParam();
	EXPECT_EXIT(
		{
			signal(SIGALRM, SIG_DFL);
			alarm(1);
			run({c.command, 11});
		},
		testing::KilledBySignal(SIGABRT), c.message);
}

INSTANTIATE_TEST_SUITE_P(
	Firmware, FuzzKernelDeathTest,
	testing::Values(fatal_case{'A', "ASSERTION FAIL \\[size == 0\\]"},
			fatal_case{'P', "FATAL ERROR 4 in thread main.*fatal error 4"},
			fatal_case{'R', "the firmware rebooted \\(cold\\)"},
			fatal_case{'E', "the firmware called exit\\(3\\)"},
			fatal_case{'s', "1 stray hand-over interrupt"}),
	[](const testing::TestParamInfo<fatal_case> &i) { return std::string(1, static_cast<char>(i.param.command)); });

// libFuzzer starts its RSS-limit thread before the first input: the alarm
// is blocked there too (the thread would otherwise take it, and under
// qemu-i386 come back with another thread's thread-local storage).
bool g_alarm_blocked_before_first_input;

class ThreadBeforeFirstInput : public testing::Environment {
      public:
	void SetUp() override
	{
		std::thread([] {
			sigset_t now;
			pthread_sigmask(SIG_BLOCK, nullptr, &now);
			g_alarm_blocked_before_first_input = sigismember(&now, SIGALRM) == 1;
		}).join();
	}
};
testing::Environment *const g_thread_before_first_input =
	testing::AddGlobalTestEnvironment(new ThreadBeforeFirstInput);

TEST(FuzzKernel, AThreadStartedBeforeTheFirstInputHasTheAlarmBlocked)
{
	EXPECT_TRUE(g_alarm_blocked_before_first_input);
}

TEST(FuzzKernel, EachStepRunsOnceWhileItsRunWaits)
{
	run({'-', 1});
	run({'-', 2});
	wait_kernel_idle();
	EXPECT_EQ(take_log(), (std::vector<Seen>{{1, true}, {2, true}}));
}

// The calling thread's x87 control word and SSE control and status
// register (its exception flags left out).
struct FpControl {
	uint16_t x87 = 0;
	uint32_t sse = 0;
	bool operator==(const FpControl &o) const { return x87 == o.x87 && sse == o.sse; }
};

FpControl fp_control()
{
	FpControl c;
#if defined(__i386__) || defined(__x86_64__)
	asm volatile("fnstcw %0" : "=m"(c.x87));
	asm volatile("stmxcsr %0" : "=m"(c.sse));
	c.sse &= ~0x3Fu;
#endif
	return c;
}

TEST(FuzzKernel, AKernelThreadUnmaskingExceptionsLeavesTheFuzzersThreadAlone)
{
	const FpControl before = fp_control();
	run({'u', 5});
	EXPECT_EQ(fegetexcept(), 0);
	EXPECT_EQ(fp_control(), before);
	// The fuzzer's own arithmetic divides by zero without a trap.
	volatile double zero = 0.0;
	EXPECT_GT(1.0 / zero, 1e308);
	run({'m', 6});
	take_log();
}

// Under qemu-i386 a thread returning from a signal handler may come back
// with the thread-local storage of the thread created last (a kernel
// thread): the alarm taken while waiting for a step must leave the
// fuzzer's thread with its own.
TEST(FuzzKernel, TheAlarmLeavesTheFuzzersThreadItsOwnThreadLocalStorage)
{
	catch_alarm();
	t_whose = 1;
	run({'-', 9});
	g_alarms = 0;
	// Pending on this thread until it lets the alarm through.
	pthread_kill(pthread_self(), SIGALRM);
	run({'-', 10});
	EXPECT_EQ(g_alarms.load(), 1);
	EXPECT_EQ(whose(), 1);
	EXPECT_TRUE(pthread_equal(pthread_self(), g_fuzzer) != 0);
	EXPECT_EQ(take_log(), (std::vector<Seen>{{9, true}, {10, true}}));
}

TEST(FuzzKernel, TheTimeOutAlarmReachesTheFuzzersThreadOnlyWhileItWaitsForAStep)
{
	run({'a', 7});
	// No kernel thread takes the alarm.
	EXPECT_TRUE(g_alarm_blocked_in_step);
	catch_alarm();
	send_alarm_while_working();
	// libFuzzer's time-out check runs on its own thread, during the step.
	run({'-', 8});
	EXPECT_EQ(g_alarms.load(), 1);
	EXPECT_TRUE(g_alarm_on_fuzzer.load());
	EXPECT_EQ(take_log(), (std::vector<Seen>{{7, true}, {8, true}}));
}

} // namespace
