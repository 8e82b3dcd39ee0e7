/*
 * A small program on the kernel alone: two threads and a timer share the
 * simulated CPU in real time and print what they do.
 */
#include <cstdio>

#include "rtos/kernel.h"

namespace {

K_SEM_DEFINE(tick_sem, 0, 1);
k_timer tick_timer;
k_thread worker;
K_THREAD_STACK_DEFINE(worker_stack, 1024);

void on_tick(k_timer *) { k_sem_give(&tick_sem); }

void worker_main(void *, void *, void *) {
  for (int i = 1; i <= 5; i++) {
    k_sem_take(&tick_sem, K_FOREVER);
    std::printf("[%6lld ms] tick %d\n", static_cast<long long>(k_uptime_get()), i);
    std::fflush(stdout);
  }
}

int demo_main() {
  k_timer_init(&tick_timer, on_tick, nullptr);
  k_thread_create(&worker, worker_stack, K_THREAD_STACK_SIZEOF(worker_stack), worker_main, nullptr, nullptr,
                  nullptr, 5, 0, K_NO_WAIT);
  k_timer_start(&tick_timer, K_MSEC(200), K_MSEC(200));
  k_thread_join(&worker, K_FOREVER);
  std::printf("kernel demo done\n");
  return 0;
}

}  // namespace

int main() { return rtos_kernel_run(demo_main, RTOS_TIME_REAL); }
