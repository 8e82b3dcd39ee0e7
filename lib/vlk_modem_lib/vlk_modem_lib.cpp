/*
 * The modem library's integration: the constant start parameters, the
 * IPC interrupt priority, trace start after a good start, and the on-init,
 * update-result and shutdown hook lists.
 */
#include "vlk_modem_lib.h"

#include <cstdint>

#include "rtos/errno.h"
#include "rtos/kernel.h"
#include "rtos/log.h"
#include "soc/memmap.h"
#include "vlk_modem_at.h"
#include "vlk_modem_lib_trace.h"

// Starts and stops the modem library and runs the linker-built hook lists around both. A start
// sets the interrupt priority, calls the library, begins tracing only on success, then gives the
// result to the on-init hooks. The library reaches the update-result hooks through the handler in
// init_params. A stop runs its hooks first, while AT commands still work.
LOG_MODULE_REGISTER(vlk_modem, LOG_LEVEL_INF);

namespace {

constexpr unsigned int kIpcIrqPrio = 1;

constexpr vlk_modem_init_params init_params = {
    {{0x20004000, 1256}, {0x20004728, 21592}, {0x20009C00, 8192}, {0x2000BC00, 16384}},
    0,
    vlk_modem_fault_handler,
    vlk_modem_lib_dfu_handler,
};

constexpr vlk_modem_bootloader_init_params bootloader_init_params = {
    {0x20004000, 0xBC00},
    1,
    vlk_modem_fault_handler,
};

}  // namespace

int vlk_modem_lib_init(void) {
  irq_priority_set(SOC_IRQ_IPC, kIpcIrqPrio, 0);
  int err = vlk_modem_init(&init_params);
  if (err) {
    LOG_ERR("Modem library initialization failed, err %d", err);
  } else {
    vlk_modem_lib_trace_init();
  }
  // Hooks run after a failed start too, so each must check the result before using the modem.
  for (const auto &hook : vlk_modem_lib_init_hooks()) {
    hook.callback(err, hook.context);
  }
  return err;
}

int vlk_modem_lib_bootloader_init(void) { return vlk_modem_bootloader_init(&bootloader_init_params); }

void vlk_modem_lib_dfu_handler(uint32_t result) {
  for (const auto &hook : vlk_modem_lib_dfu_hooks()) {
    hook.callback(static_cast<int>(result), hook.context);
  }
}

int vlk_modem_lib_shutdown(void) {
  for (const auto &hook : vlk_modem_lib_shutdown_hooks()) {
    hook.callback(hook.context);
  }
  uint16_t mode;
  // The result is tested first because mode is unset unless the scan filled it; a failed query
  // skips the CFUN=0 command.
  if (vlk_modem_at_scanf("AT+CFUN?", "+CFUN: %hu", &mode) == 1 && mode != 0 && mode != 4) {
    LOG_WRN("Application should set minimal functional mode (CFUN=0) before shutting down modem library");
    (void)vlk_modem_at_printf("AT+CFUN=0");
  }
  (void)vlk_modem_shutdown();
  (void)vlk_modem_lib_trace_processing_done_wait(K_FOREVER);
  return 0;
}
