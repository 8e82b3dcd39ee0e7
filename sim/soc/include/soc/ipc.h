/*
 * IPC as the modem core sees it.
 *
 * Firmware to modem: when the firmware triggers send task n, the observer
 * gets the channels of SEND_CNF[n] (0 when none are configured, and then
 * it is not called). Modem to firmware: soc_ipc_signal() raises channels;
 * each receive event whose RECEIVE_CNF holds one of them is set, and the
 * IPC interrupt (42) is raised for enabled events. An event stays set until
 * the firmware clears it, so a masked event stays pending. GPMEM words are
 * shared both ways.
 */
#pragma once

#include <cstdint>

struct soc_ipc_observer {
  void (*send)(void *ctx, uint32_t channels);
  void *ctx;
};
/* nullptr removes it. The record must outlive its registration. */
void soc_ipc_set_observer(const soc_ipc_observer *observer);
void soc_ipc_signal(uint32_t channels);
uint32_t soc_ipc_gpmem_read(uint32_t n);
void soc_ipc_gpmem_write(uint32_t n, uint32_t value);
/* Receive events currently set (bit n = event n), for tests. */
uint32_t soc_ipc_events_pending(void);
