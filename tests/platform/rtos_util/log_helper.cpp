/* A second log module, at warning level, for the level filter tests. */
#include "log_helper.h"

#include "rtos/log.h"

LOG_MODULE_REGISTER(helper_mod, LOG_LEVEL_WRN);

void log_helper_all_levels(int n) {
  LOG_ERR("e%d", n);
  LOG_WRN("w%d", n);
  LOG_INF("i%d", n);
  LOG_DBG("d%d", n);
}
