/*
 * A-GNSS data processing: owns the injection semaphore and the walk over
 * the cloud's assistance document, turning each element record into the
 * modem's assistance element and writing it through the GNSS client.
 * Time-of-week elements are collected for the system clock element that
 * follows them.
 *
 * Wire records are read by copying their bytes into the packed records
 * (the chip is little-endian, as the document is).
 */
#include "vlk_cloud_agnss.h"

#include <cstring>

#include "rtos/errno.h"
#include "rtos/kernel.h"
#include "rtos/log.h"
#include "vlk_cloud_codec.h"
#include "vlk_modem_gnss.h"

// Sorts a received buffer into error report, unknown schema or assistance data, and only for the
// last takes the semaphore and walks the blocks. A block is a type byte, a 16-bit count and that
// many records of one fixed size. Records are handled as they are reached, so those before a
// broken place have already gone to the modem. The state of a walk lives in an object on the
// stack, so collected time-of-week values never carry over to the next call.
LOG_MODULE_REGISTER(vlk_cloud_agnss);

namespace {

/* Makes injections exclusive. */
K_SEM_DEFINE(agnss_injection_active, 1, 1);

constexpr uint8_t kSchemaVersion = 1;
// A type byte and a two-byte count.
constexpr size_t kBlockHeader = 3;
// Given as a number because the record type also has the sv_tow array, which is not part of this
// element on the wire.
constexpr size_t kSystemClockWire = 16;
constexpr size_t kTowCount = 32;
constexpr uint8_t kSignalQzss = 3;
constexpr uint8_t kSignalGalileo = 4;
// Bounds the size table below; a type above it needs a table entry and a case in element() as
// well.
constexpr uint8_t kTypeMax = VLK_CLOUD_AGNSS_GALILEO_INTEGRITY;

/* Wire size per element type; 0 for types that end processing. */
constexpr size_t kWireSize[kTypeMax + 1] = {
    0,                                     /* 0 */
    sizeof(vlk_cloud_agnss_utc),           /* 1 */
    sizeof(vlk_cloud_agnss_ephemeris),     /* 2 */
    sizeof(vlk_cloud_agnss_almanac),       /* 3 */
    sizeof(vlk_cloud_agnss_klobuchar),     /* 4 */
    sizeof(vlk_cloud_agnss_nequick),       /* 5 */
    sizeof(vlk_cloud_agnss_tow_element),   /* 6 */
    kSystemClockWire,                      /* 7 */
    sizeof(vlk_cloud_agnss_location),      /* 8 */
    sizeof(vlk_cloud_agnss_integrity),     /* 9 */
    0,                                     /* 10: prediction data */
    sizeof(vlk_cloud_agnss_almanac),       /* 11 */
    sizeof(vlk_cloud_agnss_ephemeris),     /* 12 */
    sizeof(vlk_cloud_agnss_integrity),     /* 13 */
    sizeof(vlk_cloud_agnss_gal_almanac),   /* 14 */
    sizeof(vlk_cloud_agnss_gal_ephemeris), /* 15 */
    sizeof(vlk_cloud_agnss_ggto),          /* 16 */
    sizeof(vlk_cloud_agnss_gal_integrity), /* 17 */
};

// T must be trivially copyable, and the caller must have checked that sizeof(T) bytes are left.
// Copying matters because records can start at any address, where a cast pointer could be
// misaligned.
template <typename T>
T wire_read(const uint8_t *p) {
  T rec;
  std::memcpy(&rec, p, sizeof(T));
  return rec;
}

/* Copies one field of the wire record w into the modem record m. */
#define COPY_FIELD(type, name) m.name = w.name;

/* State of one injection. */
struct injection {
  vlk_cloud_agnss_system_time tows{}; /* collected TOW elements */
  uint32_t tow_mask = 0;
  int result = 0; /* of the last write */

  /* Writes one modem element. May sleep. */
  template <typename R>
  void write(R &rec, uint16_t type) {
    // A failed write does not stop the walk, and the next write replaces this result.
    result = vlk_modem_gnss_agnss_write(&rec, sizeof(rec), type);
    if (result) {
      LOG_WRN("Failed to send data to modem, error: %d", result);
    }
  }

