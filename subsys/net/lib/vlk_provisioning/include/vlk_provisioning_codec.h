/*
 * Provisioning command codec: decodes a command batch, runs its commands
 * (AT commands, settings writes, the finished marker) and encodes the
 * responses.
 */
#pragma once

#include <cstddef>
#include <cstdint>

#include "vlk_provisioning.h"
#include "vlk_provisioning_cbor.h"

#define CONFIG_VLK_PROVISIONING_CODEC_RX_SZ_START 64
#define VLK_PROVISIONING_CODEC_RX_SZ_KEYGEN 1024
#define VLK_PROVISIONING_CODEC_RX_SZ_MAX 4096

struct cdc_context {
  const char *ipkt;
  size_t ipkt_sz;
  void *i_data;
  size_t i_data_sz;
  char *opkt;
  size_t opkt_sz; /* output buffer size; on return the encoded length */
  void *o_data;
  size_t o_data_sz;
};

int vlk_provisioning_codec_init(vlk_provisioning_event_cb_t callback);
int vlk_provisioning_codec_setup(cdc_context *ctx, char *at_buff, size_t at_buff_sz);
/* 1 when a "finished" command was acknowledged, 0, or a negative errno. May sleep. */
int vlk_provisioning_codec_process_commands(void);
void vlk_provisioning_codec_teardown(void);
const char *vlk_provisioning_codec_get_latest_cmd_id(void);
