/*
 * A-GNSS data processing: parses the cloud's assistance document (schema
 * version byte 1, then blocks of {type, 16-bit count} and that many
 * packed little-endian element records) and writes each element into the
 * modem's GNSS receiver.
 */
#pragma once

#include <cstddef>
#include <cstdint>

#include "coap_codec.h"
#include "vlk_modem_gnss.h"

/* Wire records of the document: the fields of the modem's element records
 * (vlk_modem_gnss.h), packed, little-endian. */
struct __attribute__((packed)) vlk_cloud_agnss_utc {
  VLK_MODEM_GNSS_AGNSS_GPS_DATA_UTC_FIELDS(VLK_MODEM_GNSS_FIELD)
};
static_assert(sizeof(vlk_cloud_agnss_utc) == 14);

struct __attribute__((packed)) vlk_cloud_agnss_ephemeris {
  VLK_MODEM_GNSS_AGNSS_GPS_DATA_EPHEMERIS_FIELDS(VLK_MODEM_GNSS_FIELD)
};
static_assert(sizeof(vlk_cloud_agnss_ephemeris) == 62);

struct __attribute__((packed)) vlk_cloud_agnss_almanac {
  VLK_MODEM_GNSS_AGNSS_GPS_DATA_ALMANAC_FIELDS(VLK_MODEM_GNSS_FIELD)
};
static_assert(sizeof(vlk_cloud_agnss_almanac) == 31);

struct __attribute__((packed)) vlk_cloud_agnss_klobuchar {
  VLK_MODEM_GNSS_AGNSS_DATA_KLOBUCHAR_FIELDS(VLK_MODEM_GNSS_FIELD)
};
static_assert(sizeof(vlk_cloud_agnss_klobuchar) == 8);

struct __attribute__((packed)) vlk_cloud_agnss_nequick {
  VLK_MODEM_GNSS_AGNSS_DATA_NEQUICK_FIELDS(VLK_MODEM_GNSS_FIELD)
};
static_assert(sizeof(vlk_cloud_agnss_nequick) == 8);

struct __attribute__((packed)) vlk_cloud_agnss_tow_element {
  uint8_t sv_id; /* 1 to 32 */
  VLK_MODEM_GNSS_AGNSS_GPS_DATA_TOW_ELEMENT_FIELDS(VLK_MODEM_GNSS_FIELD)
};
static_assert(sizeof(vlk_cloud_agnss_tow_element) == 4);

/* The system clock; the document carries its first 12 bytes (and four
 * more that are not read); the TOW table is filled from type-6 elements. */
struct __attribute__((packed)) vlk_cloud_agnss_system_time {
  VLK_MODEM_GNSS_AGNSS_GPS_DATA_SYSTEM_TIME_FIELDS(VLK_MODEM_GNSS_FIELD)
  vlk_cloud_agnss_tow_element sv_tow[32];
};

struct __attribute__((packed)) vlk_cloud_agnss_location {
  VLK_MODEM_GNSS_AGNSS_DATA_LOCATION_FIELDS(VLK_MODEM_GNSS_FIELD)
};
static_assert(sizeof(vlk_cloud_agnss_location) == 15);

struct __attribute__((packed)) vlk_cloud_agnss_integrity {
  VLK_MODEM_GNSS_AGPS_DATA_INTEGRITY_FIELDS(VLK_MODEM_GNSS_FIELD)
};
static_assert(sizeof(vlk_cloud_agnss_integrity) == 4);

struct __attribute__((packed)) vlk_cloud_agnss_gal_ephemeris {
  VLK_MODEM_GNSS_AGNSS_GAL_DATA_EPHEMERIS_FIELDS(VLK_MODEM_GNSS_FIELD)
};
static_assert(sizeof(vlk_cloud_agnss_gal_ephemeris) == 61);

struct __attribute__((packed)) vlk_cloud_agnss_gal_almanac {
  VLK_MODEM_GNSS_AGNSS_GAL_DATA_ALMANAC_FIELDS(VLK_MODEM_GNSS_FIELD)
};
static_assert(sizeof(vlk_cloud_agnss_gal_almanac) == 24);

/* Galileo integrity: a 64-bit mask, which the modem takes as one signal of
 * its signal-integrity record. */
struct __attribute__((packed)) vlk_cloud_agnss_gal_integrity {
  uint64_t integrity_mask;
};

struct __attribute__((packed)) vlk_cloud_agnss_ggto {
  VLK_MODEM_GNSS_AGNSS_DATA_GGTO_FIELDS(VLK_MODEM_GNSS_FIELD)
};
static_assert(sizeof(vlk_cloud_agnss_ggto) == 8);

/*
 * Injects the document's elements into the GNSS receiver, one call at a
 * time. Returns 0 or the result of the last element write, -EINVAL for no
 * data, -EFAULT when the data is the service's error message, -ENOMSG for
 * other JSON, -EBADMSG for an unknown schema version. May sleep.
 */
int vlk_cloud_agnss_process(const char *buf, size_t buf_len);
