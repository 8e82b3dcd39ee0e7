/*
 * The input record of each A-GNSS element type, as the GNSS client's write
 * takes it. Library-internal.
 */
#pragma once

#include <cstddef>
#include <cstdint>

#include "vlk_modem_gnss.h"

/* Size of the input record of an element type; 0 for an unknown type. */
inline size_t agnss_record_size(uint16_t type) {
  /* The sizes are those of the structs as compiled, padding included, so a length checked against
     this result must count whole structs and not the sum of their fields. */
  switch (type) {
    case VLK_MODEM_GNSS_AGNSS_GPS_UTC_PARAMETERS:
      return sizeof(vlk_modem_gnss_agnss_gps_data_utc);
    case VLK_MODEM_GNSS_AGNSS_GPS_EPHEMERIDES:
      return sizeof(vlk_modem_gnss_agnss_gps_data_ephemeris);
    case VLK_MODEM_GNSS_AGNSS_GPS_ALMANAC:
      return sizeof(vlk_modem_gnss_agnss_gps_data_almanac);
    /* The two ionospheric models are separate element types with separate structs, so a record of
       one must not be measured with the size of the other. */
    case VLK_MODEM_GNSS_AGNSS_KLOBUCHAR_IONOSPHERIC_CORRECTION:
      return sizeof(vlk_modem_gnss_agnss_data_klobuchar);
    case VLK_MODEM_GNSS_AGNSS_NEQUICK_IONOSPHERIC_CORRECTION:
      return sizeof(vlk_modem_gnss_agnss_data_nequick);
    case VLK_MODEM_GNSS_AGNSS_GPS_SYSTEM_CLOCK_AND_TOWS:
      return sizeof(vlk_modem_gnss_agnss_gps_data_system_time_and_sv_tow);
    case VLK_MODEM_GNSS_AGNSS_LOCATION:
      return sizeof(vlk_modem_gnss_agnss_data_location);
    /* GPS-only integrity and the multi-constellation integrity below are distinct types, each with
       its own struct. */
    case VLK_MODEM_GNSS_AGPS_INTEGRITY:
      return sizeof(vlk_modem_gnss_agps_data_integrity);
    case VLK_MODEM_GNSS_AGNSS_INTEGRITY:
      return sizeof(vlk_modem_gnss_agnss_data_integrity);
    case VLK_MODEM_GNSS_AGNSS_GALILEO_EPHEMERIDES:
      return sizeof(vlk_modem_gnss_agnss_gal_data_ephemeris);
    case VLK_MODEM_GNSS_AGNSS_GALILEO_ALMANAC:
      return sizeof(vlk_modem_gnss_agnss_gal_data_almanac);
    case VLK_MODEM_GNSS_AGNSS_GPS_GALILEO_TIME_OFFSET:
      return sizeof(vlk_modem_gnss_agnss_data_ggto);
    /* No C++ struct has size 0, so this result cannot be confused with that of a known type. */
    default:
      return 0;
  }
}
