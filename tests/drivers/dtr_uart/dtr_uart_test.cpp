// The DTR/RI UART driver on its own: its events to the user, held
// transmissions, reception across DTR changes and power management, with
// uart0's far end on a socket pair and DTR driven on the simulated GPIO.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "dtr_uart.h"
#include "kernel_run_end.h"
#include "rtos/kernel.h"
#include "sim/uart.h"
#include "soc/gpio.h"
#include "soc/memmap.h"
#include "uart_refusal.h"

namespace {

constexpr uint32_t kDtrPin = 31;
constexpr uint32_t kRiPin = 30;
constexpr size_t kBufSize = 16;
uint8_t g_bufs[2][kBufSize];

std::function<void()> g_body;

test_kernel::run_end run(std::function<void()> body, rtos_time_mode mode = RTOS_TIME_VIRTUAL,
                         const std::source_location &where = std::source_location::current()) {
  g_body = std::move(body);
  const int code = rtos_kernel_run(
      [] {
        g_body();
        return 0;
      },
      mode);
  return {code, where};
}

/* The user's view: every event as a line; buffer requests answered from spare. */
struct user_log {
  std::vector<std::string> events;
  std::string rx;
  std::vector<uint8_t *> spare;

  static std::string name(const uint8_t *p) {
    return p == g_bufs[0] ? "A" : p == g_bufs[1] ? "B" : "?";
  }
  static void cb(const device *dev, uart_event *evt, void *user) {
    auto *u = static_cast<user_log *>(user);
    switch (evt->type) {
      case UART_TX_DONE:
        u->events.push_back("done " + std::to_string(evt->data.tx.len));
        break;
      case UART_TX_ABORTED:
        u->events.push_back("aborted " + std::to_string(evt->data.tx.len));
        break;
      case UART_RX_RDY:
        u->rx.append(reinterpret_cast<char *>(evt->data.rx.buf) + evt->data.rx.offset, evt->data.rx.len);
        break;
      case UART_RX_BUF_REQUEST:
        u->events.push_back("req");
        if (!u->spare.empty()) {
          uint8_t *buf = u->spare.front();
          u->spare.erase(u->spare.begin());  // the answer may raise the next request at once
          EXPECT_EQ(uart_rx_buf_rsp(dev, buf, kBufSize), 0);
        }
        break;
      case UART_RX_BUF_RELEASED:
        u->events.push_back("rel " + name(evt->data.rx_buf.buf));
        break;
      case UART_RX_DISABLED:
        u->events.push_back("disabled");
        break;
      case UART_RX_STOPPED:
        u->events.push_back("stopped");
        break;
    }
  }
};

class DtrUart : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds_), 0);
    ASSERT_EQ(sim_uart_attach_fd(0, fds_[0], SIM_UART_SOCKET), 0);
    set_dtr(true);
  }
  void TearDown() override {
    sim_uart_detach(0);
    close(fds_[0]);
    close(fds_[1]);
  }
  static void set_dtr(bool asserted) { soc_gpio_input_set(kDtrPin, !asserted); }
  static bool ri_active() { return !soc_gpio_level(kRiPin); }
  static pm_device_state uart0_state() {
    pm_device_state s = PM_DEVICE_STATE_ACTIVE;
    pm_device_state_get(DEVICE_GET(uart0), &s);
    return s;
  }
  /* The driver up with the user's callback; DTR settled. */
  void start() {
    ASSERT_TRUE(device_is_ready(dev_));
    ASSERT_EQ(uart_callback_set(dev_, user_log::cb, &user_), 0);
    k_msleep(200);
  }
  std::string peer_recv() {
    char buf[256];
    ssize_t n = recv(fds_[1], buf, sizeof(buf), MSG_DONTWAIT);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
  }

  const device *dev_ = DEVICE_GET(dtr_uart);
  user_log user_;
  int fds_[2] = {-1, -1};
};

TEST_F(DtrUart, HeldTransmissionGoesOutOnAssertionAndOnlyOne) {
  static const uint8_t kFirst[] = "first";
  static const uint8_t kSecond[] = "second";
  run([&] {
    start();
    EXPECT_FALSE(ri_active());
    set_dtr(false);
    k_msleep(200);
    EXPECT_EQ(uart0_state(), PM_DEVICE_STATE_SUSPENDED);

    EXPECT_EQ(uart_tx(dev_, kFirst, 5, SYS_FOREVER_US), 0);
    EXPECT_TRUE(ri_active());
    EXPECT_EQ(uart_tx(dev_, kSecond, 6, SYS_FOREVER_US), -EBUSY);
    k_msleep(100);
    EXPECT_EQ(peer_recv(), "");

    set_dtr(true);
    k_msleep(100);
    EXPECT_EQ(uart0_state(), PM_DEVICE_STATE_ACTIVE);
    EXPECT_EQ(peer_recv(), "first");
    EXPECT_FALSE(ri_active());
    EXPECT_EQ(user_.events, (std::vector<std::string>{"done 5"}));

    // A held transmission that is aborted comes back with nothing sent.
    set_dtr(false);
    k_msleep(200);
    EXPECT_EQ(uart_tx(dev_, kSecond, 6, SYS_FOREVER_US), 0);
    EXPECT_EQ(uart_tx_abort(dev_), 0);
    EXPECT_EQ(user_.events.back(), "aborted 0");
    EXPECT_EQ(uart_tx(dev_, nullptr, 0, SYS_FOREVER_US), 0);
    EXPECT_EQ(user_.events.back(), "done 0");
  });
}

