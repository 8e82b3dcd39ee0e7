/*
 * Provisioning command codec and execution: decodes a batch of commands,
 * runs them in order (AT commands with the modem offline, settings
 * writes, the finished marker), stops at the first failure, and encodes
 * one response per processed command. Answer and message buffers come
 * from the RTOS heap and live until the teardown.
 */
#include "vlk_provisioning_codec.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "rtos/kernel.h"
#include "rtos/log.h"
#include "rtos/settings.h"
#include "rtos/sys_heap.h"
#include "vlk_provisioning_at.h"

LOG_MODULE_REGISTER(vlk_provisioning_codec, LOG_LEVEL_INF);

char vlk_provisioning_latest_corr_id[46];

namespace {

constexpr size_t kMsgSlots = CONFIG_VLK_PROVISIONING_CBOR_RECORDS;
constexpr size_t kConfigMsgSize = 64;
/* Error type of a modem result (bits 16 to 23) for a bare "ERROR". */
constexpr int kErrTypeError = 1;

struct cdc_out_fmt_data {
  responses rsps;
  char *msgs[kMsgSlots];
  char *at_buff;
  size_t at_buff_sz;
  bool errors;
  bool full; /* the response list is full: no further command runs */
};

struct cdc_in_fmt_data {
  commands cmds;
};

cdc_out_fmt_data o_fmt_data;
cdc_in_fmt_data i_fmt_data;
cdc_context *cdc_ctx;
vlk_provisioning_event_cb_t codec_callback;

zcbor_string view(const char *text, size_t len) { return {reinterpret_cast<const uint8_t *>(text), len}; }

/* Keeps buf for the teardown; false when no slot is free (buf is then freed). */
bool msg_keep(char *buf) {
  for (char *&slot : o_fmt_data.msgs) {
    if (slot == nullptr) {
      slot = buf;
      return true;
    }
  }
  k_free(buf);
  return false;
}

/* A free response record, or null (logged) when the list is full. */
response *rsp_next(const command *cmd) {
  responses &r = o_fmt_data.rsps;
  if (r.responses_response_m_count >= CONFIG_VLK_PROVISIONING_CBOR_RECORDS) {
    LOG_ERR("CONFIG_VLK_PROVISIONING_CBOR_RECORDS too small");
    o_fmt_data.full = true;
    return nullptr;
  }
  response *out = &r.responses_response_m[r.responses_response_m_count++];
  *out = {};
  out->response_correlation_m = cmd->command_correlation_m;
  return out;
}

void put_err_resp(const command *cmd, uint32_t cme_error, const char *msg) {
  o_fmt_data.errors = true;
  response *out = rsp_next(cmd);
  if (out == nullptr) {
    return;
  }
  out->response_union_choice = response::response_union_error_response_m_c;
  out->response_union_error_response_m.error_response_cme_error = cme_error;
  out->response_union_error_response_m.error_response_message = view(msg, msg != nullptr ? strlen(msg) : 0);
}

void put_at_resp(const command *cmd, const char *answer) {
  response *out = rsp_next(cmd);
  if (out == nullptr) {
    return;
  }
  out->response_union_choice = response::response_union_at_response_m_c;
  out->response_union_at_response_m.at_response_message = view(answer, strlen(answer));
}

void put_simple_resp(const command *cmd, decltype(response::response_union_choice) choice) {
  response *out = rsp_next(cmd);
  if (out != nullptr) {
    out->response_union_choice = choice;
  }
}

/* True when the modem's error number is on the command's ignore list. */
bool cme_error_ignored(const at_command *cmd, int cme_error) {
  for (size_t i = 0; i < cmd->at_command_ignore_cme_errors_uint_count; i++) {
    if (static_cast<uint32_t>(cme_error) == cmd->at_command_ignore_cme_errors_uint[i]) {
      return true;
    }
  }
  return false;
}

void corr_id_record(const command *cmd) {
  const size_t n = cmd->command_correlation_m.len < sizeof(vlk_provisioning_latest_corr_id) - 1
                       ? cmd->command_correlation_m.len
                       : sizeof(vlk_provisioning_latest_corr_id) - 1;
  memcpy(vlk_provisioning_latest_corr_id, cmd->command_correlation_m.value, n);
  vlk_provisioning_latest_corr_id[n] = '\0';
}

/* Runs one AT command. 0 when the batch may go on, or the error of the
 * functional-mode wait, which ends the batch. May sleep. */
int exec_at(const command *cmd) {
  const at_command &at = cmd->command_union_at_command_m;
  if (!vlk_provisioning_at_func_mode_is_offline()) {
    const int err = vlk_provisioning_notify_event_and_wait_for_modem_state(
        CONFIG_VLK_PROVISIONING_MODEM_STATE_WAIT_TIMEOUT_SECONDS, VLK_PROVISIONING_EVENT_NEED_LTE_DEACTIVATED,
        codec_callback);
    if (err) {
      LOG_ERR("Failed to set modem offline, err %d", err);
      return err;
    }
  }

  const int n = snprintf(o_fmt_data.at_buff, o_fmt_data.at_buff_sz, "AT%.*s=%.*s",
                         static_cast<int>(at.at_command_set_command.len), at.at_command_set_command.value,
                         static_cast<int>(at.at_command_parameters.len), at.at_command_parameters.value);
  if (n < 0 || static_cast<size_t>(n) >= o_fmt_data.at_buff_sz) {
    /* Never sent cut short. */
    LOG_ERR("AT command too long: %d", n);
    put_err_resp(cmd, 0, "");
    return 0;
  }

  int tag = 0;
  int type = 0;
  const bool keygen = sscanf(o_fmt_data.at_buff, "AT%%KEYGEN=%d,%d,%*s", &tag, &type) == 2;
  size_t size = keygen ? VLK_PROVISIONING_CODEC_RX_SZ_KEYGEN : CONFIG_VLK_PROVISIONING_CODEC_RX_SZ_START;
  char *answer = nullptr;
  int ret;
  for (;;) {
    answer = static_cast<char *>(k_calloc(1, size + 1));
    if (answer == nullptr) {
      LOG_ERR("Unable to write response msg field");
      LOG_ERR("Not enough memory for AT response, size %d", static_cast<int>(size));
      put_err_resp(cmd, 0, "");
      return 0;
    }
    ret = vlk_provisioning_at_cmd(answer, size, o_fmt_data.at_buff);
    if (ret != -E2BIG) {
      break;
    }
    k_free(answer);
    answer = nullptr;
    if (keygen) {
      const int err = vlk_provisioning_at_del_credential(tag, type);
      if (err) {
        LOG_ERR("Failed to clear sec_tag, error: %d", err);
      }
    }
    size *= 2;
    if (size > VLK_PROVISIONING_CODEC_RX_SZ_MAX) {
      LOG_ERR("Key or CSR too big");
      put_err_resp(cmd, 0, "");
      return 0;
    }
  }

  /* A local failure is sent with number 0. A modem error counts as success
   * only when its number is on the ignore list; a bare "ERROR" (type 1)
   * has no number to list and always fails, sent with number 0. */
  bool failed = ret != 0;
  int code = ret;
  if (ret > 0) {
    code = ret & ~0xFF0000;
    if (((ret >> 16) & 0xFF) != kErrTypeError && cme_error_ignored(&at, code)) {
      failed = false;
    }
  }
  if (failed) {
    LOG_ERR("AT cmd failed, error: %d", code);
  }
  if (!msg_keep(answer)) {
    put_err_resp(cmd, 0, "");
    return 0;
  }
  if (!failed) {
    put_at_resp(cmd, answer);
  } else {
    put_err_resp(cmd, code > 0 ? static_cast<uint32_t>(code) : 0, answer);
  }
  return 0;
}

void exec_config(const command *cmd) {
  const config &cfg = cmd->command_union_config_m;
  size_t key_max = 0;
  for (size_t i = 0; i < cfg.properties_tstrtstr_count; i++) {
    if (cfg.properties_tstrtstr[i].key.len > key_max) {
      key_max = cfg.properties_tstrtstr[i].key.len;
    }
  }
  char *key = static_cast<char *>(k_malloc(key_max + 1));
  char *msg = static_cast<char *>(k_calloc(1, kConfigMsgSize));
  if (key == nullptr || msg == nullptr) {
    k_free(key);
    k_free(msg);
    put_err_resp(cmd, static_cast<uint32_t>(-ENOMEM), "");
    return;
  }
  int err = 0;
  for (size_t i = 0; i < cfg.properties_tstrtstr_count; i++) {
    const properties_pair &p = cfg.properties_tstrtstr[i];
    memcpy(key, p.key.value, p.key.len);
    key[p.key.len] = '\0';
    err = settings_save_one(key, p.value.value, p.value.len);
    if (err) {
      snprintf(msg, kConfigMsgSize, "Unable to store [%d](0-indexed) key-value-pair", static_cast<int>(i));
      /* The value may be a secret: only its length goes to the log. */
      LOG_ERR("Unable to store key: %s, err: %d", key, err);
      LOG_ERR("Value: %u bytes", static_cast<unsigned>(p.value.len));
      break;
    }
  }
  k_free(key);
  if (err == 0) {
    k_free(msg);
    put_simple_resp(cmd, response::response_union_config_ack_m_c);
    return;
  }
  if (!msg_keep(msg)) {
    put_err_resp(cmd, static_cast<uint32_t>(err), "");
    return;
  }
  put_err_resp(cmd, static_cast<uint32_t>(err), msg);
}

}  // namespace

