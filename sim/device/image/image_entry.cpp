/*
 * The entry glue linked into every firmware image: the export table the
 * module program looks up, and the reset handler that starts the image's
 * kernel with the image's main function. An image without a kernel of its
 * own (the secure image) gives its own reset handler, and an image with
 * chip code entry points (veneers, external APIs) gives their table.
 */
#include "sim/image.h"

#ifndef SIM_IMAGE_NAME
#error "SIM_IMAGE_NAME must name the image"
#endif
#ifndef SIM_IMAGE_VECTOR_TABLE
#error "SIM_IMAGE_VECTOR_TABLE must give the image's vector table address"
#endif

#ifdef SIM_IMAGE_OWN_RESET
/* The image starts itself (no kernel of its own). */
extern "C" int sim_image_reset_handler(const sim_image_boot_args *args);
#else
/* A strong reference, so that main is pulled from the image's libraries. */
int main();
#endif
extern "C" void soc_reset_hook(void) __attribute__((weak));

namespace {

int image_reset(const sim_image_boot_args *args) {
#ifdef SIM_IMAGE_OWN_RESET
  return sim_image_reset_handler(args);
#else
  if (soc_reset_hook) {
    soc_reset_hook();
  }
  return rtos_kernel_run(main, args->mode);
#endif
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

#ifdef CORVANE_COVERAGE
/* Each image carries its own gcov runtime, which writes only at exit; a
 * run that ends by _exit or a kill asks it through here first. */
extern "C" void __gcov_dump(void);
extern "C" __attribute__((visibility("default"))) void sim_image_coverage_dump(void) { __gcov_dump(); }
#endif
