/*
 * SMS-DELIVER decoding: the field decoders of the PDU, the user data
 * header and the payload (GSM 7-bit and 8-bit data).
 */
#pragma once

#include "parser.h"
#include "sms.h"

/* The first octet of the PDU as bit fields (only udhi is used). */
struct pdu_deliver_header {
  uint8_t mti : 2;
  uint8_t mms : 1;
  uint8_t lp : 1;
  uint8_t sri : 1;
  uint8_t udhi : 1;
  uint8_t rp : 1;
};

/* Data coding scheme, normalised to the general coding group's layout. */
struct pdu_dcs_field {
  uint8_t class_ : 2;
  uint8_t alphabet : 2;
  uint8_t presence_of_class : 1;
  uint8_t compressed : 1;
};

struct pdu_deliver_data {
  pdu_deliver_header header;
  sms_address oa;
  uint8_t pid;
  pdu_dcs_field dcs;
  sms_time timestamp;
  uint8_t udl;
  uint8_t udhl;
  sms_udh_app_port udh_app_port;
  sms_udh_concat udh_concat;
};

extern const parser_api sms_deliver_api;
