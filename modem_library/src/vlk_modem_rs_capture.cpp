/*
 * RS capture client (RPC client 13, receiving side): the modem's
 * reference-signal capture responses and notifications.
 *
 * Placeholder until the client is built: payloads are released.
 */
#include "rpc.h"

int rpc_rs_capture_init(void) { return 0; }

int rpc_rs_capture_deinit(void) { return 0; }

void rpc_rs_capture_event_handler(rpc_client_msg *msg, uint16_t) {
  if (void *data = rpc_client_msg_data(msg)) {
    rpc_client_msg_data_rx_free(data);
  }
}
