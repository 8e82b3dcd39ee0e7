/*
 * Peripheral clean-up before the second stage jumps to the secure image:
 * what the bootloader started must not run on into the next image.
 */
#include <initializer_list>

#include "mcuboot_glue.h"
#include "rtos/kernel.h"
#include "soc/regs/clock_power.h"
#include "soc/regs/dppi.h"
#include "soc/regs/gpio.h"
#include "soc/regs/misc.h"
#include "soc/regs/uarte.h"

namespace {

constexpr uint32_t kAllOnes = 0xFFFFFFFF;
constexpr uint32_t kMaxPin = 31;
constexpr uint32_t kPinResetCnf = SOC_GPIO_PIN_CNF_INPUT_Msk;

struct uarte_instance {
  soc_uarte_regs regs;
  unsigned int irq;
};
/* vlk_uarte_to_clean */
constexpr uarte_instance kUartes[] = {{SOC_UARTE0_S, SOC_IRQ_UARTE0}, {SOC_UARTE1_S, SOC_IRQ_UARTE1}};

void clean_rtc(const soc_rtc_regs &rtc) {
  rtc.TASKS_STOP().write(1);
  rtc.EVTENCLR().write(kAllOnes);
  rtc.INTENCLR().write(kAllOnes);
}

/* Disconnects a pin selection and returns a connected pin to reset. */
void release_pin(soc_reg_t psel) {
  uint32_t v = psel.read();
  psel.write(SOC_UARTE_PSEL_RESET);
  if ((v & SOC_UARTE_PSEL_DISCONNECTED) != 0) {
    return;
  }
  if (v > kMaxPin) {
    k_panic();
  }
  SOC_P0_S.PIN_CNF(v).write(kPinResetCnf);
}

void clean_uarte(const uarte_instance &u) {
  const soc_uarte_regs &r = u.regs;
  r.INTENCLR().write(kAllOnes);
  irq_disable(u.irq);
  r.TASKS_STOPRX().write(1);
  r.EVENTS_RXSTARTED().write(0);
  r.EVENTS_ENDRX().write(0);
  r.EVENTS_RXTO().write(0);
  r.ENABLE().write(SOC_UARTE_ENABLE_DISABLED);
  for (soc_reg_t psel : {r.PSEL_RTS(), r.PSEL_TXD(), r.PSEL_CTS(), r.PSEL_RXD()}) {
    release_pin(psel);
  }
  for (uint32_t off = 0; off < 0x80; off += 4) {
    r.SUBSCRIBE(off).write(0);
    r.PUBLISH(SOC_EVENTS_BASE + off).write(0);
  }
}

}  // namespace

void vlk_cleanup_peripheral(void) {
  clean_rtc(SOC_RTC0_S);
  clean_rtc(SOC_RTC1_S);
  for (const uarte_instance &u : kUartes) {
    clean_uarte(u);
  }
  SOC_DPPIC_S.CHENCLR().write(kAllOnes);
  SOC_CLOCK_POWER_S.TASKS_HFCLKSTOP().write(1);
  SOC_CLOCK_POWER_S.INTENCLR().write(kAllOnes);
}
