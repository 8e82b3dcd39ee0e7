/*
 * SMS-SUBMIT encoding: the destination number as swapped semi-octets, the
 * text in the GSM 7-bit default alphabet (packed), the service-centre
 * field chosen from the SIM, and one "AT+CMGS" command per PDU; texts
 * that do not fit one message go out as concatenated parts with an 8-bit
 * reference.
 *
 * Runs on the caller's thread. Its buffers are its own, so sending never
 * touches what the reception path uses in the IPC interrupt.
 */
#include "sms_submit.h"

#include <cstdio>
#include <cstring>

#include "rtos/errno.h"
#include "rtos/log.h"
#include "string_conversion.h"
#include "vlk_modem_at.h"

LOG_MODULE_DECLARE(sms);

namespace {

constexpr size_t kBufSize = 512;
constexpr int kConcatChunk = 153;
constexpr uint8_t kUdhSeptets = 7;
constexpr uint8_t kUdhOctets = 6;
constexpr int kMaxParts = 255;
constexpr size_t kEfSmspMinLen = 58;
constexpr size_t kEfSmspPiOffset = 56;
constexpr const char *kScaEmpty = "00";
constexpr const char *kScaTest = "0291F7";
constexpr uint8_t kCrsmOk = 144;

/* SIM answers and the command text. */
char sms_buf_tmp[kBufSize];
/* The packed user data. */
uint8_t sms_payload_tmp[SMS_MAX_PAYLOAD_LEN_CHARS];

uint8_t message_ref = 1;
uint8_t concat_msg_id = 1;

struct encoded_number {
  char text[SMS_MAX_ADDRESS_LEN_CHARS + 1];
  uint8_t digits;
  uint8_t octets;
};

/* Swaps each pair of digits; an odd count ends in F before the last. */
void sms_submit_encode_number(const char *number, uint8_t digits, encoded_number *out) {
  out->digits = digits;
  out->octets = static_cast<uint8_t>((digits + 1) / 2);
  for (uint8_t i = 0; i + 1 < digits; i += 2) {
    out->text[i] = number[i + 1];
    out->text[i + 1] = number[i];
  }
  if (digits % 2) {
    out->text[digits - 1] = 'F';
    out->text[digits] = number[digits - 1];
    out->text[digits + 1] = '\0';
  } else {
    out->text[digits] = '\0';
  }
}

/* Reads a SIM file with cmd into sms_buf_tmp. True with the hex data
 * there; false logged. May sleep. */
bool crsm_read(const char *cmd) {
  int sw1 = 0;
  int sw2 = 0;
  sms_buf_tmp[0] = '\0';
  const int ret = vlk_modem_at_scanf(cmd, "+CRSM: %d, %d, \"%511[^\"]\"", &sw1, &sw2, sms_buf_tmp);
  if (ret != 3 || sw1 != kCrsmOk || sw2 != 0 || sms_buf_tmp[0] == '\0') {
    if (ret != 3) {
      sms_buf_tmp[0] = '\0';
    }
    LOG_ERR("Failed to read UICC EFSMSP (ret=%d, crsm_sw1=%d, crsm_sw2=%d): %s", ret, sw1, sw2, sms_buf_tmp);
    return false;
  }
  return true;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  return -1;
}

/* The service-centre field: "00" (the SIM's centre) unless a
 * type-approval SIM has none in record 1 of EF SMSP. May sleep. */
const char *sca_field_get() {
  if (!crsm_read("AT+CRSM=176,28589,0,0,0")) {
    return kScaEmpty;
  }
  if (sms_buf_tmp[0] != '8') {
    return kScaEmpty;
  }
  if (!crsm_read("AT+CRSM=178,28482,1,4,0")) {
    return kScaTest;
  }
  const size_t len = std::strlen(sms_buf_tmp);
  if (len < kEfSmspMinLen) {
    LOG_WRN("CRSM response too short (less than %d): %d", static_cast<int>(kEfSmspMinLen), static_cast<int>(len));
    return kScaTest;
  }
  const int hi = hex_value(sms_buf_tmp[len - kEfSmspPiOffset]);
  const int lo = hex_value(sms_buf_tmp[len - kEfSmspPiOffset + 1]);
  if (hi < 0 || lo < 0) {
    LOG_WRN("Invalid Parameter Indicators field");
    return kScaTest;
  }
  const int indicators = hi << 4 | lo;
  /* Bit 1 set: the service-centre address is absent from the record. */
  return (indicators & 0x02) ? kScaTest : kScaEmpty;
}

/* Formats and sends one PDU. The command's result. May sleep. */
int sms_submit_encode(const encoded_number &number, const char *sca, uint8_t msg_ref, const char *udh,
                      const uint8_t *data, uint8_t octets, uint8_t septets) {
  const size_t udh_octets = udh ? std::strlen(udh) / 2 : 0;
  const int tpdu_len = static_cast<int>(7 + number.octets + udh_octets + octets);
  int n = std::snprintf(sms_buf_tmp, sizeof(sms_buf_tmp), "AT+CMGS=%d\r%s%02X%02X%02X91%s0000%02X", tpdu_len, sca,
                        udh ? 0x41 : 0x01, msg_ref, number.digits, number.text, septets);
  if (udh) {
    n += std::snprintf(sms_buf_tmp + n, sizeof(sms_buf_tmp) - n, "%s", udh);
  }
  for (uint8_t i = 0; i < octets; i++) {
    n += std::snprintf(sms_buf_tmp + n, sizeof(sms_buf_tmp) - n, "%02X", data[i]);
  }
  /* Longest: 12 + 6 + 2 * (7 + 10 + 140) + 1 characters: always fits. */
  sms_buf_tmp[n++] = '\x1a';
  sms_buf_tmp[n] = '\0';

  const int err = vlk_modem_at_printf("%s", sms_buf_tmp);
  if (err) {
    LOG_ERR("Sending AT command failed, err=%d", err);
    if (err > 0) {
      switch (err >> 16) {
        case 2:
          LOG_ERR("+CME ERROR: %d", err & 0xFFFF);
          break;
        case 3:
          LOG_ERR("+CMS ERROR: %d", err & 0xFFFF);
          break;
        default:
          LOG_ERR("ERROR");
          break;
      }
    }
  }
  return err;
}

/* Encodes text as concatenated parts; sends them with send, else only
 * counts them into *part_count. May sleep. */
int sms_submit_concat(const uint8_t *text, uint16_t text_len, const encoded_number &number, const char *sca,
                      bool send, int *part_count) {
  uint8_t chunk[kUdhSeptets + kConcatChunk];
  int pos = 0;
  int part = 0;
  while (pos < text_len) {
    const int take = text_len - pos < kConcatChunk ? text_len - pos : kConcatChunk;
    std::memset(chunk, 0, kUdhSeptets);
    std::memcpy(chunk + kUdhSeptets, text + pos, static_cast<size_t>(take));
    uint8_t octets = 0;
    uint8_t septets = 0;
    const uint8_t consumed = string_conversion_ascii_to_gsm7bit(chunk, static_cast<uint8_t>(kUdhSeptets + take),
                                                                sms_payload_tmp, &octets, &septets, true);
    if (consumed <= kUdhSeptets) {
      return -EINVAL;
    }
    pos += consumed - kUdhSeptets;
    part++;
    if (part > kMaxParts) {
      LOG_ERR("Message needs more than %d parts", kMaxParts);
      return -E2BIG;
    }
    if (!send) {
      continue;
    }
    char udh[13];
    std::snprintf(udh, sizeof(udh), "050003%02X%02X%02X", concat_msg_id, *part_count, part);
    (void)vlk_modem_at_printf("AT+CMMS=%d", pos < text_len ? 1 : 0);
    const int err = sms_submit_encode(number, sca, message_ref, udh, sms_payload_tmp + kUdhOctets,
                                      static_cast<uint8_t>(octets - kUdhOctets), septets);
    if (err) {
      concat_msg_id++;
      return err;
    }
    message_ref++;
  }
  if (send) {
    concat_msg_id++;
  } else {
    *part_count = part;
  }
  return 0;
}

}  // namespace

