/*
 * Modem access of the provisioning client, all through the AT client.
 */
#include "vlk_provisioning_at.h"

#include <cstdio>
#include <cstring>

#include "rtos/log.h"
#include "vlk_modem_at.h"

// Wraps the modem's AT interface in small calls that build a command, hand it to the AT client and
// pass back its result or a value parsed from the reply. No state is kept here, and the status
// queries report false when the reply can't be read.
LOG_MODULE_REGISTER(vlk_provisioning_at, LOG_LEVEL_INF);

int vlk_provisioning_at_time_get(char *buf, size_t size) { return vlk_modem_at_cmd(buf, size, "AT%%CCLK?"); }

bool vlk_provisioning_at_cmee_is_active(void) {
  int value = 0;
  const int ret = vlk_modem_at_scanf("AT+CMEE?", "+CMEE: %d", &value);
  if (ret != 1) {
    LOG_WRN("Failed to retrieve CMEE status, err %d", ret);
    return false;
  }
  return value != 0;
}

int vlk_provisioning_at_cmee_control(vlk_provisioning_at_cmee_state state) {
  return vlk_modem_at_printf("AT+CMEE=%d", static_cast<int>(state));
}

// Returns the state found before the call, so that the codec can hand it back to
// vlk_provisioning_at_cmee_control once the batch is done.
vlk_provisioning_at_cmee_state vlk_provisioning_at_cmee_enable(void) {
  const bool active = vlk_provisioning_at_cmee_is_active();
  if (!active) {
    (void)vlk_provisioning_at_cmee_control(VLK_PROVISIONING_AT_CMEE_STATE_ENABLE);
  }
  return active ? VLK_PROVISIONING_AT_CMEE_STATE_ENABLE : VLK_PROVISIONING_AT_CMEE_STATE_DISABLE;
}

// The command goes in as an argument to %s, so a percent sign in it is sent as it stands.
int vlk_provisioning_at_cmd(char *resp, size_t size, const char *cmd) { return vlk_modem_at_cmd(resp, size, "%s", cmd); }

int vlk_provisioning_at_del_credential(int tag, int type) { return vlk_modem_at_printf("AT%%CMNG=3,%d,%d", tag, type); }

bool vlk_provisioning_at_func_mode_is_offline(void) {
  int mode = 0;
  const int ret = vlk_modem_at_scanf("AT+CFUN?", "+CFUN: %d", &mode);
  if (ret != 1) {
    LOG_WRN("Failed to retrieve modem functional mode, err %d", ret);
    return false;
  }
  return mode == 4;
}

bool vlk_provisioning_at_pdn_is_active(void) {
  char buf[128];
  const int ret = vlk_modem_at_cmd(buf, sizeof(buf), "AT+CGACT?");
  if (ret != 0) {
    LOG_WRN("Failed to retrieve packet data context state, err %d", ret);
    return false;
  }
  // The reply may list several contexts: with "+CGACT: 1,1" followed by "+CGACT: 0,1", the first
  // is passed over and the second gives true.
  for (const char *p = strstr(buf, "+CGACT:"); p != nullptr; p = strstr(p + 1, "+CGACT:")) {
    int cid = -1;
    int state = 0;
    if (sscanf(p, "+CGACT: %d,%d", &cid, &state) == 2 && cid == 0) {
      return state == 1;
    }
  }
  return false;
}
