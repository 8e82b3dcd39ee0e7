/*
 * An mcuboot image (built once per s-slot): its slot, its init steps
 * (console, the start-up check of its EXT_API requests) and main.
 */
#include "fw_info.h"
#include "mcuboot_glue.h"
#include "rtos/kernel.h"

#ifndef MCUBOOT_SLOT
#error "MCUBOOT_SLOT must be 0 or 1"
#endif

uint32_t mcuboot_running_slot(void) { return MCUBOOT_SLOT; }

namespace {

/* The own record lies in flash at the build's fixed place. */
int mcuboot_check_ext_api_requests(void) {
  fw_info_self_set(fw_info_find(mcuboot_vector_table(MCUBOOT_SLOT)));
  return check_ext_api_requests();
}

}  // namespace

SYS_INIT(mcuboot_check_ext_api_requests, POST_KERNEL, 0);

int main() { return mcuboot_main(); }
