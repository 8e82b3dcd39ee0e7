// The AT channel end to end in one process: the AT host over the UART pipe
// over the DTR UART over the simulated UARTE, whose far end is a socket
// pair; DTR driven and RI observed on the simulated GPIO port; virtual time.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "app_test_env.h"
#include "cv_uart_handler.h"
#include "dtr_uart.h"
#include "rtos/device.h"
#include "rtos/uart.h"
#include "sim/uart.h"
#include "soc/gpio.h"
#include "log_capture.h"
#include "uart_refusal.h"

namespace {

using namespace app_test;

constexpr uint32_t kDtrPin = 31;
constexpr uint32_t kRiPin = 30;

/* RI as the host sees it, with a one-shot hook on its next change. */
struct ri_watch {
  std::vector<bool> active;  // every change: true = asserted (low)
  std::function<void()> on_change;
};
ri_watch g_ri;

void ri_observer(void *, uint32_t pin, bool level) {
  if (pin != kRiPin) {
    return;
  }
  g_ri.active.push_back(!level);
  if (auto hook = std::exchange(g_ri.on_change, nullptr)) {
    hook();
  }
}

/* The data-mode consumer of the test command "AT#XTDATA=<len>". */
struct consumer_log {
  std::string payload;
  std::vector<std::pair<int, uint8_t>> pieces;  // length, flags
  int exits = 0;
  std::vector<uint8_t> exit_flags;
  /* What the next sends return, in order (a piece taken whole after that);
   * a returned error or 0 takes nothing. */
  std::vector<int> script;
};
consumer_log g_consumer;

int consumer(uint8_t op, const uint8_t *data, int len, uint8_t flags) {
  if (op == DATAMODE_SEND) {
    if (!g_consumer.script.empty()) {
      const int ret = g_consumer.script.front();
      g_consumer.script.erase(g_consumer.script.begin());
      if (ret <= 0) {
        return ret;
      }
    }
    g_consumer.payload.append(reinterpret_cast<const char *>(data), static_cast<size_t>(len));
    g_consumer.pieces.emplace_back(len, flags);
    return len;
  }
  g_consumer.exits++;
  g_consumer.exit_flags.push_back(flags);
  return 0;
}

int handle_test_data(at_parser_cmd_type, at_parser *parser, uint32_t) {
  uint32_t len = 0;
  int err = at_parser_uint32_get(parser, 1, &len);
  return err != 0 ? err : enter_datamode(consumer, len);
}

/* Random bytes without "+++" and not ending in "+". */
std::string payload_of(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++) {
    s[i] = static_cast<char>(rng() % 4 == 0 ? '+' : rng() & 0xFF);
    if (i >= 2 && s[i] == '+' && s[i - 1] == '+' && s[i - 2] == '+') {
      s[i] = 'p';
    }
  }
  if (s.back() == '+') {
    s.back() = 'e';
  }
  return s;
}

/* AT#XTSTALL: holds the AT host (the pipe's reader) until released. */
k_sem g_stall;
int handle_test_stall(at_parser_cmd_type, at_parser *, uint32_t) {
  k_sem_take(&g_stall, K_FOREVER);
  return 0;
}

