/*
 * Modem information: facts about the modem, the SIM and the network read
 * by name with AT commands (a generic query over a fixed parameter table),
 * dedicated getters for firmware version, signal, band, operator and
 * connectivity statistics, and the parameter block of the cloud codec.
 *
 * Every function returns 0 (modem_info_string_get: the text length) or a
 * negative errno value. All may sleep; the generic query keeps a 128-byte
 * response buffer on the caller's stack.
 */
#pragma once

#include <cstddef>
#include <cstdint>

/* The parameters of the generic query, indexing the parameter table. */
enum modem_info : uint8_t {
  MODEM_INFO_RSRP = 0,
  MODEM_INFO_CUR_BAND = 1,
  MODEM_INFO_SUP_BAND = 2,
  MODEM_INFO_AREA_CODE = 3,
  MODEM_INFO_UE_MODE = 4,
  MODEM_INFO_OPERATOR = 5,
  MODEM_INFO_MCC = 6,
  MODEM_INFO_MNC = 7,
  MODEM_INFO_CELLID = 8,
  MODEM_INFO_IP_ADDRESS = 9,
  MODEM_INFO_UICC = 10,
  MODEM_INFO_BATTERY = 11,
  MODEM_INFO_TEMP = 12,
  MODEM_INFO_FW_VERSION = 13,
  MODEM_INFO_ICCID = 14,
  MODEM_INFO_LTE_MODE = 15,
  MODEM_INFO_NBIOT_MODE = 16,
  MODEM_INFO_GPS_MODE = 17,
  MODEM_INFO_IMSI = 18,
  MODEM_INFO_IMEI = 19,
  MODEM_INFO_DATE_TIME = 20,
  MODEM_INFO_APN = 21,
  MODEM_INFO_COUNT = 22,
};

enum modem_info_data_type : uint8_t {
  MODEM_INFO_DATA_TYPE_INVALID = 0,
  MODEM_INFO_DATA_TYPE_NUM_INT = 1,
  MODEM_INFO_DATA_TYPE_STRING = 2,
};

/* How one parameter is read: the command, the parameter's name, the index
 * of its token in the response line (0 is the notification name) and the
 * token count of a complete line. */
struct modem_info_data {
  const char *cmd;
  const char *data_name;
  uint8_t param_index;
  uint8_t param_count;
  enum modem_info_data_type data_type;
};

/* The descriptors, one per enum modem_info value, indexed by it. */
extern const struct modem_info_data *const modem_data[MODEM_INFO_COUNT];

/* One value of the parameter block. */
struct lte_param {
  uint16_t value;
  char value_string[100];
  char *data_name;
  enum modem_info type;
};

struct network_param {
  struct lte_param current_band;
  struct lte_param sup_band;
  struct lte_param area_code;
  struct lte_param current_operator;
  struct lte_param mcc;
  struct lte_param mnc;
  struct lte_param cellid_hex;
  struct lte_param ip_address;
  struct lte_param ue_mode;
  struct lte_param lte_mode;
  struct lte_param nbiot_mode;
  struct lte_param gps_mode;
  struct lte_param date_time;
  struct lte_param apn;
  struct lte_param rsrp;
  double cellid_dec;
};

struct sim_param {
  struct lte_param uicc;
  struct lte_param iccid;
  struct lte_param imsi;
};

struct device_param {
  struct lte_param modem_fw;
  struct lte_param battery;
  struct lte_param imei;
  const char *board;
  const char *app_version;
  const char *app_name;
};

struct modem_param_info {
  struct network_param network;
  struct sim_param sim;
  struct device_param device;
};

/* The RSRP callback type (the raw value of a "%CESQ" notification). */
using rsrp_cb_t = void (*)(char rsrp_value);

/* Nothing to set up; returns 0. */
int modem_info_init(void);

/* Sets the type of every value of the block to its parameter, and the
 * board, application version and name texts. -EINVAL for NULL. */
int modem_info_params_init(struct modem_param_info *modem);

/* Reads one parameter as text into buf. Returns the text length, or
 * -EINVAL (bad arguments or parameter), -EIO (the command failed or its
 * answer exceeded 128 bytes), -EMSGSIZE or -ENOMEM (buf too small),
 * -EFAULT (malformed answer), -ENOTSUP (empty value), or a parser error. */
int modem_info_string_get(enum modem_info info, char *buf, size_t buf_size);

/* The modem's short firmware version; buf_size must exceed 40. */
int modem_info_get_fw_version(char *buf, size_t buf_size);
/* RSRP in dBm; -ENOENT without a measurement. */
int modem_info_get_rsrp(int *val);
/* SNR in dB; -ENOENT without a measurement. */
int modem_info_get_snr(int *val);
/* The current band; -ENOENT without one, -ERANGE above 255. */
int modem_info_get_current_band(uint8_t *val);
/* The operator's short name; buf_size must exceed 64. */
int modem_info_get_operator(char *buf, size_t buf_size);
/* Kilobytes sent and received since statistics were started. */
int modem_info_get_connectivity_stats(int *tx_kbytes, int *rx_kbytes);
/* Starts the modem's statistics: 0, a negative errno, or the error type
 * of a modem error answer (1 ERROR, 2 +CME ERROR, 3 +CMS ERROR). */
int modem_info_connectivity_stats_init(void);

/* The board name, the application version text and its name. */
inline constexpr const char *MODEM_INFO_BOARD = "zt4088dk";
inline constexpr const char *MODEM_INFO_APP_NAME = "N/A";