int sms_submit_send(const char *number, const uint8_t *data, uint16_t data_len, enum sms_data_type type) {
  if (number == nullptr) {
    LOG_ERR("SMS number NULL");
    return -EINVAL;
  }
  if (number[0] == '+') {
    number++;
  }
  const size_t digits = std::strlen(number);
  if (digits == 0) {
    LOG_ERR("SMS number zero length");
    return -EINVAL;
  }
  if (digits > SMS_MAX_ADDRESS_LEN_CHARS) {
    LOG_ERR("Number length exceeds limit (%d): %s", SMS_MAX_ADDRESS_LEN_CHARS, number);
    return -EINVAL;
  }
  /* Only digits: anything else would corrupt the PDU, or end it early. */
  for (size_t i = 0; i < digits; i++) {
    if (number[i] < '0' || number[i] > '9') {
      LOG_ERR("Number has a character that is not a digit: %s", number);
      return -EINVAL;
    }
  }
  if (data == nullptr) {
    return -EINVAL;
  }
  encoded_number encoded{};
  sms_submit_encode_number(number, static_cast<uint8_t>(digits), &encoded);

  uint8_t octets = 0;
  uint8_t septets = 0;
  uint16_t consumed = 0;
  if (type == SMS_DATA_TYPE_GSM7BIT) {
    if (data_len > SMS_MAX_PAYLOAD_LEN_CHARS) {
      LOG_ERR("Maximum length (%d) for GMS 7bit encoded message exceeded %d", SMS_MAX_PAYLOAD_LEN_CHARS, data_len);
      return -E2BIG;
    }
    std::memcpy(sms_payload_tmp, data, data_len);
    septets = static_cast<uint8_t>(data_len);
    octets = string_conversion_7bit_sms_packing(sms_payload_tmp, septets);
    consumed = data_len;
  } else {
    /* The low 8 bits of the length: 256 characters and more always go
     * out as concatenated parts. */
    consumed = string_conversion_ascii_to_gsm7bit(data, static_cast<uint8_t>(data_len), sms_payload_tmp, &octets,
                                                  &septets, true);
  }

  const char *sca = sca_field_get();
  if (consumed >= data_len) {
    return sms_submit_encode(encoded, sca, 0, nullptr, sms_payload_tmp, octets, septets);
  }
  int parts = 0;
  int err = sms_submit_concat(data, data_len, encoded, sca, false, &parts);
  if (err) {
    return err;
  }
  return sms_submit_concat(data, data_len, encoded, sca, true, &parts);
}
