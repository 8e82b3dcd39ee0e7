/*
 * Modem information: owns the parameter table, the generic query with its
 * answer parsing (band list, IP addresses, swapped ICCID digits), the
 * scan-based getters and the paused RSRP notification monitor.
 */
#include "modem_info.h"

#include <cstdio>
#include <cstring>

#include "at_monitor.h"
#include "at_parser/at_parser.h"
#include "rtos/errno.h"
#include "rtos/log.h"
#include "vlk_modem_at.h"

// Turns modem answers into values along two paths. The generic query looks up a command in
// modem_data, reads the answer into a stack buffer and hands it to one of three parsers, which
// write text to the caller's buffer and return its length. The dedicated getters let
// vlk_modem_at_scanf extract the fields, compare the number of converted values with the number
// they expect, and send a mismatch through map_vlk_modem_at_scanf_error. No answer is cached
// between calls.
LOG_MODULE_REGISTER(modem_info);

#ifndef MODEM_INFO_SDK_VERSION
// Fallback for builds that define no version; modem_info_params_init hands this text out as
// app_version.
#define MODEM_INFO_SDK_VERSION "v1.0.0-unknown"
#endif

namespace {

constexpr size_t kResponseSize = 128;
constexpr size_t kIpAddressSize = 64;
constexpr size_t kFwFormatSize = 24;
// An exclusive bound: 41 bytes is the smallest buffer accepted, which holds 40 characters and the
// NUL.
constexpr size_t kFwVersionMin = 40;
constexpr size_t kOperatorMin = 64;
// Raw value that stands for "no measurement"; it must be tested before the offset is applied, or
// it would come out as 255 - 141 = 114 dBm.
constexpr int kRsrpNone = 255;
// Subtracted from the raw value to get dBm: a raw 53 becomes 53 - 141 = -88.
constexpr int kRsrpOffset = 141;
constexpr int kSnrNone = 127;
// Subtracted from the raw value to get dB: a raw 30 becomes 30 - 24 = 6.
constexpr int kSnrOffset = 24;
constexpr size_t kIccidLen = 20;

// Token 0 is the notification name, so the sixth value of the answer has index 6 and a complete
// line has 7 tokens.
constexpr modem_info_data rsrp_data = {"AT+CESQ", "rsrp", 6, 7, MODEM_INFO_DATA_TYPE_NUM_INT};
constexpr modem_info_data band_data = {"AT%XCBAND", "currentBand", 1, 2, MODEM_INFO_DATA_TYPE_NUM_INT};
constexpr modem_info_data band_sup_data = {"AT%XCBAND=?", "supportedBands", 1, 2, MODEM_INFO_DATA_TYPE_STRING};
constexpr modem_info_data area_data = {"AT+CEREG?", "areaCode", 3, 10, MODEM_INFO_DATA_TYPE_STRING};
constexpr modem_info_data mode_data = {"AT+CEMODE?", "ueMode", 1, 2, MODEM_INFO_DATA_TYPE_NUM_INT};
constexpr modem_info_data operator_data = {"AT+COPS?", "mccmnc", 3, 5, MODEM_INFO_DATA_TYPE_STRING};
constexpr modem_info_data mcc_data = {"AT+COPS?", "mcc", 3, 5, MODEM_INFO_DATA_TYPE_NUM_INT};
constexpr modem_info_data mnc_data = {"AT+COPS?", "mnc", 3, 5, MODEM_INFO_DATA_TYPE_NUM_INT};
constexpr modem_info_data cellid_data = {"AT+CEREG?", "cellID", 4, 10, MODEM_INFO_DATA_TYPE_STRING};
constexpr modem_info_data ip_data = {"AT+CGDCONT?", "ipAddress", 4, 7, MODEM_INFO_DATA_TYPE_STRING};
constexpr modem_info_data uicc_data = {"AT%XSIM?", "uiccMode", 1, 2, MODEM_INFO_DATA_TYPE_NUM_INT};
constexpr modem_info_data battery_data = {"AT%XVBAT", "batteryVoltage", 1, 2, MODEM_INFO_DATA_TYPE_NUM_INT};
constexpr modem_info_data temp_data = {"AT%XTEMP?", "temperature", 1, 2, MODEM_INFO_DATA_TYPE_NUM_INT};
// This answer is a bare line without a notification name, so the value itself is token 0. The IMSI
// and IMEI rows work the same way.
constexpr modem_info_data fw_data = {"AT+CGMR", "modemFirmware", 0, 1, MODEM_INFO_DATA_TYPE_STRING};
// Token 3 carries the ICCID with its digit pairs swapped; parse_token passes it to
// flip_iccid_string before returning it.
constexpr modem_info_data iccid_data = {"AT+CRSM=176,12258,0,0,10", "iccid", 3, 4, MODEM_INFO_DATA_TYPE_STRING};
constexpr modem_info_data lte_mode_data = {"AT%XSYSTEMMODE?", "lteMode", 1, 5, MODEM_INFO_DATA_TYPE_NUM_INT};
constexpr modem_info_data nbiot_mode_data = {"AT%XSYSTEMMODE?", "nbiotMode", 2, 5, MODEM_INFO_DATA_TYPE_NUM_INT};
constexpr modem_info_data gps_mode_data = {"AT%XSYSTEMMODE?", "gpsMode", 3, 5, MODEM_INFO_DATA_TYPE_NUM_INT};
constexpr modem_info_data imsi_data = {"AT+CIMI", "imsi", 0, 1, MODEM_INFO_DATA_TYPE_STRING};
constexpr modem_info_data imei_data = {"AT+CGSN", "imei", 0, 1, MODEM_INFO_DATA_TYPE_STRING};
constexpr modem_info_data date_time_data = {"AT+CCLK?", "dateTime", 1, 2, MODEM_INFO_DATA_TYPE_STRING};
constexpr modem_info_data apn_data = {"AT+CGDCONT?", "apn", 3, 7, MODEM_INFO_DATA_TYPE_STRING};

rsrp_cb_t modem_info_rsrp_cb;

}  // namespace

