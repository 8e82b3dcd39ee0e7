/*
 * Gets gcov counters written before a run's process ends without its exit handlers. The supervisor
 * side sends a request with sim_coverage_ask and times it through g_asked_at_ms; in the run's
 * process a listener thread answers it, and crash handlers cover fatal signals. Both paths use
 * sim_coverage_dump, which goes through the registered images as well.
 */
#include "sim/coverage.h"

#ifdef CORVANE_COVERAGE

#include <dlfcn.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "rtos/kernel.h"
#include "sim/image.h"

extern "C" void __gcov_dump(void);

namespace {

constexpr int kRequestSignal = SIGUSR2;
/* How long a run may take to write its counters before it is killed. */
constexpr int64_t kGraceMs = 30000;
constexpr int kCrashSignals[] = {SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL};

using dump_fn = void (*)();
constexpr int kMaxImages = 8;
dump_fn g_image_dumps[kMaxImages];
std::atomic<int> g_image_count{0};

// Time of the current request in milliseconds, or 0 when the run has not been asked.
std::atomic<int64_t> g_asked_at_ms{0};

int64_t monotonic_ms() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void on_crash_signal(int sig) {
  sim_coverage_dump();
  raise(sig);  // the handler was reset: the default action ends the process
}

void listen_for_request() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, kRequestSignal);
  int sig = 0;
  if (sigwait(&set, &sig) != 0) {
    return;
  }
  /* Holds the virtual clock where the supervisor stopped the run while the
   * counters are written. */
  rtos_outside_busy();
  sim_coverage_dump();
  kill(getpid(), SIGKILL);
}

}  // namespace

bool sim_coverage_enabled() { return true; }

void sim_coverage_dump() {
  __gcov_dump();
  const int n = g_image_count.load();
  for (int i = 0; i < n; i++) {
    g_image_dumps[i]();
  }
}

void sim_coverage_add_image(void *handle) {
  auto fn = reinterpret_cast<dump_fn>(dlsym(handle, SIM_IMAGE_COVERAGE_DUMP_SYMBOL));
  const int i = g_image_count.load();
  if (fn && i < kMaxImages) {
    // The slot is filled before the count is raised, so a dump in another thread never calls an
    // empty entry.
    g_image_dumps[i] = fn;
    g_image_count.store(i + 1);
  }
}

void sim_coverage_block_request() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, kRequestSignal);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void sim_coverage_run_started() {
  // The listener inherits this mask, and sigwait needs the signal blocked; unblocked, its default
  // action would end the process.
  sim_coverage_block_request();
  std::thread(listen_for_request).detach();
  struct sigaction sa {};
  sa.sa_handler = on_crash_signal;
  sigemptyset(&sa.sa_mask);
  // SA_RESETHAND restores the default action and SA_NODEFER leaves the signal unblocked, so the
  // raise in on_crash_signal takes effect at once.
  sa.sa_flags = SA_RESETHAND | SA_NODEFER;
  for (int sig : kCrashSignals) {
    sigaction(sig, &sa, nullptr);
  }
}

bool sim_coverage_ask(pid_t pid) {
  int64_t none = 0;
  // Only the first request of a run finds 0 here; later ones send nothing and keep the original
  // time.
  if (g_asked_at_ms.compare_exchange_strong(none, monotonic_ms())) {
    kill(pid, kRequestSignal);
  }
  return true;
}

bool sim_coverage_overdue() {
  const int64_t at = g_asked_at_ms.load();
  // Asked at 5000, a run is overdue from 35001 on, not yet at 35000.
  return at != 0 && monotonic_ms() - at > kGraceMs;
}

void sim_coverage_run_reaped() { g_asked_at_ms = 0; }

#else

bool sim_coverage_enabled() { return false; }
void sim_coverage_dump() {}
void sim_coverage_add_image(void *) {}
void sim_coverage_block_request() {}
void sim_coverage_run_started() {}
bool sim_coverage_ask(pid_t) { return false; }
bool sim_coverage_overdue() { return false; }
void sim_coverage_run_reaped() {}

#endif
