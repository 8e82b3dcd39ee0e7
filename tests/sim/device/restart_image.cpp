// A firmware image for the restart test: the first run changes a static
// variable, counts in a no-init RAM word and resets warm; the second run
// records in flash what it found and ends.
#include <cstdint>

#include "rtos/kernel.h"
#include "soc/flash.h"
#include "soc/memmap.h"

namespace {

int g_static = 5;
constexpr uint32_t kNoInitWord = 0x200046F0;
constexpr uint32_t kRecord = 0xFE000;  // settings partition, erased in a new flash file

void record(uint32_t index, uint32_t value) { soc_flash_program(kRecord + 4 * index, &value, 4); }

}  // namespace

int main() {
  auto *noinit = static_cast<volatile uint32_t *>(soc_host_ptr(kNoInitWord));
  uint32_t runs = *noinit == 0xFFFFFFFFu ? 0 : *noinit;
  record(runs * 2, static_cast<uint32_t>(g_static));
  record(runs * 2 + 1, runs);
  *noinit = runs + 1;
  if (runs == 0) {
    g_static = 99;
    k_msleep(10);
    sys_reboot(SYS_REBOOT_WARM);
  }
  return 0;
}
