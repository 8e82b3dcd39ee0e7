/*
 * Polled console on UARTE1: one DMA transfer per write from a static
 * buffer, waited for with a bound.
 */
#include "boot_console.h"

#include <algorithm>
#include <cstring>

#include "rtos/kernel.h"
#include "rtos/printk.h"
#include "soc/regs/uarte.h"

namespace {

constexpr uint32_t kTxPin = 1;
constexpr uint32_t kBaud1M = 0x10000000;
/* Polls of ENDTX before a transfer is given up. */
constexpr uint32_t kEndTxPolls = 200000;
constexpr size_t kChunk = 256;

const soc_uarte_regs &kUart = SOC_UARTE1_S;
alignas(4) char g_tx[kChunk];
bool g_stalled;

/* Sends one chunk; false when the UART did not finish it in time. */
bool send_chunk(const char *data, size_t len) {
  std::memcpy(g_tx, data, len);
  kUart.EVENTS_ENDTX().write(0);
  kUart.TXD_PTR().write(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(g_tx)));
  kUart.TXD_MAXCNT().write(static_cast<uint32_t>(len));
  kUart.TASKS_STARTTX().write(1);
  for (uint32_t i = 0; i < kEndTxPolls; i++) {
    if (kUart.EVENTS_ENDTX().read() != 0) {
      return true;
    }
  }
  kUart.TASKS_STOPTX().write(1);
  return false;
}

/* Console sink. Context: any thread of the boot image. */
void console_sink(const char *data, size_t len, void *) {
  while (len > 0 && !g_stalled) {
    size_t n = std::min(len, kChunk);
    g_stalled = !send_chunk(data, n);
    data += n;
    len -= n;
  }
}

}  // namespace

int boot_console_init(void) {
  kUart.PSEL_TXD().write(kTxPin);
  kUart.BAUDRATE().write(kBaud1M);
  kUart.ENABLE().write(SOC_UARTE_ENABLE_ENABLED);
  g_stalled = false;
  rtos_console_sink_set(console_sink, nullptr);
  return 0;
}

SYS_INIT(boot_console_init, PRE_KERNEL_1, 45);
