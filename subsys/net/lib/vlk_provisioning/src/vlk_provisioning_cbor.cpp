/*
 * Provisioning command-list decoder and response-list encoder. Each
 * command is [corr-id, type, fields...]: 0 AT [name, params, [cme...]],
 * 1 configuration {key: value...}, 2 finished. Each response is
 * [corr-id, type, fields...]: 99 error [cme, message], 100 AT [answer],
 * 101 configuration ack, 102 finished ack.
 */
#include "vlk_provisioning_cbor.h"

namespace {

// Translates between CBOR bytes and the command and response structs the codec works on.
// cbor_decode_commands opens the outer list and fills one record per element through
// decode_command, which reads the correlation ID and the type and lets the type pick the field
// decoder; cbor_encode_responses goes the opposite way through encode_response. The helpers return
// false and leave the reason in the zcbor state, which the two entry points pass on as their error
// code. Decoded strings point into the payload, so it must stay unchanged while the records are in
// use.
bool decode_at(zcbor_state *s, at_command *at) {
  if (!zcbor_tstr_decode(s, &at->at_command_set_command) || !zcbor_tstr_decode(s, &at->at_command_parameters) ||
      !zcbor_list_start_decode(s)) {
    return false;
  }
  at->at_command_ignore_cme_errors_uint_count = 0;
  // A decoding error can also keep the end from being reached, so err is looked at before each
  // element to stop the loop.
  while (!zcbor_at_container_end(s)) {
    if (s->err != ZCBOR_SUCCESS) {
      return false;
    }
    // Checked before the write: a list of exactly VLK_PROVISIONING_IGNORE_CME_MAX numbers fits,
    // and one more is refused instead of running past the array.
    if (at->at_command_ignore_cme_errors_uint_count == VLK_PROVISIONING_IGNORE_CME_MAX) {
      return zcbor_error_set(s, ZCBOR_ERR_HIGH_ELEM_COUNT);
    }
    if (!zcbor_uint32_decode(s, &at->at_command_ignore_cme_errors_uint[at->at_command_ignore_cme_errors_uint_count])) {
      return false;
    }
    at->at_command_ignore_cme_errors_uint_count++;
  }
  return zcbor_container_end_decode(s);
}

// Pairs keep their order of arrival, and a repeated key makes a second pair instead of replacing
// the first. exec_config saves them in that order, so the later value is written last.
bool decode_config(zcbor_state *s, config *cfg) {
  if (!zcbor_map_start_decode(s)) {
    return false;
  }
  cfg->properties_tstrtstr_count = 0;
  while (!zcbor_at_container_end(s)) {
    if (s->err != ZCBOR_SUCCESS) {
      return false;
    }
    if (cfg->properties_tstrtstr_count == VLK_PROVISIONING_CONFIG_PAIRS_MAX) {
      return zcbor_error_set(s, ZCBOR_ERR_HIGH_ELEM_COUNT);
    }
    properties_pair *p = &cfg->properties_tstrtstr[cfg->properties_tstrtstr_count];
    if (!zcbor_tstr_decode(s, &p->key) || !zcbor_tstr_decode(s, &p->value)) {
      return false;
    }
    cfg->properties_tstrtstr_count++;
  }
  return zcbor_container_end_decode(s);
}

// The type must be read before the rest can be understood. For [id, 0, "+CFUN", "4", []], type 0
// selects decode_at, which takes "+CFUN", "4" and an empty ignore list; exec_at later joins them
// to "AT+CFUN=4".
bool decode_command(zcbor_state *s, command *c) {
  uint32_t type = 0;
  if (!zcbor_list_start_decode(s) ||
      !zcbor_tstr_decode_max(s, &c->command_correlation_m, VLK_PROVISIONING_CORR_ID_MAX_LEN) ||
      !zcbor_uint32_decode(s, &type)) {
    return false;
  }
  switch (type) {
    case 0:
      c->command_union_choice = command::command_union_at_command_m_c;
      if (!decode_at(s, &c->command_union_at_command_m)) {
        return false;
      }
      break;
    case 1:
      c->command_union_choice = command::command_union_config_m_c;
      if (!decode_config(s, &c->command_union_config_m)) {
        return false;
      }
      break;
    case 2:
      c->command_union_choice = command::command_union_finished_m_c;
      break;
    default:
      return zcbor_error_set(s, ZCBOR_ERR_WRONG_VALUE);
  }
  return zcbor_container_end_decode(s);
}

// The union choice decides both the type number written and the member read, so whoever fills the
// record must set the two together.
bool encode_response(zcbor_state *s, const response *r) {
  if (!zcbor_list_start_encode(s) ||
      !zcbor_tstr_encode_max(s, reinterpret_cast<const char *>(r->response_correlation_m.value),
                             r->response_correlation_m.len, VLK_PROVISIONING_CORR_ID_MAX_LEN)) {
    return false;
  }
  switch (r->response_union_choice) {
    case response::response_union_error_response_m_c: {
      const error_response &e = r->response_union_error_response_m;
      if (!zcbor_uint_encode(s, VLK_PROVISIONING_RSP_ERROR) || !zcbor_uint_encode(s, e.error_response_cme_error) ||
          !zcbor_tstr_encode(s, reinterpret_cast<const char *>(e.error_response_message.value),
                             e.error_response_message.len)) {
        return false;
      }
      break;
    }
    case response::response_union_at_response_m_c: {
      const at_response &a = r->response_union_at_response_m;
      if (!zcbor_uint_encode(s, VLK_PROVISIONING_RSP_AT) ||
          !zcbor_tstr_encode(s, reinterpret_cast<const char *>(a.at_response_message.value),
                             a.at_response_message.len)) {
        return false;
      }
      break;
    }
    case response::response_union_config_ack_m_c:
      if (!zcbor_uint_encode(s, VLK_PROVISIONING_RSP_CONFIG_ACK)) {
        return false;
      }
      break;
    case response::response_union_finished_ack_m_c:
      if (!zcbor_uint_encode(s, VLK_PROVISIONING_RSP_FINISHED_ACK)) {
        return false;
      }
      break;
    default:
      return zcbor_error_set(s, ZCBOR_ERR_WRONG_VALUE);
  }
  return zcbor_container_end_encode(s);
}

}  // namespace

