/*
 * The UART pipe: the DTR UART device as one modem pipe. Owns the receive
 * blocks (a slab of reference-counted 532-byte buffers) and the queue of
 * received chunks, the transmit ring the UART sends straight out of, the
 * state words of both directions, the restart of reception after the
 * buffers ran dry, the transmit flush before reboots and "AT+IPR".
 *
 * The UART callback runs in interrupt context (and, for events the DTR
 * UART makes itself, in the thread that caused them); the pipe operations
 * run in the pipe user's thread. tx_done_sem is available while the
 * transmitter is idle: whoever takes it starts the next transmission.
 */
#include "cv_uart_handler.h"

#include <algorithm>
#include <cstring>
#include <iterator>

#include "at_cmd_custom.h"
#include "cv_at_host.h"
#include "cv_cmux.h"
#include "cv_init_prio.h"
#include "cv_main.h"
#include "dtr_uart.h"
#include "rtos/log.h"
#include "rtos/uart.h"

LOG_MODULE_REGISTER(cv_uart_handler, LOG_LEVEL_INF);

uint32_t cv_uart_baudrate;

namespace {

constexpr int32_t kRxTimeoutUs = 2000;
constexpr int kErrCheckLimitMs = 500;
constexpr int kTxDisableWaitMs = 50;
constexpr int kFlushLimitMs = 5000;
constexpr uint32_t kRxFreeEventsMin = 3;
constexpr uint32_t kBaudRates[] = {115200, 230400, 460800, 921600, 1000000};

struct rx_buf_t {
  atomic_t ref_counter;
  uint8_t buf[CONFIG_CV_UART_RX_BUF_SIZE];
};

struct rx_event_t {
  uint8_t *buf;
  size_t len;
};

struct cv_pipe_t {
  modem_pipe pipe;
  atomic_t state;
  k_work notify_transmit_idle;
  k_work notify_closed;
};

cv_pipe_t cv_pipe;
atomic_t uart_state;

alignas(4) rx_buf_t rx_slab_blocks[CONFIG_CV_UART_RX_BUF_COUNT];
k_mem_slab rx_slab;
alignas(4) char rx_event_queue_buf[CV_UART_RX_EVENT_COUNT * sizeof(rx_event_t)];
k_msgq rx_event_queue;
uint8_t tx_buf_data[CONFIG_CV_UART_TX_BUF_SIZE];
ring_buf tx_buf;
k_sem tx_done_sem;
/* A drop of the ring (cv_uart_tx_drop_held): given when the transmission's
 * end dropped the rest, and the bytes it dropped. Static, never freed; the
 * dropping thread resets both before it sets CV_UART_STATE_TX_DROP_BIT,
 * the transmission's end (interrupt, or the DTR UART's thread) writes them
 * only while it clears that bit, and the dropping thread reads them after
 * the semaphore. */
k_sem tx_drop_sem;
size_t tx_dropped;
/* Uptime in ms when bytes last left the ring, or when it last got bytes
 * while empty: a held line shows no progress since. Written by the
 * transmission's end and the transmitting thread, read by the dropping
 * thread, all under irq_lock. */
int64_t tx_progress_ms;
/* Received chunks that found the event queue full, oldest first, one run per
 * block: a block's chunks follow each other, so a held run grows instead of
 * needing an entry of its own, and at most every block has one. They go into
 * the queue, ahead of anything newer, as the reader makes room. Under
 * irq_lock. */
rx_event_t rx_held[CONFIG_CV_UART_RX_BUF_COUNT];
size_t rx_held_count;
/* The rest of the chunk a short read left: the front of the queue, kept
 * aside so that reads of a few bytes do not requeue it each time. Only the
 * pipe's reader touches it. */
rx_event_t rx_rest;

const device *uart_dev() { return DEVICE_GET(dtr_uart); }

bool uart_state_has(int bit) { return atomic_test_bit(&uart_state, bit); }
bool pipe_state_has(int bit) { return atomic_test_bit(&cv_pipe.state, bit); }

/* ------------------------------------------------------ receive blocks */

/* The block a pointer into its buffer belongs to. Callable from an interrupt. */
rx_buf_t *block_of(const uint8_t *p) {
  const auto base = reinterpret_cast<uintptr_t>(rx_slab_blocks);
  const uintptr_t index = (reinterpret_cast<uintptr_t>(p) - base) / sizeof(rx_buf_t);
  return &rx_slab_blocks[index];
}

/* Drops one reference; the last one returns the block to the slab.
 * Callable from an interrupt. */
void rx_buf_unref(rx_buf_t *block) {
  if (atomic_dec(&block->ref_counter) == 1) {
    k_mem_slab_free(&rx_slab, block);
  }
}

/* A fresh block with count 1, or none. Callable from an interrupt. */
rx_buf_t *rx_buf_alloc() {
  void *mem = nullptr;
  if (k_mem_slab_alloc(&rx_slab, &mem, K_NO_WAIT) != 0) {
    return nullptr;
  }
  auto *block = static_cast<rx_buf_t *>(mem);
  atomic_set(&block->ref_counter, 1);
  return block;
}

/* Starts reception with one block unless it runs or a close stopped it.
 * 0, -ENOMEM or the error of the enable. */
int rx_enable() {
  if (uart_state_has(CV_UART_STATE_RX_ENABLED_BIT) || uart_state_has(CV_UART_STATE_RX_RECOVERY_DISABLED_BIT)) {
    return 0;
  }
  rx_buf_t *block = rx_buf_alloc();
  if (block == nullptr) {
    LOG_ERR("Failed to allocate %s", "UART RX buffer");
    return -ENOMEM;
  }
  /* Set before the enable: a receive-disabled event may follow at once. */
  atomic_set_bit(&uart_state, CV_UART_STATE_RX_ENABLED_BIT);
  int err = uart_rx_enable(uart_dev(), block->buf, sizeof(block->buf), kRxTimeoutUs);
  if (err != 0) {
    atomic_clear_bit(&uart_state, CV_UART_STATE_RX_ENABLED_BIT);
    LOG_ERR("UART RX enable failed: %d", err);
    rx_buf_unref(block);
    return err;
  }
  return 0;
}

/* ------------------------------------------------------ transmission */

/* Sends the largest contiguous run of the ring. 0, -EAGAIN while
 * transmission is disabled, or the UART's error. Callable from an interrupt. */
int tx_start() {
  if (!uart_state_has(CV_UART_STATE_TX_ENABLED_BIT)) {
    return -EAGAIN;
  }
  uint8_t *data = nullptr;
  const uint32_t len = ring_buf_get_claim(&tx_buf, &data, ring_buf_capacity_get(&tx_buf));
  int err = uart_tx(uart_dev(), data, len, SYS_FOREVER_US);
  if (err != 0) {
    LOG_ERR("UART TX error: %d", err);
    ring_buf_get_finish(&tx_buf, 0);
  }
  return err;
}

/* A transmission ended: account it and start the next part, or leave the
 * transmitter idle. Interrupt context (or the thread the DTR UART gives
 * back a held transmission in). */
void tx_complete(const uart_event_tx &tx, bool aborted) {
  int err = ring_buf_get_finish(&tx_buf, static_cast<uint32_t>(tx.len));
  if (err != 0) {
    LOG_ERR("UART_TX_%s failed: %d", aborted ? "ABORTED" : "DONE", err);
  }
  if (tx.len > 0) {
    const unsigned int key = irq_lock();
    tx_progress_ms = k_uptime_get();
    irq_unlock(key);
  }
  if (atomic_test_and_clear_bit(&uart_state, CV_UART_STATE_TX_DROP_BIT)) {
    const unsigned int key = irq_lock();
    tx_dropped += ring_buf_size_get(&tx_buf);
    ring_buf_reset(&tx_buf);
    irq_unlock(key);
    k_sem_give(&tx_drop_sem);
  }
  if (ring_buf_is_empty(&tx_buf)) {
    k_sem_give(&tx_done_sem);
  } else if (aborted && !uart_state_has(CV_UART_STATE_TX_ENABLED_BIT)) {
    k_sem_give(&tx_done_sem);
  } else if (tx_start() != 0) {
    /* Nobody else would ever start a transmission again: the next
     * transmit call retries with what is left in the ring. */
    k_sem_give(&tx_done_sem);
  }
  if (pipe_state_has(CV_PIPE_STATE_OPEN_BIT)) {
    k_work_submit(&cv_pipe.notify_transmit_idle);
  }
}

/* ------------------------------------------------------ UART events */

/* Offers the UART the next block, if a chunk of it could still be queued.
 * Interrupt context. */
void rx_buf_request(const device *dev) {
  if (k_msgq_num_free_get(&rx_event_queue) <= kRxFreeEventsMin) {
    LOG_WRN("Disabling UART RX: %s", "no event space");
    return;
  }
  rx_buf_t *block = rx_buf_alloc();
  if (block == nullptr) {
    LOG_WRN("Disabling UART RX: %s", "no buffers");
    return;
  }
  int err = uart_rx_buf_rsp(dev, block->buf, sizeof(block->buf));
  if (err != 0) {
    LOG_WRN("Disabling UART RX: %d", err);
    rx_buf_unref(block);
  }
}

/* Queues a received chunk by reference, or holds it while the queue is
 * full (or held chunks wait, which go first). Interrupt context. */
void rx_ready(const uart_event_rx &rx) {
  if ((cv_work_q.flags & (1u << K_WORK_QUEUE_STARTED_BIT)) == 0) {
    return;  // nobody could read it yet
  }
  rx_buf_t *block = block_of(rx.buf);
  atomic_inc(&block->ref_counter);
  const rx_event_t event{rx.buf + rx.offset, rx.len};
  bool dropped = false;
  {
    const unsigned int key = irq_lock();
    if (rx_held_count == 0 && k_msgq_put(&rx_event_queue, &event, K_NO_WAIT) == 0) {
      // queued
    } else if (rx_held_count > 0 && block_of(rx_held[rx_held_count - 1].buf) == block &&
               rx_held[rx_held_count - 1].buf + rx_held[rx_held_count - 1].len == event.buf) {
      rx_held[rx_held_count - 1].len += event.len;
      rx_buf_unref(block);  // the held run has its reference
    } else if (rx_held_count < std::size(rx_held)) {
      rx_held[rx_held_count++] = event;
    } else {
      dropped = true;
    }
    irq_unlock(key);
  }
  if (dropped) {
    LOG_ERR("RX event queue full, dropped %zu bytes", rx.len);
    rx_buf_unref(block);
    return;
  }
  modem_pipe_notify_receive_ready(&cv_pipe.pipe);
}

/* Moves held chunks into the queue as far as it has room. The reader's thread. */
void rx_held_requeue() {
  const unsigned int key = irq_lock();
  size_t moved = 0;
  while (moved < rx_held_count && k_msgq_put(&rx_event_queue, &rx_held[moved], K_NO_WAIT) == 0) {
    moved++;
  }
  if (moved > 0) {
    std::copy(rx_held + moved, rx_held + rx_held_count, rx_held);
    rx_held_count -= moved;
  }
  irq_unlock(key);
}

bool rx_held_empty() {
  const unsigned int key = irq_lock();
  const bool empty = rx_held_count == 0;
  irq_unlock(key);
  return empty;
}

void uart_callback(const device *dev, uart_event *evt, void *) {
  switch (evt->type) {
    case UART_RX_RDY:
      rx_ready(evt->data.rx);
      break;
    case UART_RX_BUF_REQUEST:
      rx_buf_request(dev);
      break;
    case UART_RX_BUF_RELEASED:
      if (evt->data.rx_buf.buf != nullptr) {
        rx_buf_unref(block_of(evt->data.rx_buf.buf));
      }
      break;
    case UART_RX_DISABLED:
      atomic_clear_bit(&uart_state, CV_UART_STATE_RX_ENABLED_BIT);
      modem_pipe_notify_receive_ready(&cv_pipe.pipe);
      break;
    case UART_TX_DONE:
      tx_complete(evt->data.tx, false);
      break;
    case UART_TX_ABORTED:
      tx_complete(evt->data.tx, true);
      break;
    default:
      break;
  }
  if (pipe_state_has(CV_PIPE_STATE_INIT_BIT) && !pipe_state_has(CV_PIPE_STATE_OPEN_BIT) &&
      !uart_state_has(CV_UART_STATE_RX_ENABLED_BIT) && !uart_state_has(CV_UART_STATE_TX_ENABLED_BIT)) {
    k_work_submit(&cv_pipe.notify_closed);
  }
}

void notify_transmit_idle_fn(k_work *) { modem_pipe_notify_transmit_idle(&cv_pipe.pipe); }

void notify_closed_fn(k_work *) {
  LOG_DBG("%s: UART pipe closed", __func__);
  modem_pipe_notify_closed(&cv_pipe.pipe);
}

/* ------------------------------------------------------ pipe operations */

int pipe_open(void *) {
  if (!pipe_state_has(CV_PIPE_STATE_INIT_BIT)) {
    return -EINVAL;
  }
  if (atomic_test_and_set_bit(&cv_pipe.state, CV_PIPE_STATE_OPEN_BIT)) {
    return -EALREADY;
  }
  atomic_clear_bit(&uart_state, CV_UART_STATE_RX_RECOVERY_DISABLED_BIT);
  int err = rx_enable();
  if (err != 0) {
    /* Still closed: a later open may try again. */
    atomic_set_bit(&uart_state, CV_UART_STATE_RX_RECOVERY_DISABLED_BIT);
    atomic_clear_bit(&cv_pipe.state, CV_PIPE_STATE_OPEN_BIT);
    return err;
  }
  if (!atomic_test_and_set_bit(&uart_state, CV_UART_STATE_TX_ENABLED_BIT)) {
    k_sem_give(&tx_done_sem);
  }
  modem_pipe_notify_opened(&cv_pipe.pipe);
  return 0;
}

int pipe_transmit(void *, const uint8_t *buf, size_t size) {
  if (!pipe_state_has(CV_PIPE_STATE_OPEN_BIT)) {
    return -EPERM;
  }
  if (buf == nullptr || size == 0) {
    return -EINVAL;
  }
  uint32_t put;
  {
    /* The done event finishes reads of the same ring. */
    const unsigned int key = irq_lock();
    if (ring_buf_is_empty(&tx_buf)) {
      tx_progress_ms = k_uptime_get();
    }
    put = ring_buf_put(&tx_buf, buf, static_cast<uint32_t>(size));
    irq_unlock(key);
  }
  if (k_sem_take(&tx_done_sem, K_NO_WAIT) == 0) {
    int err = tx_start();
    if (err == -EAGAIN) {
      k_sem_give(&tx_done_sem);
    } else if (err != 0) {
      LOG_ERR("TX %s failed: %d", "start", err);
      k_sem_give(&tx_done_sem);
      return err;
    }
  }
  return static_cast<int>(put);
}

int pipe_receive(void *, uint8_t *buf, size_t size) {
  if (buf == nullptr || size == 0) {
    return 0;
  }
  size_t copied = 0;
  while (copied < size) {
    if (rx_rest.len == 0) {
      rx_held_requeue();
      if (k_msgq_get(&rx_event_queue, &rx_rest, K_NO_WAIT) != 0) {
        break;
      }
    }
    const size_t n = std::min(rx_rest.len, size - copied);
    std::memcpy(buf + copied, rx_rest.buf, n);
    copied += n;
    rx_rest.buf += n;
    rx_rest.len -= n;
    if (rx_rest.len == 0) {
      rx_buf_unref(block_of(rx_rest.buf - 1));  // the chunk's last byte is in its block
    }
  }
  if (rx_rest.len == 0 && k_msgq_num_used_get(&rx_event_queue) == 0 && rx_held_empty() &&
      !uart_state_has(CV_UART_STATE_RX_RECOVERY_DISABLED_BIT)) {
    atomic_set_bit(&uart_state, CV_UART_STATE_RX_RECOVERY_BIT);
    int err = rx_enable();
    if (err != 0) {
      LOG_ERR("UART RX recovery failed: %d", err);
    }
    atomic_clear_bit(&uart_state, CV_UART_STATE_RX_RECOVERY_BIT);
  }
  return static_cast<int>(copied);
}

int pipe_close(void *) {
  LOG_DBG("%s: Closing UART pipe", __func__);
  if (!atomic_test_and_clear_bit(&cv_pipe.state, CV_PIPE_STATE_OPEN_BIT)) {
    return -EALREADY;
  }
  return cv_uart_handler_disable();
}

constexpr modem_pipe_api kPipeApi = {pipe_open, pipe_transmit, pipe_receive, pipe_close};

/* Fresh state for a kernel run: nothing runs before the handler is enabled. */
int uart_handler_reset(void) {
  cv_pipe = cv_pipe_t{};
  atomic_set(&uart_state, 0);
  cv_uart_baudrate = 0;
  rx_rest = rx_event_t{};
  rx_held_count = 0;
  k_mem_slab_init(&rx_slab, rx_slab_blocks, sizeof(rx_buf_t), CONFIG_CV_UART_RX_BUF_COUNT);
  k_msgq_init(&rx_event_queue, rx_event_queue_buf, sizeof(rx_event_t), CV_UART_RX_EVENT_COUNT);
  ring_buf_init(&tx_buf, sizeof(tx_buf_data), tx_buf_data);
  tx_progress_ms = 0;
  k_sem_init(&tx_done_sem, 0, 1);
  k_sem_init(&tx_drop_sem, 0, 1);
  return 0;
}
SYS_INIT(uart_handler_reset, PRE_KERNEL_1, 0);

}  // namespace

