/*
 * IP client socket options: the options kept in the socket record (time-
 * outs, callbacks, release assistance, TLS settings) and the pass-through
 * of the others to the modem under its own level and option numbers.
 */
#include <algorithm>
#include <cstring>

#include "rtos/errno.h"
#include "sock.h"
#include "vlk_modem_internal.h"
#include "vlk_modem_os.h"

namespace vlk_sock {
namespace {

// One row maps the caller's level and option pair to the pair the modem understands. The two flags
// say which direction is allowed: with set false, vlk_setsockopt refuses the option even though
// the row exists, and get does the same for vlk_getsockopt.
struct passthrough {
  int level;
  int option;
  uint32_t wire_level;
  uint32_t wire_option;
  bool set;
  bool get;
};

// The rows are consulted only after local_set or local_get has returned -1, so a row for a pair
// those functions handle would not be reached in that direction. For example, VLK_SO_IP_ECHO_REPLY
// at VLK_IPPROTO_IP goes out as level 4, option 0x4010.
constexpr passthrough kPassthrough[] = {
    {VLK_SOL_SOCKET, VLK_SO_REUSEADDR, kWireLevelSocket, 0x1004, true, false},
    {VLK_SOL_SOCKET, VLK_SO_EXCEPTIONAL_DATA, kWireLevelSocket, 0x3011, true, true},
    {VLK_SOL_SOCKET, VLK_SO_KEEPOPEN, kWireLevelSocket, 0x3012, true, true},
    {VLK_SOL_SOCKET, VLK_SO_BINDTOPDN, kWireLevelSocket, 0x3010, true, false},
    {VLK_IPPROTO_IP, VLK_SO_IP_ECHO_REPLY, kWireLevelIp, 0x4010, true, true},
    {VLK_IPPROTO_TCP, VLK_SO_TCP_SRV_SESSTIMEO, kWireLevelTcp, 0x5006, true, true},
    {VLK_IPPROTO_IPV6, VLK_SO_IPV6_ECHO_REPLY, kWireLevelIpv6, 0x6010, true, true},
    {VLK_IPPROTO_IPV6, VLK_SO_IPV6_DELAYED_ADDR_REFRESH, kWireLevelIpv6, 0x6020, true, true},
    {VLK_SOL_TLS, VLK_SO_SEC_CIPHERSUITE_LIST, kWireLevelTls, 0x7001, true, true},
    {VLK_SOL_TLS, VLK_SO_SEC_CIPHERSUITE_USED, kWireLevelTls, 0x7004, false, true},
    {VLK_SOL_TLS, VLK_SO_SEC_SESSION_CACHE_PURGE, kWireLevelTls, 0x7003, true, false},
    {VLK_SOL_TLS, VLK_SO_SEC_DTLS_HANDSHAKE_TIMEO, kWireLevelTls, 0x7002, true, true},
    {VLK_SOL_TLS, VLK_SO_SEC_DTLS_CID, kWireLevelTls, 0x7005, true, true},
    {VLK_SOL_TLS, VLK_SO_SEC_DTLS_CID_STATUS, kWireLevelTls, 0x7006, false, true},
    {VLK_SOL_TLS, VLK_SO_SEC_DTLS_CONN_SAVE, kWireLevelTls, 0x7008, true, false},
    {VLK_SOL_TLS, VLK_SO_SEC_DTLS_CONN_LOAD, kWireLevelTls, 0x7009, true, false},
    {VLK_SOL_TLS, VLK_SO_SEC_DTLS_CONN_STATUS, kWireLevelTls, 0x700A, false, true},
    {VLK_SOL_TLS, VLK_SO_SEC_DTLS_FRAG_EXT, kWireLevelTls, 0x7007, true, true},
    {VLK_SOL_PDN, VLK_SO_SILENCE_ALL, kWireLevelPdn, 0x8001, true, true},
};

const passthrough *passthrough_find(int level, int option) {
  for (const auto &p : kPassthrough) {
    // Both level and option must match. The returned pointer refers to the constant table, so
    // nobody frees it.
    if (p.level == level && p.option == option) {
      return &p;
    }
  }
  return nullptr;
}

/* A 4-byte integer option value; false when absent or of another size. */
bool int_value(const void *value, vlk_socklen_t len, int32_t *out) {
  if (!value || len != 4) {
    return false;
  }
  // Copied bytewise because the caller's pointer may not be aligned for an int32_t. On failure
  // *out stays unwritten, so callers must test the result before reading it.
  std::memcpy(out, value, 4);
  return true;
}

/* Copies min(len, n) bytes of src and reports the length. */
int copy_out(const void *src, size_t n, void *value, vlk_socklen_t *len) {
  *len = static_cast<vlk_socklen_t>(std::min<size_t>(*len, n));
  // *len is the room on entry and the number of bytes written on return. A 4-byte value with room
  // for 16 reports 4; with room for 2 only the first 2 bytes are copied, and the call still
  // succeeds.
  std::memcpy(value, src, *len);
  return 0;
}

// Clears the time-out first, so a null value resets it to zero and a short value leaves the
// remaining bytes zero. Bytes beyond the structure are ignored.
void timeout_set(vlk_timeval *tv, const void *value, vlk_socklen_t len) {
  *tv = {};
  if (value) {
    std::memcpy(tv, value, std::min<size_t>(len, sizeof(*tv)));
  }
}

/* Sets a local option. 0, a positive errno, or -1 for "not local". */
int local_set(record *r, int level, int option, const void *value, vlk_socklen_t len) {
  int32_t v;
  if (level == VLK_SOL_SOCKET) {
    switch (option) {
      case VLK_SO_RCVTIMEO:
        timeout_set(&r->rcvtimeo, value, len);
        return 0;
      case VLK_SO_SNDTIMEO:
        timeout_set(&r->sndtimeo, value, len);
        return 0;
      case VLK_SO_POLLCB: {
        // Null with length 0 unregisters the callback; anything else must be exactly one callback
        // structure.
        if (!value && len == 0) {
          r->pollcb = {};
          return 0;
        }
        if (!value || len != sizeof(vlk_modem_pollcb)) {
          return EINVAL;
        }
        /* A socket that is ready already calls back at once. */
        rpc_client_data_rx_suspend();
        // The structure is copied in several steps, so the data event stays masked until it is
        // complete and pollcb_run has finished. Otherwise the interrupt could run a half-written
        // callback.
        std::memcpy(&r->pollcb, value, sizeof(r->pollcb));
        pollcb_run(r);
        rpc_client_data_rx_resume();
        return 0;
      }
      case VLK_SO_RAI:
        // int_value must come first: v is unset when it fails, and the short circuit keeps the
        // range tests from reading it.
        if (!int_value(value, len, &v) || v < VLK_RAI_NO_DATA || v > VLK_RAI_WAIT_MORE) {
          return EINVAL;
        }
        r->rai = static_cast<uint8_t>(v);
        return 0;
      case VLK_SO_SENDCB:
        if (!value && len == 0) {
          r->sendcb = {};
          return 0;
        }
        if (!value || len != sizeof(vlk_modem_sendcb)) {
          return EINVAL;
        }
        std::memcpy(&r->sendcb, value, sizeof(r->sendcb));
        return 0;
      default:
        return -1;
    }
  }
  if (level != VLK_SOL_TLS) {
    return -1;
  }
  switch (option) {
    case VLK_SO_SEC_TAG_LIST:
      // Whole 4-byte tags only, and no more than sec_tags can hold: 8 bytes store two tags, 6
      // bytes are refused. An empty list is refused too, so this option can replace the tags but
      // not clear them.
      if (!value || len < 4 || len > 4 * VLK_SEC_TAG_MAX || len % 4) {
        return EINVAL;
      }
      std::memcpy(r->sec_tags, value, len);
      r->sec_tag_count = static_cast<uint8_t>(len / 4);
      return 0;
    case VLK_SO_SEC_HOSTNAME: {
      if (value && len == 0) {
        return EINVAL;
      }
      // The new name is allocated before the old one is freed, so ENOBUFS leaves the previous name
      // in place. A null value skips the allocation and removes the name. The extra byte holds the
      // terminator: "abc" with length 3 takes 4 bytes.
      char *name = nullptr;
      if (value) {
        name = static_cast<char *>(vlk_modem_os_alloc(len + 1));
        if (!name) {
          return ENOBUFS;
        }
        std::memcpy(name, value, len);
        name[len] = '\0';
      }
      vlk_modem_os_free(r->hostname);
      r->hostname = name;
      return 0;
    }
    case VLK_SO_SEC_PEER_VERIFY:
      if (!int_value(value, len, &v)) {
        return EINVAL;
      }
      r->peer_verify = static_cast<uint8_t>(v);
      return 0;
    case VLK_SO_SEC_ROLE:
      if (!int_value(value, len, &v) || (v != VLK_SEC_ROLE_CLIENT && v != VLK_SEC_ROLE_SERVER)) {
        return EINVAL;
      }
      // The record keeps the role in its own numbering, server 1 and client 2; local_get
      // translates it back.
      r->tls_role = v == VLK_SEC_ROLE_SERVER ? kTlsRoleServer : kTlsRoleClient;
      return 0;
    case VLK_SO_SEC_SESSION_CACHE:
      if (!int_value(value, len, &v)) {
        return EINVAL;
      }
      // Any non-zero value is stored as 1, so setting 5 reads back as 1.
      r->session_cache = v ? 1 : 0;
      return 0;
    default:
      return -1;
  }
}

/* Reads a local option. 0, a positive errno, or -1 for "not local". */
int local_get(record *r, int level, int option, void *value, vlk_socklen_t *len) {
  int32_t v;
  if (level == VLK_SOL_SOCKET) {
    switch (option) {
      case VLK_SO_ERROR:
        /* The end of a stream is not an error and stays recorded. */
        v = (r->type == VLK_SOCK_STREAM && r->error == ENOTCONN) ? 0 : r->error;
        // Reading a reported error consumes it, so the next read gives 0 unless a new one arrives.
        // When v is 0 nothing is written, which keeps a stream's ENOTCONN in the record.
        if (v) {
          r->error = 0;
        }
        return copy_out(&v, 4, value, len);
      case VLK_SO_RCVTIMEO:
        return copy_out(&r->rcvtimeo, sizeof(vlk_timeval), value, len);
      case VLK_SO_SNDTIMEO:
        return copy_out(&r->sndtimeo, sizeof(vlk_timeval), value, len);
      default:
        return -1;
    }
  }
  if (level != VLK_SOL_TLS) {
    return -1;
  }
  switch (option) {
    case VLK_SO_SEC_TAG_LIST:
      // The count limits the read, since entries past it may be left over from a longer earlier
      // list.
      return copy_out(r->sec_tags, 4u * r->sec_tag_count, value, len);
    case VLK_SO_SEC_HOSTNAME:
      if (!r->hostname) {
        // With no name set the call succeeds with length 0 and a zeroed buffer, so the caller sees
        // an empty string.
        std::memset(value, 0, *len);
        *len = 0;
        return 0;
      }
      // The length includes the terminator, so "abc" reports 4. A smaller buffer gets the leading
      // bytes without it.
      return copy_out(r->hostname, std::strlen(r->hostname) + 1, value, len);
    case VLK_SO_SEC_PEER_VERIFY:
      v = r->peer_verify;
      return copy_out(&v, 4, value, len);
    case VLK_SO_SEC_ROLE:
      v = r->tls_role == kTlsRoleServer ? VLK_SEC_ROLE_SERVER : VLK_SEC_ROLE_CLIENT;
      return copy_out(&v, 4, value, len);
    case VLK_SO_SEC_SESSION_CACHE:
      v = r->session_cache;
      return copy_out(&v, 4, value, len);
    default:
      return -1;
  }
}

}  // namespace
}  // namespace vlk_sock