class Serial : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_all();
    modem.custom = {{"AT+IPR", handle_at_ipr}, {"AT#XDATACTRL", handle_at_datactrl}, {"AT#XTDATA", handle_test_data},
                    {"AT#XTSTALL", handle_test_stall}};
    k_sem_init(&g_stall, 0, 1);
    g_ri = ri_watch{};
    g_consumer = consumer_log{};
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds_), 0);
    ASSERT_EQ(sim_uart_attach_fd(0, fds_[0], SIM_UART_SOCKET), 0);
    set_dtr(true);
    soc_gpio_set_output_observer(ri_observer, nullptr);
  }
  void TearDown() override {
    soc_gpio_set_output_observer(nullptr, nullptr);
    sim_uart_detach(0);
    close(fds_[0]);
    close(fds_[1]);
  }

  static void set_dtr(bool asserted) { soc_gpio_input_set(kDtrPin, !asserted); }
  static bool ri_active() { return !soc_gpio_level(kRiPin); }

  void host_send(const std::string &s) {
    size_t off = 0;
    while (off < s.size()) {
      ssize_t n = write(fds_[1], s.data() + off, s.size() - off);
      ASSERT_GT(n, 0);
      off += static_cast<size_t>(n);
    }
  }
  std::string host_recv() {
    std::string out;
    char buf[1024];
    for (;;) {
      ssize_t n = recv(fds_[1], buf, sizeof(buf), MSG_DONTWAIT);
      if (n <= 0) {
        return out;
      }
      out.append(buf, static_cast<size_t>(n));
    }
  }
  std::string settle(int ms = 300) {
    k_msleep(ms);
    return host_recv();
  }
  std::string cmd(const std::string &line) {
    host_send(line + "\r");
    return settle();
  }

  int fds_[2] = {-1, -1};
};

TEST_F(Serial, LineSplitOverManyChunksIsOneCommand) {
  boot([&] {
    EXPECT_EQ(settle(), "Ready\r\n");
    for (char c : std::string("AT+IPR?\r")) {
      host_send(std::string(1, c));
      k_msleep(5);  // past the receive inactivity time-out: one chunk per byte
    }
    EXPECT_EQ(settle(), "\r\n+IPR: 115200\r\n\r\nOK\r\n");
    for (char c : std::string("AT+CFUN?\r")) {
      host_send(std::string(1, c));
      k_msleep(3);
    }
    EXPECT_EQ(settle(), "\r\nOK\r\n");
    ASSERT_FALSE(modem.modem_lines.empty());
    EXPECT_EQ(modem.modem_lines.back(), "AT+CFUN?");
  });
}

TEST_F(Serial, BaudRateAndTimeLimitCommands) {
  boot([&] {
    settle();
    EXPECT_EQ(cmd("AT#XDATACTRL?"), "\r\n#XDATACTRL: 0,56\r\n\r\nOK\r\n");
    EXPECT_EQ(cmd("AT#XDATACTRL=10"), "\r\nERROR\r\n");
    EXPECT_EQ(cmd("AT#XDATACTRL=80"), "\r\nOK\r\n");
    EXPECT_EQ(cmd("AT#XDATACTRL?"), "\r\n#XDATACTRL: 80,56\r\n\r\nOK\r\n");
    EXPECT_EQ(cmd("AT+IPR=?"), "\r\n+IPR: (),(115200,230400,460800,921600,1000000)\r\n\r\nOK\r\n");
    EXPECT_EQ(cmd("AT+IPR=9600"), "\r\nERROR\r\n");
    EXPECT_EQ(cmd("AT+IPR=115200,1"), "\r\nERROR\r\n");
    EXPECT_EQ(sim_uart_baudrate(0), 115200u);

    EXPECT_EQ(cmd("AT+IPR=921600"), "\r\nOK\r\n");
    EXPECT_EQ(sim_uart_baudrate(0), 921600u);
    EXPECT_EQ(cmd("AT+IPR?"), "\r\n+IPR: 921600\r\n\r\nOK\r\n");
    EXPECT_EQ(cv_uart_baudrate, 921600u);  // data mode's minimum follows the rate
    EXPECT_EQ(cmd("AT#XDATACTRL?"), "\r\n#XDATACTRL: 80,15\r\n\r\nOK\r\n");

    cmux_started = true;
    EXPECT_EQ(cmd("AT+IPR=115200"), "\r\nERROR\r\n");
    cmux_started = false;
    EXPECT_EQ(sim_uart_baudrate(0), 921600u);
  });
  // The new rate is not kept over a reset.
  boot([&] {
    settle();
    EXPECT_EQ(cmd("AT+IPR?"), "\r\n+IPR: 115200\r\n\r\nOK\r\n");
  });
}

