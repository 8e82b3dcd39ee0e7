/*
 * LTE metrics for observability: functional-mode and registration
 * callbacks that drive the LTE timers and connection-loss count of the
 * crash kit's heartbeats.
 */
#pragma once

/* The host sent "AT+CFUN=" with this mode (before the modem runs it). */
void cv_memfault_lte_metrics_on_cfun_request(int mode);
/* The modem accepted the functional mode. */
void cv_memfault_lte_metrics_on_cfun(int mode);
/* A "+CEREG" registration status from the modem. */
void cv_memfault_lte_metrics_on_cereg(int reg_status);
/* True for the functional modes that turn LTE off. */
bool cfun_mode_deactivates_lte(int mode);
