/*
 * AT client (RPC client 3): owns the command token and mutex, the client
 * start hand-shake with the modem and the handling of AT messages.
 *
 * Placeholder until the AT client is built: the start hand-shake is
 * complete; commands are refused with -ENOTSUP and responses and
 * notifications are released.
 */
#include "vlk_modem_at.h"

#include <cstring>

#include "rpc.h"
#include "rtos/errno.h"
#include "vlk_modem_internal.h"
#include "vlk_modem_os.h"

namespace {

constexpr uint32_t kAtParam = 0xA7;
constexpr uint16_t kAtCmd = 1;
constexpr uint16_t kAtAck = 2;
constexpr uint16_t kAtResponse = 3;
constexpr uint16_t kAtNotification = 4;
constexpr uint16_t kAtClientStart = 5;

enum response_status_t : uint8_t {
  RESPONSE_SENT = 0,
  RESPONSE_ACKED = 1,
  RESPONSE_STORED = 2,
};

vlk_modem_at_cmd_custom *custom_commands;
int custom_commands_len;
vlk_modem_at_notif_handler_t notif_handler;
vlk_modem_at_cfun_handler_t cfun_handler;
volatile uint8_t response_status;
void *at_call_mutex;
void *at_call_sem;
int at_timeout_ms;

/* Sends a message without text and waits for the awaited status. 0, or
 * -ENOMEM, or the wait's error. May sleep. */
int at_cmd_send(uint16_t msg_id, uint8_t awaited) {
  rpc_client_msg *msg = rpc_client_msg_alloc(4, 0);
  if (!msg) {
    return -ENOMEM;
  }
  msg->param.words[0] = kAtParam;
  response_status = RESPONSE_SENT;
  rpc_client_msg_send(RPC_CLIENT_AT, msg_id, msg);
  int32_t timeout = VLK_MODEM_OS_FOREVER;
  while (response_status != awaited) {
    int err = vlk_modem_os_timedwait(VLK_MODEM_OS_EVENT_DATA, &timeout);
    if (err) {
      return err;
    }
  }
  return 0;
}

int refuse() { return vlk_modem_state_is_initialized() ? -ENOTSUP : -EPERM; }

}  // namespace

int rpc_at_init(void) {
  if (vlk_modem_os_sem_init(&at_call_sem, 1, 1) != 0 || vlk_modem_os_mutex_init(&at_call_mutex) != 0) {
    return -ENOLCK;
  }
  at_timeout_ms = VLK_MODEM_OS_FOREVER;
  return at_cmd_send(kAtClientStart, RESPONSE_ACKED);
}

int rpc_at_deinit(void) { return 0; }

void rpc_at_event_handler(rpc_client_msg *msg, uint16_t msg_id) {
  void *data = rpc_client_msg_data(msg);
  if (msg->param.words[0] != kAtParam) {
    if (data) {
      rpc_client_msg_data_rx_free(data);
    }
    return;
  }
  switch (msg_id) {
    case kAtAck:
      response_status = RESPONSE_ACKED;
      break;
    case kAtResponse:
    case kAtNotification:
      if (data) {
        rpc_client_msg_data_rx_free(data);
      }
      break;
    default:
      break;
  }
}

int vlk_modem_at_cmd(void *buf, size_t, const char *fmt, ...) {
  if (!vlk_modem_state_is_initialized()) {
    return -EPERM;
  }
  return !buf || !fmt ? -EFAULT : -ENOTSUP;
}

int vlk_modem_at_printf(const char *fmt, ...) {
  if (!vlk_modem_state_is_initialized()) {
    return -EPERM;
  }
  return !fmt ? -EFAULT : -ENOTSUP;
}

int vlk_modem_at_scanf(const char *cmd, const char *fmt, ...) {
  if (!vlk_modem_state_is_initialized()) {
    return -EPERM;
  }
  return !cmd || !fmt ? -EFAULT : -ENOTSUP;
}

int vlk_modem_at_cmd_async(vlk_modem_at_resp_handler_t callback, const char *fmt, ...) {
  if (!vlk_modem_state_is_initialized()) {
    return -EPERM;
  }
  return !callback || !fmt ? -EFAULT : refuse();
}

int vlk_modem_at_cmd_custom_set(vlk_modem_at_cmd_custom *table, size_t len) {
  if ((table == nullptr) != (len == 0)) {
    return -EINVAL;
  }
  for (size_t i = 0; i < len; i++) {
    if (table[i].cmd_strlen > std::strlen(table[i].cmd)) {
      return -EINVAL;
    }
  }
  custom_commands = table;
  custom_commands_len = static_cast<int>(len);
  return 0;
}

int vlk_modem_at_notif_handler_set(vlk_modem_at_notif_handler_t handler) {
  notif_handler = handler;
  return 0;
}

void vlk_modem_at_cfun_handler_set(vlk_modem_at_cfun_handler_t handler) { cfun_handler = handler; }
