/*
 * Modem access of the provisioning client: clock, extended error reports,
 * functional mode, packet-domain state, credential deletion and plain AT
 * commands.
 */
#pragma once

#include <cstddef>

enum vlk_provisioning_at_cmee_state {
  VLK_PROVISIONING_AT_CMEE_STATE_DISABLE = 0,
  VLK_PROVISIONING_AT_CMEE_STATE_ENABLE = 1,
};

/* All may sleep. */
int vlk_provisioning_at_time_get(char *buf, size_t size);
bool vlk_provisioning_at_cmee_is_active(void);
int vlk_provisioning_at_cmee_control(vlk_provisioning_at_cmee_state state);
/* Switches reports on; returns the previous state. */
vlk_provisioning_at_cmee_state vlk_provisioning_at_cmee_enable(void);
int vlk_provisioning_at_cmd(char *resp, size_t size, const char *cmd);
int vlk_provisioning_at_del_credential(int tag, int type);
bool vlk_provisioning_at_func_mode_is_offline(void);
/* True when the modem reports packet data context 0 active ("AT+CGACT?"). */
bool vlk_provisioning_at_pdn_is_active(void);
