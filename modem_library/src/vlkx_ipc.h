/*
 * The chip's IPC peripheral driver: channel configuration, receive-event
 * masks and the interrupt handler that dispatches receive events.
 *
 * Kept inside the modem library until the chip HAL carries its IPC unit;
 * the names and behaviour are the HAL's, so moving it is a file move.
 */
#pragma once

#include <cstdint>

inline constexpr uint32_t VLKX_IPC_CH_NUM = 8;

struct vlkx_ipc_config {
  uint32_t send_task_config[VLKX_IPC_CH_NUM];
  uint32_t receive_event_config[VLKX_IPC_CH_NUM];
  uint32_t receive_events_enabled;
};

using vlkx_ipc_handler_t = void (*)(uint8_t event_idx, void *context);

/* -EALREADY when initialised; else enables line 42 and returns 0. The
 * priority is not applied here. */
int vlkx_ipc_init(uint8_t irq_priority, vlkx_ipc_handler_t handler, void *context);
void vlkx_ipc_config_load(const vlkx_ipc_config *config);
void vlkx_ipc_uninit(void);
/* Synchronous: once disable returns, no handler of that event runs. */
void vlkx_ipc_receive_event_enable(uint8_t index);
void vlkx_ipc_receive_event_disable(uint8_t index);
/* Raises send task index (signals its configured channels to the modem). */
void vlkx_ipc_task_trigger(uint8_t index);
/* General-purpose words shared with the modem core. */
uint32_t vlkx_ipc_gpmem_get(uint8_t index);
void vlkx_ipc_gpmem_set(uint8_t index, uint32_t value);
/* The IPC interrupt: clears and dispatches each pending receive event,
 * lowest index first. Interrupt context. */
void vlkx_ipc_irq_handler(void);
