/*
 * GNSS client (RPC client 7): the modem's GNSS receiver, its configuration,
 * A-GNSS writes, events and the latest PVT, NMEA and A-GNSS request.
 *
 * One request is in flight at a time (gnss_sem); its response lands in
 * the response slot, filled in the IPC interrupt. Notifications keep their
 * receive buffers (one per kind) until the next of their kind or the
 * library's stop; reads convert them into the application's records.
 */
#include "vlk_modem_gnss.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <type_traits>

#include "rpc.h"
#include "rtos/errno.h"
#include "vlk_modem_gnss_records.h"
#include "vlk_modem_internal.h"
#include "vlk_modem_os.h"

namespace {

/* Request ids. */
constexpr uint16_t kReqCommand = 0x1004;
constexpr uint16_t kReqAgnssWrite = 0x1005;
constexpr uint16_t kReqQzssNmeaOld = 0x1008;
constexpr uint16_t kReqConfigSet = 0x1203;
constexpr uint16_t kReqConfigGet = 0x1302;
constexpr uint16_t kReqConfigSetQzss = 0x1303;

/* Notification ids. */
constexpr uint16_t kNtfPvtV2 = 0x4201;
constexpr uint16_t kNtfPvtV3 = 0x4301;
constexpr uint16_t kNtfNmea = 0x4002;
constexpr uint16_t kNtfAgnssReqV0 = 0x4003;
constexpr uint16_t kNtfAgnssReqV1 = 0x4103;
constexpr uint16_t kNtfSleep = 0x4004;

// Sent by vlk_modem_gnss_stop with argument 0, and by vlk_modem_gnss_nv_data_delete with the
// caller's mask as argument.
constexpr uint8_t kCmdStop = 0;
constexpr uint8_t kCmdStart = 1;
constexpr uint8_t kCmdVersion = 5;

/* Configuration items (mask bits) and their data offsets. */
constexpr uint32_t kCfgUseCase = 2;
constexpr uint32_t kCfgFixInterval = 8;
constexpr uint32_t kCfgFixRetry = 16;
constexpr uint32_t kCfgNmeaMask = 32;
constexpr uint32_t kCfgStartup = 128;
// Offsets count from the start of the request's data, so they include the kPayload bytes in front
// and the mask at 4 to 7. Two-byte items take up 11 to 12, 13 to 14 and 15 to 16.
constexpr size_t kOffUseCase = 9;
constexpr size_t kOffFixInterval = 11;
constexpr size_t kOffFixRetry = 13;
constexpr size_t kOffNmeaMask = 15;
constexpr size_t kOffStartup = 18;
constexpr size_t kOffQzssFlags = 20;
constexpr uint8_t kQzssNmeaFlag = 0x08;

constexpr uint8_t kParam[4] = {'C', 'T', 'v', 'I'};
constexpr size_t kPayload = 4;
constexpr size_t kCmdDataLen = 21;
constexpr size_t kAgnssDataLen = 114;
constexpr size_t kConfigLen = 17;
// The configuration follows the status word at 4 to 7, so a response must hold at least 8 + 17 =
// 25 bytes to carry one.
constexpr size_t kConfigRespOffset = 8;

constexpr uint32_t kStatusOk = 0;
constexpr uint32_t kStatusAccess = 2;
constexpr uint32_t kStatusNotSupported = 0x7FFF;

/* PVT wire offsets. */
constexpr size_t kPvtDatetime = 56;
constexpr size_t kPvtDops = 65;
constexpr size_t kPvtFlags = 81;
// Up to the flags byte at 81 both versions share one layout; from 82 on they differ. Version 2 has
// twelve fixed satellite entries there (82 + 12 * 10 = 202, where its execution time starts);
// version 3 puts the execution time and a count in front of its entries.
constexpr size_t kPvtV2Svs = 82;
constexpr size_t kPvtV2SvCount = 12;
constexpr size_t kPvtV2ExecTime = 202;
constexpr size_t kPvtV3ExecTime = 82;
constexpr size_t kPvtV3SvCount = 86;
constexpr size_t kPvtV3Svs = 87;
constexpr size_t kSvWireLen = 10;
// Sized by the version 3 layout. Version 2 reads up to byte 205, which this covers as long as the
// satellite maximum is at least 12 (87 + 120 = 207).
constexpr size_t kPvtWireMax = kPvtV3Svs + VLK_MODEM_GNSS_MAX_SATELLITES * kSvWireLen;
constexpr size_t kAgnssSystemWireLen = 17;
constexpr size_t kAgnssWireMax = 3 + VLK_MODEM_GNSS_AGNSS_MAX_SYSTEMS * kAgnssSystemWireLen;

/* Kept notification data: the receive buffer, its length and version. */
struct kept {
  // Owned by the slot and given back through rpc_client_msg_data_rx_free; null means that nothing
  // is kept.
  void *data;
  uint32_t len;
  // Selects the wire layout at conversion: 2 or 3 for PVT, 0 or 1 for A-GNSS requests. NMEA keeps
  // 0.
  uint8_t version;
};

void *gnss_sem;
/* The response slot of the request in flight. */
struct {
  // Doubles as the arrival flag: send_message waits until it is non-null. Interrupt and thread
  // both swap it atomically, so a buffer ends up with one owner.
  void *volatile data;
  volatile uint32_t len;
  volatile uint16_t id;
  // True only while send_message waits. The interrupt handler releases responses that arrive at
  // other times instead of storing them.
  volatile bool awaiting;
} gnss_event;
// Also the switch for notifications: while it is null, the interrupt handler releases them without
// keeping their data.
volatile vlk_modem_gnss_event_handler_t gnss_event_callback;
kept pvt_data;
kept nmea_data;
kept agnss_data;
// Set once the modem has accepted both a version command and the startup item; until then each
// vlk_modem_gnss_start tries both again.
bool rpc_api_configured;
// Follows the last successful start or stop command; a failed one leaves it as it was.
bool running;
// Blocked flag of the latest PVT notification, kept so that events are sent on changes only.
bool blocked;

/* ------------------------------------------------------ byte helpers */

template <typename T>
T get(const uint8_t *p) {
  // Copied bytewise because wire fields are packed and often unaligned, such as the float at
  // offset 65. The caller must make sure that sizeof(T) bytes are readable.
  T v;
  std::memcpy(&v, p, sizeof(v));
  return v;
}

/* Little-endian field writer over a request's data, bounded. */
struct writer {
  uint8_t *p;
  uint8_t *end;
  template <typename T>
  void put(T v) {
    // Keeps structs, whose padding would reach the wire, out of the stream. An array member would
    // decay to a pointer and is refused here too.
    static_assert(std::is_arithmetic_v<T>);
    // A field that does not fit is left out whole, yet p still advances. With 2 bytes left, a
    // 4-byte field is dropped and a 1-byte field after it is dropped as well, rather than landing
    // in the wrong place.
    if (p + sizeof(T) <= end) {
      std::memcpy(p, &v, sizeof(T));
    }
    p += sizeof(T);
  }
  // The comma fold writes the arguments from left to right, so their order in the call is their
  // order on the wire.
  template <typename... T>
  void all(T... v) {
    (put(v), ...);
  }
};

/* ------------------------------------------------------ requests */

void events_send(int event) {
  // The pointer is read once into a local, so a handler cleared between the test and the call
  // cannot lead to a call through null.
  if (vlk_modem_gnss_event_handler_t cb = gnss_event_callback) {
    cb(event);
  }
}

/* Takes the response slot's data over (null when empty). */
void *response_take(uint32_t *len) {
  *len = gnss_event.len;
  // Whoever gets a non-null buffer from here must release it.
  return __atomic_exchange_n(&gnss_event.data, nullptr, __ATOMIC_ACQ_REL);
}

int status_to_errno(uint32_t status) {
  switch (status) {
    case kStatusOk:
      return 0;
    case kStatusAccess:
      return -EACCES;
    // Kept apart from the general -EINVAL because vlk_modem_gnss_qzss_nmea_mode_set picks its
    // fallback by this value.
    case kStatusNotSupported:
      return -EOPNOTSUPP;
    default:
      return -EINVAL;
  }
}

/* A request message with the parameter and data_len zeroed data bytes;
 * null without a message or transmit buffer. */
rpc_client_msg *request_alloc(size_t data_len, uint8_t **data) {
  rpc_client_msg *msg = rpc_client_msg_alloc(sizeof(kParam), data_len);
  if (!msg) {
    return nullptr;
  }
  std::memcpy(msg->param.bytes, kParam, sizeof(kParam));
  *data = static_cast<uint8_t *>(rpc_client_msg_data(msg));
  // Callers fill in just the bytes they need and count on the rest being zero, including the first
  // kPayload bytes, which none of them writes.
  std::memset(*data, 0, data_len);
  return msg;
}

/* Sends the request and waits for its response; copies the configuration
 * of a configuration get into config_out. 0 or a negative errno. With
 * gnss_sem held; may sleep. */
int send_message(uint16_t id, rpc_client_msg *msg, uint8_t *config_out) {
  uint32_t len;
  // A second response can still slip in after the previous request took its own and before it
  // cleared awaiting. Left in the slot, it would be taken for the answer to this request.
  if (void *stale = response_take(&len)) {
    rpc_client_msg_data_rx_free(stale);
  }
  gnss_event.id = 0;
  // Must be set before sending: the response may come at once, and the interrupt handler would
  // release it if nobody were waiting.
  gnss_event.awaiting = true;
  rpc_client_msg_send(RPC_CLIENT_GNSS, id, msg);
  int32_t timeout = VLK_MODEM_OS_FOREVER;
  void *data = nullptr;
  // The slot is checked before the first wait and after every wake-up, so an early response is not
  // missed and a wake-up without one simply waits again.
  while (!(data = response_take(&len))) {
    int err = vlk_modem_os_timedwait(VLK_MODEM_OS_EVENT_DATA, &timeout);
    if (err) {
      // Cleared before the last look into the slot. A response stored before this point is
      // released just below, and one arriving later is released by the interrupt handler, so
      // neither leaks.
      gnss_event.awaiting = false;
      if (void *late = response_take(&len)) {
        rpc_client_msg_data_rx_free(late);
      }
      return err == -EAGAIN ? -ETIMEDOUT : err;
    }
  }
  gnss_event.awaiting = false;
  const auto *bytes = static_cast<const uint8_t *>(data);
  // The status sits at bytes 4 to 7; a response too short to hold it counts as invalid.
  int err = len >= 8 ? status_to_errno(get<uint32_t>(bytes + 4)) : -EINVAL;
  if (err == 0 && config_out) {
    if (len >= kConfigRespOffset + kConfigLen) {
      std::memcpy(config_out, bytes + kConfigRespOffset, kConfigLen);
    } else {
      err = -EINVAL;
    }
  }
  rpc_client_msg_data_rx_free(data);
  return err;
}

/* Command request: [4] command, [5..8] argument. With gnss_sem held. */
int command_send(uint8_t cmd, uint32_t arg) {
  uint8_t *d;
  rpc_client_msg *msg = request_alloc(kCmdDataLen, &d);
  if (!msg) {
    return -ENOMEM;
  }
  d[kPayload] = cmd;
  // The argument starts at the odd offset 5, hence a copy instead of a word store.
  std::memcpy(d + kPayload + 1, &arg, sizeof(arg));
  return send_message(kReqCommand, msg, nullptr);
}

/* Configuration set of one item: the mask at [4..7], the value's bytes at
 * offset. With gnss_sem held. */
template <typename T>
int config_send(uint16_t id, uint32_t mask, size_t offset, T value) {
  // The type of value decides how many bytes are written, so callers must pass the item's exact
  // width. The startup item at offset 18 is passed as uint8_t{1}; a plain int would cover 18 to 21
  // and run past the 21-byte data.
  uint8_t *d;
  rpc_client_msg *msg = request_alloc(kCmdDataLen, &d);
  if (!msg) {
    return -ENOMEM;
  }
  std::memcpy(d + kPayload, &mask, sizeof(mask));
  std::memcpy(d + offset, &value, sizeof(value));
  return send_message(id, msg, nullptr);
}

/* RAII holder of the request token; only taken while the modem runs. */
class request_lock {
 public:
  // err_ is 0 exactly when this object holds the token, which is what the destructor goes by.
  // Callers must check error() before they send anything.
  request_lock() : err_(vlk_modem_state_is_initialized() ? 0 : -EPERM) {
    if (err_ == 0 && vlk_modem_os_sem_take(gnss_sem, VLK_MODEM_OS_FOREVER) != 0) {
      err_ = -EAGAIN;
    }
  }
  ~request_lock() {
    if (err_ == 0) {
      vlk_modem_os_sem_give(gnss_sem);
    }
  }
  // A copy would give the token back twice and let two requests run at once.
  request_lock(const request_lock &) = delete;
  request_lock &operator=(const request_lock &) = delete;
  int error() const { return err_; }

