/*
 * RPC layer: owns the client message helpers, dispatch of incoming
 * messages to the clients by client id, the client start and stop tables
 * and the result-cookie requests.
 */
#include "rpc.h"

#include <array>
#include <cstddef>

#include "rpc_transport_ipc.h"
#include "rtos/errno.h"
#include "vlk_modem_internal.h"
#include "vlk_modem_os.h"

namespace {

using rpc_client_handler_t = void (*)(rpc_client_msg *msg, uint16_t msg_id);

/* Incoming-message handlers by client id (3..13); null: no handler. */
constexpr uint16_t kFirstClient = 3;
constexpr uint16_t kLastClient = 13;
// Built at compile time and indexed directly by client id, so entries 0 to 2 exist but stay null.
// An id above kLastClient added here fails to compile until that constant is raised.
constexpr auto rpc_client_handlers = [] {
  std::array<rpc_client_handler_t, kLastClient + 1> t{};
  t[RPC_CLIENT_AT] = rpc_at_event_handler;
  t[RPC_CLIENT_IP] = rpc_ip_event_handler;
  t[RPC_CLIENT_DFU] = rpc_dfu_event_handler;
  t[RPC_CLIENT_GNSS] = rpc_gnss_event_handler;
  t[RPC_CLIENT_SOFTSIM] = rpc_softsim_event_handler;
  t[RPC_CLIENT_RS_CAPTURE] = rpc_rs_capture_event_handler;
  return t;
}();

/* Client start and stop steps, in start order. */
struct rpc_client_steps {
  int (*init)(void);
  int (*deinit)(void);
};
// A start walks this table forwards and undoes a failure backwards, while rpc_clients_deinit stops
// the clients in table order.
constexpr rpc_client_steps rpc_clients[] = {
    {rpc_at_init, rpc_at_deinit},           {rpc_ip_init, rpc_ip_deinit},
    {rpc_gnss_init, rpc_gnss_deinit},       {rpc_delta_dfu_init, rpc_delta_dfu_deinit},
    {rpc_softsim_init, rpc_softsim_deinit}, {rpc_rs_capture_init, rpc_rs_capture_deinit},
};

// The acquire pairs with the release store in the forward functions: once the cookie is seen
// changed, everything the handler wrote before it is visible too.
bool cookie_pending(const volatile uint32_t *cookie) {
  return __atomic_load_n(cookie, __ATOMIC_ACQUIRE) == RPC_COOKIE_PENDING;
}

/* Presets the cookie, sends the request and waits up to timeout_ms for
 * the response or the modem's stop. 0 once the cookie changed, else the
 * wait's error (-EAGAIN when the time ran out). May sleep. */
int send_and_wait(uint16_t client_id, uint16_t msg_id, rpc_client_msg *msg, uint32_t *cookie,
                  int32_t timeout_ms = VLK_MODEM_OS_FOREVER) {
  // The response brings this address back in word 0, where res_cookie_get finds it. The cookie
  // must therefore stay valid for as long as a response to this request can arrive.
  msg->param.words[0] = reinterpret_cast<uint32_t>(cookie);
  // Must come before the send. A response handled in between would otherwise have its result
  // overwritten by the pending mark, and the loop below would go on waiting.
  __atomic_store_n(cookie, RPC_COOKIE_PENDING, __ATOMIC_RELEASE);
  rpc_client_msg_send(client_id, msg_id, msg);
  int32_t timeout = timeout_ms;
  // Data events are shared by all requests, so a wake-up does not prove that this one was
  // answered. The time left is written back: with 1000 ms and an unrelated event after 300 ms, the
  // next round waits 700 ms.
  while (cookie_pending(cookie)) {
    int err = vlk_modem_os_timedwait(VLK_MODEM_OS_EVENT_DATA, &timeout);
    if (err) {
      return err;
    }
  }
  return 0;
}

}  // namespace

int rpc_init(const vlk_modem_init_params *params) { return rpc_transport.init(&params->shmem, params->ipc_irq_prio); }