int cv_uart_handler_enable(void) {
  const device *dev = uart_dev();
  if (!device_is_ready(dev)) {
    LOG_ERR("UART device not ready");
    return -ENODEV;
  }
  uart_config cfg{};
  int err = uart_config_get(dev, &cfg);
  if (err != 0) {
    LOG_ERR("UART config get failed: %d", err);
    return err;
  }
  atomic_set(&uart_state, 0);
  cv_uart_baudrate = cfg.baudrate;
  LOG_INF("UART baud: %d d/p/s-bits: %d/%d/%d HWFC: %d", static_cast<int>(cfg.baudrate), cfg.data_bits, cfg.parity,
          cfg.stop_bits, cfg.flow_ctrl);

  const int64_t start = k_uptime_get();
  while ((err = uart_err_check(dev)) != 0) {
    if (k_uptime_get() - start > kErrCheckLimitMs) {
      LOG_ERR("UART check failed: %d", err);
      return -EIO;
    }
    k_msleep(10);
  }

  err = uart_callback_set(dev, uart_callback, nullptr);
  if (err != 0) {
    LOG_ERR("UART callback set failed: %d", err);
    return -EFAULT;
  }
  if (!pipe_state_has(CV_PIPE_STATE_INIT_BIT)) {
    k_work_init(&cv_pipe.notify_transmit_idle, notify_transmit_idle_fn);
    k_work_init(&cv_pipe.notify_closed, notify_closed_fn);
    atomic_set_bit(&cv_pipe.state, CV_PIPE_STATE_INIT_BIT);
    modem_pipe_init(&cv_pipe.pipe, &cv_pipe, &kPipeApi);
  }
  return 0;
}
SYS_INIT(cv_uart_handler_enable, POST_KERNEL, CV_INIT_PRIO_UART_HANDLER);

