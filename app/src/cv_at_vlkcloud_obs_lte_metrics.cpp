/*
 * LTE metrics for observability.
 *
 * Placeholder with the unit's interface: the callbacks record nothing
 * until the observability metrics exist.
 */
#include "cv_at_vlkcloud_obs_lte_metrics.h"

void cv_memfault_lte_metrics_on_cfun_request(int) {}

void cv_memfault_lte_metrics_on_cfun(int) {}

void cv_memfault_lte_metrics_on_cereg(int) {}

bool cfun_mode_deactivates_lte(int mode) {
  switch (mode) {
    case 0:
    case 2:
    case 4:
    case 20:
    case 40:
    case 44:
    case 45:
    case 46:
      return true;
    default:
      return false;
  }
}
