/*
 * The trace channel's side of the transport: started with every transport
 * start, told of the trace rings by the modem's trace commands.
 */
#pragma once

#include <cstdint>

/* descriptor: the trace descriptor in the control region (8 words). */
int ipc_trace_init(uint32_t *descriptor);
/* Ends the channel and wakes a waiting reader. */
void ipc_trace_uninit(void);
/* Trace descriptor command (IPC event 7). Interrupt context. */
void ipc_trace_handler(void);