// The UART refuses to start reception when "AT+IPR" reopens the pipe: the
// open is tried again, then the previous rate is set back, and the host
// always has an answering channel; the refusal is logged.
TEST_F(Serial, RefusedReopenAfterRateChangeKeepsTheChannel) {
  struct row {
    int refusals;
    std::string answer;  // to "AT+IPR=921600"
    uint32_t rate;       // the UART's rate afterwards
  };
  const row rows[] = {
      {1, "\r\nOK\r\n", 921600},                // the second open at the new rate works
      {2, "\r\nOK\r\n\r\nERROR\r\n", 115200},  // both refused: back to the previous rate
      {3, "\r\nOK\r\n\r\nERROR\r\n", 115200},  // and once more there
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.refusals);
    EXPECT_EQ(boot([&] {
      EXPECT_EQ(settle(), "Ready\r\n");
      log_capture::clear();
      uart_refusal::arm(DEVICE_GET(uart0), r.refusals, -EBUSY);
      EXPECT_EQ(cmd("AT+IPR=921600"), r.answer);
      EXPECT_EQ(uart_refusal::g_refused, r.refusals);
      uart_refusal::disarm();
      EXPECT_TRUE(log_capture::contains("Pipe open failed: -16"));
      EXPECT_EQ(sim_uart_baudrate(0), r.rate);
      EXPECT_EQ(cmd("AT+IPR?"), "\r\n+IPR: " + std::to_string(r.rate) + "\r\n\r\nOK\r\n");
    }), 0);
  }
  uart_refusal::disarm();
}

// While the reader stalls, the host goes on sending in small pieces, more
// of them than the receive queue has entries: every byte arrives once the
// reader goes on, in order. A pipe close during a transmission that the
// line holds up keeps the unsent bytes for the next open.
TEST_F(Serial, StalledReaderAndCloseDuringTransmissionLoseNothing) {
  EXPECT_EQ(boot([&] {
    EXPECT_EQ(settle(), "Ready\r\n");
    const std::string line = "AT+CGDCONT=1,\"IP\",\"internet.example\"";
    host_send("AT#XTSTALL\r");
    k_msleep(20);  // the reader is held in the command
    for (char c : line + "\r") {
      host_send(std::string(1, c));
      k_msleep(5);  // past the receive inactivity time-out: one chunk per byte
    }
    EXPECT_EQ(host_recv(), "");
    k_sem_give(&g_stall);
    EXPECT_EQ(settle(), "\r\nOK\r\n\r\nOK\r\n");
    ASSERT_FALSE(modem.modem_lines.empty());
    EXPECT_EQ(modem.modem_lines.back(), line);

    // The line takes nothing more: the next transmission stays in progress.
    std::string junk(4096, 'j');
    size_t filled = 0;
    for (ssize_t n; (n = write(fds_[0], junk.data(), junk.size())) > 0;) {
      filled += static_cast<size_t>(n);
    }
    const std::string urc = "\r\n#XTEST: " + std::string(300, 'u') + "\r\n";
    urc_send("%s", urc.c_str());
    k_msleep(100);
    modem_pipe *pipe = cv_uart_pipe_get();
    EXPECT_EQ(modem_pipe_close(pipe, K_SECONDS(1)), 0);  // the transmission is aborted
    std::string drained;
    for (std::string part; drained.size() < filled && !(part = host_recv()).empty();) {
      drained += part;
    }
    EXPECT_EQ(drained.size(), filled);
    EXPECT_EQ(modem_pipe_open(pipe, K_SECONDS(1)), 0);
    EXPECT_EQ(cmd("AT+IPR?"), urc + "\r\n+IPR: 115200\r\n\r\nOK\r\n");
  }), 0);
}

