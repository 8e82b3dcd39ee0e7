/*
 * The asynchronous UART API and its driver on the chip's UARTE instances
 * (uart0, uart1): the event callback, transmission with abort and
 * time-out, reception into user buffers with buffer requests and the
 * inactivity time-out, line configuration and power management.
 *
 * The UARTE moves bytes by DMA between the line and the buffer its PTR and
 * MAXCNT registers name; a PTR register holds the firmware's own buffer
 * address (a 32-bit program). STARTRX starts one receive buffer (event
 * RXSTARTED); RXD.AMOUNT counts the bytes received into it so far, RXDRDY
 * says new bytes arrived, ENDRX ends it (full, or cut short by STOPRX,
 * which is confirmed by RXTO). Between buffers the receiver holds the far
 * end back. STARTTX sends one buffer (ENDTX), STOPTX stops it (TXSTOPPED,
 * TXD.AMOUNT the bytes sent). Every event is handled in the instance's
 * interrupt; the two time-outs are kernel timers that pend that interrupt.
 */
#include "rtos/uart.h"

#include <initializer_list>

#include "soc/regs/uarte.h"

static_assert(sizeof(void *) == 4, "UARTE DMA pointers are 32-bit");

namespace {

/* Longest transfer one DMA buffer takes (13-bit MAXCNT). */
constexpr size_t kMaxTransfer = 8191;
constexpr unsigned int kIrqPriority = 2;
constexpr uint8_t kNoPin = 0xFF;

/* Driver state bits (uarte_data::flags). */
constexpr atomic_val_t kRxOn = 1 << 0;         /* reception enabled and not yet disabled */
constexpr atomic_val_t kRxStopping = 1 << 1;   /* STOPRX issued; RXTO ends reception */
constexpr atomic_val_t kRxTimeoutDue = 1 << 2; /* inactivity time-out passed; the interrupt reports */
constexpr atomic_val_t kTxActive = 1 << 3;     /* a transmission runs */
constexpr atomic_val_t kTxAborting = 1 << 4;   /* STOPTX issued for it */
constexpr atomic_val_t kTxTimeoutDue = 1 << 5; /* its time-out passed; the interrupt aborts */
constexpr atomic_val_t kSuspended = 1 << 6;    /* powered down by power management */

/* CONFIG register fields. */
constexpr uint32_t kConfigHwfc = 1u << 0;
constexpr uint32_t kConfigParityIncluded = 0x7u << 1;
constexpr uint32_t kConfigStopTwo = 1u << 4;

/* ERRORSRC bits have the order of uart_rx_stop_reason. */
constexpr uint32_t kErrorSrcMask = 0xF;

struct uarte_config {
  soc_uarte_regs regs;
  unsigned int irq;
  uint8_t pin_tx, pin_rx, pin_rts, pin_cts;
  uart_config line;
};

struct uarte_data {
  const device *dev;
  uart_callback_t cb;
  void *user_data;
  uart_config line;
  atomic_t flags;
  uint32_t errors;
  const uint8_t *tx_buf;
  size_t tx_len;
  k_timer tx_timer;
  uint8_t *rx_buf; /* buffer the receiver fills */
  size_t rx_len;
  size_t rx_offset; /* bytes of rx_buf already reported */
  uint8_t *rx_next; /* answer to the last buffer request */
  size_t rx_next_len;
  int32_t rx_timeout_us;
  k_timer rx_timer;
};

const uarte_config *cfg_of(const device *dev) { return static_cast<const uarte_config *>(dev->config); }
uarte_data *data_of(const device *dev) { return static_cast<uarte_data *>(dev->data); }
const uart_driver_api *api_of(const device *dev) { return static_cast<const uart_driver_api *>(dev->api); }

bool has(const uarte_data *d, atomic_val_t bits) { return (atomic_get(&d->flags) & bits) != 0; }
void set(uarte_data *d, atomic_val_t bits) { atomic_or(&d->flags, bits); }
void clear(uarte_data *d, atomic_val_t bits) { atomic_and(&d->flags, ~bits); }
/* Clears bits; true if any was set. */
bool take(uarte_data *d, atomic_val_t bits) { return (atomic_and(&d->flags, ~bits) & bits) != 0; }

uint32_t dma_addr(const void *p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }

/* Reads and clears an event register; true when it was set. */
bool take_event(soc_reg_t ev) {
  if (ev.read() == 0) {
    return false;
  }
  ev.write(0);
  return true;
}

constexpr uint32_t int_bit(soc_reg_t ev) {
  return 1u << ((ev.addr - SOC_UARTE0_NS.base - SOC_EVENTS_BASE) / 4);
}
constexpr uint32_t kIntMask = int_bit(SOC_UARTE0_NS.EVENTS_RXDRDY()) | int_bit(SOC_UARTE0_NS.EVENTS_ENDRX()) |
                              int_bit(SOC_UARTE0_NS.EVENTS_ENDTX()) | int_bit(SOC_UARTE0_NS.EVENTS_ERROR()) |
                              int_bit(SOC_UARTE0_NS.EVENTS_RXTO()) | int_bit(SOC_UARTE0_NS.EVENTS_RXSTARTED()) |
                              int_bit(SOC_UARTE0_NS.EVENTS_TXSTOPPED());

/* BAUDRATE register value of a rate (the UARTE divides a 16 MHz clock). */
constexpr uint32_t baud_reg(uint32_t baud) {
  return static_cast<uint32_t>((((uint64_t{baud} << 32) / 16000000) + 0x800) & ~uint64_t{0xFFF});
}
constexpr uint32_t kBaudRates[] = {1200,  2400,  4800,   9600,   14400,  19200,  28800,  31250,  38400,
                                   56000, 57600, 76800,  115200, 230400, 250000, 460800, 921600, 1000000};

bool baud_supported(uint32_t baud) {
  for (uint32_t b : kBaudRates) {
    if (b == baud) {
      return true;
    }
  }
  return false;
}

void notify(uarte_data *d, uart_event &evt) {
  if (d->cb != nullptr) {
    d->cb(d->dev, &evt, d->user_data);
  }
}

void notify_tx(uarte_data *d, uart_event_type type, const uint8_t *buf, size_t len) {
  uart_event evt{};
  evt.type = type;
  evt.data.tx = {buf, len};
  notify(d, evt);
}

void notify_rx_buf(uarte_data *d, uart_event_type type, uint8_t *buf) {
  uart_event evt{};
  evt.type = type;
  evt.data.rx_buf = {buf};
  notify(d, evt);
}

void notify_rx_disabled(uarte_data *d) {
  uart_event evt{};
  evt.type = UART_RX_DISABLED;
  notify(d, evt);
}

/* Writes the line settings into BAUDRATE and CONFIG. Any context. */
void apply_line(const uarte_config *c, const uart_config &line) {
  c->regs.BAUDRATE().write(baud_reg(line.baudrate));
  uint32_t config = 0;
  config |= line.flow_ctrl == UART_CFG_FLOW_CTRL_RTS_CTS ? kConfigHwfc : 0;
  config |= line.parity == UART_CFG_PARITY_EVEN ? kConfigParityIncluded : 0;
  config |= line.stop_bits == UART_CFG_STOP_BITS_2 ? kConfigStopTwo : 0;
  c->regs.CONFIG().write(config);
}

uint32_t psel(uint8_t pin) { return pin == kNoPin ? SOC_UARTE_PSEL_DISCONNECTED : pin; }

/* ------------------------------------------------------------ reception */

/* Points the receiver at buf and starts it. Invoked with interrupts
 * locked or from the interrupt. */
void rx_start_locked(const device *dev, uint8_t *buf, size_t len) {
  uarte_data *d = data_of(dev);
  const soc_uarte_regs &r = cfg_of(dev)->regs;
  d->rx_buf = buf;
  d->rx_len = len;
  d->rx_offset = 0;
  r.RXD_PTR().write(dma_addr(buf));
  r.RXD_MAXCNT().write(static_cast<uint32_t>(len));
  r.TASKS_STARTRX().write(1);
}

/* Reports the bytes received since the last report. Interrupt context. */
void rx_report(const device *dev) {
  uarte_data *d = data_of(dev);
  if (d->rx_buf == nullptr) {
    return;
  }
  size_t amount = cfg_of(dev)->regs.RXD_AMOUNT().read();
  if (amount > d->rx_len) {
    amount = d->rx_len;
  }
  if (amount <= d->rx_offset) {
    return;
  }
  uart_event evt{};
  evt.type = UART_RX_RDY;
  evt.data.rx = {d->rx_buf, d->rx_offset, amount - d->rx_offset};
  d->rx_offset = amount;
  notify(d, evt);
}

/* A receive buffer started: ask for the next one. Interrupt context. */
void rx_started(const device *dev) {
  uarte_data *d = data_of(dev);
  if ((atomic_get(&d->flags) & (kRxOn | kRxStopping)) != kRxOn || d->rx_next != nullptr) {
    return;
  }
  uart_event evt{};
  evt.type = UART_RX_BUF_REQUEST;
  notify(d, evt);
}

/* New bytes arrived: (re)start the inactivity time-out. Interrupt context. */
void rx_data(const device *dev) {
  uarte_data *d = data_of(dev);
  if (!has(d, kRxOn)) {
    return;
  }
  if (d->rx_timeout_us == 0) {
    rx_report(dev);
  } else if (d->rx_timeout_us != SYS_FOREVER_US) {
    k_timer_start(&d->rx_timer, K_USEC(d->rx_timeout_us), K_NO_WAIT);
  }
}

/* The receive buffer ended (full or cut short): report its rest, release
 * it, and go on with the next buffer or end reception. Interrupt context. */
void rx_end(const device *dev) {
  uarte_data *d = data_of(dev);
  k_timer_stop(&d->rx_timer);
  clear(d, kRxTimeoutDue);
  rx_report(dev);
  uint8_t *done = d->rx_buf;
  d->rx_buf = nullptr;
  if (done != nullptr) {
    notify_rx_buf(d, UART_RX_BUF_RELEASED, done);
  }
  atomic_val_t flags = atomic_get(&d->flags);
  if (!(flags & kRxOn) || (flags & kRxStopping)) {
    return; /* off, or RXTO finishes the stop */
  }
  if (d->rx_next != nullptr) {
    uint8_t *next = d->rx_next;
    d->rx_next = nullptr;
    rx_start_locked(dev, next, d->rx_next_len);
    return;
  }
  clear(d, kRxOn);
  notify_rx_disabled(d);
}

/* The receiver confirmed a stop: release what is left and end reception.
 * Interrupt context. */
void rx_stopped(const device *dev) {
  uarte_data *d = data_of(dev);
  if (!has(d, kRxOn)) {
    return;
  }
  k_timer_stop(&d->rx_timer);
  rx_report(dev);
  for (uint8_t **slot : {&d->rx_buf, &d->rx_next}) {
    uint8_t *buf = *slot;
    *slot = nullptr;
    if (buf != nullptr) {
      notify_rx_buf(d, UART_RX_BUF_RELEASED, buf);
    }
  }
  clear(d, kRxOn | kRxStopping | kRxTimeoutDue);
  notify_rx_disabled(d);
}

/* Issues STOPRX unless already stopping. Invoked with interrupts locked or
 * from the interrupt; the events follow in the interrupt. */
void rx_stop_locked(const device *dev) {
  uarte_data *d = data_of(dev);
  if ((atomic_get(&d->flags) & (kRxOn | kRxStopping)) != kRxOn) {
    return;
  }
  set(d, kRxStopping);
  cfg_of(dev)->regs.TASKS_STOPRX().write(1);
}

/* A line error: record it and stop reception with RX_STOPPED. Interrupt
 * context. */
void rx_error(const device *dev) {
  uarte_data *d = data_of(dev);
  const soc_uarte_regs &r = cfg_of(dev)->regs;
  uint32_t src = r.ERRORSRC().read() & kErrorSrcMask;
  r.ERRORSRC().write(0);
  if (src == 0) {
    return;
  }
  d->errors |= src;
  if ((atomic_get(&d->flags) & (kRxOn | kRxStopping)) != kRxOn) {
    return;
  }
  uart_event evt{};
  evt.type = UART_RX_STOPPED;
  evt.data.rx_stop.reason = static_cast<uart_rx_stop_reason>(src & (~src + 1)); /* the lowest error */
  evt.data.rx_stop.data = {d->rx_buf, d->rx_offset, 0};
  notify(d, evt);
  rx_stop_locked(dev);
}

/* --------------------------------------------------------- transmission */

/* Issues STOPTX for the running transmission. Invoked with interrupts
 * locked or from the interrupt. Returns 0, or -EFAULT when none runs. */
int tx_stop_locked(const device *dev) {
  uarte_data *d = data_of(dev);
  atomic_val_t flags = atomic_get(&d->flags);
  if (!(flags & kTxActive)) {
    return -EFAULT;
  }
  if (flags & kTxAborting) {
    return 0;
  }
  set(d, kTxAborting);
  k_timer_stop(&d->tx_timer);
  cfg_of(dev)->regs.TASKS_STOPTX().write(1);
  return 0;
}

/* The transmission finished (ENDTX) or was stopped (TXSTOPPED).
 * Interrupt context. */
void tx_end(const device *dev, bool stopped) {
  uarte_data *d = data_of(dev);
  if (!has(d, kTxActive)) {
    return;
  }
  k_timer_stop(&d->tx_timer);
  const uint8_t *buf = d->tx_buf;
  size_t len = d->tx_len;
  if (stopped) {
    size_t sent = cfg_of(dev)->regs.TXD_AMOUNT().read();
    len = sent < len ? sent : len;
  }
  d->tx_buf = nullptr;
  clear(d, kTxActive | kTxAborting | kTxTimeoutDue);
  notify_tx(d, stopped ? UART_TX_ABORTED : UART_TX_DONE, buf, len);
}

/* ------------------------------------------------------------ interrupt */

void uarte_isr(const void *arg) {
  const device *dev = static_cast<const device *>(arg);
  uarte_data *d = data_of(dev);
  const soc_uarte_regs &r = cfg_of(dev)->regs;
  if (take_event(r.EVENTS_ERROR())) {
    rx_error(dev);
  }
  if (take_event(r.EVENTS_RXSTARTED())) {
    rx_started(dev);
  }
  if (take_event(r.EVENTS_RXDRDY())) {
    rx_data(dev);
  }
  if (take(d, kRxTimeoutDue)) {
    rx_report(dev);
  }
  if (take_event(r.EVENTS_ENDRX())) {
    rx_end(dev);
  }
  if (take_event(r.EVENTS_RXTO())) {
    rx_stopped(dev);
  }
  if (take_event(r.EVENTS_ENDTX())) {
    tx_end(dev, false);
  }
  if (take_event(r.EVENTS_TXSTOPPED())) {
    tx_end(dev, true);
  }
  if (take(d, kTxTimeoutDue)) {
    tx_stop_locked(dev);
  }
}

/* Timer expiries (interrupt context): hand the work to the UART's interrupt. */
void rx_timer_expired(k_timer *timer) {
  const device *dev = static_cast<const device *>(k_timer_user_data_get(timer));
  set(data_of(dev), kRxTimeoutDue);
  NVIC_SetPendingIRQ(cfg_of(dev)->irq);
}

void tx_timer_expired(k_timer *timer) {
  const device *dev = static_cast<const device *>(k_timer_user_data_get(timer));
  set(data_of(dev), kTxTimeoutDue);
  NVIC_SetPendingIRQ(cfg_of(dev)->irq);
}

/* ------------------------------------------------------------ operations */

int uarte_callback_set(const device *dev, uart_callback_t cb, void *user_data) {
  uarte_data *d = data_of(dev);
  unsigned int key = irq_lock();
  d->cb = cb;
  d->user_data = user_data;
  irq_unlock(key);
  return 0;
}

int uarte_tx(const device *dev, const uint8_t *buf, size_t len, int32_t timeout_us) {
  if (buf == nullptr || len == 0 || len > kMaxTransfer) {
    return -EINVAL;
  }
  uarte_data *d = data_of(dev);
  const soc_uarte_regs &r = cfg_of(dev)->regs;
  unsigned int key = irq_lock();
  if (has(d, kTxActive | kSuspended)) {
    irq_unlock(key);
    return -EBUSY;
  }
  d->tx_buf = buf;
  d->tx_len = len;
  clear(d, kTxAborting | kTxTimeoutDue);
  set(d, kTxActive);
  /* Events left over from a stop that raced with the last completion. */
  r.EVENTS_ENDTX().write(0);
  r.EVENTS_TXSTOPPED().write(0);
  r.TXD_PTR().write(dma_addr(buf));
  r.TXD_MAXCNT().write(static_cast<uint32_t>(len));
  r.TASKS_STARTTX().write(1);
  if (timeout_us > 0) {
    k_timer_start(&d->tx_timer, K_USEC(timeout_us), K_NO_WAIT);
  }
  irq_unlock(key);
  return 0;
}

int uarte_tx_abort(const device *dev) {
  unsigned int key = irq_lock();
  int err = tx_stop_locked(dev);
  irq_unlock(key);
  return err;
}

int uarte_rx_enable(const device *dev, uint8_t *buf, size_t len, int32_t timeout_us) {
  if (buf == nullptr || len == 0 || len > kMaxTransfer) {
    return -EINVAL;
  }
  uarte_data *d = data_of(dev);
  unsigned int key = irq_lock();
  if (has(d, kRxOn | kSuspended)) {
    irq_unlock(key);
    return -EBUSY;
  }
  d->rx_timeout_us = timeout_us < 0 ? SYS_FOREVER_US : timeout_us;
  d->rx_next = nullptr;
  clear(d, kRxStopping | kRxTimeoutDue);
  set(d, kRxOn);
  rx_start_locked(dev, buf, len);
  irq_unlock(key);
  return 0;
}

int uarte_rx_buf_rsp(const device *dev, uint8_t *buf, size_t len) {
  if (buf == nullptr || len == 0 || len > kMaxTransfer) {
    return -EINVAL;
  }
  uarte_data *d = data_of(dev);
  unsigned int key = irq_lock();
  int err = 0;
  if ((atomic_get(&d->flags) & (kRxOn | kRxStopping)) != kRxOn) {
    err = -EACCES;
  } else if (d->rx_next != nullptr) {
    err = -EBUSY;
  } else {
    d->rx_next = buf;
    d->rx_next_len = len;
  }
  irq_unlock(key);
  return err;
}

int uarte_rx_disable(const device *dev) {
  uarte_data *d = data_of(dev);
  unsigned int key = irq_lock();
  if (!has(d, kRxOn)) {
    irq_unlock(key);
    return -EFAULT;
  }
  rx_stop_locked(dev);
  irq_unlock(key);
  return 0;
}

int uarte_err_check(const device *dev) {
  uarte_data *d = data_of(dev);
  unsigned int key = irq_lock();
  uint32_t errors = d->errors;
  d->errors = 0;
  irq_unlock(key);
  return static_cast<int>(errors);
}

int uarte_configure(const device *dev, const uart_config *line) {
  if (!baud_supported(line->baudrate) ||
      (line->parity != UART_CFG_PARITY_NONE && line->parity != UART_CFG_PARITY_EVEN) ||
      (line->stop_bits != UART_CFG_STOP_BITS_1 && line->stop_bits != UART_CFG_STOP_BITS_2) ||
      line->data_bits != UART_CFG_DATA_BITS_8 ||
      (line->flow_ctrl != UART_CFG_FLOW_CTRL_NONE && line->flow_ctrl != UART_CFG_FLOW_CTRL_RTS_CTS)) {
    return -ENOTSUP;
  }
  uarte_data *d = data_of(dev);
  unsigned int key = irq_lock();
  d->line = *line;
  apply_line(cfg_of(dev), *line);
  irq_unlock(key);
  return 0;
}

int uarte_config_get(const device *dev, uart_config *line) {
  *line = data_of(dev)->line;
  return 0;
}

/* Power actions: suspending stops a running transmission and reception
 * (their events follow) and disables the UARTE. */
int uarte_pm_action(const device *dev, pm_device_action action) {
  uarte_data *d = data_of(dev);
  const soc_uarte_regs &r = cfg_of(dev)->regs;
  unsigned int key = irq_lock();
  switch (action) {
    case PM_DEVICE_ACTION_SUSPEND:
      tx_stop_locked(dev);
      rx_stop_locked(dev);
      set(d, kSuspended);
      r.ENABLE().write(SOC_UARTE_ENABLE_DISABLED);
      break;
    case PM_DEVICE_ACTION_RESUME:
      r.ENABLE().write(SOC_UARTE_ENABLE_ENABLED);
      clear(d, kSuspended);
      break;
    default:
      irq_unlock(key);
      return -ENOTSUP;
  }
  irq_unlock(key);
  return 0;
}

/* Device init: takes the UARTE from whatever state a previous run left,
 * sets pins and line, enables it and its interrupt. */
int uarte_init(const device *dev) {
  const uarte_config *c = cfg_of(dev);
  uarte_data *d = data_of(dev);
  const soc_uarte_regs &r = c->regs;
  *d = uarte_data{};
  d->dev = dev;
  d->line = c->line;
  d->rx_timeout_us = SYS_FOREVER_US;
  k_timer_init(&d->rx_timer, rx_timer_expired, nullptr);
  k_timer_user_data_set(&d->rx_timer, const_cast<device *>(dev));
  k_timer_init(&d->tx_timer, tx_timer_expired, nullptr);
  k_timer_user_data_set(&d->tx_timer, const_cast<device *>(dev));
  if (dev->pm != nullptr) {
    dev->pm->state = PM_DEVICE_STATE_ACTIVE;
  }

  r.INTENCLR().write(0xFFFFFFFF);
  r.TASKS_STOPTX().write(1);
  r.TASKS_STOPRX().write(1);
  for (soc_reg_t ev : {r.EVENTS_RXDRDY(), r.EVENTS_ENDRX(), r.EVENTS_ENDTX(), r.EVENTS_ERROR(), r.EVENTS_RXTO(),
                       r.EVENTS_RXSTARTED(), r.EVENTS_TXSTARTED(), r.EVENTS_TXSTOPPED()}) {
    ev.write(0);
  }
  r.ERRORSRC().write(0);
  r.PSEL_TXD().write(psel(c->pin_tx));
  r.PSEL_RXD().write(psel(c->pin_rx));
  r.PSEL_RTS().write(psel(c->pin_rts));
  r.PSEL_CTS().write(psel(c->pin_cts));
  apply_line(c, c->line);
  r.ENABLE().write(SOC_UARTE_ENABLE_ENABLED);

  irq_connect_dynamic(c->irq, kIrqPriority, uarte_isr, dev, 0);
  NVIC_ClearPendingIRQ(c->irq);
  r.INTENSET().write(kIntMask);
  irq_enable(c->irq);
  return 0;
}

const uart_driver_api kUarteApi = {
    uarte_callback_set, uarte_tx,       uarte_tx_abort,    uarte_rx_enable,   uarte_rx_buf_rsp, uarte_rx_disable,
    nullptr,            nullptr,        uarte_err_check,   uarte_configure,   uarte_config_get,
};

const uarte_config kUart0Config = {
    SOC_UARTE0_NS, SOC_IRQ_UARTE0, 27, 26, 14, 15,
    {115200, UART_CFG_PARITY_NONE, UART_CFG_STOP_BITS_1, UART_CFG_DATA_BITS_8, UART_CFG_FLOW_CTRL_RTS_CTS},
};
const uarte_config kUart1Config = {
    SOC_UARTE1_NS, SOC_IRQ_UARTE1, 1, 0, kNoPin, kNoPin,
    {1000000, UART_CFG_PARITY_NONE, UART_CFG_STOP_BITS_1, UART_CFG_DATA_BITS_8, UART_CFG_FLOW_CTRL_NONE},
};

uarte_data g_uart0_data;
uarte_data g_uart1_data;

}  // namespace

