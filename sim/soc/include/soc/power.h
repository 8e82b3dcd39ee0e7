/*
 * POWER, LTEMODEM and REGULATORS as the agents around the firmware see
 * them: the modem core's power control, the reset-reason register, and
 * System OFF with its wake-up by GPIO sense.
 *
 * Modem core hooks: the modem core registers an observer and is told of
 * every firmware write of STARTN (0 run, 1 hold) and FORCEOFF, and of the
 * two start-bracket tasks (offsets 0x068 and 0x06C); it sets POWERSTATUS,
 * which the firmware polls. The observer runs on the firmware's thread,
 * after the write has landed: it should only record and signal its own
 * thread.
 */
#pragma once

#include <cstdint>

struct soc_power_modem_observer {
  void (*startn)(void *ctx, uint32_t value);   /* STARTN written */
  void (*forceoff)(void *ctx, uint32_t value); /* FORCEOFF written */
  void (*task)(void *ctx, uint32_t offset);    /* 0x068 or 0x06C written with 1 */
  void *ctx;
};
/* nullptr removes it. The record must outlive its registration. */
void soc_power_set_modem_observer(const soc_power_modem_observer *observer);
void soc_power_modem_powerstatus_set(bool powered);
uint32_t soc_power_modem_startn_get(void);
uint32_t soc_power_modem_forceoff_get(void);

/* Reset reason: the module program sets it at the start of a run from what
 * caused the reset; firmware reads RESETREAS and clears bits by writing 1. */
void soc_power_resetreas_set(uint32_t value);
uint32_t soc_power_resetreas_get(void);

/* System OFF (REGULATORS SYSTEMOFF written 1). The snapshot holds what the
 * wake-up depends on; the handler (the module program) ends the run and
 * restarts the module with SOC_POWER_RESETREAS_OFF once
 * soc_power_sense_wakes() is true for the pin levels. Without a handler the
 * chip only records the entry. */
struct soc_systemoff_snapshot {
  uint32_t pin_cnf[32];
  uint32_t levels; /* pin levels at entry */
};
using soc_systemoff_handler_t = void (*)(void *ctx, const soc_systemoff_snapshot *snapshot);
void soc_power_set_systemoff_handler(soc_systemoff_handler_t handler, void *ctx);
bool soc_power_systemoff_entered(void);
/* True when a pin whose SENSE is high (low) reads high (low) in levels. A
 * condition already true at entry wakes the chip at once. */
bool soc_power_sense_wakes(const soc_systemoff_snapshot *snapshot, uint32_t levels);
