/*
 * The GNSS client: start, stop and configuration of the modem's GNSS
 * receiver, assisted-GNSS writes, and its events and data for one handler.
 */
#pragma once

#include <cstddef>
#include <cstdint>

using vlk_modem_gnss_event_handler_t = void (*)(int event);

int vlk_modem_gnss_start(void);
int vlk_modem_gnss_stop(void);
int vlk_modem_gnss_nv_data_delete(uint32_t mask);
int vlk_modem_gnss_use_case_set(uint8_t use_case);
int vlk_modem_gnss_fix_interval_set(uint16_t fix_interval);
int vlk_modem_gnss_fix_retry_set(uint16_t fix_retry);
int vlk_modem_gnss_nmea_mask_set(uint16_t nmea_mask);
int vlk_modem_gnss_qzss_nmea_mode_set(uint8_t mode);
int vlk_modem_gnss_agnss_write(void *buf, size_t buf_len, uint16_t type);
int vlk_modem_gnss_read(void *buf, int32_t buf_len, int type);
int vlk_modem_gnss_event_handler_set(vlk_modem_gnss_event_handler_t handler);