PM_DEVICE_DEFINE(uart0, uarte_pm_action);
PM_DEVICE_DEFINE(uart1, uarte_pm_action);
DEVICE_DEFINE(uart0, "uart0", uarte_init, PM_DEVICE_GET(uart0), &g_uart0_data, &kUart0Config, PRE_KERNEL_1, 40,
              &kUarteApi);
DEVICE_DEFINE(uart1, "uart1", uarte_init, PM_DEVICE_GET(uart1), &g_uart1_data, &kUart1Config, PRE_KERNEL_1, 40,
              &kUarteApi);

/* ---------------------------------------------------------- the API */

int uart_callback_set(const device *dev, uart_callback_t cb, void *user_data) {
  auto *api = api_of(dev);
  return api->callback_set ? api->callback_set(dev, cb, user_data) : -ENOSYS;
}

int uart_tx(const device *dev, const uint8_t *buf, size_t len, int32_t timeout_us) {
  auto *api = api_of(dev);
  return api->tx ? api->tx(dev, buf, len, timeout_us) : -ENOSYS;
}

int uart_tx_abort(const device *dev) {
  auto *api = api_of(dev);
  return api->tx_abort ? api->tx_abort(dev) : -ENOSYS;
}

int uart_rx_enable(const device *dev, uint8_t *buf, size_t len, int32_t timeout_us) {
  auto *api = api_of(dev);
  return api->rx_enable ? api->rx_enable(dev, buf, len, timeout_us) : -ENOSYS;
}

int uart_rx_buf_rsp(const device *dev, uint8_t *buf, size_t len) {
  auto *api = api_of(dev);
  return api->rx_buf_rsp ? api->rx_buf_rsp(dev, buf, len) : -ENOSYS;
}

int uart_rx_disable(const device *dev) {
  auto *api = api_of(dev);
  return api->rx_disable ? api->rx_disable(dev) : -ENOSYS;
}

int uart_err_check(const device *dev) {
  auto *api = api_of(dev);
  return api->err_check ? api->err_check(dev) : -ENOSYS;
}

int uart_configure(const device *dev, const uart_config *cfg) {
  auto *api = api_of(dev);
  return api->configure ? api->configure(dev, cfg) : -ENOSYS;
}

int uart_config_get(const device *dev, uart_config *cfg) {
  auto *api = api_of(dev);
  return api->config_get ? api->config_get(dev, cfg) : -ENOSYS;
}
