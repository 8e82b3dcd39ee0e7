/*
 * IP client (RPC client 4): owns the socket records, the requests and
 * waits of socket, connect, bind, listen, accept, send, receive and close,
 * the TLS attach, poll and its callback, the handling of the modem's socket
 * notifications, name look-up and the modem-status to errno table.
 */
#include <algorithm>
#include <array>
#include <cstring>

#include "rtos/errno.h"
#include "sock.h"
#include "vlk_modem_internal.h"
#include "vlk_modem_os.h"

namespace vlk_sock {
namespace {

constexpr int32_t kStatusTableSize = 113;

/* Modem status -> errno; -1 marks a status outside the table. */
constexpr auto kStatusToErrno = [] {
  std::array<int, kStatusTableSize> t{};
  t.fill(-1);
  t[0] = 0;
  t[1] = ENOMEM;
  t[2] = ENOBUFS;
  for (int s : {3, 21, 24, 107, 110, 111}) {
    t[s] = EAGAIN;
  }
  t[4] = ENETUNREACH;
  t[5] = t[10] = ENOTCONN;
  t[6] = t[13] = EINVAL;
  t[7] = EADDRINUSE;
  t[8] = EALREADY;
  t[9] = EISCONN;
  t[11] = t[17] = ECONNABORTED;
  t[12] = ECONNRESET;
  t[14] = ETIMEDOUT;
  t[15] = t[16] = ENETDOWN;
  t[18] = t[22] = ECANCELED;
  t[19] = t[108] = EMSGSIZE;
  t[20] = EACCES;
  t[23] = EHOSTUNREACH;
  t[25] = EBADF;
  t[26] = EBUSY;
  t[27] = ECOMM;
  for (int s = 100; s <= 106; s++) {
    t[s] = ECONNREFUSED;
  }
  t[109] = EPROTO;
  t[112] = EOPNOTSUPP;
  return t;
}();

constexpr int32_t kStatusResetByPeer = 105;
constexpr size_t kTlsSendMax = 2048;
constexpr int32_t kLookupSlotWaitMs = 4000;
/* How long a look-up waits for the modem's answer. */
constexpr int32_t kLookupWaitMs = 30000;
constexpr size_t kLookupSlots = 3;
constexpr uint32_t kAckTimeoutMaxS = 600;
constexpr uint32_t kFlagsWaitAck = 1u << 6;
constexpr uint32_t kFlagsSendCb = 1u << 7;
constexpr uint32_t kRaiWire[] = {0, 0x02000000, 0x01000000, 0x04000000, 0x08000000, 0x10000000};

std::array<record, kSocketCount> socket;
/* The look-ups in flight: a slot is the caller's while it waits, and stays
 * with the modem when the caller gave up, until the late answer comes and
 * the interrupt side frees it and gives back its count of
 * getaddrinfo_sem. */
enum lookup_state : uint8_t { LOOKUP_FREE, LOOKUP_WAITING, LOOKUP_ANSWERED, LOOKUP_ABANDONED };
struct lookup_slot {
  request req;
  uint8_t state;
};
std::array<lookup_slot, kLookupSlots> lookups;
void *getaddrinfo_sem;
void *tls_sem;
bool data_service_enabled;

bool is_stream(const record *r) { return r->type == VLK_SOCK_STREAM; }
bool is_tls(const record *r) { return r->protocol == VLK_IPPROTO_TLS_1_2 || r->protocol == VLK_IPPROTO_DTLS_1_2; }
bool at_eos(const record *r) { return is_stream(r) && r->error == ENOTCONN; }
bool is_closed(const record *r) { return r->handle == kHandleClosed || flag(r, kFlagClosedByModem); }
/* A pending error that is not the end of a stream. */
int real_error(const record *r) { return at_eos(r) ? 0 : r->error; }

uint32_t wire_family(int family) { return family == VLK_AF_PACKET ? 5 : static_cast<uint32_t>(family); }

uint32_t wire_protocol(int type, int protocol) {
  switch (protocol) {
    case VLK_IPPROTO_TCP:
    case VLK_IPPROTO_TLS_1_2:
      return 1;
    case VLK_IPPROTO_UDP:
    case VLK_IPPROTO_DTLS_1_2:
      return 2;
    case 0:
      return type == VLK_SOCK_STREAM ? 1 : type == VLK_SOCK_DGRAM ? 2 : 0;
    default:
      return 0;
  }
}

/* Time-out in ms of a {seconds, microseconds} value; all zero = forever. */
int32_t timeout_ms(const vlk_timeval &tv) {
  if (tv.tv_sec == 0 && tv.tv_usec == 0) {
    return VLK_MODEM_OS_FOREVER;
  }
  int64_t ms = int64_t{tv.tv_sec} * 1000 + tv.tv_usec / 1000;
  return static_cast<int32_t>(std::clamp<int64_t>(ms, 1, INT32_MAX));
}

/* Address length the socket's family asks for. */
vlk_socklen_t family_addr_len(int family) {
  return family == VLK_AF_INET6 ? sizeof(vlk_sockaddr_in6) : sizeof(vlk_sockaddr_in);
}

/* Writes the wire form {port, length, 0, address} (at most 20 bytes). */
void addr_to_wire(const vlk_sockaddr *a, uint8_t *out) {
  std::memset(out, 0, 20);
  if (a->sa_family == VLK_AF_INET6) {
    auto *in6 = reinterpret_cast<const vlk_sockaddr_in6 *>(a);
    std::memcpy(out, &in6->sin6_port, 2);
    out[2] = 16;
    std::memcpy(out + 4, in6->sin6_addr, 16);
  } else {
    auto *in = reinterpret_cast<const vlk_sockaddr_in *>(a);
    std::memcpy(out, &in->sin_port, 2);
    out[2] = 4;
    std::memcpy(out + 4, in->sin_addr, 4);
  }
}

/* Builds a library address from a port and 4 or 16 address bytes into
 * storage of 22 bytes; returns its length (0 for other lengths). */
vlk_socklen_t addr_from_wire(uint16_t port, uint8_t len, const uint8_t *bytes, void *out) {
  if (len == 4) {
    vlk_sockaddr_in in{VLK_AF_INET, port, {}};
    std::memcpy(in.sin_addr, bytes, 4);
    std::memcpy(out, &in, sizeof(in));
    return sizeof(in);
  }
  if (len == 16) {
    vlk_sockaddr_in6 in6{VLK_AF_INET6, port, {}, 0};
    std::memcpy(in6.sin6_addr, bytes, 16);
    std::memcpy(out, &in6, sizeof(in6));
    return sizeof(in6);
  }
  return 0;
}

/* Copies an address cut to the caller's length and reports its full length. */
void addr_copy_out(const void *addr, vlk_socklen_t len, vlk_sockaddr *out, vlk_socklen_t *out_len) {
  if (!out || !out_len) {
    return;
  }
  std::memcpy(out, addr, std::min(len, *out_len));
  *out_len = len;
}

/* Takes a free record for a socket request: handle reserved. */
record *reserve() {
  for (auto &r : socket) {
    int32_t expected = kHandleFree;
    if (__atomic_compare_exchange_n(&r.handle, &expected, kHandleReserved, false, __ATOMIC_ACQ_REL,
                                    __ATOMIC_ACQUIRE)) {
      int32_t h = r.handle;
      std::memset(static_cast<void *>(&r), 0, sizeof(r));
      r.handle = h;
      r.refs = 1;
      r.tls_role = kTlsRoleClient;
      r.peer_verify = VLK_SEC_PEER_VERIFY_REQUIRED;
      return &r;
    }
  }
  return nullptr;
}

void unreserve(record *r) { __atomic_store_n(&r->handle, kHandleFree, __ATOMIC_RELEASE); }

void ref_get(record *r) { __atomic_fetch_add(&r->refs, 1, __ATOMIC_SEQ_CST); }

/* Drops a reference; the last one frees the record. Callable from an interrupt. */
void ref_put(record *r) {
  if (__atomic_sub_fetch(&r->refs, 1, __ATOMIC_SEQ_CST) == 0) {
    __atomic_store_n(&r->handle, kHandleFree, __ATOMIC_RELEASE);
  }
}

void packet_free(packet *p) {
  if (p->data) {
    rpc_client_msg_data_rx_free(p->data);
  }
  vlk_modem_os_free(p->addr);
  vlk_modem_os_free(p);
}

/* Unlinks the head packet. Invoked with the data event masked. */
void packet_pop_locked(record *r) {
  packet *p = r->head;
  r->head = p->next;
  if (!r->head) {
    r->tail = nullptr;
  }
  packet_free(p);
}

/* Releases a record locally (_sock_close): queued data, host name, and
 * one reference. Callable from an interrupt. */
void sock_release(record *r) {
  rpc_client_data_rx_suspend();
  while (r->head) {
    packet_pop_locked(r);
  }
  rpc_client_data_rx_resume();
  vlk_modem_os_free(r->hostname);
  r->hostname = nullptr;
  __atomic_store_n(&r->handle, kHandleClosed, __ATOMIC_RELEASE);
  ref_put(r);
}

/* A close that could not reach the modem: no caller finds the record any
 * more, its data is dropped, and it keeps its reference and the modem's
 * handle until the owed close has been answered. */
void close_owe(record *r) {
  r->owed_handle = r->handle;
  __atomic_store_n(&r->close_owed, kCloseOwedWaiting, __ATOMIC_SEQ_CST);
  rpc_client_data_rx_suspend();
  __atomic_store_n(&r->handle, kHandleClosed, __ATOMIC_RELEASE);
  while (r->head) {
    packet_pop_locked(r);
  }
  rpc_client_data_rx_resume();
}

/* The record whose owed close for the modem's handle went out; null when
 * none. Callable from an interrupt. */
record *find_owed(int32_t handle) {
  for (auto &r : socket) {
    if (r.close_owed == kCloseOwedSent && r.owed_handle == handle && r.handle == kHandleClosed) {
      return &r;
    }
  }
  return nullptr;
}

/* Sends the owed closes while messages are free. Nobody waits for them:
 * the modem's answer releases the record. */
void owed_closes_send() {
  if (!vlk_modem_state_is_initialized()) {
    return;
  }
  for (auto &r : socket) {
    uint8_t expected = kCloseOwedWaiting;
    if (!__atomic_compare_exchange_n(&r.close_owed, &expected, kCloseOwedSent, false, __ATOMIC_ACQ_REL,
                                     __ATOMIC_ACQUIRE)) {
      continue;
    }
    rpc_client_msg *msg = rpc_client_msg_alloc(8, 0);
    if (!msg) {
      __atomic_store_n(&r.close_owed, kCloseOwedWaiting, __ATOMIC_SEQ_CST);
      return;
    }
    msg->param.words[0] = 0;
    msg->param.words[1] = static_cast<uint32_t>(r.owed_handle);
    rpc_client_msg_send(RPC_CLIENT_IP, kReqClose, msg);
  }
}

/* Evaluates poll events for a record (handle known valid). */
short poll_events(const record *r, short asked) {
  if (is_closed(r)) {
    return VLK_POLLNVAL;
  }
  short rev = 0;
  if (real_error(r)) {
    rev |= VLK_POLLERR;
  } else if (at_eos(r)) {
    rev |= VLK_POLLHUP;
  }
  if ((asked & VLK_POLLIN) && (r->head || r->pending_conns || at_eos(r))) {
    rev |= VLK_POLLIN;
  }
  bool writable = !flag(r, kFlagFlowControl) && (!is_stream(r) || flag(r, kFlagConnected)) && !r->error &&
                  (!is_tls(r) || flag(r, kFlagTlsDone));
  if ((asked & VLK_POLLOUT) && writable) {
    rev |= VLK_POLLOUT;
  }
  return rev;
}

/* Sends the TLS attach for a record and, when blocking, waits for the
 * handshake. 0 or a positive errno (0 at once for timeout 0). May sleep
 * unless timeout is 0; callable from an interrupt with timeout 0. */
int tls_attach(record *r, int32_t timeout) {
  if (vlk_modem_os_sem_take(tls_sem, timeout) != 0) {
    if (timeout == 0) {
      r->error = EBUSY;
      return EBUSY;
    }
    return ETIMEDOUT;
  }
  size_t name_len = r->hostname ? std::strlen(r->hostname) + 1 : 0;
  rpc_client_msg *msg = rpc_client_msg_alloc(12 + 4 * r->sec_tag_count, name_len);
  if (!msg) {
    vlk_modem_os_sem_give(tls_sem);
    if (timeout == 0) {
      r->error = ENOBUFS;
    }
    return ENOBUFS;
  }
  msg->param.words[0] = 0;
  msg->param.words[1] = static_cast<uint32_t>(r->handle);
  msg->param.bytes[8] = r->tls_role;
  msg->param.bytes[9] = r->session_cache;
  msg->param.bytes[10] = r->peer_verify;
  msg->param.bytes[11] = r->sec_tag_count;
  std::memcpy(&msg->param.bytes[12], r->sec_tags, 4 * r->sec_tag_count);
  if (name_len) {
    std::memcpy(rpc_client_msg_data(msg), r->hostname, name_len);
  }
  /* Marked before sending: the handshake result may arrive before the
   * send returns. */
  flag_set(r, kFlagTlsAttaching);
  rpc_client_msg_send(RPC_CLIENT_IP, kReqTlsAttach, msg);
  if (timeout == 0) {
    return 0;
  }
  while (flag(r, kFlagTlsAttaching)) {
    int err = vlk_modem_os_timedwait(VLK_MODEM_OS_EVENT_DATA, &timeout);
    if (err == -EAGAIN) {
      return ETIMEDOUT;
    }
    if (err) {
      return -err;
    }
  }
  return real_error(r);
}

/* Ends a TLS attach: the flag and the handshake slot. Callable from an interrupt. */
void tls_attach_end(record *r) {
  if (flag(r, kFlagTlsAttaching)) {
    flag_clear(r, kFlagTlsAttaching);
    vlk_modem_os_sem_give(tls_sem);
  }
}

/* Modem status notification 0x9004. Callable from an interrupt. */
void modem_status(int32_t handle, uint32_t kind) {
  record *r = find(handle);
  switch (kind) {
    case 0:
    case 1:
    case 4:
      if (r) {
        kind == 0 ? flag_clear(r, kFlagApnRateControl) : flag_set(r, kFlagApnRateControl);
      }
      break;
    case 2:
    case 3:
      for (auto &s : socket) {
        if (find(s.handle) == &s) {
          kind == 2 ? flag_clear(&s, kFlagFlowControl) : flag_set(&s, kFlagFlowControl);
          pollcb_run(&s);
        }
      }
      return;
    case 7:
    case 8:
      if (r) {
        r->pdn_flag = kind == 8 ? 1 : 0;
      }
      break;
    default:
      return;
  }
  if (r) {
    pollcb_run(r);
  }
}

/* Queues a data notification's payload. Callable from an interrupt. */
void data_received(record *r, const rpc_client_msg *msg, void *data) {
  if (flag(r, kFlagStreamLost)) {
    if (data) {
      rpc_client_msg_data_rx_free(data);
    }
    return;
  }
  uint32_t w1 = msg->param.words[1];
  auto alen = static_cast<uint8_t>(w1 >> 16);
  auto *p = static_cast<packet *>(vlk_modem_os_alloc(sizeof(packet)));
  void *addr = nullptr;
  if (p && alen) {
    addr = vlk_modem_os_alloc(alen == 16 ? sizeof(vlk_sockaddr_in6) : sizeof(vlk_sockaddr_in));
  }
  if (!p || (alen && !addr)) {
    vlk_modem_os_free(p);
    vlk_modem_os_free(addr);
    if (data) {
      rpc_client_msg_data_rx_free(data);
    }
    if (is_stream(r)) {
      flag_set(r, kFlagStreamLost);
      r->error = ENOMEM;
    }
    return;
  }
  if (addr && !addr_from_wire(static_cast<uint16_t>(w1), alen, &msg->param.bytes[8], addr)) {
    vlk_modem_os_free(addr);
    addr = nullptr;
  }
  *p = {nullptr, static_cast<uint8_t *>(data), static_cast<uint16_t>(data ? msg->data_len : 0), 0,
        static_cast<vlk_sockaddr *>(addr)};
  if (r->tail) {
    r->tail->next = p;
  } else {
    r->head = p;
  }
  r->tail = p;
}

/* Whether an accept's answer took its connection out of the modem's
 * queue. */
bool accept_dequeued(int32_t status) {
  if (status == 0) {
    return true;
  }
  int err = rpc_error_to_vlk_errno(status);
  return err == ECONNABORTED || err == ECONNRESET;
}

bool lookup_move(lookup_slot *slot, uint8_t from, uint8_t to) {
  return __atomic_compare_exchange_n(&slot->state, &from, to, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
}

/* The look-up slot of a request; null when it is none. */
lookup_slot *lookup_of(request *req) {
  for (auto &slot : lookups) {
    if (&slot.req == req) {
      return &slot;
    }
  }
  return nullptr;
}

/* Takes a free look-up slot (the caller holds a count of
 * getaddrinfo_sem, so one is free). */
lookup_slot *lookup_take() {
  for (auto &slot : lookups) {
    if (lookup_move(&slot, LOOKUP_FREE, LOOKUP_WAITING)) {
      slot.req = {};
      return &slot;
    }
  }
  return nullptr;
}

void lookup_free(lookup_slot *slot) {
  __atomic_store_n(&slot->state, LOOKUP_FREE, __ATOMIC_RELEASE);
  vlk_modem_os_sem_give(getaddrinfo_sem);
}

/* Responses with a result cookie. Callable from an interrupt. */
void response(rpc_client_msg *msg, uint16_t msg_id, void *data) {
  auto *req = reinterpret_cast<request *>(res_cookie_get(msg));
  bool lookup = msg_id >= kReqGetaddrinfo + kRespOffset;
  lookup_slot *slot = lookup ? lookup_of(req) : nullptr;
  if (slot && !lookup_move(slot, LOOKUP_WAITING, LOOKUP_ANSWERED)) {
    /* Its caller gave up: the answer goes, and the slot comes free. */
    if (slot->state == LOOKUP_ABANDONED) {
      lookup_free(slot);
    }
    if (data) {
      rpc_client_msg_data_rx_free(data);
    }
    return;
  }
  record *r = lookup ? nullptr : find(static_cast<int32_t>(msg->param.words[1]));
  switch (msg_id) {
    case kReqSocket + kRespOffset:
    case kReqSend + kRespOffset:
    case kReqSendto + kRespOffset:
      if (req) {
        req->value = msg->param.words[3];
      }
      break;
    case kReqAccept + kRespOffset:
      if (req) {
        req->value = msg->param.words[3];
        std::memcpy(req->peer, &msg->param.bytes[16], std::min<size_t>(20, RPC_PARAM_SIZE - 16));
      }
      /* An accepted connection leaves the queue, and so does one the
       * modem reports gone (its peer aborted or reset it before the
       * accept); any other failure leaves it waiting in the modem. */
      if (r && r->pending_conns && accept_dequeued(static_cast<int32_t>(msg->param.words[2]))) {
        __atomic_fetch_sub(&r->pending_conns, 1, __ATOMIC_SEQ_CST);
      }
      break;
    case kReqGetopt + kRespOffset:
      /* The modem wrote the value's length into the request, which it has
       * handed back already; the request's hold kept it from being reused. */
      if (req && req->msg) {
        req->value = req->msg->data_len;
        rpc_client_msg_hold_end(req->msg);
      }
      break;
    case kReqGetaddrinfo + kRespOffset:
    case kReqGetaddrinfo + kRespOffset + 1:
    case kReqGetaddrinfo + kRespOffset + 2:
      if (req) {
        req->value = msg->param.words[3];
        req->data = data;
        req->data_len = msg->data_len;
        data = nullptr;
      }
      break;
    case kReqClose + kRespOffset:
      if (!r) {
        r = find_owed(static_cast<int32_t>(msg->param.words[1]));
      }
      if (r) {
        __atomic_store_n(&r->close_owed, kCloseOwedNone, __ATOMIC_SEQ_CST);
        flag_set(r, kFlagClosedByModem);
        tls_attach_end(r);
        flag_clear(r, kFlagConnecting);
        pollcb_run(r);
        sock_release(r);
        r = nullptr;
      }
      break;
    default:
      break;
  }
  if (data) {
    rpc_client_msg_data_rx_free(data);
  }
  if (req) {
    res_forward(msg);
  }
  if (r) {
    pollcb_run(r);
  }
}

}  // namespace

record *find(int fd) {
  if (fd < 0 || fd == kHandleFree) {
    return nullptr;
  }
  for (auto &r : socket) {
    if (r.handle == fd) {
      return &r;
    }
  }
  return nullptr;
}

int fail(int err) {
  vlk_modem_os_errno_set(err);
  return -1;
}

int forward(uint16_t msg_id, rpc_client_msg *msg, request *req) {
  req->msg = msg;
  return _req_forward(msg_id, msg, &req->cookie);
}

void pollcb_run(record *r) {
  vlk_modem_pollcb cb = r->pollcb;
  if (!cb.callback) {
    return;
  }
  vlk_pollfd pfd{r->handle, cb.events, poll_events(r, cb.events)};
  if (!pfd.revents) {
    return;
  }
  if (cb.oneshot) {
    r->pollcb = {};
  }
  cb.callback(&pfd);
}

ssize_t rai_no_data_send(int fd) { return vlk_sendto(fd, nullptr, 0, 0, nullptr, 0); }

}  // namespace vlk_sock

using namespace vlk_sock;

int rpc_error_to_vlk_errno(int32_t status) {
  /* The table leaves gaps; a status the modem does not document must not
   * reach errno (which takes only positive values) as a tagged value. */
  if (status < 0 || status >= kStatusTableSize || kStatusToErrno[status] < 0) {
    return EIO;
  }
  return kStatusToErrno[status];
}

int rpc_ip_init(void) {
  for (auto &r : socket) {
    std::memset(static_cast<void *>(&r), 0, sizeof(r));
    r.handle = kHandleFree;
  }
  for (auto &slot : lookups) {
    slot = {};
  }
  if (vlk_modem_os_sem_init(&getaddrinfo_sem, kLookupSlots, kLookupSlots) != 0 ||
      vlk_modem_os_sem_init(&tls_sem, 1, 1) != 0) {
    return -ENOLCK;
  }
  data_service_enabled = true;
  return 0;
}

int rpc_ip_deinit(void) {
  for (auto &r : socket) {
    /* An owed close goes with the modem: its record is released too. */
    const bool owed = r.handle == kHandleClosed && r.close_owed != kCloseOwedNone;
    if (owed || (r.handle != kHandleFree && r.handle != kHandleReserved && r.handle != kHandleClosed)) {
      r.close_owed = kCloseOwedNone;
      sock_release(&r);
    }
  }
  data_service_enabled = false;
  return 0;
}

void rpc_ip_event_handler(rpc_client_msg *msg, uint16_t msg_id) {
  void *data = rpc_client_msg_data(msg);
  auto w = [msg](size_t i) { return msg->param.words[i]; };

  if (msg_id >= 0x8001 && msg_id <= 0x800F && msg_id != kReqConnect + kRespOffset) {
    response(msg, msg_id, data);
    return;
  }
  if (msg_id == kNtfModemStatus) {
    if (data) {
      rpc_client_msg_data_rx_free(data);
    }
    modem_status(static_cast<int32_t>(w(0)), w(1));
    return;
  }
  int32_t handle = static_cast<int32_t>(msg_id == kReqConnect + kRespOffset || msg_id == kRespTlsAttach ? w(1) : w(0));
  record *r = find(handle);
  if (!r) {
    if (data) {
      rpc_client_msg_data_rx_free(data);
    }
    return;
  }
  switch (msg_id) {
    case kReqConnect + kRespOffset: {
      int err = rpc_error_to_vlk_errno(static_cast<int32_t>(w(2)));
      if (err) {
        r->error = err;
      } else if (is_tls(r)) {
        if (w(0)) {
          (void)tls_attach(r, 0);
        }
      } else {
        flag_set(r, kFlagConnected);
      }
      flag_clear(r, kFlagConnecting);
      break;
    }
    case kNtfData:
      data_received(r, msg, data);
      data = nullptr;
      break;
    case kNtfIncoming:
      __atomic_fetch_add(&r->pending_conns, 1, __ATOMIC_SEQ_CST);
      break;
    case kNtfError: {
      auto status = static_cast<int32_t>(w(1));
      r->error = status == kStatusResetByPeer ? ECONNRESET : rpc_error_to_vlk_errno(status);
      flag_clear(r, kFlagConnecting);
      tls_attach_end(r);
      break;
    }
    case kNtfSendDone:
      if (r->sendcb.callback) {
        vlk_modem_sendcb_params p{r->handle, rpc_error_to_vlk_errno(static_cast<int32_t>(w(1))), w(2)};
        r->sendcb.callback(&p);
      }
      break;
    case kRespTlsAttach:
      if (w(2)) {
        r->error = rpc_error_to_vlk_errno(static_cast<int32_t>(w(2)));
        tls_attach_end(r);
      }
      break;
    case kNtfTlsResult:
      if (w(1)) {
        r->error = rpc_error_to_vlk_errno(static_cast<int32_t>(w(1)));
      } else {
        flag_set(r, kFlagConnected | kFlagTlsDone);
      }
      tls_attach_end(r);
      break;
    default:
      break;
  }
  if (data) {
    rpc_client_msg_data_rx_free(data);
  }
  pollcb_run(r);
}

int vlk_socket(int family, int type, int protocol) {
  if (!vlk_modem_state_is_initialized()) {
    return fail(EPERM);
  }
  if (!data_service_enabled) {
    return fail(EACCES);
  }
  if (family < VLK_AF_INET || family > VLK_AF_PACKET) {
    return fail(EAFNOSUPPORT);
  }
  switch (protocol) {
    case 0:
    case VLK_IPPROTO_TCP:
    case VLK_IPPROTO_UDP:
    case VLK_IPPROTO_RAW:
    case VLK_IPPROTO_TLS_1_2:
    case VLK_IPPROTO_DTLS_1_2:
      break;
    default:
      return fail(EPROTONOSUPPORT);
  }
  if (type < VLK_SOCK_STREAM || type > VLK_SOCK_RAW) {
    return fail(EPROTOTYPE);
  }
  bool pair_ok = protocol == 0 ||
                 ((protocol == VLK_IPPROTO_TCP || protocol == VLK_IPPROTO_TLS_1_2) && type == VLK_SOCK_STREAM) ||
                 ((protocol == VLK_IPPROTO_UDP || protocol == VLK_IPPROTO_DTLS_1_2) && type == VLK_SOCK_DGRAM) ||
                 (protocol == VLK_IPPROTO_RAW && type == VLK_SOCK_RAW);
  if (!pair_ok) {
    return fail(EPROTOTYPE);
  }
  owed_closes_send();
  record *r = reserve();
  if (!r) {
    return fail(ENFILE);
  }
  rpc_client_msg *msg = rpc_client_msg_alloc(20, 0);
  if (!msg) {
    unreserve(r);
    return fail(ENOBUFS);
  }
  msg->param.words[1] = static_cast<uint32_t>(kHandleReserved);
  msg->param.words[2] = wire_family(family);
  msg->param.words[3] = static_cast<uint32_t>(type);
  msg->param.words[4] = wire_protocol(type, protocol);
  request req{};
  int err = forward(kReqSocket, msg, &req);
  if (err) {
    unreserve(r);
    return fail(err);
  }
  r->family = family;
  r->type = type;
  r->protocol = protocol;
  __atomic_store_n(&r->handle, static_cast<int32_t>(req.value), __ATOMIC_RELEASE);
  return r->handle;
}

int vlk_close(int fd) {
  owed_closes_send();
  record *r = find(fd);
  if (!r) {
    return fail(EBADF);
  }
  if (!vlk_modem_state_is_initialized()) {
    sock_release(r);
    return 0;
  }
  /* The caller lets go of the handle whatever the result. A close waits
   * for a message to come free as a send does, for the socket's send
   * time-out (none: as long as a send's acknowledgement may take). A close
   * that gives up (ENOBUFS) leaves the record owing the modem its close,
   * which the next socket call sends once a message is free: neither the
   * record nor the modem's socket is left with nothing that could close
   * them. The modem stopping releases the record at once. */
  int32_t timeout = r->sndtimeo.tv_sec == 0 && r->sndtimeo.tv_usec == 0
                        ? static_cast<int32_t>(kAckTimeoutMaxS * 1000)
                        : timeout_ms(r->sndtimeo);
  rpc_client_msg *msg;
  while (!(msg = rpc_client_msg_alloc(8, 0))) {
    const int rc = vlk_modem_os_timedwait(VLK_MODEM_OS_EVENT_CTRL, &timeout);
    if (rc == -ESHUTDOWN) {
      if (find(fd) == r) {
        sock_release(r);
      }
      return 0;
    }
    if (rc == -EAGAIN) {
      if (find(fd) == r) {
        close_owe(r);
      }
      return fail(ENOBUFS);
    }
  }
  msg->param.words[1] = static_cast<uint32_t>(fd);
  request req{};
  int err = forward(kReqClose, msg, &req);
  if (err == ESHUTDOWN) {
    /* The modem went away: nothing will answer for this record. */
    if (find(fd) == r) {
      sock_release(r);
    }
    return 0;
  }
  return err == 0 || err == EINVAL ? 0 : fail(err);
}

int vlk_connect(int fd, const vlk_sockaddr *address, vlk_socklen_t address_len) {
  record *r = find(fd);
  if (!r) {
    return fail(EBADF);
  }
  /* The error of an earlier attempt that did not connect is that
   * attempt's: a new one starts afresh, and the modem answers it. */
  if (real_error(r) && !flag(r, kFlagConnected) && !flag(r, kFlagConnecting) && !is_closed(r)) {
    r->error = 0;
  }
  if (real_error(r)) {
    return fail(r->error);
  }
  if (flag(r, kFlagConnected)) {
    return fail(EISCONN);
  }
  if (flag(r, kFlagConnecting)) {
    return fail(EALREADY);
  }
  if (!address) {
    return fail(EFAULT);
  }
  if (address->sa_family != r->family) {
    return fail(EAFNOSUPPORT);
  }
  if (address_len != family_addr_len(r->family)) {
    return fail(EINVAL);
  }
  if (!vlk_modem_state_is_initialized()) {
    return fail(EPERM);
  }
  rpc_client_msg *msg = rpc_client_msg_alloc(28, 0);
  if (!msg) {
    return fail(ENOBUFS);
  }
  bool nonblocking = (r->file_flags & VLK_O_NONBLOCK) && r->protocol != VLK_IPPROTO_UDP;
  msg->param.words[0] = nonblocking ? 1 : 0;
  msg->param.words[1] = static_cast<uint32_t>(fd);
  addr_to_wire(address, &msg->param.bytes[8]);
  ref_get(r);
  /* Marked before sending: the response may be handled before the send
   * returns, and a flag set afterwards would never clear. */
  flag_set(r, kFlagConnecting);
  rpc_client_msg_send(RPC_CLIENT_IP, kReqConnect, msg);
  int err = 0;
  if (nonblocking) {
    err = EINPROGRESS;
  } else {
    int32_t timeout = timeout_ms(r->sndtimeo);
    while (flag(r, kFlagConnecting) && !err) {
      int rc = vlk_modem_os_timedwait(VLK_MODEM_OS_EVENT_DATA, &timeout);
      err = rc == -EAGAIN ? ETIMEDOUT : -rc;
    }
    if (!err) {
      err = real_error(r);
    }
    if (!err && is_tls(r)) {
      err = tls_attach(r, timeout);
    }
    if (!err && !flag(r, kFlagConnected)) {
      /* The wait ended without a connection (the modem ended the stream
       * or closed the socket): never reported as success. */
      err = is_closed(r) ? EBADF : r->error ? r->error : ENOTCONN;
    }
  }
  ref_put(r);
  return err ? fail(err) : 0;
}

int vlk_bind(int fd, const vlk_sockaddr *address, vlk_socklen_t address_len) {
  record *r = find(fd);
  if (!r) {
    return fail(EBADF);
  }
  if (!address) {
    return fail(EFAULT);
  }
  if (address->sa_family != r->family) {
    return fail(EAFNOSUPPORT);
  }
  if (address_len != family_addr_len(r->family)) {
    return fail(EINVAL);
  }
  if (!vlk_modem_state_is_initialized()) {
    return fail(EPERM);
  }
  rpc_client_msg *msg = rpc_client_msg_alloc(28, 0);
  if (!msg) {
    return fail(ENOBUFS);
  }
  msg->param.words[1] = static_cast<uint32_t>(fd);
  addr_to_wire(address, &msg->param.bytes[8]);
  request req{};
  int err = forward(kReqBind, msg, &req);
  return err ? fail(err) : 0;
}

int vlk_listen(int fd, int backlog) {
  if (!find(fd)) {
    return fail(EBADF);
  }
  if (!vlk_modem_state_is_initialized()) {
    return fail(EPERM);
  }
  rpc_client_msg *msg = rpc_client_msg_alloc(12, 0);
  if (!msg) {
    return fail(ENOBUFS);
  }
  msg->param.words[1] = static_cast<uint32_t>(fd);
  msg->param.words[2] = static_cast<uint32_t>(std::max(backlog, 0));
  request req{};
  int err = forward(kReqListen, msg, &req);
  return err ? fail(err) : 0;
}

int vlk_accept(int fd, vlk_sockaddr *address, vlk_socklen_t *address_len) {
  record *r = find(fd);
  if (!r) {
    return fail(EBADF);
  }
  if ((address == nullptr) != (address_len == nullptr)) {
    return fail(EFAULT);
  }
  if (!is_stream(r)) {
    return fail(EOPNOTSUPP);
  }
  if ((r->file_flags & VLK_O_NONBLOCK) && !r->pending_conns) {
    return fail(EAGAIN);
  }
  ref_get(r);
  int err = 0;
  int32_t timeout = timeout_ms(r->rcvtimeo);
  while (!is_closed(r) && !r->pending_conns && !err) {
    int rc = vlk_modem_os_timedwait(VLK_MODEM_OS_EVENT_DATA, &timeout);
    err = rc == -EAGAIN ? EAGAIN : -rc;
  }
  if (!err && is_closed(r)) {
    err = EBADF;
  }
  record *n = nullptr;
  request req{};
  if (!err) {
    owed_closes_send();
    n = reserve();
    err = n ? 0 : ENFILE;
  }
  if (!err) {
    rpc_client_msg *msg = rpc_client_msg_alloc(8, 0);
    if (!msg) {
      err = ENOBUFS;
    } else {
      msg->param.words[1] = static_cast<uint32_t>(fd);
      err = forward(kReqAccept, msg, &req);
    }
    if (err) {
      unreserve(n);
    }
  }
  if (!err) {
    n->family = r->family;
    n->type = r->type;
    n->protocol = r->protocol;
    n->flags = kFlagConnected;
    uint8_t peer[sizeof(vlk_sockaddr_in6)];
    uint16_t port;
    std::memcpy(&port, req.peer, 2);
    vlk_socklen_t len = addr_from_wire(port, req.peer[2], req.peer + 4, peer);
    if (len) {
      addr_copy_out(peer, len, address, address_len);
    } else if (address_len) {
      *address_len = 0;
    }
    __atomic_store_n(&n->handle, static_cast<int32_t>(req.value), __ATOMIC_RELEASE);
  }
  ref_put(r);
  return err ? fail(err) : n->handle;
}

namespace {

/* The send of vlk_sendto on its record, which the caller keeps referenced:
 * a close from another thread meanwhile (a shutdown) leaves it closed, not
 * free for a new socket, so the waits below see the close and end. */
ssize_t sendto_record(record *r, int fd, const void *message, size_t length, int flags,
                      const vlk_sockaddr *dest_addr, vlk_socklen_t dest_len) {
  if ((flags & ~(VLK_MSG_DONTWAIT | VLK_MSG_WAITACK)) ||
      ((flags & VLK_MSG_WAITACK) && ((flags & VLK_MSG_DONTWAIT) || r->sendcb.callback))) {
    return fail(EOPNOTSUPP);
  }
  if (!message && length) {
    return fail(EFAULT);
  }
  bool wait_ack = flags & VLK_MSG_WAITACK;
  bool nonblocking = !wait_ack && ((flags & VLK_MSG_DONTWAIT) || (r->file_flags & VLK_O_NONBLOCK));
  if (r->rai != VLK_RAI_NO_DATA && r->error) {
    return fail(r->error);
  }
  bool datagram = !is_stream(r);
  if (datagram && !dest_addr && !flag(r, kFlagConnected)) {
    return fail(EDESTADDRREQ);
  }
  bool with_addr = datagram && dest_addr;
  if (with_addr) {
    if (dest_addr->sa_family != r->family) {
      return fail(EAFNOSUPPORT);
    }
    if (dest_len != family_addr_len(r->family)) {
      return fail(EINVAL);
    }
    if (is_tls(r)) {
      return fail(EISCONN);
    }
  }
  if (!vlk_modem_state_is_initialized()) {
    return fail(EPERM);
  }
  if (r->protocol == VLK_IPPROTO_TLS_1_2) {
    length = std::min(length, kTlsSendMax);
  }
  size_t region = rpc_client_msg_data_tx_size();
  if (length > region) {
    if (datagram) {
      return fail(EMSGSIZE);
    }
    length = region;
  }
  int32_t timeout = timeout_ms(r->sndtimeo);
  auto wait = [&](uint32_t context) {
    int rc = vlk_modem_os_timedwait(context, &timeout);
    return rc == -EAGAIN ? EAGAIN : -rc;
  };
  /* Closed meanwhile: the handle may be a new socket's by now. */
  auto gone = [r] { return is_closed(r) ? EBADF : 0; };
  for (;;) {
    while (flag(r, kFlagFlowControl)) {
      if (int err = gone()) {
        return fail(err);
      }
      if (nonblocking) {
        return fail(EAGAIN);
      }
      /* Any event: the answer to a close from elsewhere is a control one. */
      if (int err = wait(VLK_MODEM_OS_EVENT_ANY)) {
        return fail(err);
      }
    }
    rpc_client_msg *msg;
    while (!(msg = rpc_client_msg_alloc(with_addr ? 34 : 14, length))) {
      if (int err = gone()) {
        return fail(err);
      }
      if (nonblocking) {
        return fail(EAGAIN);
      }
      if (int err = wait(VLK_MODEM_OS_EVENT_CTRL)) {
        return fail(err);
      }
    }
    if (length) {
      std::memcpy(rpc_client_msg_data(msg), message, length);
    }
    uint32_t fw = r->rai < std::size(kRaiWire) ? kRaiWire[r->rai] : 0;
    r->rai = 0;
    uint16_t ack_timeout = 0;
    if (wait_ack) {
      fw |= kFlagsWaitAck;
    }
    if (r->sendcb.callback) {
      fw |= kFlagsSendCb;
    }
    if (fw & (kFlagsWaitAck | kFlagsSendCb)) {
      uint32_t s = timeout < 0 ? kAckTimeoutMaxS : static_cast<uint32_t>(timeout) / 1000;
      ack_timeout = static_cast<uint16_t>(std::clamp<uint32_t>(s, 1, kAckTimeoutMaxS));
    }
    msg->param.words[1] = static_cast<uint32_t>(fd);
    msg->param.words[2] = fw;
    if (with_addr) {
      addr_to_wire(dest_addr, &msg->param.bytes[12]);
      std::memcpy(&msg->param.bytes[32], &ack_timeout, 2);
    } else {
      std::memcpy(&msg->param.bytes[12], &ack_timeout, 2);
    }
    request req{};
    int err = forward(with_addr ? kReqSendto : kReqSend, msg, &req);
    if (!err) {
      return static_cast<ssize_t>(req.value);
    }
    if ((err != EAGAIN && err != ENOMEM) || nonblocking) {
      return fail(err);
    }
    if (int gone_err = gone()) {
      return fail(gone_err);
    }
  }
}

}  // namespace

ssize_t vlk_sendto(int fd, const void *message, size_t length, int flags, const vlk_sockaddr *dest_addr,
                   vlk_socklen_t dest_len) {
  record *r = find(fd);
  if (!r) {
    return fail(EBADF);
  }
  ref_get(r);
  const ssize_t ret = sendto_record(r, fd, message, length, flags, dest_addr, dest_len);
  ref_put(r);
  return ret;
}

ssize_t vlk_send(int fd, const void *message, size_t length, int flags) {
  return vlk_sendto(fd, message, length, flags, nullptr, 0);
}

ssize_t vlk_recvfrom(int fd, void *buffer, size_t length, int flags, vlk_sockaddr *address,
                     vlk_socklen_t *address_len) {
  record *r = find(fd);
  if (!r) {
    return fail(EBADF);
  }
  if (flags & ~(VLK_MSG_PEEK | VLK_MSG_DONTWAIT | VLK_MSG_WAITALL)) {
    return fail(EOPNOTSUPP);
  }
  if ((address == nullptr) != (address_len == nullptr) || (!buffer && length)) {
    return fail(EFAULT);
  }
  if (is_stream(r) && !flag(r, kFlagConnected)) {
    return fail(ENOTCONN);
  }
  bool may_wait = (flags & VLK_MSG_WAITALL) || !((flags & VLK_MSG_DONTWAIT) || (r->file_flags & VLK_O_NONBLOCK));
  bool peek = flags & VLK_MSG_PEEK;
  auto can_wait = [r] { return !is_closed(r) && !r->error; };
  auto *out = static_cast<uint8_t *>(buffer);
  size_t total = 0;
  int err = 0;
  bool got_addr = false;
  bool have = false;
  int32_t timeout = timeout_ms(r->rcvtimeo);
  ref_get(r);
  for (;;) {
    rpc_client_data_rx_suspend();
    packet *p = r->head;
    if (!p) {
      rpc_client_data_rx_resume();
      if (total && !(flags & VLK_MSG_WAITALL)) {
        break;
      }
      if (!can_wait()) {
        break;
      }
      if (!may_wait) {
        err = EAGAIN;
        break;
      }
      int rc = vlk_modem_os_timedwait(VLK_MODEM_OS_EVENT_DATA, &timeout);
      if (rc) {
        err = rc == -EAGAIN ? EAGAIN : -rc;
        break;
      }
      continue;
    }
    if (!got_addr) {
      got_addr = true;
      if (address_len) {
        if (p->addr) {
          addr_copy_out(p->addr, family_addr_len(p->addr->sa_family), address, address_len);
        } else {
          *address_len = 0;
        }
      }
    }
    have = true;
    if (!is_stream(r)) {
      /* An empty datagram is stored without data: zero bytes, nothing to
       * copy. */
      total = std::min<size_t>(length, p->len);
      if (total) {
        std::memcpy(out, p->data, total);
      }
      if (!peek) {
        packet_pop_locked(r);
      }
      rpc_client_data_rx_resume();
      break;
    }
    /* Stream: across packets; peeking walks without consuming. */
    for (packet *q = p; q && total < length;) {
      size_t n = std::min<size_t>(length - total, q->len - q->consumed);
      if (n) {
        std::memcpy(out + total, q->data + q->consumed, n);
      }
      total += n;
      if (peek) {
        q = q->next;
        continue;
      }
      q->consumed = static_cast<uint16_t>(q->consumed + n);
      if (q->consumed == q->len) {
        packet_pop_locked(r);
        q = r->head;
      }
    }
    rpc_client_data_rx_resume();
    if (total == length || !(flags & VLK_MSG_WAITALL) || peek) {
      break;
    }
  }
  if (total || have) {
    ref_put(r);
    return static_cast<ssize_t>(total);
  }
  if (!err) {
    if (at_eos(r)) {
      ref_put(r);
      return 0;
    }
    err = is_closed(r) ? EBADF : r->error;
  }
  ref_put(r);
  if (!err) {
    return -1; /* errno unchanged */
  }
  return fail(err);
}

ssize_t vlk_recv(int fd, void *buffer, size_t length, int flags) {
  return vlk_recvfrom(fd, buffer, length, flags, nullptr, nullptr);
}

int vlk_fcntl(int fd, int cmd, int flags) {
  record *r = find(fd);
  if (!r) {
    return fail(EBADF);
  }
  switch (cmd) {
    case VLK_F_GETFL:
      return static_cast<int>(r->file_flags);
    case VLK_F_SETFL:
      if (flags != 0 && flags != VLK_O_NONBLOCK) {
        return fail(EINVAL);
      }
      r->file_flags = static_cast<uint32_t>(flags);
      return 0;
    default:
      return fail(EINVAL);
  }
}

int vlk_poll_one(vlk_pollfd *fd) {
  if (!fd) {
    return 0;
  }
  record *r = find(fd->fd);
  fd->revents = r ? poll_events(r, fd->events) : VLK_POLLNVAL;
  return fd->revents != 0;
}

/* ------------------------------------------------------------ look-up */

namespace {

/* Parses a decimal number of the whole text; false when empty or not one. */
bool parse_decimal(const char *s, size_t n, uint32_t *out) {
  if (n == 0 || n > 9) {
    return false;
  }
  uint32_t v = 0;
  for (size_t i = 0; i < n; i++) {
    if (s[i] < '0' || s[i] > '9') {
      return false;
    }
    v = v * 10 + static_cast<uint32_t>(s[i] - '0');
  }
  *out = v;
  return true;
}

/* Service text to port (network order) and PDN id. 0 or a look-up code. */
int service_parse(const char *service, int flags, uint16_t *port, int32_t *pdn) {
  *port = 0;
  *pdn = -1;
  if (!service) {
    return 0;
  }
  size_t len = std::strlen(service);
  const char *colon = std::strchr(service, ':');
  size_t port_len = colon ? static_cast<size_t>(colon - service) : len;
  if (flags & VLK_AI_PDNSERV) {
    const char *t = colon ? colon + 1 : service;
    if (std::strncmp(t, "pdn", 3) == 0) {
      t += 3;
    }
    uint32_t id;
    if (!parse_decimal(t, std::strlen(t), &id)) {
      return VLK_EAI_SERVICE;
    }
    *pdn = static_cast<int32_t>(id);
    if (!(flags & VLK_AI_NUMERICSERV)) {
      return 0;
    }
  }
  uint32_t p;
  if (!parse_decimal(service, port_len, &p) || p < 1 || p > 65535) {
    return VLK_EAI_SERVICE;
  }
  *port = static_cast<uint16_t>(((p & 0xFF) << 8) | (p >> 8));
  return 0;
}

int eai_system(int err) {
  vlk_modem_os_errno_set(err);
  return VLK_EAI_SYSTEM;
}

/* Builds the result list from the response records. 0 or a look-up code. */
int addrinfo_build(const request &req, const vlk_addrinfo &hints, uint16_t port, vlk_addrinfo **res) {
  const auto *d = static_cast<const uint8_t *>(req.data);
  size_t off = 0;
  vlk_addrinfo **link = res;
  for (uint32_t i = 0; i < req.value; i++) {
    auto word = [&](size_t at, size_t n) {
      uint32_t v = 0;
      std::memcpy(&v, d + off + at, n);
      return v;
    };
    if (!d || off + 24 > req.data_len) {
      return VLK_EAI_SYSTEM;
    }
    uint32_t rec_len = word(0, 4);
    uint32_t fam = word(8, 4);
    auto alen = static_cast<uint16_t>(word(20, 2));
    auto nlen = static_cast<uint16_t>(word(22, 2));
    if (off + 24 + alen + nlen > req.data_len || rec_len < 24u + alen + nlen) {
      return eai_system(EIO);
    }
    if ((fam != 1 || alen != 4) && (fam != 2 || alen != 16)) {
      return VLK_EAI_FAMILY;
    }
    auto *ai = static_cast<vlk_addrinfo *>(vlk_modem_os_alloc(sizeof(vlk_addrinfo)));
    if (!ai) {
      return VLK_EAI_MEMORY;
    }
    *ai = {};
    *link = ai;
    link = &ai->ai_next;
    vlk_socklen_t sl = fam == 1 ? sizeof(vlk_sockaddr_in) : sizeof(vlk_sockaddr_in6);
    ai->ai_addr = static_cast<vlk_sockaddr *>(vlk_modem_os_alloc(sl));
    if (!ai->ai_addr) {
      return VLK_EAI_MEMORY;
    }
    (void)addr_from_wire(port, static_cast<uint8_t>(alen), d + off + 24, ai->ai_addr);
    ai->ai_flags = hints.ai_flags;
    ai->ai_family = static_cast<int>(fam);
    ai->ai_socktype = hints.ai_socktype;
    ai->ai_protocol = hints.ai_protocol;
    ai->ai_addrlen = sl;
    if ((hints.ai_flags & VLK_AI_CANONNAME) && nlen) {
      ai->ai_canonname = static_cast<char *>(vlk_modem_os_alloc(nlen + 1u));
      if (!ai->ai_canonname) {
        return VLK_EAI_MEMORY;
      }
      std::memcpy(ai->ai_canonname, d + off + 24 + alen, nlen);
      ai->ai_canonname[nlen] = '\0';
    }
    off += rec_len;
  }
  return 0;
}

}  // namespace

int vlk_getaddrinfo(const char *nodename, const char *servname, const vlk_addrinfo *hints, vlk_addrinfo **res) {
  if (!res) {
    return eai_system(EFAULT);
  }
  *res = nullptr;
  vlk_addrinfo h{};
  if (hints) {
    h.ai_flags = hints->ai_flags;
    h.ai_family = hints->ai_family;
    h.ai_socktype = hints->ai_socktype;
    h.ai_protocol = hints->ai_protocol;
  }
  if (h.ai_flags & ~(VLK_AI_CANONNAME | VLK_AI_NUMERICSERV | VLK_AI_PDNSERV)) {
    return VLK_EAI_BADFLAGS;
  }
  if (!nodename && !servname) {
    return VLK_EAI_NONAME;
  }
  if (!vlk_modem_state_is_initialized()) {
    return eai_system(EPERM);
  }
  if (!data_service_enabled) {
    return eai_system(EACCES);
  }
  if (h.ai_family != VLK_AF_UNSPEC && h.ai_family != VLK_AF_INET && h.ai_family != VLK_AF_INET6) {
    return VLK_EAI_FAMILY;
  }
  if (h.ai_socktype == 0) {
    h.ai_socktype = VLK_SOCK_STREAM;
  }
  if (h.ai_protocol == 0) {
    /* Protocol 0 follows the socket type. */
    h.ai_protocol = h.ai_socktype == VLK_SOCK_DGRAM ? VLK_IPPROTO_UDP
                    : h.ai_socktype == VLK_SOCK_RAW ? VLK_IPPROTO_RAW
                                                    : VLK_IPPROTO_TCP;
  }
  if (h.ai_socktype < VLK_SOCK_STREAM || h.ai_socktype > VLK_SOCK_RAW) {
    return VLK_EAI_SOCKTYPE;
  }
  bool stream_proto = h.ai_protocol == VLK_IPPROTO_TCP || h.ai_protocol == VLK_IPPROTO_TLS_1_2;
  bool dgram_proto = h.ai_protocol == VLK_IPPROTO_UDP || h.ai_protocol == VLK_IPPROTO_DTLS_1_2;
  if ((stream_proto && h.ai_socktype != VLK_SOCK_STREAM) || (dgram_proto && h.ai_socktype != VLK_SOCK_DGRAM)) {
    return eai_system(EPROTOTYPE);
  }
  uint16_t port;
  int32_t pdn;
  if (int rc = service_parse(servname, h.ai_flags, &port, &pdn)) {
    return rc;
  }
  if (vlk_modem_os_sem_take(getaddrinfo_sem, kLookupSlotWaitMs) != 0) {
    return VLK_EAI_AGAIN;
  }
  lookup_slot *slot = lookup_take();
  if (!slot) {
    vlk_modem_os_sem_give(getaddrinfo_sem);
    return VLK_EAI_AGAIN;
  }
  size_t name_len = nodename ? std::strlen(nodename) : 0;
  rpc_client_msg *msg = rpc_client_msg_alloc(24, name_len);
  if (!msg) {
    lookup_free(slot);
    return VLK_EAI_MEMORY;
  }
  msg->param.words[1] = static_cast<uint32_t>(pdn);
  msg->param.words[2] = static_cast<uint32_t>(h.ai_flags);
  msg->param.words[3] = static_cast<uint32_t>(h.ai_family);
  msg->param.words[4] = static_cast<uint32_t>(h.ai_socktype);
  msg->param.words[5] = wire_protocol(h.ai_socktype, h.ai_protocol);
  if (name_len) {
    std::memcpy(rpc_client_msg_data(msg), nodename, name_len);
  }
  request &req = slot->req;
  req.msg = msg;
  int err = _req_forward_timed(kReqGetaddrinfo, msg, &req.cookie, kLookupWaitMs);
  if (err == ETIMEDOUT) {
    if (lookup_move(slot, LOOKUP_WAITING, LOOKUP_ABANDONED)) {
      /* The slot stays with the modem until its answer comes. */
      return VLK_EAI_AGAIN;
    }
    /* The answer came as the wait ran out: it is being stored. */
    int32_t timeout = VLK_MODEM_OS_FOREVER;
    while (__atomic_load_n(&req.cookie, __ATOMIC_ACQUIRE) == RPC_COOKIE_PENDING &&
           vlk_modem_os_timedwait(VLK_MODEM_OS_EVENT_DATA, &timeout) == 0) {
    }
    const uint32_t status = __atomic_load_n(&req.cookie, __ATOMIC_ACQUIRE);
    err = status == RPC_COOKIE_PENDING ? ESHUTDOWN : rpc_error_to_vlk_errno(static_cast<int32_t>(status));
  }
  const request answer = req;
  lookup_free(slot);
  int rc = 0;
  switch (err) {
    case 0:
      rc = addrinfo_build(answer, h, port, res);
      break;
    case EINVAL:
      rc = VLK_EAI_NONAME;
      break;
    case EAGAIN:
      rc = VLK_EAI_AGAIN;
      break;
    case ENETUNREACH:
      rc = eai_system(ENETDOWN);
      break;
    default:
      rc = eai_system(err);
      break;
  }
  if (answer.data) {
    rpc_client_msg_data_rx_free(answer.data);
  }
  if (rc) {
    vlk_freeaddrinfo(*res);
    *res = nullptr;
  }
  return rc;
}

void vlk_freeaddrinfo(vlk_addrinfo *res) {
  while (res) {
    vlk_addrinfo *next = res->ai_next;
    vlk_modem_os_free(res->ai_addr);
    vlk_modem_os_free(res->ai_canonname);
    vlk_modem_os_free(res);
    res = next;
  }
}