int cv_uart_handler_disable(void) {
  const device *dev = uart_dev();
  bool tx_event_follows = false;
  if (atomic_test_and_clear_bit(&uart_state, CV_UART_STATE_TX_ENABLED_BIT) &&
      k_sem_take(&tx_done_sem, K_MSEC(kTxDisableWaitMs)) != 0) {
    int err = uart_tx_abort(dev);
    if (err == 0) {
      LOG_INF("TX aborted");
      tx_event_follows = true;
    } else if (err != -EFAULT) {
      LOG_ERR("UART TX abort failed: %d", err);
      LOG_ERR("TX disable failed: %d", err);
      return err;
    }
  }

  atomic_set_bit(&uart_state, CV_UART_STATE_RX_RECOVERY_DISABLED_BIT);
  while (uart_state_has(CV_UART_STATE_RX_RECOVERY_BIT)) {
    k_msleep(10);
  }
  int err = uart_rx_disable(dev);
  /* -EALREADY: the DTR UART had reception stopped already (it ran dry). */
  if (err != 0 && err != -EFAULT && err != -EALREADY) {
    LOG_ERR("UART RX disable failed: %d", err);
    LOG_ERR("RX disable failed: %d", err);
    return err;
  }
  while (uart_state_has(CV_UART_STATE_RX_ENABLED_BIT)) {
    k_msleep(10);
  }
  /* Both directions had stopped already: no UART event follows that would
   * report the close. */
  if (err != 0 && !tx_event_follows && !pipe_state_has(CV_PIPE_STATE_OPEN_BIT)) {
    k_work_submit(&cv_pipe.notify_closed);
  }
  return 0;
}

