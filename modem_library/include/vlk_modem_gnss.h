/*
 * The GNSS client: start, stop and configuration of the modem's GNSS
 * receiver, assisted-GNSS writes, and its events and data for one handler.
 *
 * Records have the chip's layout (64-bit members 8-byte aligned), so that
 * their sizes are the same in the host build.
 */
#pragma once

#include <cstddef>
#include <cstdint>

/* Events given to the handler. */
enum vlk_modem_gnss_event {
  VLK_MODEM_GNSS_EVT_PVT = 1,
  VLK_MODEM_GNSS_EVT_FIX = 2,
  /* Event numbers and data type numbers differ, so a handler has to map one to the other before it
     calls vlk_modem_gnss_read. This event is 3 while the NMEA data type is 2, and passing 3
     through unchanged would select the A-GNSS request record instead. */
  VLK_MODEM_GNSS_EVT_NMEA = 3,
  VLK_MODEM_GNSS_EVT_AGNSS_REQ = 4,
  VLK_MODEM_GNSS_EVT_BLOCKED = 5,
  VLK_MODEM_GNSS_EVT_UNBLOCKED = 6,
  VLK_MODEM_GNSS_EVT_PERIODIC_WAKEUP = 7,
  VLK_MODEM_GNSS_EVT_SLEEP_AFTER_TIMEOUT = 8,
  VLK_MODEM_GNSS_EVT_SLEEP_AFTER_FIX = 9,
  VLK_MODEM_GNSS_EVT_REF_ALT_EXPIRED = 10,
};

/* Data types of vlk_modem_gnss_read. */
enum vlk_modem_gnss_data_type {
  /* Selects which record the read copies, and so the smallest buffer it accepts: 352 bytes for
     PVT, 83 for NMEA and 104 for an A-GNSS request. */
  VLK_MODEM_GNSS_DATA_PVT = 1,
  VLK_MODEM_GNSS_DATA_NMEA = 2,
  VLK_MODEM_GNSS_DATA_AGNSS_REQ = 3,
};

/* PVT flag bits. */
inline constexpr uint8_t VLK_MODEM_GNSS_PVT_FLAG_FIX_VALID = 0x01;
/* Flags are single bits of one byte and can be set together, so test each with a mask. A flags
   value of 0x09, for instance, has both FIX_VALID and BLOCKED set, and comparing it for equality
   with either would miss it. */
inline constexpr uint8_t VLK_MODEM_GNSS_PVT_FLAG_BLOCKED = 0x08;
inline constexpr uint8_t VLK_MODEM_GNSS_PVT_FLAG_NO_FIX_EVENT = 0x40;
/* Satellite flag bits. */
inline constexpr uint8_t VLK_MODEM_GNSS_SV_FLAG_USED_IN_FIX = 0x02;
inline constexpr uint8_t VLK_MODEM_GNSS_SV_FLAG_UNHEALTHY = 0x08;

/* NMEA mask bits. */
inline constexpr uint16_t VLK_MODEM_GNSS_NMEA_GGA = 0x01;
/* The bits are distinct powers of two and are combined with OR into the argument of
   vlk_modem_gnss_nmea_mask_set: GGA with RMC gives 0x01 | 0x10 = 0x11, and all five give 0x1F. */
inline constexpr uint16_t VLK_MODEM_GNSS_NMEA_GLL = 0x02;
inline constexpr uint16_t VLK_MODEM_GNSS_NMEA_GSA = 0x04;
inline constexpr uint16_t VLK_MODEM_GNSS_NMEA_GSV = 0x08;
inline constexpr uint16_t VLK_MODEM_GNSS_NMEA_RMC = 0x10;

/* Sizes the array inside the PVT record, so a change here shifts execution_time and breaks the
   352-byte assertion. Each entry takes 12 bytes. */
inline constexpr size_t VLK_MODEM_GNSS_MAX_SATELLITES = 22;
/* An NMEA 0183 sentence has at most 82 characters, counting the leading $ and the closing CR LF,
   so the array holds the longest one with one byte to spare. */
inline constexpr size_t VLK_MODEM_GNSS_NMEA_MAX_LEN = 83;
/* Both maxima are array lengths inside records of asserted size. One more system would add 24
   bytes to the request record, one more signal 16 bytes to the integrity record. */
