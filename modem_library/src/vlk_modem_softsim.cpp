/*
 * SoftSIM client (RPC client 8, receiving side): the modem's SIM requests
 * go to the registered handler, which then owns their payload; without a
 * handler (as in this system) every payload is released at once so that
 * no receive buffer stays in use.
 */
#include "vlk_modem_softsim.h"

#include "rpc.h"

vlk_modem_softsim_req_handler softsim_req_handler;

int rpc_softsim_init(void) { return 0; }

int rpc_softsim_deinit(void) { return 0; }

/* Callable from an interrupt. */
void rpc_softsim_event_handler(rpc_client_msg *msg, uint16_t) {
  void *data = rpc_client_msg_data(msg);
  if (softsim_req_handler) {
    const uint32_t word = msg->param.words[0];
    softsim_req_handler(static_cast<uint8_t>(word & 0xFF), static_cast<uint16_t>(word >> 16), data,
                        static_cast<uint16_t>(msg->data_len));
    return;
  }
  if (data) {
    rpc_client_msg_data_rx_free(data);
  }
}
