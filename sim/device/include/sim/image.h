/*
 * What a firmware image (a shared object) exports to the module program:
 * its name and the host functions behind its chip code addresses (the
 * reset vector, external-API entries), so a bootloader that reads an
 * address from flash reaches the right host code.
 *
 * An image lists its code addresses by defining sim_image_symbol_table
 * and sim_image_symbol_count (optional), and may define the chip start-up
 * routine soc_reset_hook, which its reset handler runs before the kernel.
 */
#pragma once

#include <cstdint>

#include "rtos/kernel.h"

struct sim_image_boot_args {
  rtos_time_mode mode;
};

struct sim_image_symbol {
  uint32_t chip_addr;
  void *host_fn;
};

/* The reset handler's type: runs the image until it ends, resets or
 * branches to another image (soc_core_branch). */
using sim_image_reset_fn = int (*)(const sim_image_boot_args *args);

struct sim_image_exports {
  uint32_t magic;
  const char *name;
  uint32_t vector_table;      // chip address of the image's vector table
  sim_image_reset_fn reset;   // what the reset vector leads to
  const sim_image_symbol *symbols;
  uint32_t num_symbols;
};

inline constexpr uint32_t SIM_IMAGE_MAGIC = 0x494D4731;  // "IMG1"
inline constexpr const char *SIM_IMAGE_EXPORTS_SYMBOL = "sim_image_exports_table";
/* Coverage builds only: writes the image's own gcov counters. */
inline constexpr const char *SIM_IMAGE_COVERAGE_DUMP_SYMBOL = "sim_image_coverage_dump";

extern "C" const sim_image_symbol sim_image_symbol_table[] __attribute__((weak));
extern "C" const uint32_t sim_image_symbol_count __attribute__((weak));

/* Provided by the module program, absent elsewhere (weak references): the
 * loaded image whose vector table is at vector_table, and the host function
 * behind a chip code address of any loaded image's table (nullptr when none). */
extern "C" const sim_image_exports *sim_device_image_at(uint32_t vector_table) __attribute__((weak));
extern "C" void *sim_device_code_at(uint32_t chip_addr) __attribute__((weak));

/* Simulation only: what an image tells the module program about its memory
 * use. One entry per heap or fixed buffer: its name, its configured size
 * and the most bytes of it in use at once so far. An image that defines
 * the function named SIM_IMAGE_HEAP_USE_SYMBOL fills at most max entries
 * and returns how many it filled. */
struct sim_heap_use {
  const char *name;
  uint32_t size;
  uint32_t peak;
};
using sim_image_heap_use_fn = uint32_t (*)(sim_heap_use *out, uint32_t max);
inline constexpr const char *SIM_IMAGE_HEAP_USE_SYMBOL = "sim_image_heap_use";

/* The firmware's own use of the C heap (malloc, calloc, realloc, free) in
 * this image: the usable bytes of the blocks it holds now and the most it
 * has held at once. Counted by the image's link-time wrappers of those
 * four calls; the process's other code is not counted. */
void sim_image_libc_use(size_t *allocated, size_t *max_allocated);