TEST_F(DtrUart, ReceptionFollowsDtrAndPowerManagement) {
  run([&] {
    start();
    set_dtr(false);
    k_msleep(200);
    // Enabled while DTR is deasserted: the buffer comes back at once.
    ASSERT_EQ(uart_rx_enable(dev_, g_bufs[0], kBufSize, 1000), 0);
    EXPECT_EQ(user_.events, (std::vector<std::string>{"rel A"}));
    EXPECT_EQ(uart_rx_enable(dev_, g_bufs[0], kBufSize, 1000), -EBUSY);

    // Assertion asks for a buffer and reception starts with it.
    user_.events.clear();
    user_.spare = {g_bufs[1]};
    set_dtr(true);
    k_msleep(100);
    ASSERT_FALSE(user_.events.empty());
    EXPECT_EQ(user_.events.front(), "req");
    ASSERT_EQ(write(fds_[1], "hello", 5), 5);
    k_msleep(50);
    EXPECT_EQ(user_.rx, "hello");

    // Suspending the device acts as a deassertion; the user's reception
    // is kept as enabled and nothing is reported disabled.
    user_.events.clear();
    ASSERT_EQ(pm_device_action_run(dev_, PM_DEVICE_ACTION_SUSPEND), 0);
    EXPECT_EQ(uart0_state(), PM_DEVICE_STATE_SUSPENDED);
    EXPECT_EQ(std::count(user_.events.begin(), user_.events.end(), "disabled"), 0);

    // Resuming with DTR deasserted leaves the UART off.
    set_dtr(false);
    k_msleep(100);
    ASSERT_EQ(pm_device_action_run(dev_, PM_DEVICE_ACTION_RESUME), 0);
    EXPECT_EQ(uart0_state(), PM_DEVICE_STATE_SUSPENDED);

    // A buffer request nobody answers ends reception with "disabled".
    user_.events.clear();
    set_dtr(true);
    k_msleep(100);
    EXPECT_EQ(user_.events, (std::vector<std::string>{"req", "disabled"}));
    EXPECT_EQ(uart_rx_disable(dev_), -EALREADY);
  });
}

// The real UART refuses the restart of reception on assertion as busy: the
// user is told reception is disabled and can enable it again, and it runs.
TEST_F(DtrUart, BusyRestartOnAssertionLetsTheUserEnableAgain) {
  EXPECT_EQ(run([&] {
    start();
    set_dtr(false);
    k_msleep(200);
    ASSERT_EQ(uart_rx_enable(dev_, g_bufs[0], kBufSize, 1000), 0);
    user_.events.clear();
    user_.spare = {g_bufs[1]};
    uart_refusal::arm(DEVICE_GET(uart0), 1, -EBUSY);
    set_dtr(true);
    k_msleep(100);
    uart_refusal::disarm();
    EXPECT_EQ(user_.events, (std::vector<std::string>{"req", "rel B", "disabled"}));
    ASSERT_EQ(uart_rx_enable(dev_, g_bufs[0], kBufSize, 1000), 0);
    ASSERT_EQ(write(fds_[1], "hello", 5), 5);
    k_msleep(50);
    EXPECT_EQ(user_.rx, "hello");
  }), 0);
}

/* Waits, bounded, until the user has seen the event. */
bool wait_event(const user_log &u, const std::string &event) {
  for (int i = 0; i < 2000; i++) {
    if (std::find(u.events.begin(), u.events.end(), event) != u.events.end()) {
      return true;
    }
    k_msleep(1);
  }
  return false;
}

// DTR asserted again while the real UART's reception is still stopping (its
// interrupt held off): the restart is refused as busy, and the user is told
// "disabled" only when the real UART reports it, then enables again. Real
// time: virtual time does not pass while the UART's interrupt is pending.
TEST_F(DtrUart, BusyRestartWhileTheRealReceptionStillStops) {
  EXPECT_EQ(run([&] {
    start();
    ASSERT_EQ(uart_rx_enable(dev_, g_bufs[0], kBufSize, 1000), 0);
    irq_disable(SOC_IRQ_UARTE0);
    set_dtr(false);
    for (int i = 0; i < 2000 && uart0_state() != PM_DEVICE_STATE_SUSPENDED; i++) {
      k_msleep(1);
    }
    ASSERT_EQ(uart0_state(), PM_DEVICE_STATE_SUSPENDED);
    user_.events.clear();
    user_.spare = {g_bufs[1]};
    set_dtr(true);
    ASSERT_TRUE(wait_event(user_, "rel B"));
    irq_enable(SOC_IRQ_UARTE0);
    // Reception ends when the real UART says so: its buffer comes back,
    // then "disabled", once.
    ASSERT_TRUE(wait_event(user_, "rel A"));
    ASSERT_TRUE(wait_event(user_, "disabled"));
    EXPECT_EQ(user_.events, (std::vector<std::string>{"req", "rel B", "rel A", "disabled"}));
    ASSERT_EQ(uart_rx_enable(dev_, g_bufs[0], kBufSize, 1000), 0);
    ASSERT_EQ(write(fds_[1], "hello", 5), 5);
    for (int i = 0; i < 2000 && user_.rx.size() < 5; i++) {
      k_msleep(1);
    }
    EXPECT_EQ(user_.rx, "hello");
  }, RTOS_TIME_REAL), 0);
}

}  // namespace