inline constexpr size_t VLK_MODEM_GNSS_AGNSS_MAX_SYSTEMS = 4;
inline constexpr size_t VLK_MODEM_GNSS_AGNSS_MAX_SIGNALS = 4;

/* Takes 10 bytes with 2-byte alignment: a padding byte follows seconds so that ms starts at offset
   8. The PVT record's offsets depend on this size. */
struct vlk_modem_gnss_datetime {
  uint16_t year;
  uint8_t month;
  uint8_t day;
  uint8_t hour;
  uint8_t minute;
  uint8_t seconds;
  uint16_t ms;
};

/* Takes 12 bytes: one padding byte after signal puts cn0 at offset 4, and one after flags keeps
   the next array entry 2-byte aligned. */
struct vlk_modem_gnss_sv {
  uint16_t sv;
  uint8_t signal;
  uint16_t cn0;
  int16_t elevation;
  int16_t azimuth;
  uint8_t flags;
};

/* alignas(8) gives the record the chip's alignment even on a 32-bit host ABI that aligns double to
   4 bytes inside structures. Field order is part of the layout shared with the modem, so members
   can't be moved or inserted freely. */
struct alignas(8) vlk_modem_gnss_pvt_data_frame {
  double latitude;
  double longitude;
  float altitude;
  float accuracy;
  float altitude_accuracy;
  float speed;
  float speed_accuracy;
  float vertical_speed;
  float vertical_speed_accuracy;
  float heading;
  float heading_accuracy;
  vlk_modem_gnss_datetime datetime;
  float pdop;
  float hdop;
  float vdop;
  float tdop;
  uint8_t flags;
  /* The record carries no count of filled entries, so the number of satellites can't be read from
     a field. The array starts at offset 82, right after flags and one padding byte. */
  vlk_modem_gnss_sv sv[VLK_MODEM_GNSS_MAX_SATELLITES];
  uint32_t execution_time;
};
/* The sum is 52 bytes up to heading_accuracy, 10 for datetime, 2 of padding, 16 for the four dop
   values, flags with a padding byte up to 82, 22 * 12 = 264 for the satellites up to 346, then
   execution_time at 348, ending at 352. */
static_assert(sizeof(vlk_modem_gnss_pvt_data_frame) == 352);

struct vlk_modem_gnss_nmea_data_frame {
  char nmea_str[VLK_MODEM_GNSS_NMEA_MAX_LEN];
};

struct vlk_modem_gnss_agnss_system {
  uint8_t system_id;
  /* The explicit alignment matters on hosts that align 64-bit members to 4 bytes. There this mask
     would move from offset 8 to 4 and the structure would shrink from 24 to 20 bytes, so the array
     in the request record would no longer match the chip's. */
  alignas(8) uint64_t sv_mask_ephe;
  alignas(8) uint64_t sv_mask_alm;
};

struct vlk_modem_gnss_agnss_data_frame {
  uint32_t data_flags;
  /* Tells how many entries of system are meaningful. The array always has its full length, so the
     record's size does not vary with this count, and a loop over it must stop at the count. */
  uint8_t system_count;
  vlk_modem_gnss_agnss_system system[VLK_MODEM_GNSS_AGNSS_MAX_SYSTEMS];
};
/* The flags word and the count with its padding fill 8 bytes, and 4 systems of 24 bytes add 96,
   which makes 104. */
static_assert(sizeof(vlk_modem_gnss_agnss_data_frame) == 104);

/* A-GNSS request data flag bits. */
inline constexpr uint32_t VLK_MODEM_GNSS_AGNSS_GPS_UTC_REQUEST = 0x01;
/* These bits cover the elements requested once as a whole. Ephemerides and almanacs have no bit
   here: they are requested per satellite through the two masks of each system entry, so a request
   with data_flags 0 can still ask for data. */
inline constexpr uint32_t VLK_MODEM_GNSS_AGNSS_KLOBUCHAR_REQUEST = 0x02;
inline constexpr uint32_t VLK_MODEM_GNSS_AGNSS_NEQUICK_REQUEST = 0x04;
inline constexpr uint32_t VLK_MODEM_GNSS_AGNSS_GPS_SYS_TIME_AND_SV_TOW_REQUEST = 0x08;
inline constexpr uint32_t VLK_MODEM_GNSS_AGNSS_POSITION_REQUEST = 0x10;
inline constexpr uint32_t VLK_MODEM_GNSS_AGNSS_INTEGRITY_REQUEST = 0x20;
inline constexpr uint32_t VLK_MODEM_GNSS_AGNSS_GGTO_REQUEST = 0x40;