  void utc(const uint8_t *p) {
    const auto w = wire_read<vlk_cloud_agnss_utc>(p);
    vlk_modem_gnss_agnss_gps_data_utc m{};
    // The field list expands COPY_FIELD once per name, so a listed name must exist in both records
    // or the build fails. The other converters work the same way.
    VLK_MODEM_GNSS_AGNSS_GPS_DATA_UTC_FIELDS(COPY_FIELD)
    write(m, VLK_MODEM_GNSS_AGNSS_GPS_UTC_PARAMETERS);
  }

  void ephemeris(const uint8_t *p) {
    const auto w = wire_read<vlk_cloud_agnss_ephemeris>(p);
    vlk_modem_gnss_agnss_gps_data_ephemeris m{};
    VLK_MODEM_GNSS_AGNSS_GPS_DATA_EPHEMERIS_FIELDS(COPY_FIELD)
    write(m, VLK_MODEM_GNSS_AGNSS_GPS_EPHEMERIDES);
  }

  void almanac(const uint8_t *p) {
    const auto w = wire_read<vlk_cloud_agnss_almanac>(p);
    vlk_modem_gnss_agnss_gps_data_almanac m{};
    VLK_MODEM_GNSS_AGNSS_GPS_DATA_ALMANAC_FIELDS(COPY_FIELD)
    write(m, VLK_MODEM_GNSS_AGNSS_GPS_ALMANAC);
  }

  void klobuchar(const uint8_t *p) {
    const auto w = wire_read<vlk_cloud_agnss_klobuchar>(p);
    vlk_modem_gnss_agnss_data_klobuchar m{};
    VLK_MODEM_GNSS_AGNSS_DATA_KLOBUCHAR_FIELDS(COPY_FIELD)
    write(m, VLK_MODEM_GNSS_AGNSS_KLOBUCHAR_IONOSPHERIC_CORRECTION);
  }

  void nequick(const uint8_t *p) {
    const auto w = wire_read<vlk_cloud_agnss_nequick>(p);
    vlk_modem_gnss_agnss_data_nequick m{};
    VLK_MODEM_GNSS_AGNSS_DATA_NEQUICK_FIELDS(COPY_FIELD)
    write(m, VLK_MODEM_GNSS_AGNSS_NEQUICK_IONOSPHERIC_CORRECTION);
  }

  // Sends nothing to the modem: the value waits in tows until a system clock element arrives.
  void tow(const uint8_t *p) {
    const auto w = wire_read<vlk_cloud_agnss_tow_element>(p);
    if (w.sv_id < 1 || w.sv_id > kTowCount) {
      LOG_WRN("Invalid TOW sv_id: %u", w.sv_id);
      return;
    }
    // Satellite ids count from 1, array and mask from 0: id 5 goes to index 4 and sets bit 4
    // (0x10). The range check above keeps both the index and the shift valid.
    tows.sv_tow[w.sv_id - 1] = w;
    // An entry with both values zero is stored, but does not mark its satellite in the mask.
    if (w.tlm != 0 || w.flags != 0) {
      tow_mask |= 1u << (w.sv_id - 1);
    }
  }

  // Merges the clock with the time-of-week values collected so far, so those must come earlier in
  // the document. They are not cleared afterwards; a second clock element would carry them again.
  void system_clock(const uint8_t *p) {
    vlk_cloud_agnss_system_time w{};
    // Stops before sv_tow, as copying the whole record would read on into the next elements.
    std::memcpy(&w, p, offsetof(vlk_cloud_agnss_system_time, sv_tow));
    vlk_modem_gnss_agnss_gps_data_system_time_and_sv_tow m{};
    VLK_MODEM_GNSS_AGNSS_GPS_DATA_SYSTEM_TIME_FIELDS(COPY_FIELD)
    m.sv_mask |= tow_mask;
    // With no satellite marked the array stays zero; otherwise all 32 entries are copied, unmarked
    // ones too.
    if (m.sv_mask != 0) {
      for (size_t i = 0; i < kTowCount; i++) {
        m.sv_tow[i] = {tows.sv_tow[i].tlm, tows.sv_tow[i].flags};
      }
    }
    write(m, VLK_MODEM_GNSS_AGNSS_GPS_SYSTEM_CLOCK_AND_TOWS);
  }

