// The asynchronous UART driver on the simulated UARTE, with a socket pair as
// the far end, in virtual time.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "kernel_run_end.h"
#include "rtos/kernel.h"
#include "rtos/uart.h"
#include "sim/uart.h"
#include "soc/regs/uarte.h"
#include "soc/uarte.h"

namespace {

// Holds the test body, since the kernel's entry lambda below has no captures to bring it along.
std::function<void()> g_body;

// Returns the kernel's exit code together with the line of the calling test. The body's references
// to the fixture stay valid, as the kernel has stopped by the time this returns.
test_kernel::run_end run(std::function<void()> body,
                         const std::source_location &where = std::source_location::current()) {
  g_body = std::move(body);
  const int code = rtos_kernel_run(
      [] {
        g_body();
        return 0;
      },
      RTOS_TIME_VIRTUAL);
  return {code, where};
}

// Receive buffers, named in the event log by letter.
constexpr size_t kBufSize = 8;
// Only 8 bytes each, so that a short message already fills one and forces a change of buffers.
uint8_t g_bufs[3][kBufSize];

// Compares start addresses, not contents, so a pointer into the middle of a buffer gives "?" and
// stands out in the log.
std::string name_of(const uint8_t *p) {
  for (int i = 0; i < 3; i++) {
    if (p == g_bufs[i]) {
      return std::string(1, static_cast<char>('A' + i));
    }
  }
  return "?";
}

// Records every event as a line; answers buffer requests from `spare`.
struct Recorder {
  std::vector<std::string> log;
  std::string rx;
  // Buffers are handed out from the front. Once it is empty, requests go unanswered, which is how
  // a test lets reception run out.
  std::vector<uint8_t *> spare;
  std::vector<int64_t> rdy_ticks;

  // The driver takes a plain function, so the recorder comes back through the user pointer given
  // with the callback.
  static void cb(const device *dev, uart_event *evt, void *user) {
    auto *r = static_cast<Recorder *>(user);
    switch (evt->type) {
      case UART_TX_DONE:
        r->log.push_back("done " + std::to_string(evt->data.tx.len));
        break;
      case UART_TX_ABORTED:
        r->log.push_back("aborted " + std::to_string(evt->data.tx.len));
        break;
      case UART_RX_RDY:
        // "rdy A 3 2" means 2 new bytes in buffer A from index 3.
        r->log.push_back("rdy " + name_of(evt->data.rx.buf) + " " + std::to_string(evt->data.rx.offset) + " " +
                         std::to_string(evt->data.rx.len));
        // The buffer pointer is the start of the whole buffer, so the offset has to be added;
        // without it the second report of a buffer would repeat its first bytes.
        r->rx.append(reinterpret_cast<char *>(evt->data.rx.buf) + evt->data.rx.offset, evt->data.rx.len);
        r->rdy_ticks.push_back(k_uptime_ticks());
        break;
      case UART_RX_BUF_REQUEST:
        r->log.push_back("req");
        if (!r->spare.empty()) {
          // The answer is given from inside the callback, so the driver must accept a response
          // while it is still delivering the request.
          EXPECT_EQ(uart_rx_buf_rsp(dev, r->spare.front(), kBufSize), 0);
          r->spare.erase(r->spare.begin());
        }
        break;
      case UART_RX_BUF_RELEASED:
        r->log.push_back("rel " + name_of(evt->data.rx_buf.buf));
        break;
      case UART_RX_DISABLED:
        r->log.push_back("disabled");
        break;
      case UART_RX_STOPPED:
        r->log.push_back("stopped " + std::to_string(evt->data.rx_stop.reason));
        break;
    }
  }
};

using Log = std::vector<std::string>;

class UartAsync : public ::testing::Test {
 protected:
  void SetUp() override {
    // The first descriptor becomes the UART's line and the second is the far end that the tests
    // read and write.
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds_), 0);
    ASSERT_EQ(sim_uart_attach_fd(0, fds_[0], SIM_UART_SOCKET), 0);
  }
  void TearDown() override {
    // The line is detached before its descriptor is closed, so the simulation never works on a
    // closed one.
    sim_uart_detach(0);
    close(fds_[0]);
    close(fds_[1]);
  }

  // The far end sends.
  void peer_send(const std::string &s) { ASSERT_EQ(write(fds_[1], s.data(), s.size()), (ssize_t)s.size()); }
  // What the far end has received so far.
  std::string peer_recv() {
    char buf[256];
    // Doesn't wait: an empty string means that nothing has arrived yet. One call returns at most
    // 256 bytes.
    ssize_t n = recv(fds_[1], buf, sizeof(buf), MSG_DONTWAIT);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
  }
  // Bytes the line has not taken from the far end yet.
  int waiting() {
    int n = -1;
    // Asks the line's own end of the pair, so it counts what the far end has sent and the UART has
    // not read. A failed call leaves -1, which matches none of the expected counts.
    ioctl(fds_[0], FIONREAD, &n);
    return n;
  }

  const device *dev_ = DEVICE_GET(uart0);
  Recorder rec_;
  int fds_[2] = {-1, -1};
};