/* A-GNSS element types of vlk_modem_gnss_agnss_write. */
enum vlk_modem_gnss_agnss_type : uint16_t {
  /* The type numbers do not follow the request flag bits, so they need an explicit mapping:
     Klobuchar is flag 0x02 but type 4, and position is flag 0x10 but type 7. */
  VLK_MODEM_GNSS_AGNSS_GPS_UTC_PARAMETERS = 1,
  VLK_MODEM_GNSS_AGNSS_GPS_EPHEMERIDES = 2,
  VLK_MODEM_GNSS_AGNSS_GPS_ALMANAC = 3,
  VLK_MODEM_GNSS_AGNSS_KLOBUCHAR_IONOSPHERIC_CORRECTION = 4,
  VLK_MODEM_GNSS_AGNSS_NEQUICK_IONOSPHERIC_CORRECTION = 5,
  VLK_MODEM_GNSS_AGNSS_GPS_SYSTEM_CLOCK_AND_TOWS = 6,
  VLK_MODEM_GNSS_AGNSS_LOCATION = 7,
  VLK_MODEM_GNSS_AGPS_INTEGRITY = 8,
  VLK_MODEM_GNSS_AGNSS_INTEGRITY = 9,
  VLK_MODEM_GNSS_AGNSS_GALILEO_EPHEMERIDES = 10,
  VLK_MODEM_GNSS_AGNSS_GALILEO_ALMANAC = 11,
  VLK_MODEM_GNSS_AGNSS_GPS_GALILEO_TIME_OFFSET = 12,
};

/*
 * Fields of the A-GNSS element records in declaration order, which is also
 * the order of the element on the wire. Each list gives the record here
 * (with the chip's natural alignment) and the packed record in which the
 * cloud's assistance document carries the same element (vlk_cloud_agnss.h):
 * F(type, name) per field.
 */
#define VLK_MODEM_GNSS_FIELD(type, name) type name;

/* The list is a macro that applies F to each field, so one list can declare several records
   without their order drifting apart. With VLK_MODEM_GNSS_FIELD, F(int32_t, a1) becomes the member
   int32_t a1. Note that a1 comes before a0 here: both have the same type, so swapping them would
   compile unnoticed. */
#define VLK_MODEM_GNSS_AGNSS_GPS_DATA_UTC_FIELDS(F) \
  F(int32_t, a1)                                    \
  F(int32_t, a0)                                    \
  F(uint8_t, tot)                                   \
  F(uint8_t, wn_t)                                  \
  F(int8_t, delta_tls)                              \
  F(uint8_t, wn_lsf)                                \
  F(int8_t, dn)                                     \
  F(int8_t, delta_tlsf)

/* Takes 16 bytes: the fields fill 14, and 2 bytes of tail padding round up to the 4-byte
   alignment. A packed copy is therefore shorter than the size vlk_modem_gnss_agnss_write demands. */
struct vlk_modem_gnss_agnss_gps_data_utc {
  VLK_MODEM_GNSS_AGNSS_GPS_DATA_UTC_FIELDS(VLK_MODEM_GNSS_FIELD)
};

#define VLK_MODEM_GNSS_AGNSS_GPS_DATA_EPHEMERIS_FIELDS(F) \
  F(uint8_t, sv_id)                                       \
  F(uint8_t, health)                                      \
  F(uint16_t, iodc)                                       \
  F(uint16_t, toc)                                        \
  F(int8_t, af2)                                          \
  F(int16_t, af1)                                         \
  F(int32_t, af0)                                         \
  F(int8_t, tgd)                                          \
  F(uint8_t, ura)                                         \
  F(uint8_t, fit_int)                                     \
  F(uint16_t, toe)                                        \
  F(int32_t, w)                                           \
  F(int16_t, delta_n)                                     \
  F(int32_t, m0)                                          \
  F(int32_t, omega_dot)                                   \
  F(uint32_t, e)                                          \
  F(int16_t, idot)                                        \
  F(uint32_t, sqrt_a)                                     \
  F(int32_t, i0)                                          \
  F(int32_t, omega0)                                      \
  F(int16_t, crs)                                         \
  F(int16_t, cis)                                         \
  F(int16_t, cus)                                         \
  F(int16_t, crc)                                         \
  F(int16_t, cic)                                         \
  F(int16_t, cuc)

