/*
 * Second-stage updates (the s0/s1 scheme): their selection by load address
 * and the bedrock self-update, which copies the update into the s-slot that
 * is not running and makes the secondary slot unusable for a second copy.
 */
#include <algorithm>

#include "mcuboot_glue.h"
#include "rtos/kernel.h"

namespace {

constexpr int kImageIndex = 0;

bool in_slot(uint32_t addr, uint32_t slot) {
  uint32_t base = mcuboot_slot_address(slot);
  return addr >= base && addr - base < MCUBOOT_S_SLOT_SIZE;
}

__attribute__((format(printf, 2, 3))) void log(char level, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  mcuboot_log(level, fmt, ap);
  va_end(ap);
}

/* Stops the second stage: a self-update that failed half-way is fatal. */
void check(int err) {
  __ASSERT(err == 0, "bedrock swap");
  if (err != 0) {
    k_panic();
  }
}

}  // namespace

boot_secondary_kind mcuboot_classify(const image_header *hdr) {
  const uint32_t running = mcuboot_running_slot();
  if (in_slot(hdr->ih_load_addr, 1 - running)) {
    return BOOT_SECONDARY_BEDROCK;
  }
  if (in_slot(hdr->ih_load_addr, running)) {
    log('E', "Image in slot is for wrong s0/s1 image\n");
    return BOOT_SECONDARY_REFUSE;
  }
  (void)kImageIndex;
  return BOOT_SECONDARY_REGULAR;
}

int bedrock_swap_run(boot_loader_state *state) {
  log('I', "Starting swap using bedrock algorithm.\n");
  const flash_area *secondary = nullptr;
  const flash_area *target = nullptr;
  flash_sector first;
  const uint8_t target_id = mcuboot_running_slot() == 0 ? MCUBOOT_S1_AREA : MCUBOOT_S0_AREA;
  check(flash_area_open(FLASH_AREA_ID_IMAGE_SECONDARY, &secondary));
  check(flash_area_get_sector(secondary, 0, &first));
  check(flash_area_open(target_id, &target));
  check(flash_area_erase(target, 0, target->fa_size));
  alignas(4) static uint8_t buf[1024];
  for (size_t off = 0; off < target->fa_size; off += sizeof(buf)) {
    check(flash_area_read(secondary, static_cast<off_t>(off), buf, sizeof(buf)));
    check(flash_area_write(target, static_cast<off_t>(off), buf, sizeof(buf)));
  }
  check(boot_scramble_trailer_sectors(secondary));
  const uint32_t scramble =
      static_cast<uint32_t>(std::min(target->fa_size + first.fs_size, secondary->fa_size));
  check(boot_scramble_region(secondary, 0, scramble));
  flash_area_close(target);
  flash_area_close(secondary);
  state->owner_bedrock = true;
  return 0;
}
