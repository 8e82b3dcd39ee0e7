// Kernel costs on the simulated CPU: a context switch, a work item
// submitted and run, and a semaphore give/take without switching.
#include <benchmark/benchmark.h>

#include "rtos/kernel.h"

namespace {

k_sem ping, pong;
k_thread partner;
K_THREAD_STACK_DEFINE(partner_stack, 1024);

void partner_main(void *, void *, void *) {
  for (;;) {
    k_sem_take(&ping, K_FOREVER);
    k_sem_give(&pong);
  }
}

// Two switches per iteration: to the partner and back.
void BM_ContextSwitchPair(benchmark::State &state) {
  k_sem_init(&ping, 0, 1);
  k_sem_init(&pong, 0, 1);
  k_thread_create(&partner, partner_stack, 1024, partner_main, nullptr, nullptr, nullptr, 14, 0, K_NO_WAIT);
  for (auto _ : state) {
    k_sem_give(&ping);
    k_sem_take(&pong, K_FOREVER);
  }
  k_thread_abort(&partner);
}
BENCHMARK(BM_ContextSwitchPair);

k_work_q bench_q;
K_THREAD_STACK_DEFINE(bench_q_stack, 2048);
int work_runs;

// Submit to a higher-priority queue: the item runs before submit returns.
void BM_WorkSubmitAndRun(benchmark::State &state) {
  static bool started;
  if (!started) {
    k_work_queue_init(&bench_q);
    k_work_queue_config cfg{"benchq", true, false};
    k_work_queue_start(&bench_q, bench_q_stack, 2048, 5, &cfg);
    started = true;
  }
  k_work w;
  k_work_init(&w, [](k_work *) { work_runs++; });
  for (auto _ : state) {
    k_work_submit_to_queue(&bench_q, &w);
  }
  benchmark::DoNotOptimize(work_runs);
}
BENCHMARK(BM_WorkSubmitAndRun);

void BM_SemGiveTake(benchmark::State &state) {
  k_sem s;
  k_sem_init(&s, 0, 1);
  for (auto _ : state) {
    k_sem_give(&s);
    k_sem_take(&s, K_NO_WAIT);
  }
}
BENCHMARK(BM_SemGiveTake);

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  static int rc;
  rtos_kernel_run(
      [] {
        k_thread_priority_set(k_current_get(), 14);
        benchmark::RunSpecifiedBenchmarks();
        return 0;
      },
      RTOS_TIME_VIRTUAL);
  benchmark::Shutdown();
  return rc;
}