TEST_F(Serial, FourKilobytePayloadEndedByLength) {
  const std::string payload = payload_of(4096, 1) + "+++\r\nAT\r";  // the quit string is payload here
  boot([&] {
    settle();
    EXPECT_EQ(cmd("AT#XTDATA=" + std::to_string(payload.size())), "\r\nOK\r\n");
    host_send(payload);
    EXPECT_EQ(settle(), "\r\n#XDATAMODE: 0\r\n");
    EXPECT_EQ(g_consumer.payload.size(), payload.size());
    EXPECT_TRUE(g_consumer.payload == payload);
    EXPECT_EQ(g_consumer.exits, 1);
    EXPECT_EQ(cmd("AT"), "\r\nOK\r\n");  // back in AT command mode
  });
}

/* A command line, its payload and the next line in one write: the payload
 * reaches data mode whole and the line after it is a command again. */
TEST_F(Serial, PayloadInTheSameWriteAsItsCommand) {
  boot([&] {
    settle();
    EXPECT_EQ(cmd("AT#XTDATA=5\rhelloAT#XDATACTRL?"),
              "\r\nOK\r\n\r\n#XDATAMODE: 0\r\n\r\n#XDATACTRL: 56,56\r\n\r\nOK\r\n");
    EXPECT_EQ(g_consumer.payload, "hello");
    EXPECT_EQ(g_consumer.exits, 1);
  });
}

TEST_F(Serial, FourKilobytePayloadEndedByQuitString) {
  const std::string payload = payload_of(5000, 2);
  boot([&] {
    settle();
    EXPECT_EQ(cmd("AT#XTDATA=0"), "\r\nOK\r\n");
    host_send(payload + "+++");
    EXPECT_EQ(settle(), "\r\n#XDATAMODE: 0\r\n");
    EXPECT_TRUE(g_consumer.payload == payload);
    ASSERT_EQ(g_consumer.pieces.size(), 2u);
    // A full ring is handed on at once, marked as having more to come.
    EXPECT_EQ(g_consumer.pieces[0], std::make_pair(4096, CV_DATAMODE_FLAGS_MORE_DATA));
    EXPECT_EQ(g_consumer.pieces[1], std::make_pair(5000 - 4096, uint8_t{0}));

    // A partial quit string is payload after all.
    g_consumer = consumer_log{};
    EXPECT_EQ(cmd("AT#XTDATA=0"), "\r\nOK\r\n");
    host_send("a++b+++");
    EXPECT_EQ(settle(), "\r\n#XDATAMODE: 0\r\n");
    EXPECT_EQ(g_consumer.payload, "a++b");
  });
}

TEST_F(Serial, QuitStringAcrossReceiveBlocks) {
  /* 530 bytes and "++" fill the first 532-byte receive block; the quit
   * string's last "+" comes in the next one, or ends a partial match there. */
  std::string head = payload_of(530, 3);
  head.back() = 'e';
  boot([&] {
    settle();
    EXPECT_EQ(cmd("AT#XTDATA=0"), "\r\nOK\r\n");
    host_send(head + "+++");
    EXPECT_EQ(settle(), "\r\n#XDATAMODE: 0\r\n");
    EXPECT_TRUE(g_consumer.payload == head);

    g_consumer = consumer_log{};
    EXPECT_EQ(cmd("AT#XTDATA=0"), "\r\nOK\r\n");
    host_send(head + "++x+++");
    EXPECT_EQ(settle(), "\r\n#XDATAMODE: 0\r\n");
    EXPECT_TRUE(g_consumer.payload == head + "++x");
    EXPECT_EQ(cmd("AT"), "\r\nOK\r\n");
  });
}

TEST_F(Serial, PauseHandsBytesOnWithoutEndingDataMode) {
  boot([&] {
    settle();
    EXPECT_EQ(cmd("AT#XTDATA=0"), "\r\nOK\r\n");
    host_send("hello+");
    EXPECT_EQ(settle(200), "");  // past the 56 ms limit: handed on, still in data mode
    EXPECT_EQ(g_consumer.payload, "hello+");
    EXPECT_EQ(g_consumer.exits, 0);

    host_send("++");  // nothing else collected: the partial match waits
    EXPECT_EQ(settle(200), "");
    EXPECT_EQ(g_consumer.payload, "hello+");

    host_send("x");
    EXPECT_EQ(settle(200), "");
    EXPECT_EQ(g_consumer.payload, "hello+++x");
    host_send("AT\r+++");
    EXPECT_EQ(settle(), "\r\n#XDATAMODE: 0\r\n");
    EXPECT_EQ(g_consumer.payload, "hello+++xAT\r");
    EXPECT_EQ(g_consumer.exits, 1);
  });
}

