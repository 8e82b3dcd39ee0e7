/*
 * AT notification monitor: the single receiver of the modem's
 * notifications, which hands each one to every registered monitor whose
 * filter occurs in it, either at once in the delivering context (direct
 * monitors) or later from the system work queue with a private copy.
 *
 * A unit defines a monitor with
 *   AT_MONITOR(entry, "CGEV", handler);                  active, queued
 *   AT_MONITOR(entry, "+CMT", handler, PAUSED, DIRECT);  paused, direct
 *   AT_MONITOR(entry, AT_MONITOR_ANY, handler);          every notification
 * where the states are ACTIVE (the default), PAUSED and DIRECT.
 *
 * How the table is collected: each entry goes into an input section of its
 * own, "._at_monitor_entry.<entry>"; the linker fragment at_monitor.ld (an
 * INTERFACE link option of the at_monitor target) gathers them with
 * SORT_BY_NAME into one writable output section after .data, delimited by
 * _at_monitor_entry_list_start and _at_monitor_entry_list_end. The table is
 * walked in that order, the byte order of the entry names.
 */
#pragma once

#include <cstddef>
#include <cstdint>

#include "rtos/kernel.h"
#include "rtos/sys_heap.h"

using at_monitor_handler_t = void (*)(const char *notif);

/* Flag bits of an entry. */
inline constexpr uint8_t AT_MONITOR_FLAG_PAUSED = 1u << 0;
inline constexpr uint8_t AT_MONITOR_FLAG_DIRECT = 1u << 1;

struct at_monitor_entry {
  /* Text that must occur in the notification; null: every notification. */
  const char *filter;
  at_monitor_handler_t handler;
  /* AT_MONITOR_FLAG_PAUSED, AT_MONITOR_FLAG_DIRECT. */
  uint8_t flags;
};

/* The filter marker for "every notification". */
#define AT_MONITOR_ANY nullptr

/* The states a monitor is defined with (pasted, so the bare words define nothing). */
#define Z_AT_MONITOR_STATE_ 0
#define Z_AT_MONITOR_STATE_ACTIVE 0
#define Z_AT_MONITOR_STATE_PAUSED AT_MONITOR_FLAG_PAUSED
#define Z_AT_MONITOR_STATE_DIRECT AT_MONITOR_FLAG_DIRECT
#define Z_AT_MONITOR_STATE(s) Z_AT_MONITOR_STATE_##s
#define Z_AT_MONITOR_STATES_1(a) Z_AT_MONITOR_STATE(a)
#define Z_AT_MONITOR_STATES_2(a, b) (Z_AT_MONITOR_STATE(a) | Z_AT_MONITOR_STATE(b))
#define Z_AT_MONITOR_PICK(_1, _2, n, ...) n
#define Z_AT_MONITOR_STATES(...) \
  Z_AT_MONITOR_PICK(__VA_ARGS__, Z_AT_MONITOR_STATES_2, Z_AT_MONITOR_STATES_1, )(__VA_ARGS__)

/* Defines monitor `entry` with a filter text (or AT_MONITOR_ANY), its
 * handler and up to two states (ACTIVE or PAUSED, and DIRECT). The entry
 * lives in writable memory because its paused bit changes at run time. */
#define AT_MONITOR(entry, filter, handler, ...)                                              \
  __attribute__((used, section("._at_monitor_entry." #entry), aligned(alignof(at_monitor_entry)))) \
  at_monitor_entry entry = {(filter), (handler),                                             \
                            static_cast<uint8_t>(Z_AT_MONITOR_STATES(__VA_ARGS__))}

/* Delimiters of the table, defined by the linker fragment. */
extern "C" {
extern at_monitor_entry _at_monitor_entry_list_start[] __attribute__((visibility("hidden")));
extern at_monitor_entry _at_monitor_entry_list_end[] __attribute__((visibility("hidden")));
}

/* A queued notification: the queue's link word, then the text with its NUL. */
struct at_notif_fifo {
  void *fifo_reserved;
  char data[];
};

/* The library's state: the heap of queued copies (over a 4096-byte
 * buffer), their queue, and the delivery work on the system work queue. */
extern k_heap at_monitor_heap;
extern k_fifo at_monitor_fifo;
extern k_work at_monitor_work;

/* The notification handler installed in the modem library: hands notif
 * to the monitors. Callable from an interrupt; notif must not be null. */
void at_monitor_dispatch(const char *notif);

/* Stop and restart delivery to a monitor. Plain read-modify-write of the
 * flag byte: call them from thread context only. */
void at_monitor_pause(at_monitor_entry *mon);
void at_monitor_resume(at_monitor_entry *mon);

/* The delivery work (system work queue): hands every queued copy to the
 * queued monitors that are active now, then frees it. */
void at_monitor_task(k_work *work);

/* Init step (APPLICATION, right after the custom-command registration):
 * installs at_monitor_dispatch in the modem library. Always 0. */
int at_monitor_sys_init(void);

/* Priority of the init step within the APPLICATION level. */
inline constexpr int AT_MONITOR_INIT_PRIO = 31;