// The stop request needs a modem that can still respond, so it is skipped after a fault; the
// transport is shut down either way.
void rpc_shutdown(void) {
  if (!vlk_modem_state_is_fault()) {
    rpc_transport.request_shutdown();
  }
  rpc_transport.shutdown();
}

void rpc_abort(void) {
  rpc_transport.shutdown();
  vlk_modem_state_set(VLK_MODEM_STATE_UNINITIALIZED);
}

int rpc_clients_init(void) {
  for (size_t i = 0; i < std::size(rpc_clients); i++) {
    int err = rpc_clients[i].init();
    if (err) {
      // The client that failed is not stopped, only those before it: a failure at i = 2 stops 1,
      // then 0, and a failure at 0 stops none.
      while (i-- > 0) {
        (void)rpc_clients[i].deinit();
      }
      return err;
    }
  }
  return 0;
}

void rpc_clients_deinit(void) {
  for (const auto &client : rpc_clients) {
    (void)client.deinit();
  }
}

// Returns null when param_len is too large or either allocation fails, and then holds on to
// nothing. With data_len 0 the message carries a null data pointer.
rpc_client_msg *rpc_client_msg_alloc(size_t param_len, size_t data_len) {
  if (param_len > RPC_PARAM_SIZE) {
    return nullptr;
  }
  void *data = nullptr;
  if (data_len) {
    data = vlk_modem_os_shm_tx_alloc(data_len);
    if (!data) {
      return nullptr;
    }
  }
  rpc_msg *msg = rpc_transport.data_msg_alloc();
  if (!msg) {
    if (data) {
      // Goes through the helper and not straight to the heap, so that threads waiting for transmit
      // space learn that this buffer is free again.
      rpc_client_msg_data_tx_free(data);
    }
    return nullptr;
  }
  rpc_client_msg *cmsg = rpc_client_msg_from_rpc_msg_get(msg);
  rpc_client_msg_data_set(cmsg, data, data_len);
  cmsg->param_len = param_len;
  return cmsg;
}

void rpc_client_msg_send(uint16_t client_id, uint16_t msg_id, rpc_client_msg *msg) {
  rpc_msg *m = rpc_msg_from_client_msg_get(msg);
  // Client id in the low half, message id in the high half: client 4 with message 0x12 gives
  // 0x00120004. The widening keeps the shift unsigned for ids from 0x8000 up.
  m->msg_word = client_id | (uint32_t{msg_id} << 16);
  rpc_transport.data_msg_send(m);
}

void rpc_client_msg_tx_free(rpc_client_msg *msg) { rpc_transport.msg_tx_free(rpc_msg_from_client_msg_get(msg)); }

void rpc_client_msg_data_rx_free(void *data) { rpc_transport.msg_data_rx_free(data); }

void rpc_client_msg_hold(rpc_client_msg *msg) { rpc_transport_ipc_data_msg_hold(rpc_msg_from_client_msg_get(msg)); }

void rpc_client_msg_hold_end(rpc_client_msg *msg) {
  rpc_transport_ipc_data_msg_hold_end(rpc_msg_from_client_msg_get(msg));
}

void *rpc_client_msg_data_tx_alloc(size_t size) { return vlk_modem_os_shm_tx_alloc(size); }

void rpc_client_msg_data_tx_free(void *data) {
  vlk_modem_os_shm_tx_free(data);
  vlk_modem_os_event_notify(VLK_MODEM_OS_EVENT_CTRL);
}

size_t rpc_client_msg_data_tx_size(void) { return rpc_transport.data_tx_size(); }

rpc_client_msg *rpc_client_msg_from_rpc_msg_get(rpc_msg *msg) {
  // The client message is the tail of the rpc_msg that starts at its data member, so this and the
  // function below are exact inverses. Only a pointer into a real rpc_msg may be converted back.
  return reinterpret_cast<rpc_client_msg *>(reinterpret_cast<uint8_t *>(msg) + offsetof(rpc_msg, data));
}

rpc_msg *rpc_msg_from_client_msg_get(rpc_client_msg *msg) {
  return reinterpret_cast<rpc_msg *>(reinterpret_cast<uint8_t *>(msg) - offsetof(rpc_msg, data));
}

