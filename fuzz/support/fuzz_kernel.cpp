#include "fuzz_kernel.h"

#include <pthread.h>
#include <signal.h>
#if defined(__i386__)
#include <asm/ldt.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "rtos/kernel.h"

namespace {

/* Where one input is in its hand-over: posted by the fuzzer's thread,
 * given to the kernel's main thread by the interrupt, run there, done. A
 * stray interrupt or wake-up finds no input in the state it acts on and
 * does nothing, so a step runs once per input and only while
 * fuzz_kernel_run waits for it. */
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

/* libFuzzer's per-input time-out comes as SIGALRM to the process. Under
 * qemu-i386 a signal delivered to a thread loses the x87 registers that
 * thread had live, which turns the fuzzer's own arithmetic or a kernel
 * thread's 8-byte atomic load (done through the x87 unit) into garbage.
 * So the alarm is blocked everywhere but on the fuzzer's thread while it
 * waits here, in a system call, with nothing live: the kernel's threads
 * inherit the blocked mask from the thread that starts the kernel. */
sigset_t alarm_set()
{
	sigset_t s;
	sigemptyset(&s);
	sigaddset(&s, SIGALRM);
	return s;
}

#if defined(__i386__)
/* Under qemu-i386 the return from a signal handler reloads %gs from the
 * descriptor table all threads share, whose thread-area entry holds the
 * thread created last: the thread handling the alarm would go on with that
 * thread's thread-local storage (its errno, its sanitizer thread and
 * allocator cache, used at the same time by two threads). The fuzzer's
 * thread notes its own thread area before it first lets the alarm through
 * and puts it back after each wait. */
user_desc g_own_area;
uint16_t g_own_gs;

void note_thread_area()
{
	uintptr_t base;
	asm volatile("movw %%gs, %0" : "=r"(g_own_gs));
	asm volatile("movl %%gs:0, %0" : "=r"(base)); // the thread's own address
	g_own_area = {};
	g_own_area.entry_number = g_own_gs >> 3;
	g_own_area.base_addr = static_cast<unsigned int>(base);
	g_own_area.limit = 0xFFFFF;
	g_own_area.seg_32bit = 1;
	g_own_area.limit_in_pages = 1;
	g_own_area.useable = 1;
}

void restore_thread_area()
{
	(void)syscall(SYS_set_thread_area, &g_own_area);
	asm volatile("movw %0, %%gs" : : "r"(g_own_gs));
}
#else
void note_thread_area() {}
void restore_thread_area() {}
#endif

/* Waits for done() with the alarm let through (the fuzzer's thread). */
template <typename Pred>
void wait_for(std::unique_lock<std::mutex> &l, Pred done)
{
	const sigset_t s = alarm_set();
	pthread_sigmask(SIG_UNBLOCK, &s, nullptr);
	g_cv.wait(l, done);
	pthread_sigmask(SIG_BLOCK, &s, nullptr);
	restore_thread_area();
}

void input_isr(const void *)
{
	{
		std::lock_guard<std::mutex> l(g_lock);
		if (g_state != Input::kPosted) {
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
		// The kernel's threads never end: leave without running the static
		// destructors, which would wait for them. libFuzzer reports its
		// failures with _Exit, so what goes through exit is a clean end.
		std::atexit([] { std::_Exit(0); });
		g_setup = setup;
		g_step = step;
		const sigset_t s = alarm_set();
		pthread_sigmask(SIG_BLOCK, &s, nullptr);
		note_thread_area();
		std::thread([] { (void)rtos_kernel_run(kernel_main, RTOS_TIME_VIRTUAL); }).detach();
		std::unique_lock<std::mutex> l(g_lock);
		wait_for(l, [] { return g_ready; });
	});
	{
		std::lock_guard<std::mutex> l(g_lock);
		g_data = data;
		g_size = size;
		g_state = Input::kPosted;
	}
	rtos_outside_busy();
	NVIC_SetPendingIRQ(FUZZ_KERNEL_IRQ);
	rtos_kick();
	std::unique_lock<std::mutex> l(g_lock);
	wait_for(l, [] { return g_state == Input::kDone; });
	g_state = Input::kNone;
	g_data = nullptr;
	g_size = 0;
}
