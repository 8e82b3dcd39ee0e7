/*
 * Simulates a modem in memory behind the pipe interface, with the test playing the remote side.
 * Fed bytes queue in rx until the pipe's receive drains them, while transmitted bytes collect in
 * tx until taken. Open and close notify from inside the backend call, so the blocking pipe calls
 * find their event already set.
 */
#include "modem_pipe_test.h"

#include <algorithm>

namespace {

int test_open(void *data) {
  auto *t = static_cast<modem_pipe_test *>(data);
  t->open_calls++;
  if (t->open) {
    return -EALREADY;
  }
  t->open = true;
  modem_pipe_notify_opened(&t->pipe);
  return 0;
}

int test_transmit(void *data, const uint8_t *buf, size_t size) {
  auto *t = static_cast<modem_pipe_test *>(data);
  if (!t->open) {
    return -EPERM;
  }
  if (t->tx_blocked) {
    return 0;
  }
  size_t n = std::min({size, t->tx_chunk_limit, t->tx_budget});
  // SIZE_MAX stands for no limit and isn't counted down. With a budget of 6 and a chunk limit of
  // 4, calls accept 4, then 2, then 0, which reads as a full pipe.
  if (t->tx_budget != SIZE_MAX) {
    t->tx_budget -= n;
  }
  t->tx.append(reinterpret_cast<const char *>(buf), n);
  return static_cast<int>(n);
}

int test_receive(void *data, uint8_t *buf, size_t size) {
  auto *t = static_cast<modem_pipe_test *>(data);
  size_t n = std::min(size, t->rx.size());
  for (size_t i = 0; i < n; i++) {
    buf[i] = t->rx.front();
    t->rx.pop_front();
  }
  return static_cast<int>(n);
}

int test_close(void *data) {
  auto *t = static_cast<modem_pipe_test *>(data);
  t->close_calls++;
  if (!t->open) {
    return -EALREADY;
  }
  t->open = false;
  modem_pipe_notify_closed(&t->pipe);
  return 0;
}

constexpr modem_pipe_api kTestApi = {test_open, test_transmit, test_receive, test_close};

}  // namespace

void modem_pipe_test_init(modem_pipe_test *t) { modem_pipe_init(&t->pipe, t, &kTestApi); }

void modem_pipe_test_feed(modem_pipe_test *t, std::string_view bytes) {
  t->rx.insert(t->rx.end(), bytes.begin(), bytes.end());
  modem_pipe_notify_receive_ready(&t->pipe);
}

std::string modem_pipe_test_take_tx(modem_pipe_test *t) {
  std::string out;
  out.swap(t->tx);
  return out;
}

void modem_pipe_test_unblock(modem_pipe_test *t) {
  t->tx_blocked = false;
  modem_pipe_notify_transmit_idle(&t->pipe);
}
