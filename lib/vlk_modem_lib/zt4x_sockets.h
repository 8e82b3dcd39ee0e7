/*
 * The modem socket offload: plugs the modem library's sockets into the
 * RTOS socket layer (socket family provider of priority 40, the offloaded
 * interface "zt4x_socket" with its DNS offload). Its device initialises at
 * POST_KERNEL; an image links it by naming the device `zt4x_socket`.
 *
 * Also holds the modem library's callback option values (level 1, options
 * 60 and 63), which vlk_socket.h does not declare yet; the layouts are the
 * library's: 8 bytes and 4 bytes.
 */
#pragma once

#include <cstddef>
#include <cstdint>

#include "net/net_if.h"
#include "net/socket.h"
#include "vlk_socket.h"

namespace zt4x_lib {

/* Library option numbers the offload handles itself. */
inline constexpr int kSolSocket = 1;
inline constexpr int kSoError = 4;
inline constexpr int kSoRcvTimeo = 20;
inline constexpr int kSoSndTimeo = 21;
inline constexpr int kSoPollCb = 60;
inline constexpr int kSoSendCb = 63;
/* vlk_fcntl commands and its non-blocking flag. */
inline constexpr int kFcntlGetFl = 3;
inline constexpr int kFcntlSetFl = 4;
inline constexpr int kONonblock = 1;

/* Poll-callback value (option 60): called with {handle, events, revents}. */
struct pollcb {
  void (*callback)(vlk_pollfd *pollfd);
  int16_t events;
  bool oneshot;
};
static_assert(sizeof(pollcb) == 8);

/* Send-callback value (option 63): a function called with {handle, status
 * errno, bytes sent}. */
struct sendcb_params {
  int fd;
  int status;
  size_t bytes_sent;
};
struct sendcb {
  void (*callback)(const sendcb_params *params);
};
static_assert(sizeof(sendcb) == 4);

}  // namespace zt4x_lib

/* The offloaded interface (set by its init), null before. */
net_if *zt4x_socket_iface_get(void);