modem_pipe *cv_uart_pipe_get(void) {
  return pipe_state_has(CV_PIPE_STATE_INIT_BIT) ? &cv_pipe.pipe : nullptr;
}

void cv_uart_tx_flush(void) {
  const int64_t deadline = k_uptime_get() + kFlushLimitMs;
  while (!ring_buf_is_empty(&tx_buf) && uart_state_has(CV_UART_STATE_TX_ENABLED_BIT)) {
    if (modem_pipe_event_test(&cv_pipe.pipe, MODEM_PIPE_EVENT_TRANSMIT_IDLE)) {
      /* The idle bit stays set until the next transmit: poll instead of
       * returning from the wait at once, over and over. */
      k_msleep(10);
    } else {
      modem_pipe_event_wait(&cv_pipe.pipe, MODEM_PIPE_EVENT_TRANSMIT_IDLE, K_SECONDS(1));
    }
    if (k_uptime_get() >= deadline) {
      return;
    }
  }
}

size_t cv_uart_tx_drop_held(int32_t stall_ms) {
  /* A whole ring in one transmission takes this long at the line's rate. */
  const uint32_t baud = cv_uart_baudrate != 0 ? cv_uart_baudrate : 115200;
  const int32_t ring_ms = static_cast<int32_t>(CONFIG_CV_UART_TX_BUF_SIZE * 10 * 1000 / baud);
  stall_ms = std::max(stall_ms, 2 * ring_ms);
  for (;;) {
    /* Bytes leave the ring at the end of each transmission: a line that
     * runs drains it, a held one has kept them for stall_ms already (a
     * link that died of it, long before), or keeps them that long. */
    size_t left;
    int64_t since;
    {
      const unsigned int key = irq_lock();
      left = ring_buf_size_get(&tx_buf);
      since = tx_progress_ms;
      irq_unlock(key);
    }
    if (left == 0) {
      return 0;
    }
    if (k_uptime_get() - since >= stall_ms) {
      break;
    }
    k_msleep(10);
  }
  k_sem_reset(&tx_drop_sem);
  tx_dropped = 0;
  atomic_set_bit(&uart_state, CV_UART_STATE_TX_DROP_BIT);
  {
    const unsigned int key = irq_lock();
    /* No transmission runs (the token is free): the ring is dropped here. */
    const bool idle = k_sem_count_get(&tx_done_sem) != 0;
    if (idle && atomic_test_and_clear_bit(&uart_state, CV_UART_STATE_TX_DROP_BIT)) {
      tx_dropped = ring_buf_size_get(&tx_buf);
      ring_buf_reset(&tx_buf);
      irq_unlock(key);
      LOG_INF("Held line: %zu bytes not sent dropped", tx_dropped);
      return tx_dropped;
    }
    irq_unlock(key);
  }
  /* The transmission's end (its abort, or its own end meanwhile) drops it. */
  const int err = uart_tx_abort(uart_dev());
  if (err != 0 && err != -EFAULT) {
    LOG_ERR("UART TX abort failed: %d", err);
  }
  if (k_sem_take(&tx_drop_sem, K_MSEC(kTxDisableWaitMs)) != 0) {
    atomic_clear_bit(&uart_state, CV_UART_STATE_TX_DROP_BIT);
    LOG_WRN("Held line: the transmission did not end, nothing dropped");
    return 0;
  }
  LOG_INF("Held line: %zu bytes not sent dropped", tx_dropped);
  return tx_dropped;
}

