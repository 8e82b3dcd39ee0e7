/*
 * Hand-over to a validated image: the register writes that leave the core
 * as the image expects it after reset (no interrupt enabled or pending, no
 * SysTick, main stack, its vector table), then the branch.
 */
#include "bl_boot.h"

#include <cstring>
#include <initializer_list>

#include "rtos/kernel.h"
#include "rtos/printk.h"
#include "soc/regs/clock_power.h"
#include "soc/regs/core.h"
#include "soc/regs/gpio.h"
#include "soc/regs/uarte.h"

namespace {

constexpr uint32_t kMaxPin = 31;
/* Input, input buffer disconnected, no pull, standard drive, no sense. */
constexpr uint32_t kPinResetCnf = SOC_GPIO_PIN_CNF_INPUT_Msk;
constexpr uint32_t kFaultHandlerEnables = SOC_SHCSR_MEMFAULTENA | SOC_SHCSR_BUSFAULTENA | SOC_SHCSR_USGFAULTENA;

/* Word of the image's vector table at boot_address + 4 * index (flash). */
uint32_t vector_word(uint32_t boot_address, uint32_t index) {
  uint32_t word = 0;
  const void *p = soc_host_ptr(boot_address + 4 * index);
  if (p != nullptr) {
    std::memcpy(&word, p, sizeof(word));
  }
  return word;
}

/* Returns a connected pin of a PSEL value to its reset configuration. */
void release_pin(uint32_t psel) {
  if ((psel & SOC_UARTE_PSEL_DISCONNECTED) != 0) {
    return;
  }
  uint32_t pin = psel & ~SOC_UARTE_PSEL_DISCONNECTED;
  if (pin > kMaxPin) {
    k_panic();
  }
  SOC_P0_S.PIN_CNF(pin).write(kPinResetCnf);
}

}  // namespace

void uninit_used_uarte(uint32_t uarte) {
  const soc_uarte_regs regs{{uarte}};
  regs.ENABLE().write(SOC_UARTE_ENABLE_DISABLED);
  for (soc_reg_t psel : {regs.PSEL_TXD(), regs.PSEL_RXD(), regs.PSEL_RTS(), regs.PSEL_CTS()}) {
    release_pin(psel.read());
  }
}

void jump_in(uint32_t reset_vector) {
  soc_core_branch(reset_vector);
  /* The CPU now executes the next image: this image's run is over. */
  rtos_kernel_halt(0);
}

void bl_boot(const fw_info *info) {
  printk("Booting (0x%x).\r\n", info->boot_address);
  if (!fw_info_ext_api_provide(info, true)) {
    printk("Failed to provide ext APIs to image, boot aborted.\r\n");
    return;
  }
  uninit_used_uarte(BL_BOOT_UARTE0);
  uninit_used_uarte(BL_BOOT_UARTE1);

  SOC_CLOCK_POWER_S.INTENCLR().write(0xFFFFFFFF);
  soc_core_special_write(SOC_CORE_PRIMASK, 1); /* interrupts off */
  for (uint32_t n = 0; n < SOC_NVIC_WORDS; n++) {
    SOC_SCS.NVIC_ICER(n).write(0xFFFFFFFF);
    SOC_SCS.NVIC_ICPR(n).write(0xFFFFFFFF);
  }
  SOC_SCS.SYST_CSR().write(0);
  SOC_SCS.ICSR().write(SOC_ICSR_PENDSTCLR);
  SOC_SCS.SHCSR().modify(kFaultHandlerEnables, 0);
  uint32_t control = soc_core_special_read(SOC_CORE_CONTROL);
  if ((control & SOC_CONTROL_SPSEL) != 0) {
    soc_core_special_write(SOC_CORE_CONTROL, control & ~SOC_CONTROL_SPSEL);
  }

  SOC_SCS.VTOR().write(info->boot_address);
  soc_core_special_write(SOC_CORE_PSPLIM, 0);
  soc_core_special_write(SOC_CORE_MSPLIM, 0);
  soc_core_special_write(SOC_CORE_MSP, vector_word(info->boot_address, 0));
  soc_core_special_write(SOC_CORE_PSP, 0);
  jump_in(vector_word(info->boot_address, 1));
}
