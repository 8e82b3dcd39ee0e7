// The benchmarks' asynchronous UART in the DTR UART's place ("dtr-uart"):
// it behaves as the real driver does under RTS/CTS flow control. The
// interrupt fills one offered buffer per raise (532 bytes or the rest of
// the feed), reports and releases it, asks for the next; when the pipe
// leaves a request unanswered reception stops after the current buffer
// (receive disabled) and the host's bytes wait until reception is enabled
// again. Transmissions complete at once and are kept for the bench to read.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace bench_uart {

// Hands bytes to the module one UART buffer at a time and returns once all
// are received; the caller's thread must run below the reader's priority.
// While reception is stopped it waits, at most wait_ms per stop; false when
// reception did not resume.
bool feed(std::string_view bytes, int wait_ms);

// What the module sent since the last clear.
std::string &tx();
// Waits (bounded) until the module has sent text, or the other text; true for text.
bool wait_tx(std::string_view text, std::string_view other, int wait_ms);

}  // namespace bench_uart
