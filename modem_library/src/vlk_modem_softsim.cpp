/*
 * SoftSIM client (RPC client 8, receiving side): the modem's SIM requests.
 * No request handler exists in this system, so every request's payload is
 * released at once.
 */
#include "rpc.h"

int rpc_softsim_init(void) { return 0; }

int rpc_softsim_deinit(void) { return 0; }

void rpc_softsim_event_handler(rpc_client_msg *msg, uint16_t) {
  if (void *data = rpc_client_msg_data(msg)) {
    rpc_client_msg_data_rx_free(data);
  }
}
