#include "fuzz_kernel.h"

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "rtos/kernel.h"

namespace {

/* An interrupt line no peripheral of the fuzz programs uses. */
constexpr unsigned int kIrq = CONFIG_NUM_IRQS - 1;

std::mutex g_lock;
std::condition_variable g_cv;
bool g_ready;
bool g_done;
fuzz_kernel_setup_fn g_setup;
fuzz_kernel_step_fn g_step;
const uint8_t *g_data;
size_t g_size;
K_SEM_DEFINE(g_input, 0, 1);

void input_isr(const void *)
{
	rtos_outside_idle();
	k_sem_give(&g_input);
}

int kernel_main(void)
{
	g_setup();
	IRQ_CONNECT(kIrq, 0, input_isr, nullptr, 0);
	irq_enable(kIrq);
	{
		std::lock_guard<std::mutex> l(g_lock);
		g_ready = true;
	}
	g_cv.notify_all();
	for (;;) {
		k_sem_take(&g_input, K_FOREVER);
		g_step(g_data, g_size);
		{
			std::lock_guard<std::mutex> l(g_lock);
			g_done = true;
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
		std::thread([] { (void)rtos_kernel_run(kernel_main, RTOS_TIME_VIRTUAL); }).detach();
		std::unique_lock<std::mutex> l(g_lock);
		g_cv.wait(l, [] { return g_ready; });
	});
	{
		std::lock_guard<std::mutex> l(g_lock);
		g_data = data;
		g_size = size;
		g_done = false;
	}
	rtos_outside_busy();
	NVIC_SetPendingIRQ(kIrq);
	rtos_kick();
	std::unique_lock<std::mutex> l(g_lock);
	g_cv.wait(l, [] { return g_done; });
}