 private:
  int err_;
};

template <typename T>
int config_item_set(uint32_t mask, size_t offset, T value) {
  request_lock lock;
  if (lock.error()) {
    return lock.error();
  }
  return config_send(kReqConfigSet, mask, offset, value);
}

/* ------------------------------------------------------ A-GNSS */

/* Writes one field of the record r. */
#define PUT_FIELD(type, name) w.put(r.name);

/* Writes the element's fields in declaration order, packed. */
void agnss_serialize(writer &w, uint16_t type, const void *rec) {
  // The casts rely on rec pointing to a complete record of the given type;
  // vlk_modem_gnss_agnss_write checks the length first. Writing field by field leaves out the
  // padding the structs may have in memory.
  switch (type) {
    case VLK_MODEM_GNSS_AGNSS_GPS_UTC_PARAMETERS: {
      const auto &r = *static_cast<const vlk_modem_gnss_agnss_gps_data_utc *>(rec);
      VLK_MODEM_GNSS_AGNSS_GPS_DATA_UTC_FIELDS(PUT_FIELD)
      break;
    }
    case VLK_MODEM_GNSS_AGNSS_GPS_EPHEMERIDES: {
      const auto &r = *static_cast<const vlk_modem_gnss_agnss_gps_data_ephemeris *>(rec);
      VLK_MODEM_GNSS_AGNSS_GPS_DATA_EPHEMERIS_FIELDS(PUT_FIELD)
      break;
    }
    case VLK_MODEM_GNSS_AGNSS_GPS_ALMANAC: {
      const auto &r = *static_cast<const vlk_modem_gnss_agnss_gps_data_almanac *>(rec);
      VLK_MODEM_GNSS_AGNSS_GPS_DATA_ALMANAC_FIELDS(PUT_FIELD)
      break;
    }
    case VLK_MODEM_GNSS_AGNSS_KLOBUCHAR_IONOSPHERIC_CORRECTION: {
      const auto &r = *static_cast<const vlk_modem_gnss_agnss_data_klobuchar *>(rec);
      VLK_MODEM_GNSS_AGNSS_DATA_KLOBUCHAR_FIELDS(PUT_FIELD)
      break;
    }
    case VLK_MODEM_GNSS_AGNSS_NEQUICK_IONOSPHERIC_CORRECTION: {
      const auto &r = *static_cast<const vlk_modem_gnss_agnss_data_nequick *>(rec);
      VLK_MODEM_GNSS_AGNSS_DATA_NEQUICK_FIELDS(PUT_FIELD)
      break;
    }
    case VLK_MODEM_GNSS_AGNSS_GPS_SYSTEM_CLOCK_AND_TOWS: {
      const auto &r = *static_cast<const vlk_modem_gnss_agnss_gps_data_system_time_and_sv_tow *>(rec);
      VLK_MODEM_GNSS_AGNSS_GPS_DATA_SYSTEM_TIME_FIELDS(PUT_FIELD)
      for (const auto &t : r.sv_tow) {
        w.all(t.tlm, t.flags);
      }
      break;
    }
    case VLK_MODEM_GNSS_AGNSS_LOCATION: {
      const auto &r = *static_cast<const vlk_modem_gnss_agnss_data_location *>(rec);
      VLK_MODEM_GNSS_AGNSS_DATA_LOCATION_FIELDS(PUT_FIELD)
      break;
    }
    case VLK_MODEM_GNSS_AGPS_INTEGRITY: {
      const auto &r = *static_cast<const vlk_modem_gnss_agps_data_integrity *>(rec);
      VLK_MODEM_GNSS_AGPS_DATA_INTEGRITY_FIELDS(PUT_FIELD)
      break;
    }
    case VLK_MODEM_GNSS_AGNSS_INTEGRITY: {
      const auto &r = *static_cast<const vlk_modem_gnss_agnss_data_integrity *>(rec);
      // Only the count is limited to the array's capacity; the loop below writes all entries, also
      // those beyond the count.
      w.put(std::min<uint8_t>(r.signal_count, VLK_MODEM_GNSS_AGNSS_MAX_SIGNALS));
      for (const auto &s : r.signal) {
        w.all(s.signal_id, s.integrity_mask);
      }
      break;
    }
    case VLK_MODEM_GNSS_AGNSS_GALILEO_EPHEMERIDES: {
      const auto &r = *static_cast<const vlk_modem_gnss_agnss_gal_data_ephemeris *>(rec);
      VLK_MODEM_GNSS_AGNSS_GAL_DATA_EPHEMERIS_FIELDS(PUT_FIELD)
      break;
    }
    case VLK_MODEM_GNSS_AGNSS_GALILEO_ALMANAC: {
      const auto &r = *static_cast<const vlk_modem_gnss_agnss_gal_data_almanac *>(rec);
      VLK_MODEM_GNSS_AGNSS_GAL_DATA_ALMANAC_FIELDS(PUT_FIELD)
      break;
    }
    case VLK_MODEM_GNSS_AGNSS_GPS_GALILEO_TIME_OFFSET: {
      const auto &r = *static_cast<const vlk_modem_gnss_agnss_data_ggto *>(rec);
      VLK_MODEM_GNSS_AGNSS_DATA_GGTO_FIELDS(PUT_FIELD)
      break;
    }
    default:
      break;
  }
}

/* ------------------------------------------------------ notifications */

/* Replaces kept data with a new receive buffer, releasing the old one.
 * Callable from an interrupt. */
void keep(kept &slot, void *data, uint32_t len, uint8_t version) {
  void *old = slot.data;
  // The slot gets the new buffer before the old one is released, so it does not point to freed
  // memory in between.
  slot = {data, len, version};
  if (old) {
    rpc_client_msg_data_rx_free(old);
  }
}

// Afterwards a read of this kind returns -ENOMSG.
void release(kept &slot) {
  keep(slot, nullptr, 0, 0);
}

/* The wire bytes of kept data, copied into a zeroed buffer of n bytes
 * (shorter messages read as zeros). */
void wire_copy(const kept &slot, uint8_t *out, size_t n) {
  // The slot must hold data, which vlk_modem_gnss_read checks before it converts. Messages longer
  // than n are cut off.
  std::memset(out, 0, n);
  std::memcpy(out, slot.data, std::min<size_t>(slot.len, n));
}

vlk_modem_gnss_sv sv_from_wire(const uint8_t *p) {
  vlk_modem_gnss_sv sv{};
  sv.sv = get<uint16_t>(p);
  sv.signal = p[2];
  sv.cn0 = get<uint16_t>(p + 3);
  sv.elevation = get<int16_t>(p + 5);
  sv.azimuth = get<int16_t>(p + 7);
  sv.flags = p[9];
  return sv;
}

// Needs a kept PVT buffer and suspended data reception, since a new notification would release the
// buffer during the copy.
void pvt_convert(vlk_modem_gnss_pvt_data_frame *out) {
  uint8_t w[kPvtWireMax];
  wire_copy(pvt_data, w, sizeof(w));
  std::memset(out, 0, sizeof(*out));
  out->latitude = get<double>(w + 4);
  out->longitude = get<double>(w + 12);
  // Listed in wire order, because the index gives the offset: altitude at 20, heading_accuracy at
  // 20 + 4 * 8 = 52, ending right before the date at 56.
  float *quantities[] = {&out->altitude,       &out->accuracy,       &out->altitude_accuracy,
                         &out->speed,          &out->speed_accuracy, &out->vertical_speed,
                         &out->vertical_speed_accuracy, &out->heading, &out->heading_accuracy};
  for (size_t i = 0; i < std::size(quantities); i++) {
    *quantities[i] = get<float>(w + 20 + 4 * i);
  }
  out->datetime.year = get<uint16_t>(w + kPvtDatetime);
  out->datetime.month = w[kPvtDatetime + 2];
  out->datetime.day = w[kPvtDatetime + 3];
  out->datetime.hour = w[kPvtDatetime + 4];
  out->datetime.minute = w[kPvtDatetime + 5];
  out->datetime.seconds = w[kPvtDatetime + 6];
  out->datetime.ms = get<uint16_t>(w + kPvtDatetime + 7);
  out->pdop = get<float>(w + kPvtDops);
  out->hdop = get<float>(w + kPvtDops + 4);
  out->vdop = get<float>(w + kPvtDops + 8);
  out->tdop = get<float>(w + kPvtDops + 12);
  out->flags = w[kPvtFlags];
  // Version 2 carries no count, so all twelve entries are converted, empty ones included.
  size_t count = kPvtV2SvCount;
  size_t first = kPvtV2Svs;
  if (pvt_data.version == 3) {
    out->execution_time = get<uint32_t>(w + kPvtV3ExecTime);
    // The count byte can be as high as 255; the limit keeps the loop within both the wire copy and
    // out->sv. Entries past the count stay zero from the memset.
    count = std::min<size_t>(w[kPvtV3SvCount], VLK_MODEM_GNSS_MAX_SATELLITES);
    first = kPvtV3Svs;
  } else {
    out->execution_time = get<uint32_t>(w + kPvtV2ExecTime);
  }
  for (size_t i = 0; i < count; i++) {
    out->sv[i] = sv_from_wire(w + first + i * kSvWireLen);
  }
}

void agnss_convert(vlk_modem_gnss_agnss_data_frame *out) {
  uint8_t w[kAgnssWireMax];
  wire_copy(agnss_data, w, sizeof(w));
  std::memset(out, 0, sizeof(*out));
  // Version 0 has no system list: two 32-bit masks at 0 and 4 and the flags at 8. It is presented
  // as a single system with id 1, so that applications see one record format.
  if (agnss_data.version == 0) {
    out->data_flags = get<uint16_t>(w + 8);
    out->system_count = 1;
    out->system[0].system_id = 1;
    out->system[0].sv_mask_ephe = get<uint32_t>(w);
    out->system[0].sv_mask_alm = get<uint32_t>(w + 4);
    return;
  }
  out->data_flags = get<uint16_t>(w);
  // Limited because the count comes from the message and indexes out->system. Entries are 17 bytes
  // long from offset 3, so the second one starts at 20.
  out->system_count = std::min<uint8_t>(w[2], VLK_MODEM_GNSS_AGNSS_MAX_SYSTEMS);
  for (size_t i = 0; i < out->system_count; i++) {
    const uint8_t *s = w + 3 + i * kAgnssSystemWireLen;
    out->system[i].system_id = s[0];
    out->system[i].sv_mask_ephe = get<uint64_t>(s + 1);
    out->system[i].sv_mask_alm = get<uint64_t>(s + 9);
  }
}

/* A PVT notification: kept, then BLOCKED/UNBLOCKED, FIX and PVT events.
 * Callable from an interrupt. */
void pvt_received(void *data, uint32_t len, uint8_t version) {
  // Kept before any event goes out, so a handler that reacts to the event finds this frame and not
  // the one before.
  keep(pvt_data, data, len, version);
  // A message of 81 bytes or fewer has no flags byte and counts as flags 0: no fix, not blocked.
  const uint8_t flags = len > kPvtFlags ? static_cast<const uint8_t *>(data)[kPvtFlags] : 0;
  const bool now_blocked = flags & VLK_MODEM_GNSS_PVT_FLAG_BLOCKED;
  // Only a change is reported. Frames with the flag at 0, 1, 1, 0 give one BLOCKED and one
  // UNBLOCKED event.
  if (now_blocked != blocked) {
    blocked = now_blocked;
    events_send(now_blocked ? VLK_MODEM_GNSS_EVT_BLOCKED : VLK_MODEM_GNSS_EVT_UNBLOCKED);
  }
  if ((flags & VLK_MODEM_GNSS_PVT_FLAG_FIX_VALID) && !(flags & VLK_MODEM_GNSS_PVT_FLAG_NO_FIX_EVENT)) {
    events_send(VLK_MODEM_GNSS_EVT_FIX);
  }
  // Sent for each frame, with or without a fix, and after the more specific events.
  events_send(VLK_MODEM_GNSS_EVT_PVT);
}

}  // namespace

