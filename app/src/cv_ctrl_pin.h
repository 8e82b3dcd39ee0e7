/*
 * Sleep, wake and shutdown control: the DTR pin's wake-up from System OFF,
 * idle (host link powered down, woken by DTR), deep sleep and shutdown
 * (System OFF, woken by DTR with a full restart), and the AT host's link
 * power-down and power-up.
 */
#pragma once

/* DTR: P0.31, active low, pulled up. */
inline constexpr unsigned CV_CTRL_PIN_DTR = 31;

/* Init step, POST_KERNEL (before the settings): arms low-level sensing on
 * DTR so that asserting it wakes the chip from System OFF. Returns 0. */
int cv_ctrl_pin_init_gpios(void);
/* Init step, APPLICATION (first): nothing to do. Returns 0. */
int cv_ctrl_pin_init(void);
/* 0 when the DTR pin's GPIO port is ready, else -EFAULT (logged). */
int cv_ctrl_pin_ready(void);

/* Idle: wakes the host link when DTR is asserted. On cv_work_q. */
void cv_ctrl_pin_enter_idle(void);
/* Deep sleep and shutdown: System OFF; neither returns. May sleep. */
[[noreturn]] void cv_ctrl_pin_enter_sleep(void);
[[noreturn]] void cv_ctrl_pin_enter_shutdown(void);

/* The AT host's side of idle: suspends the host link and queues "Ready"
 * for the host to see once the link is back. The suspend's result. May sleep. */
int cv_at_host_power_off(void);
/* Resumes the host link; an already running link counts as success. May sleep. */
int cv_at_host_power_on(void);
