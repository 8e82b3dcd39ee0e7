/*
 * SMS library: registration as the modem's SMS client, reception of
 * SMS-DELIVER messages for up to two listeners, and sending of text
 * messages as SMS-SUBMIT PDUs (split into concatenated parts when long).
 */
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr int SMS_MAX_PAYLOAD_LEN_CHARS = 160;
inline constexpr int SMS_MAX_ADDRESS_LEN_CHARS = 20;

enum sms_type : uint8_t {
  SMS_TYPE_DELIVER = 0,
  /* Part of the type, never produced. */
  SMS_TYPE_STATUS_REPORT = 1,
};

enum sms_data_type : uint8_t {
  /* 8-bit ISO 8859-15 text, converted to the GSM 7-bit default alphabet. */
  SMS_DATA_TYPE_ASCII = 0,
  /* Septets of the GSM 7-bit default alphabet, one per byte. */
  SMS_DATA_TYPE_GSM7BIT = 1,
};

/* Service-centre time stamp: two-digit values as sent, the year without
 * century; timezone in quarter hours, negative west of UTC. */
struct sms_time {
  uint8_t year;
  uint8_t month;
  uint8_t day;
  uint8_t hour;
  uint8_t minute;
  uint8_t second;
  int8_t timezone;
};

struct sms_address {
  /* The digits as text, or the name of an alphanumeric address. */
  char address_str[SMS_MAX_ADDRESS_LEN_CHARS + 1];
  /* Number of digits, or of the name's characters. */
  uint8_t length;
  /* Type-of-address octet as received (0x91 international). */
  uint8_t type;
};

struct sms_udh_app_port {
  bool present;
  uint16_t dest_port;
  uint16_t src_port;
};

struct sms_udh_concat {
  bool present;
  uint16_t ref_number;
  uint8_t total_msgs;
  uint8_t seq_number;
};

struct sms_deliver_header {
  sms_time time;
  sms_address originating_address;
  sms_udh_app_port app_port;
  sms_udh_concat concatenated;
};

union sms_header {
  sms_deliver_header deliver;
};

/* A received message. */
struct sms_data {
  sms_type type;
  sms_header header;
  /* Characters (7-bit messages) or octets (8-bit messages) in payload. */
  int payload_len;
  /* At most 160 bytes are written: the text is always NUL-terminated. */
  uint8_t payload[SMS_MAX_PAYLOAD_LEN_CHARS + 1];
};

/* A listener; data is valid only during the call. */
using sms_callback_t = void (*)(struct sms_data *const data, void *context);

struct sms_subscriber {
  void *ctx;
  sms_callback_t listener;
};

/* Registers a listener, registering the library as the modem's SMS client
 * first when it is not yet. The handle (0 or 1), -EINVAL for a null
 * listener, -ENOSPC when both slots are taken, or the registration's
 * error (-EBUSY: another client is registered). May sleep. */
int sms_register_listener(sms_callback_t listener, void *context);

/* Removes the listener of handle (other values are ignored); the last one
 * out unregisters the client ("AT+CNMI=0,0,0,0"). May sleep. */
void sms_unregister_listener(int handle);

/* Sends data to number (a leading "+" is dropped) as one message or as
 * concatenated parts. 0, -EINVAL, -E2BIG, a negative errno of the AT
 * client or the modem's error result. May sleep. */
int sms_send(const char *number, const uint8_t *data, uint16_t data_len, enum sms_data_type type);

/* Decodes the hex text of an SMS-DELIVER PDU into data. 0, -EINVAL,
 * -EMSGSIZE, -ENOTSUP or -ENOMEM. Callable from an interrupt; one PDU at a
 * time. */
int sms_deliver_pdu_parse(const char *pdu, struct sms_data *data);

/* The CFUN hook: re-checks the registration after the modem went online. */
void sms_on_cfun(int mode, void *ctx);