  void location(const uint8_t *p) {
    const auto w = wire_read<vlk_cloud_agnss_location>(p);
    vlk_modem_gnss_agnss_data_location m{};
    VLK_MODEM_GNSS_AGNSS_DATA_LOCATION_FIELDS(COPY_FIELD)
    write(m, VLK_MODEM_GNSS_AGNSS_LOCATION);
  }

  void gps_integrity(const uint8_t *p) {
    const auto w = wire_read<vlk_cloud_agnss_integrity>(p);
    vlk_modem_gnss_agps_data_integrity m{};
    VLK_MODEM_GNSS_AGPS_DATA_INTEGRITY_FIELDS(COPY_FIELD)
    write(m, VLK_MODEM_GNSS_AGPS_INTEGRITY);
  }

  // Sends one mask as a list of a single signal; the signal id tells QZSS and Galileo apart. GPS
  // integrity has its own modem element and does not come through here.
  void signal_integrity(uint8_t signal_id, uint64_t mask) {
    vlk_modem_gnss_agnss_data_integrity m{};
    m.signal_count = 1;
    m.signal[0].signal_id = signal_id;
    m.signal[0].integrity_mask = mask;
    write(m, VLK_MODEM_GNSS_AGNSS_INTEGRITY);
  }

  void gal_ephemeris(const uint8_t *p) {
    const auto w = wire_read<vlk_cloud_agnss_gal_ephemeris>(p);
    vlk_modem_gnss_agnss_gal_data_ephemeris m{};
    VLK_MODEM_GNSS_AGNSS_GAL_DATA_EPHEMERIS_FIELDS(COPY_FIELD)
    write(m, VLK_MODEM_GNSS_AGNSS_GALILEO_EPHEMERIDES);
  }

  void gal_almanac(const uint8_t *p) {
    const auto w = wire_read<vlk_cloud_agnss_gal_almanac>(p);
    vlk_modem_gnss_agnss_gal_data_almanac m{};
    VLK_MODEM_GNSS_AGNSS_GAL_DATA_ALMANAC_FIELDS(COPY_FIELD)
    write(m, VLK_MODEM_GNSS_AGNSS_GALILEO_ALMANAC);
  }

  void ggto(const uint8_t *p) {
    const auto w = wire_read<vlk_cloud_agnss_ggto>(p);
    vlk_modem_gnss_agnss_data_ggto m{};
    VLK_MODEM_GNSS_AGNSS_DATA_GGTO_FIELDS(COPY_FIELD)
    write(m, VLK_MODEM_GNSS_AGNSS_GPS_GALILEO_TIME_OFFSET);
  }

