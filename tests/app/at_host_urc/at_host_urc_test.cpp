// URC delivery and channel handling: URCs after the final result, the
// idle timer, the global ring, context reuse, CMUX routing, and the sound
// handling of destroyed contexts, a full host queue and concurrent drains.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "app_test_env.h"
#include "cv_at_cmd_general.h"
#include "cv_main.h"
#include "cv_uart_handler.h"
#include "log_capture.h"

namespace {

using app_test::boot;
using app_test::modem;
using app_test::send;
using app_test::settle;

/* A second serial channel, watched by the host like a CMUX channel. */
struct channel {
  modem_pipe_test t;
  void open() {
    t = modem_pipe_test{};
    modem_pipe_test_init(&t);
    cv_at_host_attach(&t.pipe);
    modem_pipe_open(&t.pipe, K_SECONDS(1));
  }
  cv_at_host_ctx *ctx() { return cv_at_host_get_ctx_from(&t.pipe); }
  std::string take() { return modem_pipe_test_take_tx(&t); }
};

std::string urc_text(int i) {
  char buf[32];
  std::snprintf(buf, sizeof(buf), "\r\n#XURC: %02d\r\n", i);
  return buf;
}

/* AT#XSLOW: queues URCs of its own channel and of the URC channel while it
 * runs, then answers with a line and OK. */
int handle_slow(at_parser_cmd_type, at_parser *, uint32_t) {
  urc_send("\r\n#XURC: global\r\n");
  urc_send_to(cv_at_host_get_current_pipe(), "\r\n#XURC: own\r\n");
  rsp_send("\r\n#XSLOW: 1\r\n");
  return 0;
}

TEST(AtHostUrc, UrcsDuringACommandFollowItsFinalResult) {
  app_test::reset_all();
  modem.custom = {{"AT#XSLOW", handle_slow}};
  boot([] {
    EXPECT_EQ(settle(), "Ready\r\n");
    EXPECT_EQ(send("AT#XSLOW\r"), "\r\n#XSLOW: 1\r\n\r\nOK\r\n\r\n#XURC: global\r\n\r\n#XURC: own\r\n");

    // From another thread while the channel is locked for multi-line output.
    cv_at_host_ctx *ctx = cv_at_host_get_urc_ctx();
    cv_at_host_lock_ctx(ctx);
    app_test::on_blocking_q([] { urc_send("\r\n#XURC: other\r\n"); });
    rsp_send("\r\n#XLINE: 1\r\n");
    EXPECT_EQ(settle(), "\r\n#XLINE: 1\r\n");
    rsp_send("\r\n#XLINE: 2\r\n\r\nOK\r\n");
    cv_at_host_cmd_done(ctx);
    EXPECT_EQ(settle(), "\r\n#XLINE: 2\r\n\r\nOK\r\n\r\n#XURC: other\r\n");
  });
}

/* AT#XHELD: waits 100 ms on its channel's hold thread, then answers OK. */
int handle_held(at_parser_cmd_type, at_parser *, uint32_t) {
  k_msleep(100);
  return 0;
}

/* A block another thread writes to a channel in its output bracket
 * (cv_at_host_lock_pipe .. cv_at_host_cmd_done_pipe) keeps the answer of
 * the channel's held command out: the answer, due while the block is half
 * written, follows it whole. */
TEST(AtHostUrc, HeldAnswerWaitsForAnOpenOutputBracket) {
  app_test::reset_all();
  modem.custom = {{"AT#XHELD", handle_held, true}};
  boot([] {
    settle();
    EXPECT_EQ(send("AT#XHELD\r", 20), "");  // held: no answer yet
    modem_pipe *pipe = cv_uart_pipe_get();
    cv_at_host_lock_pipe(pipe);
    rsp_send_to(pipe, "\r\n#XBLOCK: 4\r\n");
    k_msleep(200);  // the held command ends meanwhile
    static constexpr uint8_t kBody[] = {'b', 'o', 'd', 'y', '\r', '\n'};
    data_send(pipe, kBody, sizeof(kBody));
    cv_at_host_cmd_done_pipe(pipe);
    EXPECT_EQ(settle(), "\r\n#XBLOCK: 4\r\nbody\r\n\r\nOK\r\n");
  });
}

TEST(AtHostUrc, ResponseToAnIdleChannelGoesAfterWaitingUrcs) {
  app_test::reset_all();
  boot([] {
    settle();
    urc_send("\r\n#XURC: 1\r\n");  // waits for the host work, which cannot run yet
    rsp_send("\r\n#XRSP: 1\r\n");
    EXPECT_EQ(settle(), "\r\n#XURC: 1\r\n\r\n#XRSP: 1\r\n");
  });
}

TEST(AtHostUrc, UrcWaitsForTheIdleTimerWhileALineIsTyped) {
  struct Case {
    bool echo;
    int delay_ms;
    std::string echoed;
  };
  const Case cases[] = {{false, 100, ""}, {true, 1000, "AT+CG"}};
  app_test::reset_all();
  boot([&] {
    settle();
    for (const Case &c : cases) {
      cv_at_host_echo(c.echo);
      modem_pipe_test_feed(&app_test::uart, "AT+CG");
      urc_send("\r\n#XURC: 1\r\n");
      EXPECT_EQ(settle(c.delay_ms - 1), c.echoed) << c.echo;
      EXPECT_EQ(settle(2), "\r\n#XURC: 1\r\n") << c.echo;
      EXPECT_EQ(send("MR\r"), std::string(c.echo ? "MR\r" : "") + "\r\nOK\r\n");
    }
  });
}

TEST(AtHostUrc, FullGlobalRingDropsEverythingWaiting) {
  app_test::reset_all();
  boot([] {
    settle();
    cv_at_host_ctx *ctx = cv_at_host_get_urc_ctx();
    cv_at_host_lock_ctx(ctx);
    const std::string big(2000, 'u');
    EXPECT_EQ(urc_send("%s", big.c_str()), 0);
    EXPECT_EQ(urc_send("%s", big.c_str()), 0);
    EXPECT_EQ(urc_send("%s", big.c_str()), -EIO);  // 6000 > 4096: the ring is cleared
    EXPECT_EQ(urc_send("\r\n#XAFTER\r\n"), 0);
    cv_at_host_cmd_done(ctx);
    EXPECT_EQ(settle(), "\r\n#XAFTER\r\n");
  });
}

TEST(AtHostUrc, LastContextLosesItsPipeAndIsReused) {
  app_test::reset_all();
  boot([] {
    settle();
    cv_at_host_ctx *first = cv_at_host_get_urc_ctx();
    cv_at_host_lock_ctx(first);
    modem_pipe_close(&app_test::uart.pipe, K_SECONDS(1));
    settle(100);
    ASSERT_EQ(cv_at_host_get_urc_ctx(), first);  // kept, without a pipe
    EXPECT_EQ(cv_at_host_get_pipe(first), nullptr);
    urc_send("\r\n#XURC: held\r\n");
    settle(500);

    static channel ch;
    ch.open();
    settle(100);
    EXPECT_EQ(ch.ctx(), first);
    EXPECT_EQ(atomic_get(&first->executing_lock), 0);
    EXPECT_EQ(ch.take(), "\r\n#XURC: held\r\n");
    modem_pipe_test_feed(&ch.t, "AT\r");
    settle();
    EXPECT_EQ(ch.take(), "\r\nOK\r\n");
  });
}

TEST(AtHostUrc, CmuxRoutingOfUnaddressedUrcs) {
  app_test::reset_all();
  boot([] {
    settle();
    static channel dlci[4];
    for (int i = 0; i < 2; i++) {
      dlci[i].open();
      app_test::cmux_dlci[i] = &dlci[i].t.pipe;
    }
    settle(100);
    app_test::cmux_started = true;
    cv_at_host_ctx *uart_ctx = cv_at_host_get_ctx_from(&app_test::uart.pipe);

    // Automatic: the first channel in AT command mode.
    urc_send("\r\n#XU: 1\r\n");
    settle(200);
    EXPECT_EQ(dlci[0].take(), "\r\n#XU: 1\r\n");
    dlci[0].ctx()->at_mode = CV_DATA_MODE;
    urc_send("\r\n#XU: 2\r\n");
    settle(200);
    EXPECT_EQ(dlci[0].take(), "");
    EXPECT_EQ(dlci[1].take(), "\r\n#XU: 2\r\n");
    dlci[0].ctx()->at_mode = CV_AT_COMMAND_MODE;

    // All channels, a fixed channel, and a channel without a context.
    urc_channel = 99;
    urc_send("\r\n#XU: 3\r\n");
    settle(200);
    EXPECT_EQ(dlci[0].take(), "\r\n#XU: 3\r\n");
    EXPECT_EQ(dlci[1].take(), "\r\n#XU: 3\r\n");
    urc_channel = 2;
    urc_send("\r\n#XU: 4\r\n");
    settle(200);
    EXPECT_EQ(dlci[1].take(), "\r\n#XU: 4\r\n");
    urc_channel = 3;
    EXPECT_EQ(urc_send("\r\n#XU: 5\r\n"), -EIO);
    urc_channel = 0;
    EXPECT_EQ(settle(200), "");

    // Moving a context onto a channel destroys that channel's context; its
    // queued URCs are freed, not sent.
    cv_at_host_ctx *old = dlci[1].ctx();
    cv_at_host_lock_ctx(old);
    urc_send_to(&dlci[1].t.pipe, "\r\n#XU: lost\r\n");
    EXPECT_EQ(cv_at_host_set_pipe(uart_ctx, &dlci[1].t.pipe), 0);
    EXPECT_FALSE(cv_at_host_ctx_is_valid(old));
    EXPECT_EQ(dlci[1].ctx(), uart_ctx);
    modem_pipe_test_feed(&dlci[1].t, "AT\r");
    settle();
    EXPECT_EQ(dlci[1].take(), "\r\nOK\r\n");
    EXPECT_EQ(app_test::settle(0), "");  // nothing on the UART any more
  });
}

/* A destroyed context leaves no queued work behind, also socket poll work
 * submitted from an interrupt just before its pipe closed. */
TEST(AtHostUrc, DestroyCancelsEveryWorkOfTheContext) {
  app_test::reset_all();
  boot([] {
    settle();
    static channel ch;
    ch.open();
    settle(100);
    cv_at_host_ctx *ctx = ch.ctx();
    ASSERT_NE(ctx, nullptr);
    ASSERT_NE(ctx, cv_at_host_get_urc_ctx());

    urc_send_to(&ch.t.pipe, "\r\n#XU: 1\r\n");  // the host work is queued first
    app_test::in_isr([] {
      async_poll_ctx *poll = cv_at_host_get_async_poll_ctx(&ch.t.pipe);
      ASSERT_NE(poll, nullptr);
      k_work_submit_to_queue(&cv_work_q, &poll->poll_work);
    });
    modem_pipe_close(&ch.t.pipe, K_SECONDS(1));
    settle(200);
    EXPECT_FALSE(cv_at_host_ctx_is_valid(ctx));
    EXPECT_EQ(app_test::poll_work_runs, 0);
    app_test::in_isr([] { EXPECT_EQ(cv_at_host_get_async_poll_ctx(&ch.t.pipe), nullptr); });
  });
}

/* An overflowing host queue keeps pipe events: the channel that opened
 * meanwhile still gets its context and answers. */
TEST(AtHostUrc, QueueOverflowKeepsPipeEvents) {
  app_test::reset_all();
  boot([] {
    settle();
    static channel ch;
    ch.open();  // its "opened" waits in the host queue
    std::string expected;
    for (int i = 0; i < 2 * static_cast<int>(CV_AT_HOST_MSGQ_LEN); i++) {
      urc_send("%s", urc_text(i).c_str());
      expected += urc_text(i);
    }
    EXPECT_EQ(settle(), expected);
    ASSERT_NE(ch.ctx(), nullptr);
    modem_pipe_test_feed(&ch.t, "AT\r");
    settle();
    EXPECT_EQ(ch.take(), "\r\nOK\r\n");
  });
}

/* The "Ready" of a start whose queues begin to run late (a module flushes
 * its start-up log first) waits in the global ring while the idle timer
 * retries the host work every 100 ms; the retries do not fill the host
 * queue, and "Ready" goes out once, as soon as the queue runs. */
TEST(AtHostUrc, LateQueueStartNeitherFillsTheHostQueueNorLosesReady) {
  app_test::reset_all();
  app_test::queue_start_delay_ms = 3000;
  boot(
      [] {
        EXPECT_EQ(settle(), "Ready\r\n");
        EXPECT_FALSE(log_capture::anywhere("AT host msgq full")) << "the retries filled the host queue";
      },
      [] { log_capture::clear(); });
}

/* The global ring has one drainer at a time: a responder that finds the
 * URC channel idle while the host work is blocked half-way through the ring
 * waits, and its response follows every URC, none of them split. */
TEST(AtHostUrc, GlobalRingHasOneDrainer) {
  app_test::reset_all();
  boot([] {
    settle();
    app_test::uart.tx_blocked = true;
    std::string expected;
    for (int i = 0; i < 40; i++) {
      urc_send("%s", urc_text(i).c_str());
      expected += urc_text(i);
    }
    k_msleep(10);  // the host work drains and blocks on the full pipe
    app_test::on_blocking_q([] { rsp_send_to(cv_uart_pipe_get(), "\r\n#XRSP: 1\r\n"); });
    k_msleep(10);
    modem_pipe_test_unblock(&app_test::uart);
    EXPECT_EQ(settle(), expected + "\r\n#XRSP: 1\r\n");
  });
}

/* A channel's own URC that waits half-written for a full pipe is not split
 * by a response another thread writes to the same channel meanwhile: the
 * response follows the whole URC. */
TEST(AtHostUrc, ChannelUrcIsNotSplitByAResponseOfAnotherThread) {
  app_test::reset_all();
  boot([] {
    settle();
    const std::string urc = "\r\n#XURC: " + std::string(40, 'u') + "\r\n";
    app_test::uart.tx_budget = 10;  // the pipe fills after 10 bytes
    urc_send_to(cv_uart_pipe_get(), "%s", urc.c_str());
    k_msleep(10);  // the host work writes 10 bytes and waits for room
    app_test::uart.tx_budget = SIZE_MAX;  // room, not yet announced
    app_test::on_blocking_q([] { rsp_send_to(cv_uart_pipe_get(), "\r\n#XRSP: 1\r\n"); });
    k_msleep(10);
    modem_pipe_test_unblock(&app_test::uart);
    EXPECT_EQ(settle(), urc + "\r\n#XRSP: 1\r\n");
  });
}

/* An unaddressed URC that waited in the global ring while the channel was
 * busy is not written into a response that another thread is writing to the
 * channel and that waits for a full pipe: the URC follows the response. */
TEST(AtHostUrc, GlobalUrcIsNotWrittenIntoAResponseOfAnotherThread) {
  app_test::reset_all();
  EXPECT_EQ(boot([] {
    settle();
    cv_at_host_ctx *ctx = cv_at_host_get_ctx_from(cv_uart_pipe_get());
    ASSERT_NE(ctx, nullptr);
    cv_at_host_lock_ctx(ctx);  // the channel is busy: the URC waits, its idle timer runs (100 ms)
    urc_send("\r\n#XURC: global\r\n");
    k_msleep(50);
    const std::string rsp = "\r\n#XRSP: " + std::string(40, 'r') + "\r\n";
    app_test::uart.tx_budget = 10;  // the pipe fills after 10 bytes
    app_test::on_blocking_q([&] { rsp_send_to(cv_uart_pipe_get(), "%s", rsp.c_str()); });
    k_msleep(10);  // the response waits for room, up to 100 ms
    app_test::uart.tx_budget = SIZE_MAX;  // room, not announced: the response takes it at its time-out
    cv_at_host_cmd_done(ctx);
    // The idle timer ends first: the ring is delivered while the response waits.
    EXPECT_EQ(settle(), rsp + "\r\n#XURC: global\r\n");
  }), 0);
}

/* Queueing a channel's URC and an idle work takes the host lock once (the
 * kernel's spinlock would let a second take through). */
TEST(AtHostUrc, HostLockIsNotTakenTwice) {
  app_test::reset_all();
  static int runs;
  runs = 0;
  EXPECT_EQ(boot([] {
    settle();
    static k_work work;
    k_work_init(&work, [](k_work *) { runs++; });
    rtos_spinlock_nesting_check_start();
    urc_send_to(cv_uart_pipe_get(), "\r\n#XURC: own\r\n");
    EXPECT_EQ(cv_at_host_queue_idle_work(cv_uart_pipe_get(), &work), 0);
    EXPECT_EQ(settle(), "\r\n#XURC: own\r\n");
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(rtos_spinlock_nestings(), 0u);
  }), 0);
}

TEST(AtHostUrc, BlockedPipeDropsTheRestOfAWrite) {
  app_test::reset_all();
  boot([] {
    settle();
    app_test::uart.tx_chunk_limit = 4;
    app_test::uart.tx_blocked = false;
    rsp_send("\r\n#XRSP: 1\r\n");
    EXPECT_EQ(settle(), "\r\n#XRSP: 1\r\n");  // taken in chunks
    app_test::uart.tx_blocked = true;
    const int64_t start = k_uptime_get();
    EXPECT_EQ(rsp_send("\r\n#XRSP: 2\r\n"), -EIO);
    const int64_t waited = k_uptime_get() - start;  // 5 waits of 100 ms without progress
    EXPECT_GE(waited, 500);
    EXPECT_LE(waited, 501);
    app_test::uart.tx_blocked = false;
    EXPECT_EQ(rsp_send("\r\n#XRSP: 3\r\n"), 0);
    EXPECT_EQ(settle(), "\r\n#XRSP: 3\r\n");
  });
}

}  // namespace
