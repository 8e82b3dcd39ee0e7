/*
 * The second stage's flow around the bootloader core: watchdog reload,
 * the boot decision with the crypto client, the glue's hooks and the
 * trusted key its flash carries, and the hand-over to the secure image.
 */
#include <cstring>

#include "bl_boot.h"
#include "bl_crypto_client.h"
#include "fprotect.h"
#include "mcuboot_glue.h"
#include "rtos/kernel.h"
#include "rtos/printk.h"
#include "soc/memmap.h"
#include "soc/regs/core.h"
#include "soc/regs/misc.h"

namespace {

/* 0x8000-0x20000: both s-slots. */
constexpr uint32_t kProtectStart = MCUBOOT_S0_ADDRESS;
constexpr uint32_t kProtectSize = 0x18000;

const boot_crypto kCrypto = {
    BL_CRYPTO_CLIENT_CTX_MAX,          bl_crypto_client_sha256_init, bl_crypto_client_sha256_update,
    bl_crypto_client_sha256_finalize, bl_crypto_client_secp256r1_validate,
};

uint32_t flash_word(uint32_t addr) {
  uint32_t v = 0;
  if (const void *p = soc_host_ptr(addr)) {
    std::memcpy(&v, p, 4);
  }
  return v;
}

__attribute__((format(printf, 2, 3))) void log(char level, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  mcuboot_log(level, fmt, ap);
  va_end(ap);
}

/* Interrupts off and cleared, SRAM cleared, then the branch. */
[[noreturn]] void hand_over(uint32_t vector_table) {
  vlk_cleanup_peripheral();
  soc_core_special_write(SOC_CORE_PRIMASK, 1);
  for (uint32_t n = 0; n < SOC_NVIC_WORDS; n++) {
    SOC_SCS.NVIC_ICER(n).write(0xFFFFFFFF);
    SOC_SCS.NVIC_ICPR(n).write(0xFFFFFFFF);
  }
  /* No MPU regions are set in this image: nothing to clear. */
  std::memset(soc_host_ptr(SOC_RAM_BASE), 0, MCUBOOT_SRAM_CLEAR_SIZE);
  SOC_SCS.VTOR().write(vector_table);
  soc_core_special_write(SOC_CORE_MSP, flash_word(vector_table));
  jump_in(flash_word(vector_table + 4));
}

}  // namespace

void mcuboot_log(char level, const char *fmt, va_list ap) {
  printk("%c: ", level);
  vprintk(fmt, ap);
}

int mcuboot_main(void) {
  for (uint32_t n = 0; n < SOC_WDT_RR_NUM; n++) {
    SOC_WDT_S.RR(n).write(SOC_WDT_RR_KEY);
  }
  log('I', "Starting bootloader\n");
  const boot_key keys[] = {
      {static_cast<const uint8_t *>(
          soc_host_ptr(mcuboot_vector_table(mcuboot_running_slot()) + MCUBOOT_KEY_OFFSET))},
  };
  boot_loader_cfg cfg{};
  cfg.primary_id = FLASH_AREA_ID_IMAGE_PRIMARY;
  cfg.secondary_id = FLASH_AREA_ID_IMAGE_SECONDARY;
  cfg.crypto = &kCrypto;
  cfg.keys = keys;
  cfg.hooks = {mcuboot_classify, bedrock_swap_run, mcuboot_log};
  boot_loader_rsp rsp{};
  int rc = boot_loader_run(&cfg, &rsp);
  if (rc == BOOT_LOADER_REBOOT) {
    sys_reboot(SYS_REBOOT_COLD);
  }
  if (rc != BOOT_LOADER_JUMP) {
    log('E', "Unable to find bootable image\n");
    return rc;
  }
  const uint32_t vector_table = rsp.image_off + rsp.hdr.ih_hdr_size;
  log('I', "Bootloader chainload address offset: 0x%x\n", rsp.image_off);
  log('I', "Jumping to the first image slot\n");
  if (fprotect_area(kProtectStart, kProtectSize) != 0) {
    log('E', "Protect mcuboot flash failed, cancel startup.\n");
    return -EIO;
  }
  hand_over(vector_table);
}
