// The pipe's event bits, callback delivery and refusal while closed.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "kernel_run_end.h"
#include "modem_pipe_test.h"

namespace {

// Carries the test body into the kernel's entry function, a lambda that captures nothing and so
// reaches the body only through a global.
std::function<void()> g_body;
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

// Filled by record in callback order. The tests compare the whole vector, so a repeated or extra
// event fails them too; each test that attaches record clears it first.
std::vector<modem_pipe_event> g_events;
void record(modem_pipe *, modem_pipe_event e, void *) { g_events.push_back(e); }

TEST(ModemPipe, OpenTransmitReceiveClose) {
  g_events.clear();
  run([] {
    static modem_pipe_test t;
    // The static object keeps its state between runs, so it is reset before init; open_calls
    // counts from here.
    t = {};
    modem_pipe_test_init(&t);
    uint8_t buf[8];
    EXPECT_EQ(modem_pipe_transmit(&t.pipe, buf, 1), -EPERM);
    EXPECT_EQ(modem_pipe_receive(&t.pipe, buf, 1), -EPERM);
    modem_pipe_attach(&t.pipe, record, nullptr);
    EXPECT_FALSE(modem_pipe_event_test(&t.pipe, MODEM_PIPE_EVENT_OPENED));
    EXPECT_EQ(modem_pipe_open(&t.pipe, K_SECONDS(1)), 0);
    EXPECT_TRUE(modem_pipe_event_test(&t.pipe, MODEM_PIPE_EVENT_OPENED));
    // Opening an open pipe succeeds without reaching the backend, so open_calls stays at 1 and no
    // second OPENED is recorded.
    EXPECT_EQ(modem_pipe_open(&t.pipe, K_SECONDS(1)), 0);  // already open
    EXPECT_EQ(t.open_calls, 1);

    EXPECT_EQ(modem_pipe_transmit(&t.pipe, reinterpret_cast<const uint8_t *>("OK"), 2), 2);
    EXPECT_EQ(modem_pipe_test_take_tx(&t), "OK");
    EXPECT_FALSE(modem_pipe_event_test(&t.pipe, MODEM_PIPE_EVENT_TRANSMIT_IDLE));
    t.tx_blocked = true;
    EXPECT_EQ(modem_pipe_transmit(&t.pipe, buf, 1), 0);
    // The backend takes nothing while tx_blocked is set, so the idle bit stays clear and the wait
    // uses up its 100 ms of virtual time.
    EXPECT_EQ(modem_pipe_event_wait(&t.pipe, MODEM_PIPE_EVENT_TRANSMIT_IDLE, K_MSEC(100)), -EAGAIN);
    modem_pipe_test_unblock(&t);
    EXPECT_EQ(modem_pipe_event_wait(&t.pipe, MODEM_PIPE_EVENT_TRANSMIT_IDLE, K_NO_WAIT), 0);
    EXPECT_EQ(modem_pipe_event_wait(&t.pipe, MODEM_PIPE_EVENT_TRANSMIT_IDLE, K_NO_WAIT), 0);  // not cleared

    modem_pipe_test_feed(&t, "AT\r");
    EXPECT_EQ(modem_pipe_receive(&t.pipe, buf, sizeof(buf)), 3);
    // An open pipe with nothing to read gives 0, unlike the -EPERM of a closed one.
    EXPECT_EQ(modem_pipe_receive(&t.pipe, buf, sizeof(buf)), 0);

    EXPECT_EQ(modem_pipe_close(&t.pipe, K_SECONDS(1)), 0);
    EXPECT_FALSE(modem_pipe_event_test(&t.pipe, MODEM_PIPE_EVENT_OPENED));
    EXPECT_TRUE(modem_pipe_event_test(&t.pipe, MODEM_PIPE_EVENT_CLOSED));
    modem_pipe_release(&t.pipe);
    modem_pipe_open(&t.pipe, K_SECONDS(1));  // no callback any more
  });
  EXPECT_EQ(g_events, (std::vector<modem_pipe_event>{MODEM_PIPE_EVENT_OPENED, MODEM_PIPE_EVENT_TRANSMIT_IDLE,
                                                     MODEM_PIPE_EVENT_RECEIVE_READY, MODEM_PIPE_EVENT_CLOSED}));
}

TEST(ModemPipe, LateAttachSeesUnreadData) {
  g_events.clear();
  run([] {
    static modem_pipe_test t;
    t = {};
    modem_pipe_test_init(&t);
    modem_pipe_open(&t.pipe, K_NO_WAIT);
    modem_pipe_test_feed(&t, "x");
    modem_pipe_attach(&t.pipe, record, nullptr);
  });
  // OPENED came before the attach and is not replayed; only the data still waiting is reported.
  EXPECT_EQ(g_events, (std::vector<modem_pipe_event>{MODEM_PIPE_EVENT_RECEIVE_READY}));
}

TEST(ModemPipe, OpenTimesOutWhenBackendNeverConfirms) {
  int rc = 0;
  run([&] {
    static modem_pipe pipe;
    // The backend accepts the open but never tells the pipe that it is open, so modem_pipe_open
    // gives up after its second. The other entries are null, so the test does nothing but open
    // this pipe.
    static const modem_pipe_api api = {[](void *) { return 0; }, nullptr, nullptr, nullptr};
    modem_pipe_init(&pipe, nullptr, &api);
    rc = modem_pipe_open(&pipe, K_SECONDS(1));
  });
  EXPECT_EQ(rc, -EAGAIN);
}

// size must be at most 128, the length of buf. An error and an empty pipe both give "", so a check
// for -EPERM has to call modem_pipe_receive itself.
std::string take(modem_pipe *pipe, size_t size) {
  uint8_t buf[128];
  int n = modem_pipe_receive(pipe, buf, size);
  return n > 0 ? std::string(reinterpret_cast<char *>(buf), static_cast<size_t>(n)) : std::string();
}

int unread(modem_pipe *pipe, std::string_view bytes) {
  return modem_pipe_unread(pipe, reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size());
}

/* Bytes given back come first, to any reader, in order, ahead of the
 * backend's; they stay over a close, go when the backend drops its bytes,
 * and the pipe holds no more than it can. */
TEST(ModemPipe, BytesGivenBackComeFirst) {
  g_events.clear();
  static modem_pipe_test t;
  t = {};
  run([] {
    modem_pipe_test_init(&t);
    modem_pipe_open(&t.pipe, K_NO_WAIT);
    modem_pipe_test_feed(&t, "AT\rnext");
    EXPECT_EQ(take(&t.pipe, 64), "AT\rnext");
    EXPECT_EQ(unread(&t.pipe, "next"), 0);
    modem_pipe_test_feed(&t, "-later");
    EXPECT_EQ(take(&t.pipe, 2), "ne");  // a short read leaves the rest held
    // "xt" is still held; putting "ne" back in front of it makes "next" again, and the backend's
    // "-later" follows in the same read.
    EXPECT_EQ(unread(&t.pipe, "ne"), 0);
    EXPECT_EQ(take(&t.pipe, 64), "next-later");
    EXPECT_EQ(take(&t.pipe, 64), "");

    // A user attached later learns that data waits.
    EXPECT_EQ(unread(&t.pipe, "x"), 0);
    modem_pipe_attach(&t.pipe, record, nullptr);
    EXPECT_EQ(g_events, (std::vector<modem_pipe_event>{MODEM_PIPE_EVENT_RECEIVE_READY}));
    modem_pipe_release(&t.pipe);

    // Over a close and reopen, as the backend's own bytes.
    modem_pipe_close(&t.pipe, K_NO_WAIT);
    // The closed state decides the result even for a null buffer of size 0.
    EXPECT_EQ(modem_pipe_receive(&t.pipe, nullptr, 0), -EPERM);
    modem_pipe_open(&t.pipe, K_NO_WAIT);
    EXPECT_EQ(take(&t.pipe, 64), "x");

    // Gone with the backend's bytes.
    EXPECT_EQ(unread(&t.pipe, "stale"), 0);
    modem_pipe_notify_received_dropped(&t.pipe);
    EXPECT_EQ(take(&t.pipe, 64), "");

    // No more than the pipe holds: nothing of a refused part is taken.
    const std::string full(MODEM_PIPE_UNREAD_MAX, 'f');
    // Leaves room for one byte: "ab" needs two and is refused whole, then "f" fits exactly. Had
    // the "a" been kept, the last read would differ from full. That read asks for 128 bytes, so
    // MODEM_PIPE_UNREAD_MAX must not exceed that.
    EXPECT_EQ(unread(&t.pipe, full.substr(1)), 0);
    EXPECT_EQ(unread(&t.pipe, "ab"), -ENOSPC);
    EXPECT_EQ(unread(&t.pipe, "f"), 0);
    EXPECT_EQ(take(&t.pipe, 128), full);
  });
}

}  // namespace
