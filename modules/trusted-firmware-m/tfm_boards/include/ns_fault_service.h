/*
 * The non-secure fault service: the record and callback the application
 * registered, and the report run by the reset path after a fault.
 */
#pragma once

#include "tfm_ioctl_api.h"

int ns_fault_service_set_handler(tfm_ns_fault_service_handler_context *context,
                                 tfm_ns_fault_service_handler_callback callback);
/* Fills the registered record and calls the callback when the saved fault
 * came from the non-secure world as a BusFault or SecureFault. */
void ns_fault_service_call_handler(void);
