// A non-secure test image: records the reset reason it started with and,
// on a start that did not follow a reset request, takes a bus fault.
#include <cstdint>

#include "rtos/kernel.h"
#include "soc/chip.h"
#include "tfm_ioctl_api.h"

namespace {

constexpr uint32_t kRecord = 0xFE000;  // settings partition, erased in a new flash file

void record(uint32_t index, uint32_t value) { soc_flash_program(kRecord + 4 * index, &value, 4); }

}  // namespace

int main() {
  uint32_t resetreas = soc_power_resetreas_get();
  if (resetreas & (1u << 4)) {  // after the reset request
    record(1, resetreas);
    return 0;
  }
  record(0, resetreas);
  bool s0 = false;
  record(2, static_cast<uint32_t>(tfm_platform_s0_active(0x8000, 0x14000, &s0)));
  soc_fault_raise(SOC_FAULT_BUS, 0x30000000, false);
  record(3, 0xBAD);  // never reached: the fault ends the run
  return 0;
}