TEST_F(UartAsync, InstancesConfigureTheChip) {
  run([&] {
    EXPECT_TRUE(device_is_ready(DEVICE_GET(uart0)));
    EXPECT_EQ(device_get_binding("uart1"), DEVICE_GET(uart1));
    soc_uarte_state s{};
    ASSERT_TRUE(soc_uarte_state_get(0, &s));
    EXPECT_EQ(s.enable, 8u);
    EXPECT_EQ(s.psel_txd, 27u);
    EXPECT_EQ(s.psel_rxd, 26u);
    EXPECT_EQ(s.psel_rts, 14u);
    EXPECT_EQ(s.psel_cts, 15u);
    EXPECT_EQ(sim_uart_baudrate(0), 115200u);
    EXPECT_EQ(sim_uart_baudrate(1), 1000000u);

    uart_config cfg{};
    ASSERT_EQ(uart_config_get(dev_, &cfg), 0);
    EXPECT_EQ(cfg.baudrate, 115200u);
    EXPECT_EQ(cfg.parity, UART_CFG_PARITY_NONE);
    EXPECT_EQ(cfg.stop_bits, UART_CFG_STOP_BITS_1);
    EXPECT_EQ(cfg.data_bits, UART_CFG_DATA_BITS_8);
    EXPECT_EQ(cfg.flow_ctrl, UART_CFG_FLOW_CTRL_RTS_CTS);

    // The change must reach the chip, not just the stored configuration, so the simulated line is
    // asked for its rate too.
    cfg.baudrate = 921600;
    EXPECT_EQ(uart_configure(dev_, &cfg), 0);
    EXPECT_EQ(sim_uart_baudrate(0), 921600u);
    uart_config bad = cfg;
    bad.data_bits = UART_CFG_DATA_BITS_7;
    EXPECT_EQ(uart_configure(dev_, &bad), -ENOTSUP);
    bad = cfg;
    bad.baudrate = 12345;
    EXPECT_EQ(uart_configure(dev_, &bad), -ENOTSUP);
    // Both refused configurations must leave the last good one in place, so the rate is still
    // 921600 and not 12345.
    ASSERT_EQ(uart_config_get(dev_, &cfg), 0);
    EXPECT_EQ(cfg.baudrate, 921600u);
  });
}

