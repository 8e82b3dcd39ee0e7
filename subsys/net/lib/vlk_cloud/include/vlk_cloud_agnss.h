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

/* Wire records of the document (packed, little-endian). */
struct __attribute__((packed)) vlk_cloud_agnss_utc {
  int32_t a1;
  int32_t a0;
  uint8_t tot;
  uint8_t wn_t;
  int8_t delta_tls;
  uint8_t wn_lsf;
  int8_t dn;
  int8_t delta_tlsf;
};
static_assert(sizeof(vlk_cloud_agnss_utc) == 14);

struct __attribute__((packed)) vlk_cloud_agnss_ephemeris {
  uint8_t sv_id;
  uint8_t health;
  uint16_t iodc;
  uint16_t toc;
  int8_t af2;
  int16_t af1;
  int32_t af0;
  int8_t tgd;
  uint8_t ura;
  uint8_t fit_int;
  uint16_t toe;
  int32_t w;
  int16_t delta_n;
  int32_t m0;
  int32_t omega_dot;
  uint32_t e;
  int16_t idot;
  uint32_t sqrt_a;
  int32_t i0;
  int32_t omega0;
  int16_t crs;
  int16_t cis;
  int16_t cus;
  int16_t crc;
  int16_t cic;
  int16_t cuc;
};
static_assert(sizeof(vlk_cloud_agnss_ephemeris) == 62);

struct __attribute__((packed)) vlk_cloud_agnss_almanac {
  uint8_t sv_id;
  uint8_t wn;
  uint8_t toa;
  uint8_t ioda;
  uint16_t e;
  int16_t delta_i;
  int16_t omega_dot;
  uint8_t sv_health;
  uint32_t sqrt_a;
  int32_t omega0;
  int32_t w;
  int32_t m0;
  int16_t af0;
  int16_t af1;
};
static_assert(sizeof(vlk_cloud_agnss_almanac) == 31);

struct __attribute__((packed)) vlk_cloud_agnss_klobuchar {
  int8_t alpha0;
  int8_t alpha1;
  int8_t alpha2;
  int8_t alpha3;
  int8_t beta0;
  int8_t beta1;
  int8_t beta2;
  int8_t beta3;
};
static_assert(sizeof(vlk_cloud_agnss_klobuchar) == 8);

struct __attribute__((packed)) vlk_cloud_agnss_nequick {
  int16_t ai0;
  int16_t ai1;
  int16_t ai2;
  uint8_t storm_cond;
  uint8_t storm_valid;
};
static_assert(sizeof(vlk_cloud_agnss_nequick) == 8);

struct __attribute__((packed)) vlk_cloud_agnss_tow_element {
  uint8_t sv_id; /* 1 to 32 */
  uint16_t tlm;
  uint8_t flags;
};
static_assert(sizeof(vlk_cloud_agnss_tow_element) == 4);

/* The system clock; the document carries its first 12 bytes (and four
 * more that are not read); the TOW table is filled from type-6 elements. */
struct __attribute__((packed)) vlk_cloud_agnss_system_time {
  uint16_t date_day;
  uint32_t time_full_s;
  uint16_t time_frac_ms;
  uint32_t sv_mask;
  vlk_cloud_agnss_tow_element sv_tow[32];
};

struct __attribute__((packed)) vlk_cloud_agnss_location {
  int32_t latitude;
  int32_t longitude;
  int16_t altitude;
  uint8_t unc_semimajor;
  uint8_t unc_semiminor;
  uint8_t orientation_major;
  uint8_t unc_altitude;
  uint8_t confidence;
};
static_assert(sizeof(vlk_cloud_agnss_location) == 15);

struct __attribute__((packed)) vlk_cloud_agnss_integrity {
  uint32_t integrity_mask;
};

struct __attribute__((packed)) vlk_cloud_agnss_gal_ephemeris {
  uint8_t sv_id;
  uint16_t toc;
  int8_t af2;
  int32_t af1;
  int32_t af0;
  int16_t tgd;
  uint8_t sisa;
  uint16_t toe;
  int32_t w;
  int16_t delta_n;
  int32_t m0;
  int32_t omega_dot;
  uint32_t e;
  int16_t idot;
  uint32_t sqrt_a;
  int32_t i0;
  int32_t omega0;
  int16_t crs;
  int16_t cis;
  int16_t cus;
  int16_t crc;
  int16_t cic;
  int16_t cuc;
};
static_assert(sizeof(vlk_cloud_agnss_gal_ephemeris) == 61);

struct __attribute__((packed)) vlk_cloud_agnss_gal_almanac {
  uint8_t sv_id;
  uint8_t wn;
  uint16_t toa;
  uint8_t ioda;
  uint16_t e;
  int16_t delta_i;
  int16_t omega_dot;
  uint8_t sv_health;
  int16_t sqrt_a;
  int16_t omega0;
  int16_t w;
  int16_t m0;
  int16_t af0;
  int16_t af1;
};
static_assert(sizeof(vlk_cloud_agnss_gal_almanac) == 24);

struct __attribute__((packed)) vlk_cloud_agnss_gal_integrity {
  uint64_t integrity_mask;
};

struct __attribute__((packed)) vlk_cloud_agnss_ggto {
  int16_t a0;
  int16_t a1;
  uint16_t t0g;
  uint16_t wn;
};
static_assert(sizeof(vlk_cloud_agnss_ggto) == 8);

/*
 * Injects the document's elements into the GNSS receiver, one call at a
 * time. Returns 0 or the result of the last element write, -EINVAL for no
 * data, -EFAULT when the data is the service's error message, -ENOMSG for
 * other JSON, -EBADMSG for an unknown schema version. May sleep.
 */
int vlk_cloud_agnss_process(const char *buf, size_t buf_len);
