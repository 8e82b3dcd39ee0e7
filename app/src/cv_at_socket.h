/*
 * Socket family: the socket table (8 slots), the set-up commands, payload
 * transfer inline and in data mode, send notifications, and the
 * asynchronous poll with automatic reception.
 *
 * Everything runs on cv_work_q apart from the modem's poll and send
 * callbacks (IPC interrupt), which only touch the atomic fields and
 * submit work; so the table needs no lock.
 */
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "cv_at_host.h"
#include "cv_at_shared.h"
#include "net/socket.h"
#include "rtos/kernel.h"

inline constexpr size_t CV_MAX_SOCKET_COUNT = 8;
/* The send time-out of a socket the host has not set one for, and of the
 * MQTT connection: a send to a peer that stops reading ends. */
inline constexpr int CV_SOCKET_SEND_TIMEOUT_S = 30;

enum cv_socket_role : uint16_t {
  AT_SOCKET_ROLE_CLIENT = 0,
  AT_SOCKET_ROLE_SERVER = 1,
};

enum cv_socketopt_operation : uint16_t {
  AT_SOCKETOPT_GET = 0,
  AT_SOCKETOPT_SET = 1,
};

enum at_sockopt : uint16_t {
  AT_SO_REUSEADDR = 2,
  AT_SO_RCVTIMEO = 20,
  AT_SO_SNDTIMEO = 21,
  AT_SO_SILENCE_ALL = 30,
  AT_SO_IP_ECHO_REPLY = 31,
  AT_SO_IPV6_ECHO_REPLY = 32,
  AT_SO_KEEPOPEN = 34,
  AT_SO_BINDTOPDN = 40,
  AT_SO_TCP_SRV_SESSTIMEO = 55,
  AT_SO_RAI = 61,
  AT_SO_IPV6_DELAYED_ADDR_REFRESH = 62,
};

enum at_sec_sockopt : uint16_t {
  AT_TLS_HOSTNAME = 2,
  AT_TLS_CIPHERSUITE_USED = 4,
  AT_TLS_PEER_VERIFY = 5,
  AT_TLS_SESSION_CACHE = 12,
  AT_TLS_SESSION_CACHE_PURGE = 13,
  AT_TLS_DTLS_CID = 14,
  AT_TLS_DTLS_CID_STATUS = 15,
  AT_TLS_DTLS_HANDSHAKE_TIMEO = 18,
  AT_TLS_DTLS_CONN_SAVE = 19,
  AT_TLS_DTLS_CONN_LOAD = 20,
  AT_TLS_DTLS_FRAG_EXT = 22,
};

enum cv_socket_mode : uint16_t {
  AT_SOCKET_MODE_UNFORMATTED = 0,
  AT_SOCKET_MODE_HEX = 1,
  AT_SOCKET_MODE_DATA = 2,
};

enum cv_socket_send_result_mode : int {
  AT_SOCKET_SEND_RESULT_DEFAULT = 0,
  AT_SOCKET_SEND_RESULT_NW_ACK_URC = 1,
};

/* Automatic reception (adr_flags bits). */
enum cv_socket_adr_flags : uint8_t {
  CV_ADR_DISABLE = 0,
  CV_ADR_AT_MODE = 1u << 0,
  CV_ADR_DATA_MODE = 1u << 1,
};

/* Poll state of one socket. */
struct cv_async_poll {
  uint8_t events;
  atomic_t revents;
  uint8_t delayed_revents;
  uint8_t xapoll_events;
  uint8_t xapoll_events_requested;
  uint8_t adr_flags;
  uint8_t disable : 1;
  uint8_t adr_hex : 1;
};

/* One network-acknowledgement result waiting for delivery. */
struct cv_send_ntf {
  atomic_t ready;
  int status;
  size_t bytes_sent;
};

/* One slot of the socket table; free while fd is -1. */
struct cv_socket {
  int type;
  uint16_t role;
  int32_t sec_tag;
  int family;
  int fd;
  uint16_t cid;
  uint16_t local_port;
  int send_flags;
  uint8_t send_cb_set : 1;
  uint8_t connected : 1;
  uint8_t listen : 1;
  cv_async_poll async_poll;
  cv_send_ntf send_ntf;
  modem_pipe *pipe;
  /* The channel whose receive without time-out waits on this socket. */
  cv_at_host_ctx *recv_wait_ctx;
  /* The channel whose "AT#XCONNECT" waits for its name look-up: a close
   * ends that command at once. Written by the connect's hold thread, read
   * by the close on cv_work_q. */
  std::atomic<cv_at_host_ctx *> lookup_ctx;
  /* Commands of any channel waiting on the slot (a send, a connect, an HTTP
   * body): the table owns the slot, and a close while one waits shuts the
   * socket down and leaves the slot to the last of them to free. */
  cv_shared shared;
};

/* Init step (APPLICATION): every slot free. */
int cv_at_socket_init(void);

/* The per-channel poll works the host creates with each context. */
void cv_at_socket_poll_work_handler(k_work *work);
void cv_at_socket_poll_idle_handler(k_work *work);
/* The per-channel delivery of network-acknowledgement results. */
void cv_at_socket_send_ntf_handler(k_work *work);
/* Gives the sockets whose channel has gone to pipe. Runs on cv_work_q. */
void cv_at_socket_adopt_orphans(modem_pipe *pipe);
/* The time-out of a channel's receive wait (cv_work_q). */
void cv_at_socket_recv_wait_timeout_handler(k_work *work);
/* The channel of ctx went while a receive of it waited: the receive ends
 * with it, without an answer, and its socket keeps what came. On
 * cv_work_q. */
void cv_at_socket_recv_wait_drop(cv_at_host_ctx *ctx);

/* Registers the slot with the modem for events (added to those already
 * registered); with update the requested notifications among them are
 * armed. 0 or -errno. Runs on cv_work_q. */
int update_poll_events(cv_socket *sock, uint8_t events, bool update);
/* Stores a notification request on sock (or, with none, on the current
 * channel and all its sockets) and registers it. 0 or -errno. */
int set_xapoll_events(cv_socket *sock, uint8_t events);
/* Clears the notification request of sock (what it armed stays armed), or,
 * with none, the requests and armed notifications of the current channel
 * and all its sockets. */
void xapoll_stop(cv_socket *sock);

/* The slot holding handle, or none. */
cv_socket *find_socket(int handle);

/* The slot holding handle, held for a command that waits on it (see
 * cv_at_shared.h), or none (no such slot, or it is being closed). */
cv_socket *cv_at_socket_hold(int handle);
/* Lets go of a hold; a close that came meanwhile closes the socket and
 * frees the slot now. */
void cv_at_socket_release(cv_socket *sock);

/* One receive into the channel of sock (also automatic reception). 0 or
 * -errno. Runs on cv_work_q; may sleep. */
int do_recv(cv_socket *sock, int timeout, int flags, uint16_t mode, size_t max_len);
int do_recvfrom(cv_socket *sock, int timeout, int flags, uint16_t mode, size_t max_len);

/* The family's data-mode handler. */
int socket_datamode_callback(uint8_t op, const uint8_t *data, int len, uint8_t flags);
