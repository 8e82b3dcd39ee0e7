/*
 * Provisioning client: fetches provisioning commands from the maker's
 * service on request, runs them on the device and reports the results.
 * Events reach the application's callback on the client's work queue.
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

#include "modem_attest_token.h"

#define CONFIG_VLK_PROVISIONING_INTERVAL_S 86400
#define CONFIG_VLK_PROVISIONING_ROOT_CA_SEC_TAG 42384
#define CONFIG_VLK_PROVISIONING_VALID_DATE_TIME_TIMEOUT_SECONDS 60
#define CONFIG_VLK_PROVISIONING_MODEM_STATE_WAIT_TIMEOUT_SECONDS 120
#define CONFIG_VLK_PROVISIONING_JWT_MAX_VALID_TIME_S 300

enum vlk_provisioning_event : uint8_t {
  VLK_PROVISIONING_EVENT_START = 1,
  VLK_PROVISIONING_EVENT_STOP = 2,
  VLK_PROVISIONING_EVENT_DONE = 3,
  VLK_PROVISIONING_EVENT_FAILED = 4,
  VLK_PROVISIONING_EVENT_NO_COMMANDS = 5,
  VLK_PROVISIONING_EVENT_FAILED_TOO_MANY_COMMANDS = 6,
  VLK_PROVISIONING_EVENT_FAILED_DEVICE_NOT_CLAIMED = 7,
  VLK_PROVISIONING_EVENT_FAILED_WRONG_ROOT_CA = 8,
  VLK_PROVISIONING_EVENT_FAILED_NO_VALID_DATETIME = 9,
  VLK_PROVISIONING_EVENT_NEED_LTE_DEACTIVATED = 10,
  VLK_PROVISIONING_EVENT_NEED_LTE_ACTIVATED = 11,
  VLK_PROVISIONING_EVENT_SCHEDULED_PROVISIONING = 12,
  VLK_PROVISIONING_EVENT_FATAL_ERROR = 13,
};

/* Valid only during the callback. */
struct vlk_provisioning_callback_data {
  vlk_provisioning_event type;
  union {
    vlk_attestation_token *token;
    int64_t next_attempt_time_seconds;
  };
};

using vlk_provisioning_event_cb_t = void (*)(const vlk_provisioning_callback_data *event);

/* 0, -EINVAL (no callback), -EALREADY, or the transport's error. */
int vlk_provisioning_init(vlk_provisioning_event_cb_t callback);
/* Runs one provisioning exchange now. 0 or -EFAULT (not initialised). */
int vlk_provisioning_trigger_manually(void);
/* Settings set handler of the "provisioning" subtree. */
int vlk_provisioning_set(const char *key, size_t len, ssize_t (*read_cb)(void *, void *, size_t), void *cb_arg);
/* Sends event (NEED_LTE_DEACTIVATED or NEED_LTE_ACTIVATED) and waits up to
 * timeout_s seconds for the modem to follow. 0, -EINVAL or -ETIMEDOUT.
 * May sleep. */
int vlk_provisioning_notify_event_and_wait_for_modem_state(int timeout_s, vlk_provisioning_event event,
                                                          vlk_provisioning_event_cb_t callback);
/* Modem-signed JWT for the service. 0, -EINVAL, -ETIME or the modem's error. May sleep. */
int vlk_provisioning_jwt_generate(uint32_t time_valid_s, char *buf, size_t size);

/* Correlation id of the last processed command (RAM, also loaded from
 * provisioning/after-correlation-id). */
extern char vlk_provisioning_latest_corr_id[46];

/* Modem-library on-init hook: installs the root CA when its tag is empty. */
void vlk_provisioning_on_modem_init(int ret, void *ctx);

/* The stored interval in seconds (0 until one is loaded). */
int64_t vlk_provisioning_interval_get(void);

/* Test hook: forgets the client's state as a reset does. */
void vlk_provisioning_test_reset(void);