// The position is the key: entries must stand in the order of enum modem_info, for example
// MODEM_INFO_TEMP = 12 is the first entry of the third row. A missing entry would shift the later
// ones and leave a null pointer at the end, which modem_info_string_get would dereference.
const modem_info_data *const modem_data[MODEM_INFO_COUNT] = {
    &rsrp_data,      &band_data,     &band_sup_data, &area_data,       &mode_data,       &operator_data,
    &mcc_data,       &mnc_data,      &cellid_data,   &ip_data,         &uicc_data,       &battery_data,
    &temp_data,      &fw_data,       &iccid_data,    &lte_mode_data,   &nbiot_mode_data, &gps_mode_data,
    &imsi_data,      &imei_data,     &date_time_data, &apn_data,
};

/* Hands the RSRP of a "%CESQ" notification to the registered callback.
 * The callback takes the raw value as one byte: a larger number is no RSRP
 * value and would reach it cut to another, so it is dropped.
 * Not static: the monitor table names it. */
void modem_info_rsrp_subscribe_handler(const char *notif) {
  at_parser parser;
  uint16_t rsrp;
  if (modem_info_rsrp_cb == nullptr || at_parser_init(&parser, notif) != 0 ||
      at_parser_uint16_get(&parser, 1, &rsrp) != 0 || rsrp > UINT8_MAX) {
    return;
  }
  modem_info_rsrp_cb(static_cast<char>(rsrp));
}

AT_MONITOR(modem_info_cesq_mon, "%CESQ", modem_info_rsrp_subscribe_handler, PAUSED);

