/*
 * The real-time clock: wall-clock time as seconds and nanoseconds since the
 * UNIX epoch, kept as an offset on the kernel's uptime (so it runs in
 * virtual time too). It reads the epoch plus the uptime until it is set.
 */
#pragma once

#include <ctime>

inline constexpr int SYS_CLOCK_REALTIME = 1;

/* 0, or -EINVAL for another clock or NULL. Callable from any context. */
int sys_clock_gettime(int clock_id, struct timespec *ts);
/* 0, or -EINVAL for another clock, NULL or nanoseconds out of range (or
 * the failure injected below). Callable from any context. */
int sys_clock_settime(int clock_id, const struct timespec *ts);

/* Host tests: makes every following set fail with err (0: succeed). */
void sys_clock_settime_fail_set(int err);