// The service gives up on a transfer: the host is told (a transfer ended by
// "+++" gets "+++" back, so that it stops and sends its own), the rest of
// its bytes are dropped up to the end it chose, and "#XDATAMODE: -1" follows.
// A send that takes nothing is tried once more before it counts as failed.
TEST_F(Serial, ServiceEndingDataModeDropsTheRestAndTellsTheHost) {
  struct row {
    const char *name;
    std::vector<int> script;  // returns of the service's sends
    size_t length;            // 0: ended by "+++"
    std::string taken;        // what the service got
    std::string after_first;  // what the host sees after the first piece
    std::string end;          // what the host sees after its end
  };
  const std::vector<row> rows = {
      {"send fails, quit string", {-ECONNRESET}, 0, "", "+++", "\r\n#XDATAMODE: -1\r\n"},
      {"send fails, fixed length", {-ECONNRESET}, 30, "", "", "\r\n#XDATAMODE: -1\r\n"},
      {"nothing sent twice", {0, 0}, 0, "", "+++", "\r\n#XDATAMODE: -1\r\n"},
      {"nothing sent once, then all", {0}, 0, "first piece", "", ""},
  };
  boot([&] {
    settle();
    for (const row &r : rows) {
      SCOPED_TRACE(r.name);
      g_consumer = consumer_log{};
      g_consumer.script = r.script;
      EXPECT_EQ(cmd("AT#XTDATA=" + std::to_string(r.length)), "\r\nOK\r\n");
      host_send("first piece");
      EXPECT_EQ(settle(200), r.after_first);  // past the time limit: the piece went to the service
      // The rest, with a command line that must not run.
      if (r.length == 0) {
        host_send("AT+CFUN=0\r rest+++");
      } else {
        host_send(std::string(r.length - 11, 'r'));
      }
      const std::string end = settle();
      if (r.end.empty()) {
        EXPECT_EQ(end, "\r\n#XDATAMODE: 0\r\n");
        EXPECT_EQ(g_consumer.payload, r.taken + "AT+CFUN=0\r rest");
        EXPECT_EQ(g_consumer.exit_flags, std::vector<uint8_t>{0});
      } else {
        EXPECT_EQ(end, r.end);
        EXPECT_EQ(g_consumer.payload, r.taken);
        EXPECT_EQ(g_consumer.exit_flags, std::vector<uint8_t>{CV_DATAMODE_FLAGS_EXIT_HANDLER});
      }
      EXPECT_EQ(cmd("AT"), "\r\nOK\r\n");  // back in AT command mode
    }
  });
}

