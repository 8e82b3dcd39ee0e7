/*
 * UARTE instances as agents see them: the configuration registers
 * (ENABLE, pin selections, baud rate) and an observer of firmware writes.
 */
#pragma once

#include <cstdint>

struct soc_uarte_state {
  uint32_t enable;
  uint32_t psel_txd, psel_rxd, psel_rts, psel_cts;
  uint32_t baudrate;
  uint32_t config;
};
/* instance 0 or 1; false for another. */
bool soc_uarte_state_get(uint32_t instance, soc_uarte_state *state);

/* Called after every firmware write of the instance's registers. */
using soc_uarte_observer_t = void (*)(void *ctx, uint32_t instance, uint32_t offset, uint32_t value);
void soc_uarte_set_observer(soc_uarte_observer_t observer, void *ctx);

/* Sets an event of the instance (offset 0x100-0x17C) as the peripheral
 * would: publish and interrupt follow. False for a bad instance or offset. */
bool soc_uarte_event_set(uint32_t instance, uint32_t event_offset);
