// A firmware image for the coverage build's test: the first run resets by
// itself, later runs record that they started and idle until the
// supervisor ends them.
#include <cstdint>

#include "rtos/kernel.h"
#include "soc/flash.h"
#include "soc/memmap.h"

namespace {

constexpr uint32_t kNoInitWord = 0x200046F0;
constexpr uint32_t kRecord = 0xFE000;  // settings partition, erased in a new flash file

}  // namespace

int main() {
  auto *noinit = static_cast<volatile uint32_t *>(soc_host_ptr(kNoInitWord));
  const uint32_t runs = *noinit == 0xFFFFFFFFu ? 0 : *noinit;
  *noinit = runs + 1;
  soc_flash_program(kRecord + 4 * runs, &runs, 4);
  if (runs == 0) {
    sys_reboot(SYS_REBOOT_WARM);
  }
  for (;;) {
    k_msleep(1000);
  }
}