/* Natural alignment adds 10 bytes of padding to 62 bytes of fields, for example one before af1 and
   two before af0, giving 72. Converting from the packed form has to go field by field, since a
   block copy would shift everything from af1 on. */
struct vlk_modem_gnss_agnss_gps_data_ephemeris {
  VLK_MODEM_GNSS_AGNSS_GPS_DATA_EPHEMERIS_FIELDS(VLK_MODEM_GNSS_FIELD)
};

#define VLK_MODEM_GNSS_AGNSS_GPS_DATA_ALMANAC_FIELDS(F) \
  F(uint8_t, sv_id)                                     \
  F(uint8_t, wn)                                        \
  F(uint8_t, toa)                                       \
  F(uint8_t, ioda)                                      \
  F(uint16_t, e)                                        \
  F(int16_t, delta_i)                                   \
  F(int16_t, omega_dot)                                 \
  F(uint8_t, sv_health)                                 \
  F(uint32_t, sqrt_a)                                   \
  F(int32_t, omega0)                                    \
  F(int32_t, w)                                         \
  F(int32_t, m0)                                        \
  F(int16_t, af0)                                       \
  F(int16_t, af1)

/* Only one byte of padding, after sv_health, separates this 32-byte record from its 31-byte packed
   form, yet it shifts sqrt_a and every field after it. */
struct vlk_modem_gnss_agnss_gps_data_almanac {
  VLK_MODEM_GNSS_AGNSS_GPS_DATA_ALMANAC_FIELDS(VLK_MODEM_GNSS_FIELD)
};

#define VLK_MODEM_GNSS_AGNSS_DATA_KLOBUCHAR_FIELDS(F) \
  F(int8_t, alpha0)                                   \
  F(int8_t, alpha1)                                   \
  F(int8_t, alpha2)                                   \
  F(int8_t, alpha3)                                   \
  F(int8_t, beta0)                                    \
  F(int8_t, beta1)                                    \
  F(int8_t, beta2)                                    \
  F(int8_t, beta3)

/* Eight single bytes leave no room for padding, so this record has the same layout packed or not. */
struct vlk_modem_gnss_agnss_data_klobuchar {
  VLK_MODEM_GNSS_AGNSS_DATA_KLOBUCHAR_FIELDS(VLK_MODEM_GNSS_FIELD)
};

#define VLK_MODEM_GNSS_AGNSS_DATA_NEQUICK_FIELDS(F) \
  F(int16_t, ai0)                                   \
  F(int16_t, ai1)                                   \
  F(int16_t, ai2)                                   \
  F(uint8_t, storm_cond)                            \
  F(uint8_t, storm_valid)

/* Three 16-bit values and two bytes make 8 bytes without padding, so the packed and natural
   layouts agree here too. */
struct vlk_modem_gnss_agnss_data_nequick {
  VLK_MODEM_GNSS_AGNSS_DATA_NEQUICK_FIELDS(VLK_MODEM_GNSS_FIELD)
};

#define VLK_MODEM_GNSS_AGNSS_GPS_DATA_TOW_ELEMENT_FIELDS(F) \
  F(uint16_t, tlm)                                          \
  F(uint8_t, flags)

/* Three bytes of fields become 4 with tail padding, which is the stride of the sv_tow array below.
   In packed form the stride is 3. */
struct vlk_modem_gnss_agnss_gps_data_tow_element {
  VLK_MODEM_GNSS_AGNSS_GPS_DATA_TOW_ELEMENT_FIELDS(VLK_MODEM_GNSS_FIELD)
};

/* The list leaves out the sv_tow array, because F takes only a type and a name. Code that builds
   or converts a record from this list has to handle the 32 elements separately. */