TEST_F(UartAsync, BytesSplitAcrossRequestedBuffers) {
  run([&] {
    ASSERT_EQ(uart_callback_set(dev_, Recorder::cb, &rec_), 0);
    // Two spares answer the first two requests, and the third stays open. The 19 bytes therefore
    // spread over the buffers as 8 + 8 + 3.
    rec_.spare = {g_bufs[1], g_bufs[2]};
    ASSERT_EQ(uart_rx_enable(dev_, g_bufs[0], kBufSize, 2000), 0);
    EXPECT_EQ(uart_rx_enable(dev_, g_bufs[0], kBufSize, 2000), -EBUSY);
    peer_send("0123456789abcdefXYZ");
    k_sleep(K_MSEC(10));
    EXPECT_EQ(rec_.rx, "0123456789abcdefXYZ");
    // The next buffer is requested as soon as one becomes current, ahead of its data, so reception
    // can move on without a gap. The last 3 bytes don't fill C and are reported by the 2000 us
    // time-out.
    EXPECT_EQ(rec_.log, (Log{"req", "rdy A 0 8", "rel A", "req", "rdy B 0 8", "rel B", "req", "rdy C 0 3"}));
    rec_.log.clear();
    EXPECT_EQ(uart_rx_disable(dev_), 0);
    k_sleep(K_MSEC(1));
    // No further "rdy C", because its 3 bytes were already reported and a disable only hands over
    // what is new.
    EXPECT_EQ(rec_.log, (Log{"rel C", "disabled"}));
    EXPECT_EQ(uart_rx_disable(dev_), -EFAULT);
  });
}

TEST_F(UartAsync, InactivityTimeoutReportsWhatArrived) {
  run([&] {
    uart_callback_set(dev_, Recorder::cb, &rec_);
    ASSERT_EQ(uart_rx_enable(dev_, g_bufs[0], kBufSize, 2000), 0);
    const int64_t t0 = k_uptime_ticks();
    peer_send("abc");
    // 5 ms is longer than the 2 ms time-out, so "abc" is reported before "de" is sent. The buffer
    // isn't full and stays in use, which is why the second report starts at offset 3.
    k_sleep(K_MSEC(5));
    peer_send("de");
    k_sleep(K_MSEC(5));
    EXPECT_EQ(rec_.log, (Log{"req", "rdy A 0 3", "rdy A 3 2"}));
    ASSERT_EQ(rec_.rdy_ticks.size(), 2u);
    // Exact equality works because the clock is virtual: time moves only as the kernel sleeps,
    // whatever the load of the host.
    EXPECT_EQ(rec_.rdy_ticks[0] - t0, k_us_to_ticks_ceil64(2000));
    EXPECT_EQ(rec_.rx, "abcde");
    // The disable finishes through events, so the body sleeps before it ends to let them reach the
    // recorder while the kernel still runs.
    uart_rx_disable(dev_);
    k_sleep(K_MSEC(1));
  });
}

TEST_F(UartAsync, WithoutNextBufferReceptionEndsAndTheFarEndIsHeldBack) {
  run([&] {
    uart_callback_set(dev_, Recorder::cb, &rec_);
    // With no time-out and no spare buffer, only the full buffer can cause a report. Of the 14
    // bytes, 8 are taken and 6 must stay with the sender instead of being lost.
    ASSERT_EQ(uart_rx_enable(dev_, g_bufs[0], kBufSize, SYS_FOREVER_US), 0);
    peer_send("0123456789ABCD");
    k_sleep(K_MSEC(50));
    EXPECT_EQ(rec_.log, (Log{"req", "rdy A 0 8", "rel A", "disabled"}));
    EXPECT_EQ(waiting(), 6);  // still in the socket
    // Reception has ended, so it is too late to answer the request; only a new enable helps.
    EXPECT_EQ(uart_rx_buf_rsp(dev_, g_bufs[1], kBufSize), -EACCES);

    rec_.log.clear();
    ASSERT_EQ(uart_rx_enable(dev_, g_bufs[1], kBufSize, 2000), 0);
    k_sleep(K_MSEC(10));
    EXPECT_EQ(rec_.log, (Log{"req", "rdy B 0 6"}));
    // The two receptions join without a missing or doubled byte, although the line was off in
    // between.
    EXPECT_EQ(rec_.rx, "0123456789ABCD");
    EXPECT_EQ(waiting(), 0);
    uart_rx_disable(dev_);
    k_sleep(K_MSEC(1));
  });
}