int rpc_gnss_init(void) {
  blocked = false;
  running = false;
  rpc_api_configured = false;
  pvt_data.version = 0;
  gnss_event_callback = nullptr;
  gnss_event.awaiting = false;
  // One token, available from the start: the first request passes and later ones queue behind it.
  if (vlk_modem_os_sem_init(&gnss_sem, 1, 1) != 0) {
    return -ENOLCK;
  }
  return 0;
}

int rpc_gnss_deinit(void) {
  /* Notifications that come while the library stops are released at once,
   * not kept past the stop. */
  gnss_event_callback = nullptr;
  // The slots own their buffers, so without these calls the buffers would stay taken after the
  // stop.
  release(pvt_data);
  release(nmea_data);
  release(agnss_data);
  uint32_t len;
  if (void *data = response_take(&len)) {
    rpc_client_msg_data_rx_free(data);
  }
  return 0;
}

/* Incoming GNSS messages. IPC interrupt. */
void rpc_gnss_event_handler(rpc_client_msg *msg, uint16_t msg_id) {
  // From here on this function owns the buffer: each path below either stores it in a slot or
  // releases it.
  void *data = rpc_client_msg_data(msg);
  if (!data) {
    return;
  }
  const uint32_t len = msg->data_len;
  // The top hex digit separates responses from notifications: 0x2302 & 0xF000 is 0x2000, while the
  // PVT id 0x4301 gives 0x4000 and goes on to the switch.
  if ((msg_id & 0xF000) == 0x2000) {
    if (!gnss_event.awaiting) {
      rpc_client_msg_data_rx_free(data);
      return;
    }
    gnss_event.id = msg_id;
    gnss_event.len = len;
    // The pointer is stored last, since its being non-null is what tells send_message that a
    // response is there. A response still in the slot is replaced and released.
    if (void *old = __atomic_exchange_n(&gnss_event.data, data, __ATOMIC_ACQ_REL)) {
      rpc_client_msg_data_rx_free(old);
    }
    return;
  }
  if (!gnss_event_callback) {
    rpc_client_msg_data_rx_free(data);
    return;
  }
  switch (msg_id) {
    case kNtfPvtV2:
      pvt_received(data, len, 2);
      return;
    case kNtfPvtV3:
      pvt_received(data, len, 3);
      return;
    case kNtfNmea:
      keep(nmea_data, data, len, 0);
      events_send(VLK_MODEM_GNSS_EVT_NMEA);
      return;
    case kNtfAgnssReqV0:
    case kNtfAgnssReqV1:
      keep(agnss_data, data, len, msg_id == kNtfAgnssReqV1 ? 1 : 0);
      events_send(VLK_MODEM_GNSS_EVT_AGNSS_REQ);
      return;
    case kNtfSleep: {
      // Indexed by the first byte of the message, so the order matters: 0 is PERIODIC_WAKEUP and 3
      // is REF_ALT_EXPIRED.
      static constexpr int kSleepEvents[] = {VLK_MODEM_GNSS_EVT_PERIODIC_WAKEUP,
                                             VLK_MODEM_GNSS_EVT_SLEEP_AFTER_TIMEOUT,
                                             VLK_MODEM_GNSS_EVT_SLEEP_AFTER_FIX, VLK_MODEM_GNSS_EVT_REF_ALT_EXPIRED};
      // Read before the buffer is released. An empty message yields 0xFF, which lies outside the
      // table and so sends no event.
      const uint8_t kind = len > 0 ? *static_cast<const uint8_t *>(data) : 0xFF;
      rpc_client_msg_data_rx_free(data);
      if (kind < std::size(kSleepEvents)) {
        events_send(kSleepEvents[kind]);
      }
      return;
    }
    default:
      rpc_client_msg_data_rx_free(data);
      return;
  }
}

