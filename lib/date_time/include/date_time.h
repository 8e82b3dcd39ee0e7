/*
 * Date and time: the current UTC time from SNTP, set into the RTOS
 * real-time clock, refreshed every 4 hours on the library's own work
 * queue, with one registered handler told the outcome of each update.
 */
#pragma once

#include <cstdint>

enum date_time_evt_type : uint8_t {
  DATE_TIME_OBTAINED_MODEM = 0,
  DATE_TIME_OBTAINED_NTP = 1,
  DATE_TIME_OBTAINED_EXT = 2,
  DATE_TIME_NOT_OBTAINED = 3,
};

struct date_time_evt {
  enum date_time_evt_type type;
};

/* Called on the date-time work queue; must not block it for long. */
using date_time_evt_handler_t = void (*)(const struct date_time_evt *evt);

/* Init step: starts the work queue. Returns 0. */
int date_time_init(void);

/* Replaces the handler when one is given, then requests an update.
 * Returns 0. */
int date_time_update_async(date_time_evt_handler_t handler);

/* Replaces the handler (NULL removes it). */
void date_time_register_handler(date_time_evt_handler_t handler);

/* Milliseconds since the UNIX epoch. -EINVAL for NULL, -ENODATA while no
 * time has been obtained or when the clock cannot be read. */
int date_time_now(int64_t *unix_time_ms);

/* Priority of the init step within APPLICATION: after the crash kit's
 * boot step, before the application's main start-up. */
inline constexpr int DATE_TIME_INIT_PRIO = 40;