TEST_F(UartAsync, DisableReleasesBothBuffers) {
  run([&] {
    uart_callback_set(dev_, Recorder::cb, &rec_);
    // Answers the first request, so B is already queued while A fills, and a third buffer has
    // nowhere to go.
    rec_.spare = {g_bufs[1]};
    EXPECT_EQ(uart_rx_disable(dev_), -EFAULT);
    ASSERT_EQ(uart_rx_enable(dev_, g_bufs[0], kBufSize, SYS_FOREVER_US), 0);
    peer_send("xyz");
    k_sleep(K_MSEC(5));
    EXPECT_EQ(uart_rx_buf_rsp(dev_, g_bufs[2], kBufSize), -EBUSY);  // B already waits
    ASSERT_EQ(uart_rx_disable(dev_), 0);
    k_sleep(K_MSEC(1));
    // There is no time-out here, so the 3 bytes are reported only because of the disable. The data
    // comes before its buffer's release, and "disabled" comes last, when the driver holds neither
    // buffer.
    EXPECT_EQ(rec_.log, (Log{"req", "rdy A 0 3", "rel A", "rel B", "disabled"}));
  });
}

TEST_F(UartAsync, TransmitDoneAbortAndTimeout) {
  run([&] {
    uart_callback_set(dev_, Recorder::cb, &rec_);
    // Static, because uart_tx returns before the bytes are sent and they must stay valid until the
    // event.
    static const uint8_t kHello[] = {'h', 'e', 'l', 'l', 'o'};
    EXPECT_EQ(uart_tx_abort(dev_), -EFAULT);
    ASSERT_EQ(uart_tx(dev_, kHello, sizeof(kHello), SYS_FOREVER_US), 0);
    k_sleep(K_MSEC(1));
    EXPECT_EQ(rec_.log, (Log{"done 5"}));
    EXPECT_EQ(peer_recv(), "hello");

    // A far end that does not read: the socket fills and the line stalls.
    static uint8_t junk[4096];
    // Sends from the UART's own end until the socket takes no more. The next transfer then can't
    // hand over a single byte, so it stays pending until it is aborted or times out.
    while (send(fds_[0], junk, sizeof(junk), MSG_DONTWAIT) > 0) {
    }
    struct Case {
      int32_t timeout_us;
      bool abort;  // else the time-out ends it
    };
    for (const Case &c : {Case{SYS_FOREVER_US, true}, Case{1000, false}}) {
      rec_.log.clear();
      ASSERT_EQ(uart_tx(dev_, kHello, sizeof(kHello), c.timeout_us), 0);
      // One transfer at a time: the second is refused and must not disturb the first, which still
      // gives exactly one event.
      EXPECT_EQ(uart_tx(dev_, kHello, sizeof(kHello), c.timeout_us), -EBUSY);
      // 20 ms is far beyond the 1000 us time-out, so that case has ended by itself by now, while
      // the endless one must have logged nothing.
      k_sleep(K_MSEC(20));
      if (c.abort) {
        EXPECT_EQ(rec_.log, Log{});
        EXPECT_EQ(uart_tx_abort(dev_), 0);
      }
      k_sleep(K_MSEC(1));
      EXPECT_EQ(rec_.log, (Log{"aborted 0"})) << "timeout " << c.timeout_us;
    }
  });
}