void rpc_client_data_rx_suspend(void) { rpc_transport.data_rx_suspend(); }

void rpc_client_data_rx_resume(void) { rpc_transport.data_rx_resume(); }

uint32_t *res_cookie_get(const rpc_client_msg *msg) { return reinterpret_cast<uint32_t *>(msg->param.words[0]); }

// Call this after all other results have been stored, because the waiter may continue as soon as
// the cookie changes. A zero word 0 means nobody waits.
void res_forward(const rpc_client_msg *msg) {
  if (uint32_t *cookie = res_cookie_get(msg)) {
    __atomic_store_n(cookie, msg->param.words[2], __ATOMIC_RELEASE);
  }
}

uint32_t *delta_dfu_res_cookie_get(const rpc_client_msg *msg) { return res_cookie_get(msg); }

void delta_dfu_res_forward(const rpc_client_msg *msg) {
  if (uint32_t *cookie = delta_dfu_res_cookie_get(msg)) {
    // The result is in word 1 here, not in word 2 as for res_forward.
    __atomic_store_n(cookie, msg->param.words[1], __ATOMIC_RELEASE);
  }
}

// Returns 0 or a positive errno, so the wait's negative error is negated: -ESHUTDOWN becomes
// ESHUTDOWN.
int _req_forward(uint16_t msg_id, rpc_client_msg *msg, uint32_t *cookie) {
  int err = send_and_wait(RPC_CLIENT_IP, msg_id, msg, cookie);
  if (err) {
    return -err;
  }
  return rpc_error_to_vlk_errno(static_cast<int32_t>(*cookie));
}

int _req_forward_timed(uint16_t msg_id, rpc_client_msg *msg, uint32_t *cookie, int32_t timeout_ms) {
  int err = send_and_wait(RPC_CLIENT_IP, msg_id, msg, cookie, timeout_ms);
  if (err) {
    // Expiry becomes ETIMEDOUT, so the caller does not mistake it for EAGAIN, the usual sign of an
    // operation that would block.
    return err == -EAGAIN ? ETIMEDOUT : -err;
  }
  return rpc_error_to_vlk_errno(static_cast<int32_t>(*cookie));
}

// The sign is opposite to that of the IP requests: errors are negative, and a modem result of 5 is
// returned as -5 without translation.
int _delta_dfu_req_forward(uint16_t msg_id, rpc_client_msg *msg, uint32_t *cookie) {
  int err = send_and_wait(RPC_CLIENT_DFU, msg_id, msg, cookie);
  if (err) {
    return err;
  }
  return -static_cast<int32_t>(*cookie);
}

void rpc_handle_data_message(rpc_msg *msg) {
  uint8_t client_id = static_cast<uint8_t>(msg->msg_word & 0xFF);
  rpc_client_msg *cmsg = rpc_client_msg_from_rpc_msg_get(msg);
  // The range test must come first, as the id is a byte from the message and the table ends at 13.
  // Once called, the handler is responsible for the message's data.
  if (client_id >= kFirstClient && client_id <= kLastClient && rpc_client_handlers[client_id]) {
    rpc_client_handlers[client_id](cmsg, rpc_msg_id(msg));
    return;
  }
  // With no handler to take it, the receive buffer is given back here; otherwise it would stay
  // occupied.
  if (void *data = rpc_client_msg_data(cmsg)) {
    rpc_client_msg_data_rx_free(data);
  }
}

void rpc_handle_ctrl_message(rpc_msg *msg, uint16_t msg_id) {
  if (msg_id == 1 || msg_id == 4) {
    return;
  }
  /* Only addresses inside the transmit heap are ever handed out. */
  uint32_t addr = msg->data;
  // The end is exclusive: 0x20004728 + 21720 = 0x20009C00 is the first address refused.
  if (addr >= VLK_MODEM_OS_SHMEM_TX_BASE && addr < VLK_MODEM_OS_SHMEM_TX_BASE + VLK_MODEM_OS_SHMEM_TX_SIZE) {
    vlk_modem_os_shm_tx_free(vlk_modem_shm_ptr(addr));
  }
}