#define VLK_MODEM_GNSS_AGNSS_GPS_DATA_SYSTEM_TIME_FIELDS(F) \
  F(uint16_t, date_day)                                     \
  F(uint32_t, time_full_s)                                  \
  F(uint16_t, time_frac_ms)                                 \
  F(uint32_t, sv_mask)

struct vlk_modem_gnss_agnss_gps_data_system_time_and_sv_tow {
  VLK_MODEM_GNSS_AGNSS_GPS_DATA_SYSTEM_TIME_FIELDS(VLK_MODEM_GNSS_FIELD)
  vlk_modem_gnss_agnss_gps_data_tow_element sv_tow[32];
};
/* Padding after date_day and time_frac_ms brings the four listed fields to 16 bytes, and 32
   elements of 4 bytes add 128. Fully packed, the same data would take 12 + 96 = 108. */
static_assert(sizeof(vlk_modem_gnss_agnss_gps_data_system_time_and_sv_tow) == 144);

#define VLK_MODEM_GNSS_AGNSS_DATA_LOCATION_FIELDS(F) \
  F(int32_t, latitude)                               \
  F(int32_t, longitude)                              \
  F(int16_t, altitude)                               \
  F(uint8_t, unc_semimajor)                          \
  F(uint8_t, unc_semiminor)                          \
  F(uint8_t, orientation_major)                      \
  F(uint8_t, unc_altitude)                           \
  F(uint8_t, confidence)

/* The fields fill 15 bytes and one byte of tail padding makes 16. Latitude and longitude are
   integers here but doubles in the PVT record, so a fix can't be assigned across without
   conversion. */
struct vlk_modem_gnss_agnss_data_location {
  VLK_MODEM_GNSS_AGNSS_DATA_LOCATION_FIELDS(VLK_MODEM_GNSS_FIELD)
};

#define VLK_MODEM_GNSS_AGPS_DATA_INTEGRITY_FIELDS(F) \
  F(uint32_t, integrity_mask)

/* A single 32-bit mask of 4 bytes, distinct from the 72-byte per-signal record below. The two have
   separate element types, 8 and 9, and must not be swapped. */
struct vlk_modem_gnss_agps_data_integrity {
  VLK_MODEM_GNSS_AGPS_DATA_INTEGRITY_FIELDS(VLK_MODEM_GNSS_FIELD)
};

struct vlk_modem_gnss_agnss_data_signal_integrity {
  uint8_t signal_id;
  /* Forced to offset 8 for the same reason as the masks of the request record, so each signal
     entry takes 16 bytes on any host. */
  alignas(8) uint64_t integrity_mask;
};

struct vlk_modem_gnss_agnss_data_integrity {
  /* Number of entries in use in signal, at most VLK_MODEM_GNSS_AGNSS_MAX_SIGNALS. The write still
     needs the full 72-byte record when fewer are used. */
  uint8_t signal_count;
  vlk_modem_gnss_agnss_data_signal_integrity signal[VLK_MODEM_GNSS_AGNSS_MAX_SIGNALS];
};
static_assert(sizeof(vlk_modem_gnss_agnss_data_integrity) == 72);

/* Close to the GPS list but not interchangeable: health, iodc, ura and fit_int are absent, sisa is
   added, af1 widens to 32 bits and tgd to 16. */
#define VLK_MODEM_GNSS_AGNSS_GAL_DATA_EPHEMERIS_FIELDS(F) \
  F(uint8_t, sv_id)                                       \
  F(uint16_t, toc)                                        \
  F(int8_t, af2)                                          \
  F(int32_t, af1)                                         \
  F(int32_t, af0)                                         \
  F(int16_t, tgd)                                         \
  F(uint8_t, sisa)                                        \
  F(uint16_t, toe)                                        \
  F(int32_t, w)                                           \
  F(int16_t, delta_n)                                     \
  F(int32_t, m0)                                          \
  F(int32_t, omega_dot)                                   \
  F(uint32_t, e)                                          \
  F(int16_t, idot)                                        \
  F(uint32_t, sqrt_a)                                     \
  F(int32_t, i0)                                          \
  F(int32_t, omega0)                                      \
  F(int16_t, crs)                                         \
  F(int16_t, cis)                                         \
  F(int16_t, cus)                                         \
  F(int16_t, crc)                                         \
  F(int16_t, cic)                                         \
  F(int16_t, cuc)