  /* One element of the given type. May sleep. */
  void element(uint8_t type, const uint8_t *p) {
    switch (type) {
      case VLK_CLOUD_AGNSS_GPS_UTC_PARAMETERS:
        utc(p);
        break;
      case VLK_CLOUD_AGNSS_GPS_EPHEMERIDES:
      // QZSS ephemerides have the GPS layout and go to the same modem element; the almanacs below
      // do likewise.
      case VLK_CLOUD_AGNSS_QZSS_EPHEMERIDES:
        ephemeris(p);
        break;
      case VLK_CLOUD_AGNSS_GPS_ALMANAC:
      case VLK_CLOUD_AGNSS_QZSS_ALMANAC:
        almanac(p);
        break;
      case VLK_CLOUD_AGNSS_KLOBUCHAR_CORRECTION:
        klobuchar(p);
        break;
      case VLK_CLOUD_AGNSS_NEQUICK_CORRECTION:
        nequick(p);
        break;
      case VLK_CLOUD_AGNSS_GPS_TOWS:
        tow(p);
        break;
      case VLK_CLOUD_AGNSS_GPS_SYSTEM_CLOCK:
        system_clock(p);
        break;
      case VLK_CLOUD_AGNSS_LOCATION:
        location(p);
        break;
      case VLK_CLOUD_AGNSS_GPS_INTEGRITY:
        gps_integrity(p);
        break;
      case VLK_CLOUD_AGNSS_QZSS_INTEGRITY:
        signal_integrity(kSignalQzss, wire_read<vlk_cloud_agnss_integrity>(p).integrity_mask);
        break;
      case VLK_CLOUD_AGNSS_GALILEO_ALMANAC:
        gal_almanac(p);
        break;
      case VLK_CLOUD_AGNSS_GALILEO_EPHEMERIDES:
        gal_ephemeris(p);
        break;
      case VLK_CLOUD_AGNSS_GPS_GALILEO_TIME_OFFSET:
        ggto(p);
        break;
      case VLK_CLOUD_AGNSS_GALILEO_INTEGRITY:
        signal_integrity(kSignalGalileo, wire_read<vlk_cloud_agnss_gal_integrity>(p).integrity_mask);
        break;
      default:
        break;
    }
  }

  /* Walks the blocks after the version byte. May sleep. */
  void run(const uint8_t *data, size_t len) {
    // Byte 0 is the schema version, which the caller has checked.
    size_t pos = 1;
    while (pos < len) {
      const size_t remaining = len - pos;
      if (remaining < kBlockHeader) {
        LOG_ERR("Unexpected end of data");
        return;
      }
      const uint8_t type = data[pos];
      // Low byte first: 0x02 0x01 gives 258. A count of 0 is taken as the largest one, so the
      // records then run to the end of the data unless 65535 of them fit.
      uint32_t count = static_cast<uint32_t>(data[pos + 1] | data[pos + 2] << 8);
      if (count == 0) {
        count = 65535;
      }
      // Without a size the start of the next block cannot be found, so the walk ends here quietly.
      // The bound is tested first to keep the table index in range.
      if (type > kTypeMax || kWireSize[type] == 0) {
        return;
      }
      const size_t size = kWireSize[type];
      if (remaining < kBlockHeader + size) {
        LOG_ERR("Unexpected end of data");
        return;
      }
      pos += kBlockHeader;
      for (uint32_t i = 0; i < count; i++) {
        // The checks keep pos at or below len, so this subtraction cannot wrap.
        if (len - pos < size) {
          LOG_ERR("Unexpected end of data");
          return;
        }
        element(type, data + pos);
        pos += size;
      }
    }
  }
};

}  // namespace

int vlk_cloud_agnss_process(const char *buf, size_t buf_len) {
  if (buf == nullptr || buf_len == 0) {
    return -EINVAL;
  }
  vlk_cloud_error cloud_err = VLK_CLOUD_ERROR_NONE;
  // Tried first, as an error report can arrive in place of the data. Only -ENODATA leads on to the
  // binary document; 0 means an error report was read, and any other code gives -ENOMSG.
  const int rc = vlk_cloud_error_msg_decode_n(buf, buf_len, "AGNSS", "DATA", &cloud_err);
  if (rc == 0) {
    LOG_ERR("VLK Cloud returned A-GNSS error: %d", cloud_err);
    return -EFAULT;
  }
  if (rc != -ENODATA) {
    return -ENOMSG;
  }
  const auto *data = reinterpret_cast<const uint8_t *>(buf);
  if (data[0] != kSchemaVersion) {
    LOG_ERR("Cannot parse schema version: %d", data[0]);
    return -EBADMSG;
  }
  (void)k_sem_take(&agnss_injection_active, K_FOREVER);
  injection inj;
  // Has no return value, so the semaphore is given back on the single path below, however the walk
  // ends.
  inj.run(data, buf_len);
  k_sem_give(&agnss_injection_active);
  // Speaks of modem writes only; data that breaks off early is just logged.
  return inj.result;
}
