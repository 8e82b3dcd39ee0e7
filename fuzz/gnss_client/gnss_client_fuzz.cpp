// libFuzzer target for the GNSS client's notification decoding: the input
// is a sequence of modem GNSS notifications (PVT in both wire versions,
// NMEA, A-GNSS data requests in both versions, sleep events, stray
// responses) with any data, each followed by reads of the kept records.
// The notification buffers live in the chip's RAM as the modem's do; a
// stand-in of the RPC layer hands them out and takes them back, and traps
// on a buffer given back twice or never. Requests are never sent.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iterator>

#include "fuzz_check.h"
#include "fuzz_kernel.h"
#include "fuzz_log.h"
#include "rpc.h"
#include "rtos/errno.h"
#include "soc/chip.h"
#include "soc/memmap.h"
#include "vlk_modem_gnss.h"
#include "vlk_modem_os.h"

int rpc_gnss_init(void);
int rpc_gnss_deinit(void);
void rpc_gnss_event_handler(rpc_client_msg *msg, uint16_t msg_id);

namespace {

// Receive buffers in chip RAM: more than the client can keep at once.
constexpr uint32_t kPoolBase = SOC_RAM_BASE + 0x10000;
constexpr size_t kBufSize = 512;
constexpr size_t kBufs = 8;
bool g_in_use[kBufs];

uint32_t buf_alloc() {
  for (size_t i = 0; i < kBufs; i++) {
    if (!g_in_use[i]) {
      g_in_use[i] = true;
      return kPoolBase + static_cast<uint32_t>(i * kBufSize);
    }
  }
  __builtin_trap();  // the client keeps more than three buffers
}

int g_events;
void on_event(int event) {
  CHECK(event >= VLK_MODEM_GNSS_EVT_PVT && event <= VLK_MODEM_GNSS_EVT_REF_ALT_EXPIRED);
  g_events++;
}

}  // namespace

// Stand-ins of the RPC layer and the OS port the client's receive path uses.
void rpc_client_msg_data_rx_free(void *data) {
  const uint32_t addr = soc_chip_addr(data);
  CHECK(addr >= kPoolBase && addr < kPoolBase + kBufs * kBufSize && (addr - kPoolBase) % kBufSize == 0);
  const size_t i = (addr - kPoolBase) / kBufSize;
  CHECK(g_in_use[i]);
  g_in_use[i] = false;
}
void rpc_client_data_rx_suspend(void) {}
void rpc_client_data_rx_resume(void) {}
// Requests are never made here: the modem is not initialised.
bool vlk_modem_state_is_initialized(void) { return false; }
rpc_client_msg *rpc_client_msg_alloc(size_t, size_t) { return nullptr; }
void rpc_client_msg_send(uint16_t, uint16_t, rpc_client_msg *) { __builtin_trap(); }
int vlk_modem_os_sem_init(void **sem, unsigned int, unsigned int) {
  static int token;
  *sem = &token;
  return 0;
}
int vlk_modem_os_sem_take(void *, int) { return 0; }
void vlk_modem_os_sem_give(void *) {}
int vlk_modem_os_timedwait(uint32_t, int32_t *) { __builtin_trap(); }

namespace {

void setup() {
  fuzz_log_quiet();
  soc_reset(true);
}

void step(const uint8_t *data, size_t size) {
  CHECK(rpc_gnss_init() == 0);
  vlk_modem_gnss_event_handler_set(on_event);

  static const uint16_t kIds[] = {0x4201, 0x4301, 0x4002, 0x4003, 0x4103, 0x4004, 0x2004, 0x4999};
  size_t pos = 0;
  while (pos + 2 <= size) {
    const uint16_t id = kIds[data[pos] % std::size(kIds)];
    const bool no_handler = data[pos] & 0x80;
    size_t len = data[pos + 1] * 2;  // 0..510
    pos += 2;
    len = std::min(len, size - pos);

    rpc_client_msg msg{};
    msg.data_len = static_cast<uint32_t>(len);
    if (len != 0 || (data[pos - 2] & 0x40) == 0) {
      msg.data = buf_alloc();
      std::memset(soc_host_ptr(msg.data), 0xCC, kBufSize);
      if (len != 0) {
        std::memcpy(soc_host_ptr(msg.data), data + pos, len);
      }
    }
    pos += len;
    vlk_modem_gnss_event_handler_set(no_handler ? nullptr : on_event);
    rpc_gnss_event_handler(&msg, id);

    // Every record reads back whole and in bounds, or is not there yet.
    vlk_modem_gnss_pvt_data_frame pvt;
    int err = vlk_modem_gnss_read(&pvt, sizeof(pvt), VLK_MODEM_GNSS_DATA_PVT);
    CHECK(err == 0 || err == -ENOMSG);
    vlk_modem_gnss_nmea_data_frame nmea;
    err = vlk_modem_gnss_read(&nmea, sizeof(nmea), VLK_MODEM_GNSS_DATA_NMEA);
    CHECK(err == 0 || err == -ENOMSG);
    if (err == 0) {
      CHECK(std::memchr(nmea.nmea_str, '\0', sizeof(nmea.nmea_str)) != nullptr);
    }
    vlk_modem_gnss_agnss_data_frame req;
    err = vlk_modem_gnss_read(&req, sizeof(req), VLK_MODEM_GNSS_DATA_AGNSS_REQ);
    CHECK(err == 0 || err == -ENOMSG);
    if (err == 0) {
      CHECK(req.system_count <= VLK_MODEM_GNSS_AGNSS_MAX_SYSTEMS);
    }
    CHECK(vlk_modem_gnss_read(&pvt, sizeof(pvt) - 1, VLK_MODEM_GNSS_DATA_PVT) == -EMSGSIZE);
  }
  // Stopping gives every kept buffer back.
  CHECK(rpc_gnss_deinit() == 0);
  for (bool used : g_in_use) {
    CHECK(!used);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz_kernel_run(setup, step, data, size);
  return 0;
}