/* Takes 72 bytes for 61 bytes of fields, the same size as the GPS ephemeris record. A size check
   can't tell the two apart, so the type passed with the buffer has to be right. */
struct vlk_modem_gnss_agnss_gal_data_ephemeris {
  VLK_MODEM_GNSS_AGNSS_GAL_DATA_EPHEMERIS_FIELDS(VLK_MODEM_GNSS_FIELD)
};

/* Unlike the GPS almanac, toa is 16 bits wide while sqrt_a, omega0, w and m0 are only 16, so
   values can't be copied between the two records as they stand. */
#define VLK_MODEM_GNSS_AGNSS_GAL_DATA_ALMANAC_FIELDS(F) \
  F(uint8_t, sv_id)                                     \
  F(uint8_t, wn)                                        \
  F(uint16_t, toa)                                      \
  F(uint8_t, ioda)                                      \
  F(uint16_t, e)                                        \
  F(int16_t, delta_i)                                   \
  F(int16_t, omega_dot)                                 \
  F(uint8_t, sv_health)                                 \
  F(int16_t, sqrt_a)                                    \
  F(int16_t, omega0)                                    \
  F(int16_t, w)                                         \
  F(int16_t, m0)                                        \
  F(int16_t, af0)                                       \
  F(int16_t, af1)

/* With no member wider than 16 bits the alignment is 2: 24 bytes of fields and a padding byte
   after each of ioda and sv_health make 26. */
struct vlk_modem_gnss_agnss_gal_data_almanac {
  VLK_MODEM_GNSS_AGNSS_GAL_DATA_ALMANAC_FIELDS(VLK_MODEM_GNSS_FIELD)
};

/* Here a0 precedes a1, the reverse of the GPS UTC list, so positional initialisers can't be
   carried over from one to the other. */
#define VLK_MODEM_GNSS_AGNSS_DATA_GGTO_FIELDS(F) \
  F(int16_t, a0)                                 \
  F(int16_t, a1)                                 \
  F(uint16_t, t0g)                               \
  F(uint16_t, wn)

struct vlk_modem_gnss_agnss_data_ggto {
  VLK_MODEM_GNSS_AGNSS_DATA_GGTO_FIELDS(VLK_MODEM_GNSS_FIELD)
};

using vlk_modem_gnss_event_handler_t = void (*)(int event);

/* Requests to the modem: 0 or a negative errno (-EPERM before the modem
 * runs, -ENOMEM without a message, -EACCES, -EOPNOTSUPP or -EINVAL as the
 * modem answers, -ESHUTDOWN when it stops meanwhile). May sleep. */
int vlk_modem_gnss_start(void);
int vlk_modem_gnss_stop(void);
/* -EINVAL while the receiver runs. */
int vlk_modem_gnss_nv_data_delete(uint32_t mask);
int vlk_modem_gnss_use_case_set(uint8_t use_case);
/* 0 single fix, 1 continuous, 10 and more: periodic, in seconds. */
int vlk_modem_gnss_fix_interval_set(uint16_t fix_interval);
/* Seconds a single or periodic fix is searched for; 0 without limit. */
int vlk_modem_gnss_fix_retry_set(uint16_t fix_retry);
/* Takes the OR of the VLK_MODEM_GNSS_NMEA_ bits, so a call that names a single bit does not ask
   for the others as well. */
int vlk_modem_gnss_nmea_mask_set(uint16_t nmea_mask);
int vlk_modem_gnss_qzss_nmea_mode_set(uint8_t mode);
/* Writes one A-GNSS element of the type's record; -EINVAL for null data,
 * a size of 0 or below the record's, or an unknown type. May sleep. */
int vlk_modem_gnss_agnss_write(void *buf, size_t buf_len, uint16_t type);
/* Copies the latest data of the type: -EINVAL for a null buffer or an
 * unknown type, -EMSGSIZE when buf_len is below the record's size,
 * -ENOMSG before the first notification of the type. Callable from an
 * interrupt (the event handler). */
int vlk_modem_gnss_read(void *buf, int32_t buf_len, int type);
/* The one handler of GNSS events, called in the IPC interrupt; cleared at
 * every library start. Returns 0. */
int vlk_modem_gnss_event_handler_set(vlk_modem_gnss_event_handler_t handler);
