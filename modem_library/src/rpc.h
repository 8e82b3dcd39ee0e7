/*
 * The RPC layer: the 64-byte message between the library's clients and the
 * modem's services, the client message view, the transport operations
 * table, dispatch by client id and the result-cookie helpers.
 *
 * Clients are registered in the dispatch table of rpc.cpp by client id
 * (rpc_client_handlers) and in the start and stop tables (rpc_clients);
 * each client's handler and start/stop steps are in its own unit.
 */
#pragma once

#include <cstddef>
#include <cstdint>

#include "vlk_modem.h"
#include "vlk_modem_shm.h"

inline constexpr size_t RPC_MSG_SIZE = 64;
inline constexpr size_t RPC_PARAM_SIZE = 44;

/* Channel word values, written by the transport at sending. */
inline constexpr uint32_t RPC_CHANNEL_CTRL = 1;
inline constexpr uint32_t RPC_CHANNEL_DATA = 2;

/* Client ids. */
inline constexpr uint16_t RPC_CLIENT_TRANSPORT = 1;
inline constexpr uint16_t RPC_CLIENT_AT = 3;
inline constexpr uint16_t RPC_CLIENT_IP = 4;
inline constexpr uint16_t RPC_CLIENT_DFU = 6;
inline constexpr uint16_t RPC_CLIENT_GNSS = 7;
inline constexpr uint16_t RPC_CLIENT_SOFTSIM = 8;
inline constexpr uint16_t RPC_CLIENT_RS_CAPTURE = 13;

/* Result cookie: preset value meaning "no response yet". */
inline constexpr uint32_t RPC_COOKIE_PENDING = 0xBC00C1EE;

union rpc_params {
  uint8_t bytes[RPC_PARAM_SIZE];
  uint32_t words[RPC_PARAM_SIZE / 4];
};

/* The message as it lies in a transport buffer (all words little-endian). */
struct rpc_msg {
  uint32_t msg_word; /* client id bits 0-15, message id bits 16-31 */
  uint32_t channel;  /* RPC_CHANNEL_CTRL or RPC_CHANNEL_DATA */
  uint32_t data;     /* chip address of the payload, or 0 */
  uint32_t data_len;
  uint32_t param_len;
  rpc_params param;
};
static_assert(sizeof(rpc_msg) == RPC_MSG_SIZE);

/* The view clients handle: the message from its data pointer on. */
struct rpc_client_msg {
  uint32_t data;
  uint32_t data_len;
  uint32_t param_len;
  rpc_params param;
};
static_assert(sizeof(rpc_client_msg) == RPC_MSG_SIZE - 8);

inline uint16_t rpc_msg_client_id(const rpc_msg *m) { return static_cast<uint16_t>(m->msg_word & 0xFFFF); }
inline uint16_t rpc_msg_id(const rpc_msg *m) { return static_cast<uint16_t>(m->msg_word >> 16); }

/* Host pointer to a client message's payload (null without one). */
inline void *rpc_client_msg_data(const rpc_client_msg *m) { return vlk_modem_shm_ptr(m->data); }
inline void rpc_client_msg_data_set(rpc_client_msg *m, const void *data, uint32_t len) {
  m->data = vlk_modem_shm_addr(data);
  m->data_len = len;
}

/* The transport's operations, in their fixed order. */
struct rpc_transport_ops {
  rpc_msg *(*data_msg_alloc)(void);
  size_t (*data_tx_size)(void);
  void (*data_msg_send)(rpc_msg *msg);
  void (*msg_tx_free)(rpc_msg *msg);
  void (*msg_data_rx_free)(void *data);
  int (*init)(const vlk_modem_shmem_cfg *shmem, uint32_t ipc_irq_prio);
  void (*request_shutdown)(void);
  void (*shutdown)(void);
  void (*data_rx_suspend)(void);
  void (*data_rx_resume)(void);
};

/* Filled by the shared-memory transport. */
extern const rpc_transport_ops rpc_transport;

/* Starts the transport. 0 or its error (a positive update result too). */
int rpc_init(const vlk_modem_init_params *params);
/* Stops the transport: after a fault only its release, else the stop
 * request and its wait first. May sleep. */
void rpc_shutdown(void);
/* Releases the transport without a stop request and marks the modem
 * uninitialised: unwinds a start that failed after the transport came up. */
void rpc_abort(void);

