// The SoftSIM and RS capture clients against the simulated modem core,
// which sends their messages on the test hooks "AT%XSIMSOFTSIM" and
// "AT%XSIMRSCAPTURE": requests without a handler are released at once, a
// handler owns what it gets; RS capture notifications are decoded for the
// callback with their samples bounded and checked, responses recorded,
// and every payload given back (the epilogue checks the receive region).
#include <cstring>
#include <string>
#include <vector>

#include "modem_test.h"
#include "sim_modem/at.h"
#include "vlk_modem_at.h"
#include "vlk_modem_rs_capture.h"
#include "vlk_modem_softsim.h"

using namespace modem_test;

namespace {

void start() {
  sim_modem_at_service_install();
  ASSERT_EQ(vlk_modem_init(&kParams), 0);
}

void at_ok(const std::string &line) {
  char buf[64];
  ASSERT_EQ(vlk_modem_at_cmd(buf, sizeof(buf), "%s", line.c_str()), 0) << line;
  settle();
}

struct softsim_call {
  uint8_t req;
  uint16_t id;
  uint16_t len;
  uint8_t last;
};
std::vector<softsim_call> g_softsim;

TEST(ModemSoftsim, RequestsWithoutAHandlerAreReleasedAtOnce) {
  run([] {
    start();
    for (int i = 0; i < 20; i++) {  // more than the receive region holds at once
      at_ok("AT%XSIMSOFTSIM=3,77,2048");
      EXPECT_EQ(sim_modem_stats_get().rx_outstanding, 0u) << i;
    }
    at_ok("AT%XSIMSOFTSIM=1,1,0");  // no payload at all
    EXPECT_EQ(sim_modem_stats_get().rx_bad_release, 0u);
  });
}

TEST(ModemSoftsim, AHandlerGetsKindIdAndPayloadAndOwnsIt) {
  g_softsim.clear();
  run([] {
    start();
    softsim_req_handler = [](uint8_t req, uint16_t id, void *data, uint16_t len) {
      g_softsim.push_back({req, id, len, len ? static_cast<uint8_t *>(data)[len - 1] : uint8_t{0}});
      if (data) {
        rpc_client_msg_data_rx_free(data);
      }
    };
    at_ok("AT%XSIMSOFTSIM=5,65535,300");
    softsim_req_handler = nullptr;
    ASSERT_EQ(g_softsim.size(), 1u);
    EXPECT_EQ(g_softsim[0].req, 5);
    EXPECT_EQ(g_softsim[0].id, 65535);
    EXPECT_EQ(g_softsim[0].len, 300);
    EXPECT_EQ(g_softsim[0].last, 299 & 0xFF);
  });
}

struct rs_seen {
  rs_capture_event_param event;
  std::vector<int16_t> samples;
};
std::vector<rs_seen> g_rs;

void on_rs(const rs_capture_event_param *e) {
  rs_seen s{*e, {}};
  if (e->samples) {
    s.samples.assign(e->samples, e->samples + e->sample_count);
  }
  s.event.samples = nullptr;
  g_rs.push_back(s);
}

TEST(ModemRsCapture, NotificationsDecodedSamplesBoundedAndCheckedEndClearsTheCallback) {
  g_rs.clear();
  run([] {
    start();
    rs_capture_event_callback = on_rs;
    // Parameters: word 0, then bytes 4.. with multi-byte values unaligned.
    const std::string params = "11223344" "a1a2a3" "b1b2b3b4" "c1c2" "d1d2" "e1" "e2" "f1f2" "0000" "a7a8" "f3" "f4";
    struct Case {
      std::string line;
      size_t events;      // callback calls so far
      uint16_t samples;   // of the last call
    };
    const Case cases[] = {
        {"AT%XSIMRSCAPTURE=0x48B,2000,4000," + params, 1, 1536},  // more than the buffer: cut
        {"AT%XSIMRSCAPTURE=0x48B,2000,3000," + params, 1, 1536},  // not two bytes a sample: dropped
        {"AT%XSIMRSCAPTURE=0x48B,10,20," + params, 2, 10},
        {"AT%XSIMRSCAPTURE=0x488,0,0," + params, 3, 0},
        {"AT%XSIMRSCAPTURE=0x487,0,0", 4, 0},
        {"AT%XSIMRSCAPTURE=0x48B,10,20," + params, 4, 0},  // callback gone after the end
    };
    for (const Case &c : cases) {
      at_ok(c.line);
      ASSERT_EQ(g_rs.size(), c.events) << c.line;
      EXPECT_EQ(g_rs.back().event.sample_count, c.samples) << c.line;
    }
    EXPECT_EQ(rs_capture_event_callback, nullptr);

    const rs_capture_event_param &s = g_rs[0].event;
    EXPECT_EQ(s.kind, RS_CAPTURE_EVT_SAMPLES);
    EXPECT_EQ(s.param0, 0x44332211u);
    EXPECT_EQ(s.p4, 0xA1);
    EXPECT_EQ(s.p5, 0xA2);
    EXPECT_EQ(s.p6, 0xA3);
    EXPECT_EQ(s.p7, 0xB4B3B2B1u);
    EXPECT_EQ(s.p11, 0xC2C1);
    EXPECT_EQ(s.p13, 0xD2D1);
    EXPECT_EQ(s.p15, 0xE1);
    EXPECT_EQ(s.p16, 0xE2);
    EXPECT_EQ(s.p17, 0xF2F1);
    EXPECT_EQ(s.p21, 0xA8A7);
    EXPECT_EQ(s.p23, 0xF3);
    EXPECT_EQ(s.p24, 0xF4);
    ASSERT_EQ(g_rs[0].samples.size(), 1536u);
    EXPECT_EQ(g_rs[0].samples[1535], 1535);

    const rs_capture_event_param &r = g_rs[2].event;  // a report: no sample fields
    EXPECT_EQ(r.kind, RS_CAPTURE_EVT_REPORT);
    EXPECT_EQ(r.p7, 0xB4B3B2B1u);
    EXPECT_EQ(r.p15, 0);
    EXPECT_TRUE(g_rs[2].samples.empty());
    EXPECT_EQ(g_rs[3].event.kind, RS_CAPTURE_EVT_END);
    EXPECT_EQ(sim_modem_stats_get().rx_outstanding, 0u);
  });
}

TEST(ModemRsCapture, ResponsesAreRecordedAndStartClearsTheCallback) {
  run([] {
    start();
    at_ok("AT%XSIMRSCAPTURE=0x201,0,16,0102030405060708090a0b0c0d0e0f101112131415");
    EXPECT_TRUE(rs_capture_event.ready);
    EXPECT_EQ(rs_capture_event.id, 0x201);
    EXPECT_EQ(rs_capture_event.params[0], 0x01);
    EXPECT_EQ(rs_capture_event.params[18], 0x13);
    EXPECT_EQ(sim_modem_stats_get().rx_outstanding, 0u);

    rs_capture_event_callback = on_rs;
    ASSERT_EQ(vlk_modem_shutdown(), 0);
    ASSERT_EQ(vlk_modem_init(&kParams), 0);
    EXPECT_EQ(rs_capture_event_callback, nullptr);
    EXPECT_FALSE(rs_capture_event.ready);
  });
}

}  // namespace
