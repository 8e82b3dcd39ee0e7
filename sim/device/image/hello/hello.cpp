// A small stand-in for the primary slot's image in builds without the
// secure-world and application images, and the update tests' image:
// confirms itself with the boot-control API (as the application does once
// it runs), prints one line with the version from its slot's header on the
// AT UART (uart0) and idles.
#include <cstdio>
#include <cstring>

#include "boot/boot_control.h"
#include "boot/boot_image.h"
#include "rtos/kernel.h"
#include "soc/memmap.h"
#include "soc/regs/uarte.h"

namespace {

alignas(4) char g_buf[96];

/* The primary slot's header as the bootloader validated it. */
image_version own_version() {
  image_header hdr{};
  if (const void *p = soc_host_ptr(SOC_PARTITION_PRIMARY)) {
    std::memcpy(&hdr, p, sizeof(hdr));
  }
  return hdr.ih_ver;
}

}  // namespace

int main() {
  const int confirmed = boot_write_img_confirmed();
  const image_version v = own_version();
  const int len = std::snprintf(g_buf, sizeof(g_buf), "Hello from the primary slot, version %u.%u.%u%s\r\n",
                                v.iv_major, v.iv_minor, v.iv_revision, confirmed == 0 ? "" : " (not confirmed)");
  const soc_uarte_regs &u = SOC_UARTE0_S;
  u.PSEL_TXD().write(27);
  u.BAUDRATE().write(0x01D7E000);
  u.ENABLE().write(SOC_UARTE_ENABLE_ENABLED);
  u.EVENTS_ENDTX().write(0);
  u.TXD_PTR().write(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(g_buf)));
  u.TXD_MAXCNT().write(static_cast<uint32_t>(len));
  u.TASKS_STARTTX().write(1);
  for (;;) {
    k_sleep(K_FOREVER);
  }
}
