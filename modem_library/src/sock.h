/*
 * The IP client's internals shared by its socket and option units: the
 * socket record, the request context behind a result cookie, the wire
 * numbering and the record helpers.
 */
#pragma once

#include <cstdint>

#include "rpc.h"
#include "vlk_socket.h"

namespace vlk_sock {

inline constexpr size_t kSocketCount = 8;
inline constexpr int32_t kHandleFree = 0x1F11E;
inline constexpr int32_t kHandleReserved = -1;
inline constexpr int32_t kHandleClosed = static_cast<int32_t>(0xDEADF11E);

/* Record flags. */
inline constexpr uint8_t kFlagClosedByModem = 1u << 0;
inline constexpr uint8_t kFlagConnecting = 1u << 1;
inline constexpr uint8_t kFlagConnected = 1u << 2;
inline constexpr uint8_t kFlagTlsAttaching = 1u << 3;
inline constexpr uint8_t kFlagTlsDone = 1u << 4;
inline constexpr uint8_t kFlagFlowControl = 1u << 5;
inline constexpr uint8_t kFlagApnRateControl = 1u << 6;
inline constexpr uint8_t kFlagStreamLost = 1u << 7;

inline constexpr uint8_t kTlsRoleClient = 2;
inline constexpr uint8_t kTlsRoleServer = 1;

/* Wire option levels. */
inline constexpr uint32_t kWireLevelSocket = 8;
inline constexpr uint32_t kWireLevelTcp = 1;
inline constexpr uint32_t kWireLevelIp = 4;
inline constexpr uint32_t kWireLevelIpv6 = 6;
inline constexpr uint32_t kWireLevelTls = 256;
inline constexpr uint32_t kWireLevelPdn = 512;

/* Message ids. */
inline constexpr uint16_t kReqSocket = 0x7001;
inline constexpr uint16_t kReqConnect = 0x7002;
inline constexpr uint16_t kReqSetopt = 0x7003;
inline constexpr uint16_t kReqGetopt = 0x7004;
inline constexpr uint16_t kReqBind = 0x7005;
inline constexpr uint16_t kReqSend = 0x7006;
inline constexpr uint16_t kReqSendto = 0x7007;
inline constexpr uint16_t kReqListen = 0x7008;
inline constexpr uint16_t kReqClose = 0x7009;
inline constexpr uint16_t kReqAccept = 0x700C;
inline constexpr uint16_t kReqGetaddrinfo = 0x700D;
inline constexpr uint16_t kReqTlsAttach = 0x7081;
inline constexpr uint16_t kRespOffset = 0x1000;
inline constexpr uint16_t kRespTlsAttach = 0x8081;
inline constexpr uint16_t kNtfData = 0x9001;
inline constexpr uint16_t kNtfIncoming = 0x9002;
inline constexpr uint16_t kNtfError = 0x9003;
inline constexpr uint16_t kNtfModemStatus = 0x9004;
inline constexpr uint16_t kNtfSendDone = 0x9005;
inline constexpr uint16_t kNtfTlsResult = 0x9082;

struct packet {
  packet *next;
  uint8_t *data; /* in the receive region */
  uint16_t len;
  uint16_t consumed;
  vlk_sockaddr *addr; /* library heap, or null */
};
static_assert(sizeof(packet) == 16);

struct record {
  volatile int32_t handle;
  packet *head;
  packet *tail;
  int32_t family;
  int32_t type;
  int32_t protocol;
  volatile int32_t error;
  volatile int32_t refs;
  volatile uint8_t flags;
  volatile uint8_t pdn_flag;
  volatile uint8_t pending_conns;
  vlk_timeval rcvtimeo;
  vlk_timeval sndtimeo;
  uint8_t rai;
  vlk_modem_pollcb pollcb;
  vlk_modem_sendcb sendcb;
  uint32_t file_flags;
  char *hostname;
  uint8_t tls_role;
  uint8_t session_cache;
  uint8_t peer_verify;
  uint8_t sec_tag_count;
  uint32_t sec_tags[VLK_SEC_TAG_MAX];
  /* A close the caller gave up on before it reached the modem: the record
   * keeps the modem's handle and owes the modem its close (kCloseOwed*). */
  volatile uint8_t close_owed;
  int32_t owed_handle;
};

/* States of a record's owed close. */
inline constexpr uint8_t kCloseOwedNone = 0;
inline constexpr uint8_t kCloseOwedWaiting = 1; /* no message yet */
inline constexpr uint8_t kCloseOwedSent = 2;    /* the modem's answer releases the record */

/* What a waiting request gets back beside the status: the result cookie
 * is the first member, so the response handler finds the rest from the
 * cookie address it echoes. */
struct request {
  uint32_t cookie;
  uint32_t value;         /* new handle, bytes sent, record count, option length */
  void *data;             /* look-up response payload (receive region) */
  uint32_t data_len;
  rpc_client_msg *msg;    /* the request (get-option reads its data length) */
  uint8_t peer[20];       /* accept: the peer address in wire form */
};

/* Record of an open handle; null when none. Callable from an interrupt. */
record *find(int fd);
/* Sets a flag bit / clears one (atomic against the interrupt). */
inline void flag_set(record *r, uint8_t f) { __atomic_fetch_or(&r->flags, f, __ATOMIC_SEQ_CST); }
inline void flag_clear(record *r, uint8_t f) { __atomic_fetch_and(&r->flags, static_cast<uint8_t>(~f), __ATOMIC_SEQ_CST); }
inline bool flag(const record *r, uint8_t f) { return (r->flags & f) != 0; }

/* Sets errno and returns -1. */
int fail(int err);
/* Sends a request with a result cookie and waits; 0 or a positive errno. May sleep. */
int forward(uint16_t msg_id, rpc_client_msg *msg, request *req);
/* Re-runs the poll callback of a record (after registration). Callable
 * from an interrupt; invoked with the data event masked by threads. */
void pollcb_run(record *r);
/* Sends the empty release-assistance packet of RAI value 1. May sleep. */
ssize_t rai_no_data_send(int fd);

}  // namespace vlk_sock