/* ------------------------------------------------------ "AT+IPR" */

namespace {

constexpr int kReopenAttempts = 2;

/* Opens the pipe, trying once more when the UART refuses. 0 or the first error. */
int pipe_reopen(modem_pipe *pipe) {
  int first = 0;
  for (int attempt = 0; attempt < kReopenAttempts; attempt++) {
    int err = modem_pipe_open(pipe, K_SECONDS(1));
    if (err == 0) {
      return 0;
    }
    LOG_ERR("Pipe open failed: %d", err);
    first = first != 0 ? first : err;
  }
  return first;
}

}  // namespace

int handle_at_ipr(at_parser_cmd_type cmd_type, at_parser *parser, uint32_t param_count) {
  const device *dev = uart_dev();
  uart_config cfg{};
  int err = uart_config_get(dev, &cfg);
  if (err != 0) {
    LOG_ERR("UART config get failed: %d", err);
    return err;
  }
  if (cmd_type == AT_PARSER_CMD_TYPE_READ) {
    rsp_send("\r\n+IPR: %u\r\n", static_cast<unsigned>(cfg.baudrate));
    return 0;
  }
  if (cmd_type == AT_PARSER_CMD_TYPE_TEST) {
    rsp_send("\r\n+IPR: (),(%u,%u,%u,%u,%u)\r\n", static_cast<unsigned>(kBaudRates[0]),
             static_cast<unsigned>(kBaudRates[1]), static_cast<unsigned>(kBaudRates[2]),
             static_cast<unsigned>(kBaudRates[3]), static_cast<unsigned>(kBaudRates[4]));
    return 0;
  }
  if (cmd_type != AT_PARSER_CMD_TYPE_SET || param_count != 2) {
    return -EINVAL;
  }
  if (cv_cmux_is_started()) {
    LOG_ERR("Baudrate change not supported while CMUX active");
    return -EBUSY;
  }
  uint32_t baudrate = 0;
  err = at_parser_uint32_get(parser, 1, &baudrate);
  if (err != 0) {
    return err;
  }
  if (std::find(std::begin(kBaudRates), std::end(kBaudRates), baudrate) == std::end(kBaudRates)) {
    LOG_ERR("Unsupported baudrate: %u", static_cast<unsigned>(baudrate));
    return -EINVAL;
  }

  /* The host gets the answer at the old rate. */
  rsp_send_ok();
  modem_pipe *pipe = &cv_pipe.pipe;
  err = modem_pipe_close(pipe, K_SECONDS(1));
  if (err != 0) {
    LOG_ERR("Pipe close failed: %d", err);
    return err;
  }
  const uint32_t previous = cfg.baudrate;
  cfg.baudrate = baudrate;
  const int cfg_err = uart_configure(dev, &cfg);
  if (cfg_err != 0) {
    LOG_ERR("UART configure failed: %d", cfg_err);
  }
  /* Reopened in any case, so that a refused rate leaves the line at the
   * old one rather than without a pipe. An open the UART refuses at the
   * new rate is tried again, then at the previous rate, so that the host
   * keeps a channel. */
  err = pipe_reopen(pipe);
  if (err != 0) {
    LOG_ERR("Baudrate %u not taken, back to %u", static_cast<unsigned>(baudrate), static_cast<unsigned>(previous));
    cfg.baudrate = previous;
    if (int back_err = uart_configure(dev, &cfg)) {
      LOG_ERR("UART configure failed: %d", back_err);
    }
    if (pipe_reopen(pipe) != 0) {
      LOG_ERR("UART pipe not reopened");
    }
  }
  if (err != 0) {
    return err;
  }
  if (cfg_err != 0) {
    return cfg_err;
  }
  /* Data mode's minimum time limit follows the rate the line now runs at,
   * and so does the time limit of the channel. */
  cv_uart_baudrate = baudrate;
  cv_at_host_datamode_rate_changed(cv_at_host_get_current());
  return -AT_COMMAND_SILENT_RET;
}

namespace {
}  // namespace

CV_AT_CMD(ipr, "AT+IPR", handle_at_ipr, cv_at_runs_here);
