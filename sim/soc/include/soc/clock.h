/*
 * Knobs of the CLOCK model. By default a start task starts its clock at
 * once (running, started event) and a stop task stops it at once.
 */
#pragma once

#include <cstdint>

/* Manual starts: a start task only records that it was triggered
 * (LFCLKRUN); the clock runs and its started event comes at
 * soc_clock_complete_starts(). */
void soc_clock_set_manual_start(bool manual);
void soc_clock_complete_starts(void);
/* A clock that never reports stopped: stop tasks leave the status running. */
void soc_clock_set_stuck_running(bool hf, bool lf);
/* Start tasks seen since reset. */
uint32_t soc_clock_hf_starts(void);
uint32_t soc_clock_lf_starts(void);