int vlk_modem_gnss_start(void) {
  request_lock lock;
  if (lock.error()) {
    return lock.error();
  }
  if (!rpc_api_configured) {
    int err = command_send(kCmdVersion, 3);
    // Any failure of the first version except a stopped modem leads to a second try with the lower
    // one.
    if (err && err != -ESHUTDOWN) {
      err = command_send(kCmdVersion, 2);
    }
    if (err == -ESHUTDOWN) {
      return err; /* the modem stopped: nothing more to send */
    }
    // Sent even if both version commands failed. Errors up to here do not keep the receiver from
    // starting; they only leave rpc_api_configured false, so that the next start repeats the
    // setup.
    const int cfg_err = config_send(kReqConfigSet, kCfgStartup, kOffStartup, uint8_t{1});
    rpc_api_configured = err == 0 && cfg_err == 0;
  }
  int err = command_send(kCmdStart, 0);
  if (err == 0) {
    running = true;
  }
  return err;
}

int vlk_modem_gnss_stop(void) {
  request_lock lock;
  if (lock.error()) {
    return lock.error();
  }
  int err = command_send(kCmdStop, 0);
  if (err == 0) {
    // Cleared only once the modem has accepted the stop; after a failure, nv_data_delete keeps
    // refusing.
    running = false;
  }
  return err;
}

