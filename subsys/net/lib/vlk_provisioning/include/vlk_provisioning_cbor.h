/*
 * Wire forms of the provisioning command list (from the server) and the
 * response list (to the server), with their CBOR decoder and encoder.
 * Decoded texts point into the received payload.
 */
#pragma once

#include <cstddef>
#include <cstdint>

#include "cbor/zcbor.h"

#define CONFIG_VLK_PROVISIONING_CBOR_RECORDS 5
/* Longest correlation id on the wire. */
#define VLK_PROVISIONING_CORR_ID_MAX_LEN 45
#define VLK_PROVISIONING_IGNORE_CME_MAX 6
#define VLK_PROVISIONING_CONFIG_PAIRS_MAX 10

struct at_command {
  zcbor_string at_command_set_command;
  zcbor_string at_command_parameters;
  uint32_t at_command_ignore_cme_errors_uint[VLK_PROVISIONING_IGNORE_CME_MAX];
  size_t at_command_ignore_cme_errors_uint_count;
};

struct properties_pair {
  zcbor_string key;
  zcbor_string value;
};

struct config {
  properties_pair properties_tstrtstr[VLK_PROVISIONING_CONFIG_PAIRS_MAX];
  size_t properties_tstrtstr_count;
};

struct command {
  zcbor_string command_correlation_m;
  union {
    at_command command_union_at_command_m;
    config command_union_config_m;
  };
  enum {
    command_union_at_command_m_c = 0,
    command_union_config_m_c = 1,
    command_union_finished_m_c = 2,
  } command_union_choice;
};

struct commands {
  command commands_command_m[CONFIG_VLK_PROVISIONING_CBOR_RECORDS];
  size_t commands_command_m_count;
};

struct error_response {
  uint32_t error_response_cme_error;
  zcbor_string error_response_message;
};

struct at_response {
  zcbor_string at_response_message;
};

struct response {
  zcbor_string response_correlation_m;
  union {
    error_response response_union_error_response_m;
    at_response response_union_at_response_m;
  };
  enum {
    response_union_error_response_m_c = 0,
    response_union_at_response_m_c = 1,
    response_union_config_ack_m_c = 2,
    response_union_finished_ack_m_c = 3,
  } response_union_choice;
};

struct responses {
  response responses_response_m[CONFIG_VLK_PROVISIONING_CBOR_RECORDS];
  size_t responses_response_m_count;
};

/* Response type numbers on the wire. */
#define VLK_PROVISIONING_RSP_ERROR 99
#define VLK_PROVISIONING_RSP_AT 100
#define VLK_PROVISIONING_RSP_CONFIG_ACK 101
#define VLK_PROVISIONING_RSP_FINISHED_ACK 102

/* 0 or a zcbor_error. The whole list fails on any fault; *used (optional)
 * gets the bytes consumed. */
int cbor_decode_commands(const uint8_t *payload, size_t len, commands *out, size_t *used);
/* 0 or a zcbor_error (ZCBOR_ERR_LOW_ELEM_COUNT for an empty list). */
int cbor_encode_responses(uint8_t *buf, size_t size, const responses *in, size_t *used);