TEST_F(Serial, DtrDeassertedHoldsOutputAndRaisesRi) {
  set_dtr(false);  // the host holds DTR deasserted from the start
  boot([&] {
    EXPECT_EQ(settle(), "");
    EXPECT_TRUE(ri_active());
    pm_device_state state = PM_DEVICE_STATE_ACTIVE;
    ASSERT_EQ(pm_device_state_get(DEVICE_GET(uart0), &state), 0);
    EXPECT_EQ(state, PM_DEVICE_STATE_SUSPENDED);
    urc_send("\r\n#XTEST: 1\r\n");
    urc_send("\r\n#XTEST: 2\r\n");
    EXPECT_EQ(settle(), "");

    set_dtr(true);
    EXPECT_EQ(settle(), "Ready\r\n\r\n#XTEST: 1\r\n\r\n#XTEST: 2\r\n");
    EXPECT_FALSE(ri_active());
    ASSERT_GE(g_ri.active.size(), 2u);  // (the first change is the pin's set-up as inactive)
    EXPECT_EQ(std::vector<bool>(g_ri.active.end() - 2, g_ri.active.end()), (std::vector<bool>{true, false}));
    EXPECT_EQ(cmd("AT+IPR?"), "\r\n+IPR: 115200\r\n\r\nOK\r\n");  // reception resumed

    // Chatter shorter than the debounce time: one deassertion, after the last edge.
    auto uart0_state = [] {
      pm_device_state s = PM_DEVICE_STATE_ACTIVE;
      pm_device_state_get(DEVICE_GET(uart0), &s);
      return s;
    };
    for (int i = 0; i < 5; i++) {
      set_dtr(false);
      k_msleep(6);
      set_dtr(true);
      k_msleep(6);
      EXPECT_EQ(uart0_state(), PM_DEVICE_STATE_ACTIVE);
    }
    set_dtr(false);
    k_msleep(6);
    EXPECT_EQ(uart0_state(), PM_DEVICE_STATE_ACTIVE);
    k_msleep(10);
    EXPECT_EQ(uart0_state(), PM_DEVICE_STATE_SUSPENDED);
    urc_send("\r\n#XTEST: 3\r\n");
    EXPECT_EQ(settle(), "");
    EXPECT_TRUE(ri_active());
    set_dtr(true);
    EXPECT_EQ(settle(), "\r\n#XTEST: 3\r\n");
    EXPECT_FALSE(ri_active());
  });
}

// A transmission start that fails in the completion event leaves the
// transmitter free for the next write rather than blocked for good.
TEST_F(Serial, FailedStartInCompletionDoesNotBlockTransmission) {
  boot([&] {
    EXPECT_EQ(settle(), "Ready\r\n");
    // Fill the line so that the next transmission stays in progress.
    std::string junk(4096, 'j');
    size_t filled = 0;
    for (;;) {
      ssize_t n = write(fds_[0], junk.data(), junk.size());
      if (n <= 0) {
        break;
      }
      filled += static_cast<size_t>(n);
    }
    urc_send("\r\n#XTEST: 1\r\n");
    k_msleep(100);
    // The real UART goes down behind the DTR UART: the transmission is
    // aborted and its restart in the completion event fails.
    ASSERT_EQ(pm_device_action_run(DEVICE_GET(uart0), PM_DEVICE_ACTION_SUSPEND), 0);
    k_msleep(10);
    ASSERT_EQ(pm_device_action_run(DEVICE_GET(uart0), PM_DEVICE_ACTION_RESUME), 0);
    std::string drained;
    while (drained.size() < filled) {
      std::string part = host_recv();
      if (part.empty()) {
        break;
      }
      drained += part;
    }
    EXPECT_EQ(drained.size(), filled);

    urc_send("\r\n#XTEST: 2\r\n");
    EXPECT_EQ(settle(), "\r\n#XTEST: 1\r\n\r\n#XTEST: 2\r\n");
    cv_uart_tx_flush();  // returns at once with nothing left
  });
}

// DTR asserted while a transmission is being deferred: the state machine
// must see the deferral whole (transmission held, RI raised) or not at all.
TEST_F(Serial, DeferralRacingDtrAssertionIsDelivered) {
  boot([&] {
    EXPECT_EQ(settle(), "Ready\r\n");
    set_dtr(false);
    EXPECT_EQ(settle(), "");
    g_ri.on_change = [] {
      // RI rises inside the deferral: the host asserts DTR right then and
      // the debounce time passes before the deferral is complete.
      set_dtr(true);
      k_busy_wait(1000);
      k_busy_wait(20000);
    };
    urc_send("\r\n#XTEST: 1\r\n");
    EXPECT_EQ(settle(), "\r\n#XTEST: 1\r\n");
    EXPECT_FALSE(ri_active());
    EXPECT_EQ(cmd("AT"), "\r\nOK\r\n");
  });
}

}  // namespace