namespace {

/*
 * Maps the result of a scan that should have yielded `expected` values:
 * 0 when it did, else -ENOMEM, -EPERM, -EBADMSG and -EFAULT as they are and
 * -EIO for everything else (a wrong count included).
 */
int map_vlk_modem_at_scanf_error(int err, int expected) {
  if (err == expected) {
    return 0;
  }
  switch (err) {
    case -ENOMEM:
    case -EPERM:
    case -EBADMSG:
    case -EFAULT:
      return err;
    default:
      return -EIO;
  }
}

/* "(...)" of a band list answer into buf. Returns the length or
 * -EFAULT, -EMSGSIZE. */
int parse_band_list(char *resp, char *buf, size_t buf_size) {
  char *open = std::strchr(resp, '(');
  char *close = std::strchr(resp, ')');
  if (open == nullptr || close == nullptr || close < open) {
    return -EFAULT;
  }
  // Ends the text right after the bracket, so that the copy below takes the NUL along. The write
  // stays inside the response because its last byte is already NUL.
  close[1] = '\0';
  // Both brackets count: "(1,2,3)" gives 7 and needs a buffer of at least 8 bytes.
  const size_t len = static_cast<size_t>(close - open) + 1;
  if (len >= buf_size) {
    return -EMSGSIZE;
  }
  std::memcpy(buf, open, len + 1);
  return static_cast<int>(len);
}

/* The first packet data address of every "+CGDCONT" line, ", "-separated,
 * into buf (which starts empty). Returns the length or a negative errno. */
int parse_ip_addresses(char *resp, char *buf, size_t buf_size) {
  // The status line is cut off first, so that the line count below covers only the lines before
  // it. An answer of just "OK" then has no lines and yields length 0 with buf still empty.
  char *end = std::strstr(resp, "OK\r\n");
  if (end == nullptr) {
    LOG_ERR("No response status: %s", resp);
    return -EINVAL;
  }
  *end = '\0';

  size_t lines = 0;
  for (const char *p = resp; (p = std::strstr(p, "\r\n")) != nullptr; p += 2) {
    lines++;
  }

  size_t used = 0;
  char *line = resp;
  for (size_t i = 0; i < lines; i++) {
    char *crlf = std::strstr(line, "\r\n");
    if (crlf == nullptr) {
      return -EFAULT;
    }
    // Overwrites the line feed so that the parser sees this line alone. The next line starts at
    // crlf + 2 and is not affected.
    crlf[1] = '\0';

    at_parser parser;
    char addr[kIpAddressSize];
    size_t addr_len = sizeof(addr);
    int err = at_parser_init(&parser, line);
    if (err == 0) {
      err = at_parser_string_get(&parser, ip_data.param_index, addr, &addr_len);
    }
    if (err) {
      return err;
    }
    line = crlf + 2;
    // A context without an address is skipped and adds no separator.
    if (addr_len == 0) {
      continue;
    }
    /* An IPv4 and an IPv6 address share the field, blank-separated. */
    if (char *blank = std::strchr(addr, ' ')) {
      *blank = '\0';
    }
    const char *sep = used == 0 ? "" : ", ";
    const size_t add = std::strlen(sep) + std::strlen(addr);
    // Room for the NUL is part of the check, which keeps used below buf_size and the subtraction
    // from wrapping. Two 8-character addresses need 19 bytes: after the first, used is 8, and the
    // second adds 10, so 10 + 1 just fits into 19 - 8 = 11.
    if (add + 1 > buf_size - used) {
      return -EMSGSIZE;
    }
    std::snprintf(buf + used, buf_size - used, "%s%s", sep, addr);
    used += add;
  }
  return static_cast<int>(used);
}

/* The SIM keeps the ICCID with the digits of each byte swapped and pads
 * 19-digit numbers with "F": swap every pair back and drop the filler. */
void flip_iccid_string(char *buf) {
  size_t len = std::strlen(buf);
  // Stored "9844" becomes "8944". With an odd length the last character has no partner and stays
  // in place.
  for (size_t i = 0; i + 1 < len; i += 2) {
    const char c = buf[i];
    buf[i] = buf[i + 1];
    buf[i + 1] = c;
  }
  // Tested after the swap, because only then is the filler the last character: a stored final pair
  // "F8" has become "8F".
  if (len == kIccidLen && buf[len - 1] == 'F') {
    buf[len - 1] = '\0';
  }
}

/* A token of the answer as text: numbers printed in decimal. Returns the
 * length or a negative errno. */
int parse_token(enum modem_info info, const char *resp, char *buf, size_t buf_size) {
  const modem_info_data &d = *modem_data[info];
  at_parser parser;
  int err = at_parser_init(&parser, resp);
  if (err) {
    return err;
  }
  // Numbers go through an integer and back to text, so a token that is not a number in range fails
  // here instead of reaching the caller.
  if (d.data_type == MODEM_INFO_DATA_TYPE_NUM_INT) {
    /* The modem reports temperatures below zero; every other number is
     * unsigned. */
    int value;
    if (info == MODEM_INFO_TEMP) {
      int16_t v;
      err = at_parser_int16_get(&parser, d.param_index, &v);
      value = v;
    } else {
      uint16_t v;
      err = at_parser_uint16_get(&parser, d.param_index, &v);
      value = v;
    }
    if (err) {
      LOG_ERR("Unable to obtain short: %d", err);
      return err;
    }
    const int n = std::snprintf(buf, buf_size, "%d", value);
    // snprintf returns the length it wanted to write, so a result equal to buf_size already means
    // a cut text: "-12" needs 4 bytes.
    if (n < 0 || static_cast<size_t>(n) >= buf_size) {
      return -EMSGSIZE;
    }
  } else {
    // Goes in as the capacity of buf and comes back as the length of the text.
    size_t len = buf_size;
    err = at_parser_string_get(&parser, d.param_index, buf, &len);
    if (err) {
      return err;
    }
    buf[len] = '\0';
    if (info == MODEM_INFO_ICCID) {
      flip_iccid_string(buf);
    }
  }
  // Measured again because dropping the ICCID filler shortens the text from 20 to 19 characters.
  const size_t len = std::strlen(buf);
  return len == 0 ? -ENOTSUP : static_cast<int>(len);
}

}  // namespace

