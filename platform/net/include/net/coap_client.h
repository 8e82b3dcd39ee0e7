/*
 * Asynchronous CoAP client over a UDP or DTLS socket of the RTOS socket
 * layer: up to two requests in flight per client, confirmable
 * retransmission, block-wise download (Block2) and upload (Block1) in
 * CONFIG_COAP_CLIENT_BLOCK_SIZE blocks, Observe registrations, separate
 * responses, and cancellation.
 *
 * Each client has its receive thread (coap_client_recv_thread) that reads
 * the socket, times the retransmissions and runs every callback: the
 * response callback once per received block and once with a negative code
 * for a failure (-ETIMEDOUT after the retransmissions, -ECONNRESET for a
 * reset, -ECANCELED for a cancel, a socket error), and the payload
 * provider once per upload block. Callbacks may block the thread (they
 * delay only this client) and may cancel the client's requests.
 *
 * GET and FETCH ask for CONFIG_COAP_CLIENT_BLOCK_SIZE blocks from the first
 * request on unless the request carries a Block2 option of its own.
 *
 * The request record is copied at submission; a payload given by pointer
 * must stay valid until the request ends.
 */
#pragma once

#include <cstddef>
#include <cstdint>

#include "net/coap.h"
#include "net/socket.h"
#include "rtos/kernel.h"

inline constexpr size_t CONFIG_COAP_CLIENT_BLOCK_SIZE = 512;
inline constexpr size_t CONFIG_COAP_CLIENT_MAX_EXTRA_OPTIONS = 4;
inline constexpr size_t CONFIG_COAP_EXTENDED_OPTIONS_LEN_VALUE = 192;
inline constexpr size_t CONFIG_COAP_CLIENT_MAX_PATH_LENGTH = 160;
inline constexpr size_t CONFIG_COAP_CLIENT_MAX_REQUESTS = 2;
/* Room for the header, every option and one block. */
inline constexpr size_t CONFIG_COAP_CLIENT_MESSAGE_SIZE = 1600;
inline constexpr size_t CONFIG_COAP_CLIENT_STACK_SIZE = 2048;
inline constexpr int CONFIG_COAP_CLIENT_THREAD_PRIORITY = 14;
/* Wait of the cancel call, so that the receive thread reports first. */
inline constexpr int32_t CONFIG_COAP_CLIENT_CANCEL_WAIT_MS = 500;

struct coap_client_option {
  uint16_t code;
  uint16_t len;
  uint8_t value[CONFIG_COAP_EXTENDED_OPTIONS_LEN_VALUE];
};

/* One report to the response callback. */
struct coap_client_response_data {
  /* Response code (class * 32 + detail), or a negative errno. */
  int16_t result_code;
  /* The received message (null for a failure report). */
  const coap_packet *packet;
  /* Offset of this block's payload in the whole body. */
  size_t offset;
  const uint8_t *payload;
  size_t payload_len;
  /* No further report follows for this request (except Observe
   * notifications). */
  bool last_block;
};

using coap_client_response_cb_t = void (*)(const coap_client_response_data *data, void *user_data);

/* Upload provider: sets *payload and *len to the block that starts at
 * offset (at most CONFIG_COAP_CLIENT_BLOCK_SIZE bytes) and *last_block when
 * it completes the payload. 0, or a negative errno that fails the
 * request. May sleep (on the receive thread for all but the first block). */
using coap_client_payload_cb_t = int (*)(size_t offset, const uint8_t **payload, size_t *len, bool *last_block,
                                         void *user_data);

struct coap_client_request {
  coap_method method;
  bool confirmable;
  /* Resource, optionally followed by "?" and the query ("&"-separated);
   * split into Uri-Path and Uri-Query options. */
  char path[CONFIG_COAP_CLIENT_MAX_PATH_LENGTH + 1];
  coap_content_format fmt;
  const uint8_t *payload;
  size_t len;
  /* Used instead of payload when set. */
  coap_client_payload_cb_t payload_cb;
  coap_client_response_cb_t cb;
  coap_client_option options[CONFIG_COAP_CLIENT_MAX_EXTRA_OPTIONS];
  uint8_t num_options;
  void *user_data;
};

/* Client-private state of one request slot. */
struct coap_client_internal_request {
  /* Where the request came from: cancel of one request matches it. */
  const coap_client_request *origin;
  coap_client_request req;
  coap_transmission_parameters params;
  coap_pending pending;
  uint8_t token[COAP_TOKEN_MAX_LEN];
  uint16_t id;
  uint8_t state;
  /* Counts the slot's uses: a callback's request is told apart from a
   * later one in the same slot. */
  uint32_t gen;
  bool cancel_pending;
  bool observe;
  bool acked;
  /* Absolute deadline (uptime ms) of the whole exchange, 0 none. */
  int64_t deadline;
  /* Block-wise download and upload positions. */
  coap_block_context recv_blk;
  size_t send_offset;
  size_t send_len;
  bool send_last;
  bool send_blockwise;
  uint16_t msg_len;
  uint8_t msg[CONFIG_COAP_CLIENT_MESSAGE_SIZE];
};

struct coap_client {
  /* The socket; -1 for none. Its owner may set it. */
  int fd;
  net_sockaddr address;
  net_socklen_t socklen;
  bool has_address;
  const char *name;
  k_mutex lock;
  k_sem wake;
  /* The request whose callback runs now (receive thread only). */
  coap_client_internal_request *in_callback;
  coap_client_internal_request requests[CONFIG_COAP_CLIENT_MAX_REQUESTS];
  uint8_t recv_buf[CONFIG_COAP_CLIENT_MESSAGE_SIZE];
  k_thread thread;
  k_tid_t tid;
  k_thread_stack_t stack[1];
};

/* Prepares client and starts its receive thread (name may be null). Call
 * once per client. 0 or -EINVAL. */
int coap_client_init(coap_client *client, const char *name);

/* Submits req on sock, to addr (null: the connected peer), with params
 * (null: the defaults). 0; -EAGAIN when both request slots are busy;
 * -EINVAL for a bad request (path too long, too many options, option value
 * too long, no callback); -EALREADY when the client's other requests use
 * another socket; -ENOMEM when the options do not fit a message; a send
 * error as -errno. May sleep (the first upload block's provider). */
int coap_client_req(coap_client *client, int sock, const net_sockaddr *addr, const coap_client_request *req,
                    const coap_transmission_parameters *params);

/* Every request of the client ends with a -ECANCELED report (from the
 * receive thread), then the call waits CONFIG_COAP_CLIENT_CANCEL_WAIT_MS.
 * From the receive thread itself the request whose callback is running
 * gets no further report and the call does not wait. May sleep. */
void coap_client_cancel_requests(coap_client *client);
/* The same for the one request submitted from req. */
void coap_client_cancel_request(coap_client *client, const coap_client_request *req);

/* True while any request of the client is open. */
bool coap_client_has_ongoing_exchange(coap_client *client);

/* Extra option that asks for the response in blocks of
 * CONFIG_COAP_CLIENT_BLOCK_SIZE from the first one on. */
coap_client_option coap_client_option_initial_block2(void);

/* The receive thread's entry (p1: the client). */
void coap_client_recv_thread(void *p1, void *p2, void *p3);

/* Use of the clients' fixed buffers (each CONFIG_COAP_CLIENT_MESSAGE_SIZE
 * bytes): the longest message any client has built into a request slot and
 * the longest datagram any has received, since start. */
struct coap_client_buffer_use {
  size_t msg_peak;
  size_t recv_peak;
};
coap_client_buffer_use coap_client_buffer_use_get(void);
