/*
 * DPPI connections: one channel linking one peripheral event to one
 * peripheral task. A publish register lies 0x80 after its event register,
 * a subscribe register 0x80 after its task register (bit 31 enable, the
 * channel in the low bits).
 */
#pragma once

#include <cstdint>

#include "vlkx/vlkx_flag32.h"

struct vlkx_gppi_t {
  vlkx_atomic_t ch_mask;    /* free channels */
  vlkx_atomic_t group_mask; /* free channel groups */
};

/* Keeps the instance (the RTOS calls it at its earliest init level). */
void vlkx_gppi_init(vlkx_gppi_t *p_instance);

/* Takes a free channel; the domains are not used. 0 or -ENOMEM. */
int vlkx_gppi_domain_conn_alloc(uint32_t producer, uint32_t consumer, uint8_t *p_handle);

/* Connects the event register at eep to the task register at tep through
 * a new channel (not yet enabled). 0; -EINVAL when either side is already
 * connected (no channel taken); -ENOMEM. */
int vlkx_gppi_conn_alloc(uint32_t eep, uint32_t tep, uint8_t *p_handle);

/* Enables the channel. */
void vlkx_gppi_conn_enable(uint8_t handle);