// The contents of out count only on ZCBOR_SUCCESS, since a failure midway leaves the commands
// decoded so far in it.
int cbor_decode_commands(const uint8_t *payload, size_t len, commands *out, size_t *used) {
  if (payload == nullptr || out == nullptr) {
    return ZCBOR_ERR_WRONG_VALUE;
  }
  zcbor_state s;
  zcbor_decode_init(&s, payload, len);
  out->commands_command_m_count = 0;
  if (!zcbor_list_start_decode(&s)) {
    return s.err;
  }
  while (!zcbor_at_container_end(&s)) {
    if (s.err != ZCBOR_SUCCESS) {
      return s.err;
    }
    if (out->commands_command_m_count == CONFIG_VLK_PROVISIONING_CBOR_RECORDS) {
      return ZCBOR_ERR_HIGH_ELEM_COUNT;
    }
    // Decoded straight into the next free record, which is counted only once it is complete.
    if (!decode_command(&s, &out->commands_command_m[out->commands_command_m_count])) {
      return s.err;
    }
    out->commands_command_m_count++;
  }
  if (!zcbor_container_end_decode(&s)) {
    return s.err;
  }
  // An empty list is an error here; the codec turns it into -EINVAL and runs nothing.
  if (out->commands_command_m_count == 0) {
    return ZCBOR_ERR_LOW_ELEM_COUNT;
  }
  if (used != nullptr) {
    *used = zcbor_used(&s);
  }
  return ZCBOR_SUCCESS;
}

// The count must lie between 1 and CONFIG_VLK_PROVISIONING_CBOR_RECORDS, which is checked before
// anything is written. The codec stores the byte count from used as opkt_sz, the length that is
// then posted.
int cbor_encode_responses(uint8_t *buf, size_t size, const responses *in, size_t *used) {
  if (buf == nullptr || in == nullptr) {
    return ZCBOR_ERR_WRONG_VALUE;
  }
  if (in->responses_response_m_count == 0) {
    return ZCBOR_ERR_LOW_ELEM_COUNT;
  }
  if (in->responses_response_m_count > CONFIG_VLK_PROVISIONING_CBOR_RECORDS) {
    return ZCBOR_ERR_HIGH_ELEM_COUNT;
  }
  zcbor_state s;
  zcbor_encode_init(&s, buf, size);
  if (!zcbor_list_start_encode(&s)) {
    return s.err;
  }
  for (size_t i = 0; i < in->responses_response_m_count; i++) {
    if (!encode_response(&s, &in->responses_response_m[i])) {
      return s.err;
    }
  }
  if (!zcbor_container_end_encode(&s)) {
    return s.err;
  }
  if (used != nullptr) {
    *used = zcbor_used(&s);
  }
  return ZCBOR_SUCCESS;
}