TEST_F(UartAsync, SuspendedUartNeitherSendsNorReceives) {
  run([&] {
    uart_callback_set(dev_, Recorder::cb, &rec_);
    ASSERT_EQ(uart_rx_enable(dev_, g_bufs[0], kBufSize, 2000), 0);
    EXPECT_EQ(pm_device_action_run(dev_, PM_DEVICE_ACTION_SUSPEND), 0);
    EXPECT_EQ(pm_device_action_run(dev_, PM_DEVICE_ACTION_SUSPEND), -EALREADY);
    k_sleep(K_MSEC(1));
    // A suspend ends a running reception like a disable does, with the buffer given back, so the
    // owner isn't left waiting for it.
    EXPECT_EQ(rec_.log, (Log{"req", "rel A", "disabled"}));
    soc_uarte_state s{};
    soc_uarte_state_get(0, &s);
    EXPECT_EQ(s.enable, 0u);

    static const uint8_t kByte[] = {'!'};
    EXPECT_EQ(uart_tx(dev_, kByte, 1, SYS_FOREVER_US), -EBUSY);
    EXPECT_EQ(uart_rx_enable(dev_, g_bufs[0], kBufSize, 2000), -EBUSY);
    peer_send("late");
    k_sleep(K_MSEC(10));
    // The bytes stay in the socket while the UART is off, neither read nor dropped, and arrive
    // after the resume.
    EXPECT_EQ(waiting(), 4);

    rec_.log.clear();
    EXPECT_EQ(pm_device_action_run(dev_, PM_DEVICE_ACTION_RESUME), 0);
    EXPECT_EQ(pm_device_action_run(dev_, PM_DEVICE_ACTION_RESUME), -EALREADY);
    // A resume does not restart the reception that the suspend ended; it has to be enabled again
    // with a buffer.
    ASSERT_EQ(uart_rx_enable(dev_, g_bufs[1], kBufSize, 2000), 0);
    ASSERT_EQ(uart_tx(dev_, kByte, 1, SYS_FOREVER_US), 0);
    k_sleep(K_MSEC(10));
    // The received bytes are there at once but are reported only after 2 ms of silence, so the end
    // of the transmission comes first.
    EXPECT_EQ(rec_.log, (Log{"req", "done 1", "rdy B 0 4"}));
    EXPECT_EQ(peer_recv(), "!");
    uart_rx_disable(dev_);
    k_sleep(K_MSEC(1));
  });
}

TEST_F(UartAsync, LineErrorStopsReception) {
  run([&] {
    uart_callback_set(dev_, Recorder::cb, &rec_);
    EXPECT_EQ(uart_err_check(dev_), 0);
    ASSERT_EQ(uart_rx_enable(dev_, g_bufs[0], kBufSize, 2000), 0);
    peer_send("ab");
    // Longer than the time-out, so "ab" is reported before the error and the stop has no data left
    // to deliver. The error then ends reception by itself, without a call to disable.
    k_sleep(K_MSEC(5));
    sim_uart_inject_error(0, UART_ERROR_FRAMING);
    k_sleep(K_MSEC(1));
    EXPECT_EQ(rec_.log, (Log{"req", "rdy A 0 2", "stopped 4", "rel A", "disabled"}));
    EXPECT_EQ(uart_err_check(dev_), UART_ERROR_FRAMING);
    // Reading the errors clears them, so a caller that needs the value twice has to keep it.
    EXPECT_EQ(uart_err_check(dev_), 0);
  });
}

// A pty with no client holds the output until a terminal opens the slave.
TEST(UartAsyncPty, OutputWaitsForALateClient) {
  int master = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  ASSERT_EQ(sim_uart_attach_fd(1, master, SIM_UART_PTY), 0);
  Recorder rec;
  std::string got;
  run([&] {
    const device *dev = DEVICE_GET(uart1);
    uart_callback_set(dev, Recorder::cb, &rec);
    static const uint8_t kReady[] = {'R', 'e', 'a', 'd', 'y', '\n'};
    ASSERT_EQ(uart_tx(dev, kReady, sizeof(kReady), SYS_FOREVER_US), 0);
    k_sleep(K_MSEC(100));
    // Without a client the transfer must stay open: neither finished, which would mean lost
    // output, nor aborted.
    EXPECT_EQ(rec.log, Log{});

    int slave = open(ptsname(master), O_RDWR | O_NOCTTY);
    ASSERT_GE(slave, 0);
    // The wait is bounded at 100 rounds of 10 ms, so a transfer that never ends fails the check
    // below instead of hanging the test.
    for (int i = 0; i < 100 && rec.log.empty(); i++) {
      k_sleep(K_MSEC(10));
    }
    EXPECT_EQ(rec.log, (Log{"done 6"}));
    pollfd p{slave, POLLIN, 0};
    // This time-out is 5 seconds of host time, unlike the sleeps, because the terminal's data
    // comes through the host's kernel.
    ASSERT_EQ(poll(&p, 1, 5000), 1);
    char buf[16];
    ssize_t n = read(slave, buf, sizeof(buf));
    got.assign(buf, n > 0 ? static_cast<size_t>(n) : 0);
    close(slave);
  });
  sim_uart_detach(1);
  close(master);
  EXPECT_EQ(got, "Ready\n");
}