int modem_info_init(void) { return 0; }

// Only the types and the three device texts are set; values, value strings and data_name keep what
// the caller had there. The texts are string literals and must not be freed.
int modem_info_params_init(struct modem_param_info *modem) {
  if (modem == nullptr) {
    return -EINVAL;
  }
  network_param &n = modem->network;
  n.current_band.type = MODEM_INFO_CUR_BAND;
  n.sup_band.type = MODEM_INFO_SUP_BAND;
  n.area_code.type = MODEM_INFO_AREA_CODE;
  n.current_operator.type = MODEM_INFO_OPERATOR;
  n.mcc.type = MODEM_INFO_MCC;
  n.mnc.type = MODEM_INFO_MNC;
  n.cellid_hex.type = MODEM_INFO_CELLID;
  n.ip_address.type = MODEM_INFO_IP_ADDRESS;
  n.ue_mode.type = MODEM_INFO_UE_MODE;
  n.lte_mode.type = MODEM_INFO_LTE_MODE;
  n.nbiot_mode.type = MODEM_INFO_NBIOT_MODE;
  n.gps_mode.type = MODEM_INFO_GPS_MODE;
  n.date_time.type = MODEM_INFO_DATE_TIME;
  n.apn.type = MODEM_INFO_APN;
  n.rsrp.type = MODEM_INFO_RSRP;

  modem->sim.uicc.type = MODEM_INFO_UICC;
  modem->sim.iccid.type = MODEM_INFO_ICCID;
  modem->sim.imsi.type = MODEM_INFO_IMSI;

  device_param &dev = modem->device;
  dev.modem_fw.type = MODEM_INFO_FW_VERSION;
  dev.battery.type = MODEM_INFO_BATTERY;
  dev.imei.type = MODEM_INFO_IMEI;
  dev.board = MODEM_INFO_BOARD;
  dev.app_version = MODEM_INFO_SDK_VERSION;
  dev.app_name = MODEM_INFO_APP_NAME;
  return 0;
}

int modem_info_string_get(enum modem_info info, char *buf, size_t buf_size) {
  if (buf == nullptr || buf_size == 0 || info >= MODEM_INFO_COUNT) {
    return -EINVAL;
  }
  // Leaves an empty string behind when the command fails, and is the result when
  // parse_ip_addresses finds no address and returns 0.
  buf[0] = '\0';

  char resp[kResponseSize] = {};
  // The command goes in as an argument, not as the format, because many commands contain "%"
  // themselves. Negative client errors and positive modem errors both become -EIO.
  if (vlk_modem_at_cmd(resp, sizeof(resp), "%s", modem_data[info]->cmd) != 0) {
    return -EIO;
  }
  /* A response that filled the buffer exactly came back unterminated. */
  resp[sizeof(resp) - 1] = '\0';

  switch (info) {
    case MODEM_INFO_SUP_BAND:
      return parse_band_list(resp, buf, buf_size);
    case MODEM_INFO_IP_ADDRESS:
      return parse_ip_addresses(resp, buf, buf_size);
    default:
      return parse_token(info, resp, buf, buf_size);
  }
}

