/*
 * Library-internal side of the lifecycle: the modem state that every client
 * consults, the fault report and the platform start.
 */
#pragma once

#include <cstdint>

#include "vlk_modem.h"

enum vlk_modem_state : uint32_t {
  VLK_MODEM_STATE_UNINITIALIZED = 0,
  VLK_MODEM_STATE_INITIALIZED = 1, /* normal mode, messages flow */
  VLK_MODEM_STATE_BOOTLOADER = 2,
  VLK_MODEM_STATE_FAULT = 3,
};

void vlk_modem_fault_handler_set(vlk_modem_fault_handler_t handler);
/* Builds the report on the stack and calls the registered handler.
 * Callable from an interrupt. */
void vlk_modem_fault_handler_internal(uint32_t reason, uint32_t program_counter);
/* Callable from an interrupt. */
void vlk_modem_state_set(vlk_modem_state state);
bool vlk_modem_state_is_initialized(void);
bool vlk_modem_state_is_uninitialized(void);
bool vlk_modem_state_is_fault(void);
/* Starts the RPC layer, the transport and the clients. 0, a negative errno
 * or a positive update result. May sleep. */
int vlk_modem_platform_init(const vlk_modem_init_params *params);
/* Forces the modem core off and holds it. */
void modem_off(void);
