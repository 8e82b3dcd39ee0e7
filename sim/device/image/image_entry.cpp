/*
 * The entry glue linked into every firmware image: the export table the
 * module program looks up, and the reset handler that runs the chip
 * start-up routine (when the image has one) and starts the image's kernel
 * with the image's main function.
 */
#include "sim/image.h"

#ifndef SIM_IMAGE_NAME
#error "SIM_IMAGE_NAME must name the image"
#endif
#ifndef SIM_IMAGE_VECTOR_TABLE
#error "SIM_IMAGE_VECTOR_TABLE must give the image's vector table address"
#endif

int main();
extern "C" void soc_reset_hook(void) __attribute__((weak));

namespace {

int image_reset(const sim_image_boot_args *args) {
  if (soc_reset_hook) {
    soc_reset_hook();
  }
  return rtos_kernel_run(main, args->mode);
}

}  // namespace

extern "C" __attribute__((visibility("default"))) const sim_image_exports sim_image_exports_table = {
    SIM_IMAGE_MAGIC,
    SIM_IMAGE_NAME,
    SIM_IMAGE_VECTOR_TABLE,
    image_reset,
    &sim_image_symbol_table ? sim_image_symbol_table : nullptr,
    &sim_image_symbol_count ? sim_image_symbol_count : 0,
};
