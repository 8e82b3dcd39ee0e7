/*
 * The start of the non-secure image: the image that answers to the vector
 * table's address runs in the non-secure world until it ends.
 */
#include "rtos/errno.h"
#include "sim/image.h"
#include "soc/regs/core.h"
#include "tfm/tfm_spm.h"
#include "tfm_core_port.h"

int tfm_ns_start(uint32_t vector_table, const sim_image_boot_args *args) {
  const sim_image_exports *image = sim_device_image_at ? sim_device_image_at(vector_table) : nullptr;
  if (image == nullptr || image->reset == nullptr) {
    return -ENOENT;
  }
  SOC_SCS_NS.VTOR().write(vector_table);
  tfm_core_world_set(false);
  int rc = image->reset(args);
  tfm_core_world_set(true);
  return rc;
}
