// A small stand-in for the primary slot's image while the secure-world and
// application images are not built: prints one line on the AT UART (uart0)
// and idles.
#include <cstring>

#include "rtos/kernel.h"
#include "soc/regs/uarte.h"

namespace {

constexpr char kLine[] = "Hello from the primary slot\r\n";
alignas(4) char g_buf[sizeof(kLine)];

}  // namespace

int main() {
  const soc_uarte_regs &u = SOC_UARTE0_S;
  std::memcpy(g_buf, kLine, sizeof(kLine) - 1);
  u.PSEL_TXD().write(27);
  u.BAUDRATE().write(0x01D7E000);
  u.ENABLE().write(SOC_UARTE_ENABLE_ENABLED);
  u.EVENTS_ENDTX().write(0);
  u.TXD_PTR().write(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(g_buf)));
  u.TXD_MAXCNT().write(sizeof(kLine) - 1);
  u.TASKS_STARTTX().write(1);
  for (;;) {
    k_sleep(K_FOREVER);
  }
}
