// A fake of the modem library's socket calls: sockets in memory, with the
// poll and send callbacks, options and look-up the offload relies on, and
// knobs to make sends short or fail.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "rtos/kernel.h"
#include "vlk_socket.h"
#include "zt4x_sockets.h"

namespace fake_vlk {

inline constexpr int kFirstHandle = 100;

struct packet {
  std::vector<uint8_t> data;
  std::vector<uint8_t> src;  // library address bytes, empty for none
};

struct sent {
  std::vector<uint8_t> data;
  int flags;
  std::vector<uint8_t> to;  // address bytes as given
  vlk_socklen_t tolen;
};

struct option_call {
  int level;
  int option;
  std::vector<uint8_t> value;  // empty with null value
  bool null_value;
  vlk_socklen_t len;
};

struct sock {
  int handle;
  int family, type, protocol;
  bool open = true;
  int file_flags = 0;
  std::vector<packet> rx;
  std::optional<vlk_modem_pollcb> pollcb;
  void (*sendcb)(const vlk_modem_sendcb_params *) = nullptr;
  vlk_timeval rcvtimeo{}, sndtimeo{};
  int error = 0;
  std::map<std::pair<int, int>, std::vector<uint8_t>> options;
  std::vector<uint8_t> connected_to;
  std::vector<uint8_t> bound_to;
  std::vector<uint8_t> peer;  // what accept reports
  k_sem rx_sem;
};

struct state {
  std::map<int, sock> socks;
  int next_handle = kFirstHandle;
  size_t max_sockets = 16;
  std::vector<int> closed;
  std::vector<sent> sends;
  std::vector<option_call> setopts;
  std::vector<std::pair<int, int>> fcntls;  // (cmd, value)
  size_t max_per_send = SIZE_MAX;           // short sends
  int fail_send_call = -1;                  // index of the send call that fails
  int fail_send_errno = ENOBUFS;
  int send_calls = 0;
  int live_addrinfo = 0;
  int sockets_created = 0;
  int close_errno = 0;         // close releases the socket but reports this error
  bool reuse_handles = false;  // new sockets take the lowest handle no open socket has
};

extern state g;

void reset();
sock *find(int handle);
// Queues a packet and runs the poll callback, as a data notification
// would. Callable from an interrupt.
void inject(int handle, std::vector<uint8_t> data, std::vector<uint8_t> src = {});
// Reports a finished send through the registered send callback.
void send_done(int handle, int status, size_t bytes);

}  // namespace fake_vlk
