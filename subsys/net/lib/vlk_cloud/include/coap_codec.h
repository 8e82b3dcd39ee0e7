/*
 * The CoAP codec of the cloud client: conversion between the system's
 * records and the CBOR bodies of the location, assisted-GNSS and message
 * resources (ground-fix request and answer, A-GNSS request, device
 * message), and the list of assistance types derived from the modem's
 * A-GNSS data request.
 *
 * `len` is the buffer size on entry and the bytes written on return (0
 * after a failure). Results are 0 or a negative errno.
 */
#pragma once

#include <cstddef>
#include <cstdint>

#include "vlk_cloud_codec.h"

/* CoAP content formats the codec speaks. */
inline constexpr int COAP_CODEC_FORMAT_JSON = 50;
inline constexpr int COAP_CODEC_FORMAT_CBOR = 60;

/* Assistance types: the A-GNSS request's list and the element types of the
 * A-GNSS data the cloud answers with. */
enum vlk_cloud_agnss_type : uint8_t {
  VLK_CLOUD_AGNSS_GPS_UTC_PARAMETERS = 1,
  VLK_CLOUD_AGNSS_GPS_EPHEMERIDES = 2,
  VLK_CLOUD_AGNSS_GPS_ALMANAC = 3,
  VLK_CLOUD_AGNSS_KLOBUCHAR_CORRECTION = 4,
  VLK_CLOUD_AGNSS_NEQUICK_CORRECTION = 5,
  VLK_CLOUD_AGNSS_GPS_TOWS = 6,
  VLK_CLOUD_AGNSS_GPS_SYSTEM_CLOCK = 7,
  VLK_CLOUD_AGNSS_LOCATION = 8,
  VLK_CLOUD_AGNSS_GPS_INTEGRITY = 9,
  VLK_CLOUD_AGNSS_PREDICTION_DATA = 10, /* reserved */
  VLK_CLOUD_AGNSS_QZSS_ALMANAC = 11,
  VLK_CLOUD_AGNSS_QZSS_EPHEMERIDES = 12,
  VLK_CLOUD_AGNSS_QZSS_INTEGRITY = 13,
  VLK_CLOUD_AGNSS_GALILEO_ALMANAC = 14,
  VLK_CLOUD_AGNSS_GALILEO_EPHEMERIDES = 15,
  VLK_CLOUD_AGNSS_GPS_GALILEO_TIME_OFFSET = 16,
  VLK_CLOUD_AGNSS_GALILEO_INTEGRITY = 17,
};
inline constexpr size_t VLK_CLOUD_AGNSS_TYPES_MIN_ARRAY = 16;

/* Ground-fix request from cells and/or access points (at least one
 * given); fmt must be CBOR (-ENOTSUP). -EINVAL when it does not fit the
 * schema or the buffer. */
int coap_codec_ground_fix_req_encode(const lte_lc_cells_info *cell_info, const wifi_scan_info *wifi_info,
                                     uint8_t *buf, size_t *len, int fmt);
/* Ground-fix answer into result's type, lat, lon and unc: CBOR; or a JSON
 * service error message (-EFAULT, or -EPROTO when it does not parse);
 * -EINVAL when the CBOR does not decode; -ENOTSUP for other formats. */
int coap_codec_ground_fix_resp_decode(vlk_cloud_location_result *result, const uint8_t *buf, size_t len, int fmt);
/* A-GNSS request of type VLK_CLOUD_COAP_AGNSS_REQ_CUSTOM (else -ENOTSUP). */
int coap_codec_agnss_encode(const vlk_cloud_coap_agnss_request *request, uint8_t *buf, size_t *len, int fmt);
/* Device message of a CBOR object's record. */
int coap_codec_message_encode(const vlk_cloud_obj_coap_cbor *msg, uint8_t *buf, size_t *len, int fmt);

/* The assistance types the modem asks for, in request order, into array
 * (at least VLK_CLOUD_AGNSS_TYPES_MIN_ARRAY entries, else -ERANGE).
 * Returns their count, -EINVAL, or -ENODATA when none. */
int vlk_cloud_agnss_type_array_get(const vlk_modem_gnss_agnss_data_frame *request, vlk_cloud_agnss_type *array,
                                   size_t array_size);
