/*
 * The application's entry: after the init levels, the main thread starts
 * the blocking work queue and becomes cv_work_q for good.
 */
#include "cv_main.h"

int main(void) {
  k_work_queue_start(&cv_blocking_work_q, cv_blocking_work_q_stack, K_THREAD_STACK_SIZEOF(cv_blocking_work_q_stack),
                     CV_WORK_Q_PRIORITY, &cv_blocking_work_q_config);
  k_thread_priority_set(k_current_get(), CV_WORK_Q_PRIORITY);
  k_work_queue_run(&cv_work_q, &cv_work_q_config);
}
