/*
 * A pipe backend for tests: the test feeds received bytes and collects what
 * the user transmitted. Opening and closing raise their events at once.
 * The transmit side can be limited or blocked to exercise back-pressure.
 * Call everything from firmware context (inside a kernel run).
 */
#pragma once

#include <deque>
#include <string>
#include <string_view>

#include "modem/modem_pipe.h"

struct modem_pipe_test {
  modem_pipe pipe;
  std::deque<uint8_t> rx;
  std::string tx;
  size_t tx_chunk_limit = SIZE_MAX;  // bytes accepted per transmit call
  bool tx_blocked = false;           // accept nothing
  size_t tx_budget = SIZE_MAX;       // bytes accepted in all before the pipe counts as full
  bool open = false;
  int open_calls = 0;
  int close_calls = 0;
};

void modem_pipe_test_init(modem_pipe_test *t);
/* Queues bytes as received and raises receive ready. */
void modem_pipe_test_feed(modem_pipe_test *t, std::string_view bytes);
/* Returns and clears what was transmitted so far. */
std::string modem_pipe_test_take_tx(modem_pipe_test *t);
/* Unblocks transmission and raises transmit idle. */
void modem_pipe_test_unblock(modem_pipe_test *t);
