/*
 * Functional-mode hooks: installs the AT client's CFUN handler after a
 * good library start and runs the CFUN hook list from it.
 */
#include "rtos/log.h"
#include "vlk_modem_at.h"
#include "vlk_modem_lib.h"

LOG_MODULE_DECLARE(vlk_modem, LOG_LEVEL_INF);

namespace {

/* On-init hook: the handler stays registered across stops and starts. */
void on_modem_init(int ret, void *) {
  if (ret) {
    LOG_ERR("Modem library did not initialize: %d", ret);
    return;
  }
  vlk_modem_at_cfun_handler_set(cfun_callback);
}

}  // namespace

VLK_MODEM_LIB_ON_INIT(cfun_hooks, on_modem_init, nullptr);

/* Runs on the thread that sent the command, after the modem's "OK". */
void cfun_callback(int mode) {
  for (const auto &hook : vlk_modem_lib_cfun_hooks()) {
    hook.callback(mode, hook.context);
  }
}