int vlk_modem_gnss_nv_data_delete(uint32_t mask) {
  request_lock lock;
  if (lock.error()) {
    return lock.error();
  }
  // Checked with the token held, so no start can come between this test and the command. The
  // deletion travels in a stop command, which is why a running receiver is refused.
  if (running) {
    return -EINVAL;
  }
  return command_send(kCmdStop, mask);
}

int vlk_modem_gnss_use_case_set(uint8_t use_case) { return config_item_set(kCfgUseCase, kOffUseCase, use_case); }

// The uint16_t parameter makes config_send write two bytes, at 11 and 12.
int vlk_modem_gnss_fix_interval_set(uint16_t fix_interval) {
  return config_item_set(kCfgFixInterval, kOffFixInterval, fix_interval);
}

int vlk_modem_gnss_fix_retry_set(uint16_t fix_retry) { return config_item_set(kCfgFixRetry, kOffFixRetry, fix_retry); }

int vlk_modem_gnss_nmea_mask_set(uint16_t nmea_mask) {
  return config_item_set(kCfgNmeaMask, kOffNmeaMask, nmea_mask);
}

int vlk_modem_gnss_qzss_nmea_mode_set(uint8_t mode) {
  // Held across both requests, so that no other configuration change from this library falls
  // between reading the flags and writing them back.
  request_lock lock;
  if (lock.error()) {
    return lock.error();
  }
  uint8_t *d;
  rpc_client_msg *msg = request_alloc(kCmdDataLen, &d);
  if (!msg) {
    return -ENOMEM;
  }
  uint8_t config[kConfigLen] = {};
  int err = send_message(kReqConfigGet, msg, config);
  // Only this error selects the dedicated request; any other one is returned unchanged.
  if (err == -EOPNOTSUPP) {
    /* Older modems: the dedicated request. */
    msg = request_alloc(kCmdDataLen, &d);
    if (!msg) {
      return -ENOMEM;
    }
    d[kPayload] = 1;
    d[kPayload + 1] = mode;
    return send_message(kReqQzssNmeaOld, msg, nullptr);
  }
  if (err) {
    return err;
  }
  // The flags are the last of the 17 configuration bytes, index 16. In the set request they go to
  // kPayload + 16 = 20.
  uint8_t flags = config[kConfigLen - 1];
  // Mode 1 sets the bit, any other value clears it, and the other flags survive: 0x03 with mode 1
  // becomes 0x0B, and 0x0B with mode 0 becomes 0x03.
  flags = mode == 1 ? static_cast<uint8_t>(flags | kQzssNmeaFlag) : static_cast<uint8_t>(flags & ~kQzssNmeaFlag);
  msg = request_alloc(kCmdDataLen, &d);
  if (!msg) {
    return -ENOMEM;
  }
  d[kPayload + 1] = 2;
  d[kOffQzssFlags] = flags;
  return send_message(kReqConfigSetQzss, msg, nullptr);
}

