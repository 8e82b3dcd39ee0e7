#include "fuzz_kernel.h"

#include "fuzz_thread.h"

#include <pthread.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "rtos/kernel.h"

namespace {

/* Where one input is in its hand-over: posted by the fuzzer's thread,
 * given to the kernel's main thread by the interrupt, run there, done. A
 * stray interrupt or wake-up finds no input in the state it acts on: it
 * starts no step (a step runs once per input and only while
 * fuzz_kernel_run waits for it) and is counted, and the run fails when the
 * input's step has ended. */
enum class Input { kNone, kPosted, kGiven, kRunning, kDone };

std::mutex g_lock;
std::condition_variable g_cv;
bool g_ready;
Input g_state = Input::kNone;
fuzz_kernel_setup_fn g_setup;
fuzz_kernel_step_fn g_step;
const uint8_t *g_data;
size_t g_size;
K_SEM_DEFINE(g_input, 0, 1);
unsigned g_stray_irqs;
unsigned g_stale_wakeups;
// The fuzzer's thread, and whether it is inside fuzz_kernel_run.
pthread_t g_fuzzer;
bool g_in_run;

/* Ends the process as a crash: libFuzzer's handler of SIGABRT prints the
 * calling thread's stack, keeps the input and exits with its error code.
 * A firmware fatal error, reboot or exit in a fuzz program is a fault the
 * input found, reported at once rather than as a time-out. */
[[noreturn]] void crash(const char *what)
{
	std::fprintf(stderr, "fuzz kernel: %s\n", what);
	std::fflush(stderr);
	std::abort();
}

/* Fails the run for the stray interrupts and wake-ups counted. Called with
 * g_lock held. */
void check_strays()
{
	if (g_stray_irqs != 0 || g_stale_wakeups != 0) {
		char what[96];
		std::snprintf(what, sizeof(what), "%u stray hand-over interrupt(s), %u stale wake-up(s)",
			      g_stray_irqs, g_stale_wakeups);
		crash(what);
	}
}

void on_reset(int type, unsigned int reason)
{
	char what[64];
	if (reason != 0) {
		std::snprintf(what, sizeof(what), "the firmware halted (fatal error %u)", reason & ~RTOS_EXIT_FATAL);
	} else {
		std::snprintf(what, sizeof(what), "the firmware rebooted (%s)", type == SYS_REBOOT_COLD ? "cold" : "warm");
	}
	crash(what);
}

/* libFuzzer ends a run with exit(0) on its own thread, outside an input.
 * An exit from any other thread, or while an input runs, is the firmware's.
 * Either way the process leaves here, without the static destructors,
 * which would wait for the kernel's threads. */
void on_exit_call(int status, void *)
{
	bool firmware;
	{
		std::lock_guard<std::mutex> l(g_lock);
		firmware = g_in_run || pthread_equal(pthread_self(), g_fuzzer) == 0;
		if (!firmware) {
			check_strays();
		}
	}
	if (firmware) {
		char what[48];
		std::snprintf(what, sizeof(what), "the firmware called exit(%d)", status);
		crash(what);
	}
	std::_Exit(status);
}

void input_isr(const void *)
{
	{
		std::lock_guard<std::mutex> l(g_lock);
		if (g_state != Input::kPosted) {
			g_stray_irqs++;
			return;
		}
		g_state = Input::kGiven;
	}
	rtos_outside_idle();
	k_sem_give(&g_input);
}

int kernel_main(void)
{
	g_setup();
	IRQ_CONNECT(FUZZ_KERNEL_IRQ, 0, input_isr, nullptr, 0);
	irq_enable(FUZZ_KERNEL_IRQ);
	{
		std::lock_guard<std::mutex> l(g_lock);
		g_ready = true;
	}
	g_cv.notify_all();
	for (;;) {
		k_sem_take(&g_input, K_FOREVER);
		const uint8_t *data;
		size_t size;
		{
			std::lock_guard<std::mutex> l(g_lock);
			if (g_state != Input::kGiven) {
				g_stale_wakeups++;
				continue;
			}
			g_state = Input::kRunning;
			data = g_data;
			size = g_size;
		}
		g_step(data, size);
		{
			std::lock_guard<std::mutex> l(g_lock);
			g_state = Input::kDone;
		}
		g_cv.notify_all();
	}
	return 0;
}

} // namespace

void fuzz_kernel_run(fuzz_kernel_setup_fn setup, fuzz_kernel_step_fn step, const uint8_t *data, size_t size)
{
	static std::once_flag started;
	std::call_once(started, [setup, step] {
		g_fuzzer = pthread_self();
		on_exit(on_exit_call, nullptr);
		g_setup = setup;
		g_step = step;
		rtos_set_reset_hook(on_reset);
		// The kernel's threads inherit the alarm blocked (fuzz_thread.h):
		// it reaches only this thread, while it waits for a step.
		std::thread([] {
			// The run ends only by a halt that did not reboot (kernel_main
			// never returns).
			const int code = rtos_kernel_run(kernel_main, RTOS_TIME_VIRTUAL);
			char what[48];
			std::snprintf(what, sizeof(what), "the firmware's run ended (code 0x%x)", static_cast<unsigned>(code));
			crash(what);
		}).detach();
		std::unique_lock<std::mutex> l(g_lock);
		fuzz_wait(l, g_cv, [] { return g_ready; });
	});
	{
		std::lock_guard<std::mutex> l(g_lock);
		g_in_run = true;
		g_data = data;
		g_size = size;
		g_state = Input::kPosted;
	}
	rtos_outside_busy();
	NVIC_SetPendingIRQ(FUZZ_KERNEL_IRQ);
	rtos_kick();
	std::unique_lock<std::mutex> l(g_lock);
	fuzz_wait(l, g_cv, [] { return g_state == Input::kDone; });
	g_state = Input::kNone;
	g_data = nullptr;
	g_size = 0;
	check_strays();
	g_in_run = false;
}