int vlk_provisioning_codec_init(vlk_provisioning_event_cb_t callback) {
  codec_callback = callback;
  return 0;
}

int vlk_provisioning_codec_setup(cdc_context *ctx, char *at_buff, size_t at_buff_sz) {
  vlk_provisioning_codec_teardown();
  cdc_ctx = ctx;
  i_fmt_data = {};
  o_fmt_data = {};
  o_fmt_data.at_buff = at_buff;
  o_fmt_data.at_buff_sz = at_buff_sz;
  if (ctx != nullptr) {
    ctx->i_data = &i_fmt_data.cmds;
    ctx->i_data_sz = sizeof(i_fmt_data.cmds);
    ctx->o_data = &o_fmt_data.rsps;
    ctx->o_data_sz = sizeof(o_fmt_data.rsps);
  }
  return 0;
}

int vlk_provisioning_codec_process_commands(void) {
  if (cdc_ctx == nullptr || cdc_ctx->ipkt == nullptr || o_fmt_data.at_buff == nullptr) {
    return -EINVAL;
  }
  commands &cmds = i_fmt_data.cmds;
  int err = cbor_decode_commands(reinterpret_cast<const uint8_t *>(cdc_ctx->ipkt), cdc_ctx->ipkt_sz, &cmds, nullptr);
  if (err != ZCBOR_SUCCESS) {
    LOG_ERR("Decoding commands response failed, reason %d", err);
    /* The list may carry credentials: only its length goes to the log. */
    LOG_ERR("Payload: %u bytes", static_cast<unsigned>(cdc_ctx->ipkt_sz));
    if (err == ZCBOR_ERR_HIGH_ELEM_COUNT) {
      LOG_ERR("CONFIG_VLK_PROVISIONING_CBOR_RECORDS is too small");
      return -ENOMEM;
    }
    return -EINVAL;
  }

  const vlk_provisioning_at_cmee_state cmee_was = vlk_provisioning_at_cmee_enable();
  const command *finished = nullptr;
  for (size_t i = 0; i < cmds.commands_command_m_count; i++) {
    if (o_fmt_data.errors || o_fmt_data.full) {
      break;
    }
    const command *cmd = &cmds.commands_command_m[i];
    switch (cmd->command_union_choice) {
      case command::command_union_at_command_m_c:
        err = exec_at(cmd);
        if (err) {
          /* The reports go back as they were before the batch ends. */
          vlk_provisioning_at_cmee_control(cmee_was);
          return err;
        }
        break;
      case command::command_union_config_m_c:
        exec_config(cmd);
        break;
      case command::command_union_finished_m_c:
        finished = cmd;
        break;
    }
    corr_id_record(cmd);
  }

  vlk_provisioning_at_cmee_control(cmee_was);

  err = vlk_provisioning_notify_event_and_wait_for_modem_state(CONFIG_VLK_PROVISIONING_MODEM_STATE_WAIT_TIMEOUT_SECONDS,
                                                               VLK_PROVISIONING_EVENT_NEED_LTE_ACTIVATED, codec_callback);
  if (err) {
    LOG_ERR("Failed to set modem online, err %d", err);
    return err;
  }

  bool finished_acked = false;
  if (finished != nullptr && !o_fmt_data.errors) {
    const size_t before = o_fmt_data.rsps.responses_response_m_count;
    put_simple_resp(finished, response::response_union_finished_ack_m_c);
    finished_acked = o_fmt_data.rsps.responses_response_m_count > before;
  }

  size_t used = 0;
  err = cbor_encode_responses(reinterpret_cast<uint8_t *>(cdc_ctx->opkt), cdc_ctx->opkt_sz, &o_fmt_data.rsps, &used);
  if (err != ZCBOR_SUCCESS) {
    LOG_ERR("Invalid responses request, zcbor err: %d", err);
    return -ENODATA;
  }
  cdc_ctx->opkt_sz = used;
  return finished_acked ? 1 : 0;
}

void vlk_provisioning_codec_teardown(void) {
  for (char *&slot : o_fmt_data.msgs) {
    k_free(slot);
    slot = nullptr;
  }
}

const char *vlk_provisioning_codec_get_latest_cmd_id(void) { return vlk_provisioning_latest_corr_id; }
