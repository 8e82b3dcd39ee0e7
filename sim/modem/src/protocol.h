/*
 * The shared-memory protocol as the modem core sees it: the control region
 * the library lays out, the lists both sides keep, the 64-byte message and
 * the IPC channels. Written from the modem's side on purpose: the firmware's
 * own definitions are not shared, so a layout mistake on either side shows.
 */
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace sim_modem_proto {

constexpr uint32_t kCtrlRegionSize = 1256;
constexpr uint32_t kListEntries = 8;
constexpr uint32_t kMsgSize = 64;
constexpr uint32_t kParamSize = 44;

/* Control region offsets. */
constexpr uint32_t kOffVersion = 0;
constexpr uint32_t kOffRxBase = 4;
constexpr uint32_t kOffRxSize = 8;
constexpr uint32_t kOffLibCtrlList = 12;
constexpr uint32_t kOffLibDataList = 16;
constexpr uint32_t kOffModemDesc = 20;
constexpr uint32_t kOffTraceDesc = 24;
constexpr uint32_t kModemDescCtrlList = 4;
constexpr uint32_t kModemDescDataList = 8;

/* Preamble states. */
constexpr uint8_t kStateAllocated = 0;
constexpr uint8_t kStateReady = 1;
constexpr uint8_t kStateFree = 3;

/* Channels. */
constexpr uint32_t kChFault = 1u << 0;
constexpr uint32_t kChCtrl = 1u << 2;
constexpr uint32_t kChData = 1u << 4;
constexpr uint32_t kChStopped = 1u << 6;
constexpr uint32_t kChTrace = 1u << 7;
constexpr uint32_t kChLibCtrl = 1u << 1;
constexpr uint32_t kChLibData = 1u << 3;

/* Transport control messages of the library (client 1). */
constexpr uint32_t kCtrlRxFree = 0x00020001;
constexpr uint32_t kCtrlStop = 0x00030001;
/* The modem's control message giving back a transmit buffer. */
constexpr uint16_t kModemTxFree = 2;

struct entry {
  uint32_t preamble;
  uint32_t msg;
};

struct list {
  uint32_t count;
  entry entries[kListEntries];
};
static_assert(sizeof(list) == 68);

struct msg {
  uint32_t msg_word;
  uint32_t channel;
  uint32_t data;
  uint32_t data_len;
  uint32_t param_len;
  uint8_t param[kParamSize];
};
static_assert(sizeof(msg) == kMsgSize);

inline uint8_t state(const entry *e) {
  return std::atomic_ref<const uint8_t>(*reinterpret_cast<const uint8_t *>(&e->preamble)).load();
}
inline uint16_t seq(const entry *e) {
  return std::atomic_ref<const uint16_t>(reinterpret_cast<const uint16_t *>(&e->preamble)[1]).load();
}
inline void set_state(entry *e, uint8_t s) {
  std::atomic_ref<uint8_t>(*reinterpret_cast<uint8_t *>(&e->preamble)).store(s);
}
inline void set_seq(entry *e, uint16_t s) {
  std::atomic_ref<uint16_t>(reinterpret_cast<uint16_t *>(&e->preamble)[1]).store(s);
}
inline bool claim(entry *e) {
  uint8_t expected = kStateFree;
  return std::atomic_ref<uint8_t>(*reinterpret_cast<uint8_t *>(&e->preamble))
      .compare_exchange_strong(expected, kStateAllocated);
}

}  // namespace sim_modem_proto
