/*
 * The modem core's trace output: three trace rings in the library's trace
 * region, announced with trace command 1 when the library first sets the
 * trace level in a run ("AT%XMODEMTRACE"), and filled with recognisable
 * trace blocks while a trace level other than 0 is in force.
 *
 * Ring slots: 0 has id 'c', 1 has 'b', 2 has 'm'. Each ring carries its
 * own stream of 14-byte blocks "<id>TRC<8-digit block number>\r\n" from
 * block 0 at every announcement; the rings never overrun unread bytes:
 * what does not fit waits (up to 1 MiB per ring, the rest is dropped and
 * counted) and goes in as the library acknowledges.
 *
 * Commands:
 *   AT%XMODEMTRACE=0             trace off
 *   AT%XMODEMTRACE=1,<level>     level 1, 2, 4 or 5; switching on emits
 *                                one block on slot 0
 *   AT%XMODEMTRACE?              "%XMODEMTRACE: <level>"
 *   AT%XSIMTRACE=<bytes>[,<slot>]  test hook: emits that many stream
 *                                bytes (trace on only; else ERROR)
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

struct sim_modem_trace_stats {
  int level;
  bool announced;
  uint64_t written[3]; /* bytes put into each ring this run */
  uint64_t pending[3]; /* waiting for ring space */
  uint64_t dropped;    /* beyond the waiting limit */
};

/* Announces the rings now (command 1), restarting the streams. */
void sim_modem_trace_announce(void);
/* Queues bytes of a slot's stream (ignored while trace is off). */
void sim_modem_trace_emit(size_t slot, size_t bytes);
/* Raises a bare trace command (3, 4 or any other). */
void sim_modem_trace_command(uint32_t cmd);
/* Bytes [offset, offset + len) of a slot's stream. */
std::string sim_modem_trace_stream(size_t slot, uint64_t offset, size_t len);
sim_modem_trace_stats sim_modem_trace_stats_get(void);
