/*
 * The units' log lines only slow a fuzzer down (and fill its log): a
 * target's set-up switches the console log backend off, unless FUZZ_LOG
 * is set in the environment. Call in the kernel run.
 */
#pragma once

#include <cstdlib>

#include "rtos/log_backend.h"

inline void fuzz_log_quiet()
{
	if (std::getenv("FUZZ_LOG") != nullptr) {
		return;
	}
	if (const log_backend *console = log_backend_get_by_name("log_backend_console")) {
		log_backend_disable(console);
	}
}