using namespace vlk_sock;

// Tries the record's own options first and forwards the rest to the modem, waiting for its answer.
// Returns 0, or -1 with errno set.
int vlk_setsockopt(int fd, int level, int option_name, const void *option_value, vlk_socklen_t option_len) {
  record *r = find(fd);
  if (!r) {
    return fail(EBADF);
  }
  // From here on a null value implies length 0, which local_set relies on when it treats null as a
  // reset.
  if (!option_value && option_len) {
    return fail(EINVAL);
  }
  int rc = local_set(r, level, option_name, option_value, option_len);
  if (rc > 0) {
    return fail(rc);
  }
  if (rc == 0) {
    // This value takes effect at once by sending an empty packet; other values are only stored
    // here. A failed send returns -1 without calling fail, so its errno is kept.
    if (level == VLK_SOL_SOCKET && option_name == VLK_SO_RAI && r->rai == VLK_RAI_NO_DATA) {
      return rai_no_data_send(fd) < 0 ? -1 : 0;
    }
    return 0;
  }
  const passthrough *p = passthrough_find(level, option_name);
  // An unknown option and one that may not be set give the same error.
  if (!p || !p->set) {
    return fail(ENOPROTOOPT);
  }
  // Checked only on the forwarding path, so options kept in the record can be set before this
  // point.
  if (!vlk_modem_state_is_initialized()) {
    return fail(EPERM);
  }
  // The 16 bytes are four parameter words, of which words 1 to 3 are filled here. The option value
  // travels in the data part.
  rpc_client_msg *msg = rpc_client_msg_alloc(16, option_len);
  if (!msg) {
    return fail(ENOBUFS);
  }
  msg->param.words[1] = static_cast<uint32_t>(fd);
  msg->param.words[2] = p->wire_level;
  msg->param.words[3] = p->wire_option;
  if (option_len) {
    std::memcpy(rpc_client_msg_data(msg), option_value, option_len);
  }
  request req{};
  int err = forward(kReqSetopt, msg, &req);
  return err ? fail(err) : 0;
}

