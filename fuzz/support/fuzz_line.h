/*
 * The host's byte line for targets of a framing unit on a test pipe. The
 * input's first byte picks the form of the rest: even, the line as it
 * stands (the de-framer sees every byte); odd, records that the target
 * turns into valid frames, so that the parsers behind the frame check are
 * reached.
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "modem_pipe_test.h"
#include "rtos/kernel.h"

/* records(data, size) builds the line from the records. */
template <typename Records>
std::string fuzz_line(const uint8_t *data, size_t size, Records records)
{
	if (size < 1) {
		return {};
	}
	if ((data[0] & 1) == 0) {
		return std::string(reinterpret_cast<const char *>(data + 1), size - 1);
	}
	return records(data + 1, size - 1);
}

/* Feeds the line in pieces of at most piece bytes, letting the unit handle
 * each (virtual time) before the next. */
inline void fuzz_line_feed(modem_pipe_test *pipe, std::string_view line, size_t piece)
{
	for (size_t at = 0; at < line.size(); at += piece) {
		modem_pipe_test_feed(pipe, line.substr(at, piece));
		k_sleep(K_MSEC(1));
	}
}