// A transfer the far end takes at once has ended (ENDTX) when the STARTTX
// write returns, as a polled console expects of a UART that sends at its
// baud rate, however late the host schedules the line's worker.
TEST(UartLine, TransferTheFarEndTakesEndsWithStartTx) {
  struct Case {
    const char *far_end;
    sim_uart_kind kind;
  };
  for (const Case &c : {Case{"socket", SIM_UART_SOCKET}, Case{"pipe", SIM_UART_FILE}}) {
    int fds[2];
    ASSERT_EQ(c.kind == SIM_UART_SOCKET ? socketpair(AF_UNIX, SOCK_STREAM, 0, fds) : pipe(fds), 0);
    // Either end of a socket pair can send, but only the second descriptor of a pipe can be
    // written, so line and far end swap places for the pipe.
    const int line_fd = c.kind == SIM_UART_SOCKET ? fds[0] : fds[1];
    const int peer_fd = c.kind == SIM_UART_SOCKET ? fds[1] : fds[0];
    ASSERT_EQ(sim_uart_attach_fd(1, line_fd, c.kind), 0);
    constexpr int kTransfers = 50;
    static const char kLine[] = "Firmware version 1\r\n";
    run([&] {
      // Works on the registers directly, without the driver, so no interrupt handler can help the
      // transfer along or clear its event.
      const soc_uarte_regs &u = SOC_UARTE1_S;
      u.ENABLE().write(SOC_UARTE_ENABLE_ENABLED);
      for (int i = 0; i < kTransfers; i++) {
        // Cleared before each start, or the event of the previous transfer would still read 1 and
        // the check would pass without any transfer.
        u.EVENTS_ENDTX().write(0);
        u.TXD_PTR().write(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(kLine)));
        // Leaves out the terminating zero of the string: 20 bytes go out per transfer.
        u.TXD_MAXCNT().write(sizeof(kLine) - 1);
        u.TASKS_STARTTX().write(1);
        ASSERT_EQ(u.EVENTS_ENDTX().read(), 1u) << c.far_end << ", transfer " << i;
      }
      u.ENABLE().write(0);
    });
    sim_uart_detach(1);
    std::string got(kTransfers * (sizeof(kLine) - 1), '\0');
    // One read must return all 50 * 20 = 1000 bytes, which works because every transfer had ended
    // before the line was detached, leaving the bytes queued at the far end.
    EXPECT_EQ(read(peer_fd, got.data(), got.size()), static_cast<ssize_t>(got.size())) << c.far_end;
    EXPECT_EQ(got.substr(0, sizeof(kLine) - 1), kLine) << c.far_end;
    close(fds[0]);
    close(fds[1]);
  }
}

// A driver without an operation answers -ENOSYS for it.
TEST(UartAsyncApi, MissingOperationsSayNotImplemented) {
  // All operations are null, so each wrapper has to check its entry before calling it.
  static const uart_driver_api api = {};
  static device_state state = {true, 0};
  static const device dev = {"bare", nullptr, &api, &state, nullptr, nullptr, nullptr, nullptr};
  uint8_t buf[4];
  uart_config cfg{};
  // The calls are made while this list is built. Their arguments vary and some are null, yet the
  // missing operation is what each one must report.
  for (int result : {uart_callback_set(&dev, nullptr, nullptr), uart_tx(&dev, buf, 1, 0), uart_tx_abort(&dev),
                     uart_rx_enable(&dev, buf, 4, 0), uart_rx_buf_rsp(&dev, buf, 4), uart_rx_disable(&dev),
                     uart_err_check(&dev), uart_configure(&dev, &cfg), uart_config_get(&dev, &cfg)}) {
    EXPECT_EQ(result, -ENOSYS);
  }
}

}  // namespace