// *option_len is the buffer size on entry and the length of the value on success.
int vlk_getsockopt(int fd, int level, int option_name, void *option_value, vlk_socklen_t *option_len) {
  record *r = find(fd);
  if (!r) {
    return fail(EBADF);
  }
  if (!option_value || !option_len) {
    return fail(EFAULT);
  }
  int rc = local_get(r, level, option_name, option_value, option_len);
  // Only -1 continues to the modem; 0 and positive errnos end the call here.
  if (rc >= 0) {
    return rc ? fail(rc) : 0;
  }
  const passthrough *p = passthrough_find(level, option_name);
  if (!p || !p->get) {
    return fail(ENOPROTOOPT);
  }
  if (!vlk_modem_state_is_initialized()) {
    return fail(EPERM);
  }
  // The data part is as large as the caller's buffer, and the answer is read back from it.
  rpc_client_msg *msg = rpc_client_msg_alloc(16, *option_len);
  if (!msg) {
    return fail(ENOBUFS);
  }
  void *buf = rpc_client_msg_data(msg);
  msg->param.words[1] = static_cast<uint32_t>(fd);
  msg->param.words[2] = p->wire_level;
  msg->param.words[3] = p->wire_option;
  request req{};
  // Taken before sending, because buf is still read and freed after forward returns.
  rpc_client_msg_hold(msg);
  int err = forward(kReqGetopt, msg, &req);
  // The reported length is capped by the caller's room: with room for 16, a reported 4 copies 4
  // and a reported 32 copies 16. On an error neither the buffer nor *option_len is changed.
  if (!err && buf) {
    *option_len = std::min<vlk_socklen_t>(*option_len, req.value);
    std::memcpy(option_value, buf, *option_len);
  } else if (!err) {
    *option_len = 0;
  }
  /* The modem keeps no hold on this buffer: the library frees it. */
  if (buf) {
    // Runs on success and failure alike, and only after the copy above.
    rpc_client_msg_data_tx_free(buf);
  }
  return err ? fail(err) : 0;
}
