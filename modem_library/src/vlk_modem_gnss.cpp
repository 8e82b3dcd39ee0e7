/*
 * GNSS client (RPC client 7): the modem's GNSS receiver, its configuration,
 * A-GNSS writes, events and the latest PVT, NMEA and A-GNSS request.
 *
 * Placeholder until the GNSS client is built: requests fail with
 * -EOPNOTSUPP (-EPERM before the modem runs); notifications are released.
 */
#include "vlk_modem_gnss.h"

#include "rpc.h"
#include "rtos/errno.h"
#include "vlk_modem_internal.h"

namespace {

vlk_modem_gnss_event_handler_t gnss_event_callback;

int refuse() { return vlk_modem_state_is_initialized() ? -EOPNOTSUPP : -EPERM; }

}  // namespace

int rpc_gnss_init(void) {
  gnss_event_callback = nullptr;
  return 0;
}

int rpc_gnss_deinit(void) { return 0; }

void rpc_gnss_event_handler(rpc_client_msg *msg, uint16_t) {
  if (void *data = rpc_client_msg_data(msg)) {
    rpc_client_msg_data_rx_free(data);
  }
}

int vlk_modem_gnss_start(void) { return refuse(); }
int vlk_modem_gnss_stop(void) { return refuse(); }
int vlk_modem_gnss_nv_data_delete(uint32_t) { return refuse(); }
int vlk_modem_gnss_use_case_set(uint8_t) { return refuse(); }
int vlk_modem_gnss_fix_interval_set(uint16_t) { return refuse(); }
int vlk_modem_gnss_fix_retry_set(uint16_t) { return refuse(); }
int vlk_modem_gnss_nmea_mask_set(uint16_t) { return refuse(); }
int vlk_modem_gnss_qzss_nmea_mode_set(uint8_t) { return refuse(); }
int vlk_modem_gnss_agnss_write(void *buf, size_t buf_len, uint16_t) {
  return !buf || buf_len == 0 ? -EINVAL : refuse();
}
int vlk_modem_gnss_read(void *buf, int32_t, int) { return !buf ? -EINVAL : -ENOMSG; }
int vlk_modem_gnss_event_handler_set(vlk_modem_gnss_event_handler_t handler) {
  gnss_event_callback = handler;
  return 0;
}
