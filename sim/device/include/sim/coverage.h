/*
 * Coverage builds (CORVANE_COVERAGE): module runs end by _exit, a signal
 * or a kill from the supervisor, so no exit handler writes the gcov
 * counters. These write them first: this program's and every loaded
 * firmware image's. In other builds they do nothing.
 */
#pragma once

#include <sys/types.h>

/* Whether this is a coverage build. */
bool sim_coverage_enabled();

/* Writes the counters of this program and of the images registered. */
void sim_coverage_dump();

/* Registers a loaded image (its dlopen handle) for sim_coverage_dump. */
void sim_coverage_add_image(void *handle);

/* Blocks the dump request signal in the calling thread (before it starts
 * threads or forks a run, so that only the run's listener takes it). */
void sim_coverage_block_request();

/* In a run's process, before it starts threads: a listener that on request
 * writes the counters and then ends the process with SIGKILL, as the
 * supervisor's kill would; and handlers that write them before a crash
 * signal ends the process. */
void sim_coverage_run_started();

/* Asks run process pid to write its counters and end itself. Returns false
 * where there is nothing to ask (not a coverage build): kill it at once.
 * Asks once per run; async-signal-safe. */
bool sim_coverage_ask(pid_t pid);

/* A run asked to end has not done so within the grace period. */
bool sim_coverage_overdue();

/* The run has been reaped: the next may be asked again. */
void sim_coverage_run_reaped();
