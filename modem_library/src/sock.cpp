/*
 * IP client (RPC client 4): sockets, options and name look-up on the
 * modem's IP stack, and the modem-status to errno table.
 *
 * Placeholder until the IP client is built: socket calls fail with
 * EOPNOTSUPP (EPERM before the modem runs); responses complete their
 * result cookies and every payload is released.
 */
#include "vlk_socket.h"

#include <array>

#include "rpc.h"
#include "rtos/errno.h"
#include "vlk_modem_internal.h"
#include "vlk_modem_os.h"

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

/* Responses that carry a result cookie in parameter word 0. */
bool has_cookie(uint16_t msg_id) { return msg_id >= 0x8001 && msg_id <= 0x800F && msg_id != 0x8002; }

int fail(int err) {
  vlk_modem_os_errno_set(err);
  return -1;
}

int refuse() { return fail(vlk_modem_state_is_initialized() ? EOPNOTSUPP : EPERM); }

}  // namespace

int rpc_error_to_vlk_errno(int32_t status) {
  /* The table leaves gaps; a status the modem does not document must not
   * reach errno (which takes only positive values) as a tagged value. */
  if (status < 0 || status >= kStatusTableSize || kStatusToErrno[status] < 0) {
    return EIO;
  }
  return kStatusToErrno[status];
}

int rpc_ip_init(void) { return 0; }

int rpc_ip_deinit(void) { return 0; }

void rpc_ip_event_handler(rpc_client_msg *msg, uint16_t msg_id) {
  if (void *data = rpc_client_msg_data(msg)) {
    rpc_client_msg_data_rx_free(data);
  }
  if (has_cookie(msg_id)) {
    res_forward(msg);
  }
}

int vlk_socket(int, int, int) { return refuse(); }
int vlk_close(int) { return fail(EBADF); }
int vlk_connect(int, const vlk_sockaddr *, vlk_socklen_t) { return refuse(); }
int vlk_bind(int, const vlk_sockaddr *, vlk_socklen_t) { return refuse(); }
int vlk_listen(int, int) { return refuse(); }
int vlk_accept(int, vlk_sockaddr *, vlk_socklen_t *) { return refuse(); }
ssize_t vlk_sendto(int, const void *, size_t, int, const vlk_sockaddr *, vlk_socklen_t) { return refuse(); }
ssize_t vlk_recvfrom(int, void *, size_t, int, vlk_sockaddr *, vlk_socklen_t *) { return refuse(); }
int vlk_fcntl(int, int, int) { return fail(EBADF); }
int vlk_poll_one(vlk_pollfd *fd) {
  if (fd) {
    fd->revents = 0x20; /* invalid: no such socket */
  }
  return fd ? 1 : 0;
}
int vlk_setsockopt(int, int, int, const void *, vlk_socklen_t) { return refuse(); }
int vlk_getsockopt(int, int, int, void *, vlk_socklen_t *) { return refuse(); }
int vlk_getaddrinfo(const char *, const char *, const vlk_addrinfo *, vlk_addrinfo **) {
  vlk_modem_os_errno_set(vlk_modem_state_is_initialized() ? EOPNOTSUPP : EPERM);
  return -11; /* system error, see errno */
}
void vlk_freeaddrinfo(vlk_addrinfo *) {}
