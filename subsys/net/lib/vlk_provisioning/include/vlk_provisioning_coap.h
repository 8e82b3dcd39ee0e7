/*
 * One provisioning exchange over CoAP/DTLS: authenticate with a JWT, fetch
 * command batches, have them run, post the responses.
 */
#pragma once

#include <cstddef>
#include <cstdint>

#include "vlk_provisioning.h"

#define CONFIG_VLK_PROVISIONING_RX_BUF_SZ 2304
#define CONFIG_VLK_PROVISIONING_TX_BUF_SZ 2304
#define CONFIG_VLK_PROVISIONING_COAP_TIMEOUT_SECONDS 30
#define CONFIG_VLK_PROVISIONING_AUTH_TOKEN_SZ 850
#define CONFIG_VLK_PROVISIONING_COAP_HOSTNAME "coap.vlkcloud.com"
#define CONFIG_VLK_PROVISIONING_COAP_PORT "5684"
#define VLK_PROVISIONING_SDK_VERSION "3.4.1"

struct vlk_provisioning_coap_context {
  int connect_socket;
  char *rx_buf;
  size_t rx_buf_len;
  int16_t code;
  char *response;
  size_t response_len;
};

int vlk_provisioning_coap_init(vlk_provisioning_event_cb_t callback);
/* Positive when a "finished" command was acknowledged, -ENODATA when the
 * server had no (more) commands, or a negative errno. May sleep. */
int vlk_provisioning_coap_req(vlk_provisioning_coap_context *ctx);

/* Test hook: the service's host name and port (null restores the defaults). */
void vlk_provisioning_coap_endpoint_set(const char *host, const char *port);

/* Test hook: the wait for each answer in seconds (0 restores the default). */
void vlk_provisioning_coap_timeout_set(int seconds);

/* Test hook: forgets the CoAP client as a reset does. */
void vlk_provisioning_coap_test_reset(void);

extern const char cert_coap_root_ca_pem[];
extern const size_t cert_coap_root_ca_pem_size;
