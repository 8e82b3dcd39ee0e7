/*
 * The chip HAL's integration header: what the HAL needs of the system it
 * runs in (assertion, atomic operations, interrupt control, busy wait),
 * given by the RTOS. The HAL includes no RTOS header but this one.
 */
#pragma once

#include "rtos/atomic.h"
#include "rtos/kernel.h"

#define VLKX_GLUE_ASSERT(expr) __ASSERT_NO_MSG(expr)

using vlkx_atomic_t = atomic_t;
using vlkx_atomic_val_t = atomic_val_t;

inline vlkx_atomic_val_t vlkx_glue_atomic_get(const vlkx_atomic_t *p) { return atomic_get(p); }
inline bool vlkx_glue_atomic_cas(vlkx_atomic_t *p, vlkx_atomic_val_t old_value, vlkx_atomic_val_t new_value) {
  return atomic_cas(p, old_value, new_value);
}
inline vlkx_atomic_val_t vlkx_glue_atomic_set(vlkx_atomic_t *p, vlkx_atomic_val_t value) { return atomic_set(p, value); }

inline void vlkx_glue_irq_enable(unsigned int irq) { irq_enable(irq); }
inline void vlkx_glue_irq_disable(unsigned int irq) { irq_disable(irq); }
inline bool vlkx_glue_irq_is_enabled(unsigned int irq) { return irq_is_enabled(irq); }
inline void vlkx_glue_irq_priority_set(unsigned int irq, unsigned int prio) { irq_priority_set(irq, prio, 0); }

inline void vlkx_glue_delay_us(uint32_t us) { k_busy_wait(us); }
