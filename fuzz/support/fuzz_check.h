/* A property a fuzz target checks: a violation ends the run as a crash. */
#pragma once

#define CHECK(cond)                       \
	do {                              \
		if (!(cond)) {            \
			__builtin_trap(); \
		}                         \
	} while (0)
