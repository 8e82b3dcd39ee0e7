/*
 * SoftSIM client (RPC client 8, receiving side): the modem's requests for
 * the application to act as the SIM.
 */
#pragma once

#include <cstdint>

/* A SoftSIM request: kind (low byte of parameter word 0), request id
 * (upper 16 bits), the payload and its length. The handler owns the
 * payload and gives it back with rpc_client_msg_data_rx_free. Runs in the
 * IPC interrupt. */
using vlk_modem_softsim_req_handler = void (*)(uint8_t req, uint16_t req_id, void *data, uint16_t data_len);

/* The registered handler; none in this system, so payloads are released. */
extern vlk_modem_softsim_req_handler softsim_req_handler;
