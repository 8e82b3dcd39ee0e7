/*
 * Provisioning command: the manual trigger of the provisioning client, its
 * initialisation at the first modem start, and the events it reports,
 * logged and, where the host must act or learn the outcome, sent as
 * "#XVLKPROV" URCs to the URC channel.
 */
#include "cv_at_provisioning.h"

#include "at_cmd_custom.h"
#include "cv_at_host.h"
#include "cv_main.h"
#include "cv_util.h"
#include "rtos/errno.h"
#include "rtos/log.h"
#include "vlk_modem_lib.h"

// Connects the modem library's provisioning client to the host's AT interface. The on-init hook at
// the end registers the event callback with the client, and the AT command triggers an attempt by
// hand. The command's return value covers the trigger alone; how the attempt went comes later
// through the callback, which maps the client's events to log lines and status URCs.
LOG_MODULE_REGISTER(cv_provisioning, LOG_LEVEL_DBG);

namespace {

// Set once the client has accepted the callback, and not cleared here afterwards.
bool initialized;

// Sends the enum value as a signed number, so XVLKPROV_FAILED_NOT_CLAIMED reaches the host as
// "#XVLKPROV: -2".
void status_send(xvlkprov_status status) { urc_send("\r\n#XVLKPROV: %d\r\n", static_cast<int>(status)); }

}  // namespace

void vlk_provisioning_callback(const vlk_provisioning_callback_data *data) {
  if (data == nullptr) {
    return;
  }
  switch (data->type) {
    // Start and stop are logged without a URC: they carry no result for the host.
    case VLK_PROVISIONING_EVENT_START:
      LOG_INF("Provisioning started");
      break;
    case VLK_PROVISIONING_EVENT_STOP:
      LOG_INF("Provisioning stopped");
      break;
    case VLK_PROVISIONING_EVENT_DONE:
      LOG_INF("Provisioning done");
      status_send(XVLKPROV_DONE);
      break;
    case VLK_PROVISIONING_EVENT_FAILED:
      LOG_ERR("Provisioning failed: %s", "try again...");
      status_send(XVLKPROV_FAILED);
      break;
    // Sends the same status 0 as a completed run; only the log tells the two apart.
    case VLK_PROVISIONING_EVENT_NO_COMMANDS:
      LOG_INF("Provisioning done, no commands received");
      status_send(XVLKPROV_DONE);
      break;
    case VLK_PROVISIONING_EVENT_FAILED_TOO_MANY_COMMANDS:
      LOG_ERR("Provisioning failed: %s", "too many commands for the device to handle");
      status_send(XVLKPROV_FAILED_TOO_MANY_CMDS);
      break;
    case VLK_PROVISIONING_EVENT_FAILED_DEVICE_NOT_CLAIMED:
      LOG_WRN("Provisioning failed: %s", "device not claimed");
      LOG_WRN("Claim the device on the VLK Cloud portal with its attestation token");
      // The token may be absent, and the URC below goes out either way. Both parts are printed by
      // their stored sizes, which %.*s takes as int, so neither needs a terminating NUL.
      if (data->token != nullptr) {
        LOG_DBG("%s: Attestation token:\r\n\n%.*s.%.*s\r\n", __func__, static_cast<int>(data->token->attest_sz),
                data->token->attest, static_cast<int>(data->token->cose_sz), data->token->cose);
      }
      status_send(XVLKPROV_FAILED_NOT_CLAIMED);
      break;
    case VLK_PROVISIONING_EVENT_FAILED_WRONG_ROOT_CA:
      LOG_ERR("Provisioning failed: %s", "wrong root CA certificate for VLK Cloud");
      status_send(XVLKPROV_FAILED_WRONG_ROOT_CA);
      break;
    case VLK_PROVISIONING_EVENT_FAILED_NO_VALID_DATETIME:
      LOG_ERR("Provisioning failed: %s", "no valid modem/network time");
      status_send(XVLKPROV_FAILED_NO_DATETIME);
      break;
    // This status and the next are positive: requests to the host, not outcomes. Nothing here
    // changes the LTE state.
    case VLK_PROVISIONING_EVENT_NEED_LTE_DEACTIVATED:
      LOG_INF("Provisioning needs LTE deactivated");
      status_send(XVLKPROV_NEED_LTE_DEACTIVATED);
      break;
    case VLK_PROVISIONING_EVENT_NEED_LTE_ACTIVATED:
      LOG_INF("Provisioning needs LTE activated");
      status_send(XVLKPROV_NEED_LTE_ACTIVATED);
      break;
    case VLK_PROVISIONING_EVENT_FATAL_ERROR:
      LOG_ERR("Provisioning failed: %s", "irrecoverable");
      status_send(XVLKPROV_FATAL_ERROR);
      break;
    default:
      LOG_WRN("Unknown event type: %d", static_cast<int>(data->type));
      break;
  }
}

int handle_at_provision(at_parser_cmd_type cmd_type, at_parser *parser, uint32_t param_count) {
  switch (cmd_type) {
    case AT_PARSER_CMD_TYPE_SET: {
      if (!cv_util_at_bare_set(cmd_type, parser, param_count)) {
        return -EINVAL;
      }
      const int err = vlk_provisioning_trigger_manually();
      if (err) {
        LOG_ERR("Provisioning trigger failed: %d", err);
      }
      return err;
    }
    case AT_PARSER_CMD_TYPE_TEST:
      rsp_send("\r\n#XVLKPROV\r\n");
      return 0;
    default:
      return -EINVAL;
  }
}

void cv_provisioning_init(int, void *) {
  // Later modem starts run the hook again; the client keeps its first registration.
  if (initialized) {
    return;
  }
  const int err = vlk_provisioning_init(vlk_provisioning_callback);
  if (err) {
    LOG_ERR("Provisioning init failed: %d", err);
    cv_init_failed = true;
    return;
  }
  // Reached on success only, so after a failure the next modem start tries again, though
  // cv_init_failed is not cleared here.
  initialized = true;
}

namespace {


}  // namespace

CV_AT_CMD(xvlkprov, "AT#XVLKPROV", handle_at_provision, cv_at_runs_here);
VLK_MODEM_LIB_ON_INIT(cv_provisioning, cv_provisioning_init, nullptr);