int modem_info_get_fw_version(char *buf, size_t buf_size) {
  if (buf == nullptr || buf_size <= kFwVersionMin) {
    return -EINVAL;
  }
  char format[kFwFormatSize];
  // Capped at two digits, so the longest format takes 22 characters and its NUL and fits into
  // kFwFormatSize. A 41-byte buffer gives width 40.
  const size_t width = buf_size - 1 < 99 ? buf_size - 1 : 99;
  // The format is built in two stages: "%%%%" becomes "%%" here, which the scan then reads as one
  // literal percent sign.
  std::snprintf(format, sizeof(format), "%%%%SHORTSWVER: %%%d[^\r\n]", static_cast<int>(width));

  const int ret = vlk_modem_at_scanf("AT%SHORTSWVER", format, buf);
  if (ret != 1) {
    LOG_ERR("Could not get FW version, error: %d", ret);
  }
  return map_vlk_modem_at_scanf_error(ret, 1);
}

int modem_info_get_rsrp(int *val) {
  if (val == nullptr) {
    return -EINVAL;
  }
  int rsrp;
  // Fields marked with "*" are skipped and not counted, so a full match returns 1, not 6.
  const int ret = vlk_modem_at_scanf("AT+CESQ", "+CESQ: %*d,%*d,%*d,%*d,%*d,%d", &rsrp);
  if (ret != 1) {
    LOG_ERR("Could not get signal strength, error: %d", ret);
    return map_vlk_modem_at_scanf_error(ret, 1);
  }
  if (rsrp == kRsrpNone) {
    return -ENOENT;
  }
  *val = rsrp - kRsrpOffset;
  return 0;
}

int modem_info_get_snr(int *val) {
  if (val == nullptr) {
    return -EINVAL;
  }
  int snr;
  const int ret = vlk_modem_at_scanf("AT%XSNRSQ?", "%%XSNRSQ: %d,%*d,%*d", &snr);
  if (ret != 1) {
    LOG_ERR("Could not get SNR, error: %d", ret);
    return map_vlk_modem_at_scanf_error(ret, 1);
  }
  if (snr == kSnrNone) {
    LOG_WRN("No valid SNR");
    return -ENOENT;
  }
  *val = snr - kSnrOffset;
  return 0;
}

int modem_info_get_current_band(uint8_t *val) {
  if (val == nullptr) {
    return -EINVAL;
  }
  unsigned int band;
  const int ret = vlk_modem_at_scanf("AT%XCBAND", "%%XCBAND: %u", &band);
  if (ret != 1) {
    LOG_ERR("Could not get band, error: %d", ret);
    return map_vlk_modem_at_scanf_error(ret, 1);
  }
  if (band == 0) {
    LOG_WRN("No valid band");
    return -ENOENT;
  }
  // Checked before narrowing: 256 would otherwise be stored as 0.
  if (band > UINT8_MAX) {
    LOG_ERR("Band is out of range");
    return -ERANGE;
  }
  *val = static_cast<uint8_t>(band);
  return 0;
}

int modem_info_get_operator(char *buf, size_t buf_size) {
  if (buf == nullptr || buf_size <= kOperatorMin) {
    return -EINVAL;
  }
  // The width 64 is fixed, which is why buf must have at least 65 bytes. An empty name matches no
  // character, so the scan falls short and the result is -EIO.
  const int ret = vlk_modem_at_scanf("AT%XMONITOR", "%%XMONITOR: %*u,%*[^,],\"%64[^\"]\",", buf);
  if (ret != 1) {
    return map_vlk_modem_at_scanf_error(ret, 1);
  }
  buf[buf_size - 1] = '\0';
  return 0;
}

int modem_info_get_connectivity_stats(int *tx_kbytes, int *rx_kbytes) {
  if (tx_kbytes == nullptr || rx_kbytes == nullptr) {
    return -EINVAL;
  }
  // The scan writes straight to the caller's variables, so *tx_kbytes may have changed even when
  // the second value is missing and -EIO is returned.
  const int ret =
      vlk_modem_at_scanf("AT%XCONNSTAT?", "%%XCONNSTAT: %*d,%*d,%d,%d,%*d,%*d", tx_kbytes, rx_kbytes);
  if (ret != 2) {
    LOG_ERR("Could not get connectivity stats, error: %d", ret);
  }
  return map_vlk_modem_at_scanf_error(ret, 2);
}

// A positive result packs the error type into bits 16 to 23 and the code below: (2 << 16) + 513 =
// 131585 returns 2.
int modem_info_connectivity_stats_init(void) {
  const int ret = vlk_modem_at_printf("AT%%XCONNSTAT=1");
  if (ret > 0) {
    /* The error type of the modem's answer, without its code. */
    return (ret >> 16) & 0xFF;
  }
  return ret;
}
