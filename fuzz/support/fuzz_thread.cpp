#include "fuzz_thread.h"

#include <pthread.h>
#include <signal.h>
#if defined(__i386__)
#include <asm/ldt.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

#include <thread>

/* LeakSanitizer stops the world with ptrace, which user-mode emulation
 * lacks: at exit such a program would wait for it for ever. Fuzz programs
 * keep per-process state on purpose anyway. ASAN_OPTIONS still overrides
 * this. */
extern "C" [[gnu::used, gnu::visibility("default")]] const char *__asan_default_options()
{
	return "detect_leaks=0";
}

namespace {

sigset_t alarm_set()
{
	sigset_t s;
	sigemptyset(&s);
	sigaddset(&s, SIGALRM);
	return s;
}

/* libFuzzer starts a thread of its own (the RSS-limit thread) before the
 * first input: blocked from the program's start, the alarm is blocked in
 * that thread too, and in every thread started later. */
[[gnu::constructor]] void block_alarm_from_start()
{
	const sigset_t s = alarm_set();
	pthread_sigmask(SIG_BLOCK, &s, nullptr);
}

#if defined(__i386__)
/* Under qemu-i386 the return from a signal handler reloads %gs from the
 * descriptor table all threads share, whose thread-area entry holds the
 * thread created last: the thread handling the alarm would go on with that
 * thread's thread-local storage (its errno, its sanitizer thread and
 * allocator cache, used at the same time by two threads). The fuzzer's
 * thread notes its own thread area before it first lets the alarm through
 * and puts it back after each wait. */
bool g_area_noted;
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
	g_area_noted = true;
}

void restore_thread_area()
{
	if (!g_area_noted) {
		return;
	}
	(void)syscall(SYS_set_thread_area, &g_own_area);
	asm volatile("movw %0, %%gs" : : "r"(g_own_gs));
}
#else
bool g_area_noted = true;
void note_thread_area() {}
void restore_thread_area() {}
#endif

/* One input's hand-over to the input thread. Never destroyed: the input
 * thread waits on it until the process ends. */
struct Handover {
	std::mutex lock;
	std::condition_variable cv;
	fuzz_input_fn fn = nullptr;
	const uint8_t *data = nullptr;
	size_t size = 0;
	bool posted = false;
	bool done = false;
	int result = 0;
};

Handover &handover()
{
	static Handover &h = *new Handover;
	return h;
}

void input_thread()
{
	Handover &h = handover();
	std::unique_lock<std::mutex> l(h.lock);
	for (;;) {
		h.cv.wait(l, [&h] { return h.posted; });
		h.posted = false;
		l.unlock();
		const int result = h.fn(h.data, h.size);
		l.lock();
		h.result = result;
		h.done = true;
		h.cv.notify_all();
	}
}

} // namespace

void fuzz_alarm_let_through()
{
	if (!g_area_noted) {
		note_thread_area();
	}
	const sigset_t s = alarm_set();
	pthread_sigmask(SIG_UNBLOCK, &s, nullptr);
}

void fuzz_alarm_block()
{
	const sigset_t s = alarm_set();
	pthread_sigmask(SIG_BLOCK, &s, nullptr);
	restore_thread_area();
}

int fuzz_thread_run(fuzz_input_fn fn, const uint8_t *data, size_t size)
{
	static std::once_flag started;
	std::call_once(started, [] { std::thread(input_thread).detach(); });
	Handover &h = handover();
	std::unique_lock<std::mutex> l(h.lock);
	h.fn = fn;
	h.data = data;
	h.size = size;
	h.done = false;
	h.posted = true;
	h.cv.notify_all();
	fuzz_wait(l, h.cv, [&h] { return h.done; });
	return h.result;
}
