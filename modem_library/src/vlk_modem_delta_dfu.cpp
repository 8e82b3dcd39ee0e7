/*
 * Delta firmware update client (RPC client 6): the modem's update area,
 * its write phases, erase, scheduling, and the running firmware's UUID.
 *
 * Placeholder until the client is built: the start and stop steps and the
 * response handling (payload released, status into the cookie) are
 * complete; the requests fail with -EOPNOTSUPP (-EPERM before the modem
 * runs).
 */
#include "vlk_modem_delta_dfu.h"

#include "rpc.h"
#include "rtos/errno.h"
#include "vlk_modem_internal.h"

namespace {

int refuse() { return vlk_modem_state_is_initialized() ? -EOPNOTSUPP : -EPERM; }

}  // namespace

int rpc_delta_dfu_init(void) { return 0; }

int rpc_delta_dfu_deinit(void) { return 0; }

void rpc_dfu_event_handler(rpc_client_msg *msg, uint16_t msg_id) {
  if (void *data = rpc_client_msg_data(msg)) {
    rpc_client_msg_data_rx_free(data);
  }
  /* Responses are 0x8000 + request id and carry the caller's cookie. */
  if ((msg_id & 0xFF00) == 0x8000) {
    delta_dfu_res_forward(msg);
  }
}

int vlk_modem_delta_dfu_uuid(struct vlk_modem_delta_dfu_uuid *modem_uuid) { return !modem_uuid ? -EFAULT : refuse(); }
int vlk_modem_delta_dfu_area(size_t *area_size) { return !area_size ? -EFAULT : refuse(); }
int vlk_modem_delta_dfu_offset(size_t *offset) { return !offset ? -EFAULT : refuse(); }
int vlk_modem_delta_dfu_write_init(void) { return refuse(); }
int vlk_modem_delta_dfu_write(const void *buf, size_t len) {
  if (!buf) {
    return -EFAULT;
  }
  return len == 0 ? -EINVAL : refuse();
}
int vlk_modem_delta_dfu_write_done(void) { return refuse(); }
int vlk_modem_delta_dfu_update(void) { return refuse(); }
int vlk_modem_delta_dfu_erase(void) { return refuse(); }
