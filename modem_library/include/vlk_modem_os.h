/*
 * The modem library's OS port: the only way the library touches the RTOS.
 * Semaphores and one mutex from static pools, a timed wait on library
 * events that never loses an event, the library heap and the shared-memory
 * transmit heap, sleep, busy wait, interrupt-context query and errno.
 */
#pragma once

#include <cstddef>
#include <cstdint>

#include "rtos/sys_heap.h"

/* Time-outs in milliseconds. */
inline constexpr int32_t VLK_MODEM_OS_FOREVER = -1;
inline constexpr int32_t VLK_MODEM_OS_NO_WAIT = 0;

/* Wait contexts of the timed wait and its notification. */
inline constexpr uint32_t VLK_MODEM_OS_EVENT_ANY = 0;   /* fault, stop, start: wakes everybody */
inline constexpr uint32_t VLK_MODEM_OS_EVENT_CTRL = 1;  /* control event or a freed transmit buffer */
inline constexpr uint32_t VLK_MODEM_OS_EVENT_DATA = 2;  /* data event: responses, socket data */
inline constexpr uint32_t VLK_MODEM_OS_EVENT_TRACE = 3; /* trace event */

inline constexpr size_t VLK_MODEM_OS_SEM_COUNT = 9;
inline constexpr size_t VLK_MODEM_OS_LIB_HEAP_SIZE = 1024;
inline constexpr uint32_t VLK_MODEM_OS_SHMEM_TX_BASE = 0x20004728;
inline constexpr size_t VLK_MODEM_OS_SHMEM_TX_SIZE = 21720;

/* The library's private heap and the transmit heap over the shared
 * transmit partition; re-created at every library start. */
extern k_heap vlk_modem_lib_heap;
extern k_heap vlk_modem_lib_shmem_heap;

void vlk_modem_os_init(void);
/* Wakes every thread in a timed wait. */
void vlk_modem_os_shutdown(void);

/* Never wait; null when full. Callable from an interrupt. */
void *vlk_modem_os_alloc(size_t bytes);
void vlk_modem_os_free(void *mem);
void *vlk_modem_os_shm_tx_alloc(size_t bytes);
void vlk_modem_os_shm_tx_free(void *mem);

/* A handle already from the pool is re-initialised, else the next of the
 * nine is handed out. Returns 0. */
int vlk_modem_os_sem_init(void **sem, unsigned int initial_count, unsigned int limit);
/* -1 waits forever, other time-outs (negative as 0) in ms rounded up to
 * ticks. 0, or -EAGAIN when not obtained. */
int vlk_modem_os_sem_take(void *sem, int timeout);
void vlk_modem_os_sem_give(void *sem);
/* The single mutex, recursive for its owner. */
int vlk_modem_os_mutex_init(void **mutex);
/* 0, or -EAGAIN when not obtained. */
int vlk_modem_os_mutex_lock(void *mutex, int timeout);
int vlk_modem_os_mutex_unlock(void *mutex);

/* Waits for a library event of the context; writes the time left back.
 * 0 (an event came, re-check), -EAGAIN (time-out) or -ESHUTDOWN (the modem
 * is no longer initialized). May sleep. */
int vlk_modem_os_timedwait(uint32_t context, int32_t *timeout);
/* Wakes waiters of the context (all waiters for context 0; waiters of
 * context 0 for every context). Callable from an interrupt. */
void vlk_modem_os_event_notify(uint32_t context);

/* 0, or -EINVAL for 0 and 0xFFFFFFFF. May sleep. */
int vlk_modem_os_sleep(uint32_t ms);
void vlk_modem_os_busywait(int32_t usec);
bool vlk_modem_os_is_in_isr(void);
/* Sets the calling thread's errno; the value must be positive. */
void vlk_modem_os_errno_set(int errno_val);