int vlk_modem_gnss_agnss_write(void *buf, size_t buf_len, uint16_t type) {
  const size_t record = agnss_record_size(type);
  // A record size of 0 is treated as an unsupported type. A longer buffer is accepted, and the
  // bytes after the record are ignored.
  if (!buf || buf_len == 0 || record == 0 || buf_len < record) {
    return -EINVAL;
  }
  request_lock lock;
  if (lock.error()) {
    return lock.error();
  }
  uint8_t *d;
  rpc_client_msg *msg = request_alloc(kAgnssDataLen, &d);
  if (!msg) {
    return -ENOMEM;
  }
  // Bounds the output to bytes 4 to 113. The type and a zero byte take the first two, which leaves
  // 108 for the record's fields; unused bytes are sent as zeros.
  writer w{d + kPayload, d + kAgnssDataLen};
  w.put(static_cast<uint8_t>(type));
  w.put(uint8_t{0});
  agnss_serialize(w, type, buf);
  return send_message(kReqAgnssWrite, msg, nullptr);
}

int vlk_modem_gnss_read(void *buf, int32_t buf_len, int type) {
  if (!buf) {
    return -EINVAL;
  }
  size_t need;
  switch (type) {
    case VLK_MODEM_GNSS_DATA_PVT:
      need = sizeof(vlk_modem_gnss_pvt_data_frame);
      break;
    case VLK_MODEM_GNSS_DATA_NMEA:
      need = sizeof(vlk_modem_gnss_nmea_data_frame);
      break;
    case VLK_MODEM_GNSS_DATA_AGNSS_REQ:
      need = sizeof(vlk_modem_gnss_agnss_data_frame);
      break;
    default:
      return -EINVAL;
  }
  // The sign is tested first, because a negative length cast to size_t would pass as a huge one.
  // The limit is the size of the application's record, not that of the message.
  if (buf_len < 0 || static_cast<size_t>(buf_len) < need) {
    return -EMSGSIZE;
  }
  int err = 0;
  // Keeps a notification from replacing and releasing the kept buffer during conversion. No path
  // may return before the resume below, so errors are collected in err. Reading does not use up
  // the data: a second read gives the same frame until a new one arrives.
  rpc_client_data_rx_suspend();
  switch (type) {
    case VLK_MODEM_GNSS_DATA_PVT:
      if (pvt_data.data) {
        pvt_convert(static_cast<vlk_modem_gnss_pvt_data_frame *>(buf));
      } else {
        err = -ENOMSG;
      }
      break;
    case VLK_MODEM_GNSS_DATA_NMEA:
      if (nmea_data.data) {
        auto *out = static_cast<vlk_modem_gnss_nmea_data_frame *>(buf);
        wire_copy(nmea_data, reinterpret_cast<uint8_t *>(out->nmea_str), sizeof(out->nmea_str));
        /* Always a string, also for a sentence without its terminator. */
        out->nmea_str[sizeof(out->nmea_str) - 1] = '\0';
      } else {
        err = -ENOMSG;
      }
      break;
    // Only the A-GNSS request gets here, as the first switch has turned away unknown types.
    default:
      if (agnss_data.data) {
        agnss_convert(static_cast<vlk_modem_gnss_agnss_data_frame *>(buf));
      } else {
        err = -ENOMSG;
      }
      break;
  }
  rpc_client_data_rx_resume();
  return err;
}

int vlk_modem_gnss_event_handler_set(vlk_modem_gnss_event_handler_t handler) {
  // With null, new notifications are dropped, but data kept earlier can still be read.
  gnss_event_callback = handler;
  return 0;
}