/* Starts the clients in order; stops at the first error, after stopping
 * the clients that had started. May sleep. */
int rpc_clients_init(void);
/* Stops all clients in start order; results ignored. */
void rpc_clients_deinit(void);

/* Client message with param_len parameter bytes and data_len bytes of
 * transmit-heap payload; null when the parameters do not fit, the heap is
 * full or no data-list buffer is free. Never waits. */
rpc_client_msg *rpc_client_msg_alloc(size_t param_len, size_t data_len);
void rpc_client_msg_send(uint16_t client_id, uint16_t msg_id, rpc_client_msg *msg);
/* Gives back a message that was allocated and never sent. */
void rpc_client_msg_tx_free(rpc_client_msg *msg);
/* Releases incoming payload to the modem; exactly once per payload. */
void rpc_client_msg_data_rx_free(void *data);
void *rpc_client_msg_data_tx_alloc(size_t size);
/* Frees transmit-heap bytes and wakes waiters for a free buffer. */
void rpc_client_msg_data_tx_free(void *data);
size_t rpc_client_msg_data_tx_size(void);
/* A request whose response reads the request message (its data-length
 * field) holds the message from before sending until the response is
 * handled; a new start ends every hold. Callable from an interrupt. */
void rpc_client_msg_hold(rpc_client_msg *msg);
void rpc_client_msg_hold_end(rpc_client_msg *msg);
rpc_client_msg *rpc_client_msg_from_rpc_msg_get(rpc_msg *msg);
rpc_msg *rpc_msg_from_client_msg_get(rpc_client_msg *msg);

/* Masks all data dispatch (readers editing queues fed from it); nests. */
void rpc_client_data_rx_suspend(void);
void rpc_client_data_rx_resume(void);

/* Result cookies. */
uint32_t *res_cookie_get(const rpc_client_msg *msg);
/* IP response: stores parameter word 2 (the status) into the cookie. */
void res_forward(const rpc_client_msg *msg);
uint32_t *delta_dfu_res_cookie_get(const rpc_client_msg *msg);
/* Delta-update response: stores parameter word 1 into the cookie. */
void delta_dfu_res_forward(const rpc_client_msg *msg);

/* Sends an IP request with a result cookie and waits for it. Returns 0,
 * the translated status as a positive errno, or ESHUTDOWN. May sleep. */
int _req_forward(uint16_t msg_id, rpc_client_msg *msg, uint32_t *cookie);
/* As _req_forward, waiting at most timeout_ms: ETIMEDOUT when no response
 * came by then (the cookie stays the modem's until it answers). May
 * sleep. */
int _req_forward_timed(uint16_t msg_id, rpc_client_msg *msg, uint32_t *cookie, int32_t timeout_ms);
/* Delta-update variant: 0, the negated raw status, or the wait's negative
 * errno. May sleep. */
int _delta_dfu_req_forward(uint16_t msg_id, rpc_client_msg *msg, uint32_t *cookie);

/* Dispatch, called by the transport in the IPC interrupt. */
void rpc_handle_data_message(rpc_msg *msg);
void rpc_handle_ctrl_message(rpc_msg *msg, uint16_t msg_id);

/* Client handlers and start/stop steps (each in its client's unit). */
void rpc_at_event_handler(rpc_client_msg *msg, uint16_t msg_id);
void rpc_ip_event_handler(rpc_client_msg *msg, uint16_t msg_id);
void rpc_dfu_event_handler(rpc_client_msg *msg, uint16_t msg_id);
void rpc_gnss_event_handler(rpc_client_msg *msg, uint16_t msg_id);
void rpc_softsim_event_handler(rpc_client_msg *msg, uint16_t msg_id);
void rpc_rs_capture_event_handler(rpc_client_msg *msg, uint16_t msg_id);
int rpc_at_init(void);
int rpc_at_deinit(void);
int rpc_ip_init(void);
int rpc_ip_deinit(void);
int rpc_gnss_init(void);
int rpc_gnss_deinit(void);
int rpc_delta_dfu_init(void);
int rpc_delta_dfu_deinit(void);
int rpc_softsim_init(void);
int rpc_softsim_deinit(void);
int rpc_rs_capture_init(void);
int rpc_rs_capture_deinit(void);

/* Modem status of the IP client to a positive errno (0 for success);
 * statuses outside the table give EIO. */
int rpc_error_to_vlk_errno(int32_t status);
