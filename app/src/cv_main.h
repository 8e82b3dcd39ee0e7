/*
 * Start-up and the application's work queues: cv_work_q (the main thread),
 * cv_blocking_work_q (long blocking cloud operations), the start-up step
 * cv_main and the application's hooks into the modem library.
 */
#pragma once

#include <cstdint>

#include "cv_ext_api.h"
#include "rtos/kernel.h"

inline constexpr int CV_WORK_Q_PRIORITY = 14;
inline constexpr size_t CV_WORK_Q_STACK_SIZE = 2048;
inline constexpr size_t CV_BLOCKING_WORK_Q_STACK_SIZE = 4096;

extern k_work_q cv_work_q;
extern k_work_q cv_blocking_work_q;
extern const k_work_queue_config cv_work_q_config;
extern const k_work_queue_config cv_blocking_work_q_config;
extern k_thread_stack_t cv_blocking_work_q_stack[];

/* Set by any start-up step that fails; cv_main then sends "INIT ERROR". */
extern bool cv_init_failed;
/* Persisted: start the modem in bootloader mode at the next start. */
extern bool cv_bootloader_mode_requested;
/* The modem runs in bootloader mode. */
extern bool cv_bootloader_mode_enabled;
/* Persisted: 1 after one start that failed with -EIO, else 0. */
extern uint8_t cv_modem_init_eio_retry_count;

/* Init step, PRE_KERNEL_1 (first): initialises both queues. Returns 0. */
int init_cv_work_q(void);
/* Init step, APPLICATION: brings the modem up and announces readiness. */
int cv_main(void);

/* Hooks of the modem library. */
void on_modem_lib_init(int ret, void *ctx);
void on_modem_dfu_res(int dfu_res, void *ctx);
void on_modem_failure(k_work *work);
extern const vlk_modem_lib_init_cb vlk_modem_hook_lwm2m_init_hook;
extern const vlk_modem_lib_dfu_cb vlk_modem_dfu_hook_main_dfu_hook;
