// Date and time against a tiny SNTP responder of the test's own on UDP
// loopback port 123, reached through the RTOS socket layer, the modem
// socket offload and the simulated modem core (names from its look-up
// table). The library keeps its state for the whole program, so one kernel
// run walks through the cases in order: a clock that cannot be set, both
// servers failing, the first
// unresolvable and the second answering (with a forged answer skipped),
// and a repeated request inside the hour.

#include <mutex>
#include <string>
#include <vector>

#include "../at_monitor/log_capture.h"
#include "date_time.h"
#include "modem_test.h"
#include "sntp_responder.h"
#include "net/socket.h"
#include "rtos/sys_clock.h"
#include "sim_modem/sock.h"
#include "zt4x_sockets.h"

using namespace modem_test;

namespace {

constexpr uint64_t kServerUnix = sntp_responder::kServerUnix;

std::mutex g_lock;
std::vector<std::string> g_events;
void record(const char *who, const date_time_evt *evt) {
  std::lock_guard<std::mutex> g(g_lock);
  g_events.push_back(std::string(who) + ":" + std::to_string(evt->type));
}
void handler_a(const date_time_evt *evt) { record("a", evt); }
void handler_b(const date_time_evt *evt) { record("b", evt); }

// Waits (bounded) until n events arrived; returns them.
std::vector<std::string> events_after(size_t n) {
  for (int i = 0; i < 400; i++) {
    {
      std::lock_guard<std::mutex> g(g_lock);
      if (g_events.size() >= n) {
        return g_events;
      }
    }
    k_msleep(50);
  }
  std::lock_guard<std::mutex> g(g_lock);
  return g_events;
}

TEST(DateTime, SntpUpdatesAndEvents) {
  sntp_responder peer;
  ASSERT_TRUE(peer.start()) << "cannot bind UDP port 123 on loopback";
  soc_reset();
  sim_modem_attach();
  sim_modem_reset();
  sim_modem_sock_install();
  g_rec = {};
  int rc = rtos_kernel_run(
      [] {
        EXPECT_NE(zt4x_socket_iface_get(), nullptr);
        EXPECT_EQ(vlk_modem_init(&kParams), 0);
        log_capture::clear();

        int64_t now = 0;
        EXPECT_EQ(date_time_now(nullptr), -EINVAL);
        EXPECT_TRUE(log_capture::contains("The passed in pointer cannot be NULL"));
        EXPECT_EQ(date_time_now(&now), -ENODATA);
        EXPECT_TRUE(log_capture::contains("Valid time not currently available"));

        // A clock that cannot be set: not obtained, and no time is claimed
        // as valid afterwards.
        sim_modem_dns_set("pool.ntp.org", {"127.0.0.1"});
        sys_clock_settime_fail_set(-EPERM);
        EXPECT_EQ(date_time_update_async(handler_b), 0);
        EXPECT_EQ(events_after(1), (std::vector<std::string>{"b:3"}));
        EXPECT_TRUE(log_capture::contains("Could not set system time, -1"));
        EXPECT_EQ(date_time_now(&now), -ENODATA);
        sys_clock_settime_fail_set(0);
        sim_modem_dns_set("pool.ntp.org", {});
        {
          std::lock_guard<std::mutex> g(g_lock);
          g_events.clear();
        }

        // Both servers fail: not obtained, and no earlier retry.
        sim_modem_dns_fail("pool.ntp.org", 6);
        sim_modem_dns_fail("time.cloudflare.com", 6);
        date_time_register_handler(handler_a);
        EXPECT_EQ(date_time_update_async(nullptr), 0);
        EXPECT_EQ(events_after(1), (std::vector<std::string>{"a:3"}));
        EXPECT_TRUE(log_capture::contains("Did not get time from any NTP server"));
        EXPECT_EQ(date_time_now(&now), -ENODATA);
        k_msleep(500);
        EXPECT_EQ(events_after(1).size(), 1u);

        // The first name does not resolve, the second server answers.
        sim_modem_dns_fail("time.cloudflare.com", 0);
        sim_modem_dns_set("time.cloudflare.com", {"127.0.0.1"});
        log_capture::clear();
        EXPECT_EQ(date_time_update_async(nullptr), 0);
        EXPECT_EQ(events_after(2), (std::vector<std::string>{"a:3", "a:1"}));
        int warnings = 0;
        for (const auto &t : log_capture::texts()) {
          warnings += t.rfind("getaddrinfo, error: ", 0) == 0;
        }
        EXPECT_EQ(warnings, 1);
        EXPECT_EQ(date_time_now(&now), 0);
        EXPECT_GE(now, static_cast<int64_t>(kServerUnix) * 1000) << "whole seconds: the fraction is not used";
        EXPECT_LT(now, static_cast<int64_t>(kServerUnix) * 1000 + 1000) << "the forged answer was skipped";

        // Inside the hour: the last event again, without a query, to the
        // handler that replaced the first.
        EXPECT_EQ(date_time_update_async(handler_b), 0);
        EXPECT_EQ(events_after(3), (std::vector<std::string>{"a:3", "a:1", "b:1"}));
        sim_modem_dns_fail("pool.ntp.org", 0);
        sim_modem_dns_set("time.cloudflare.com", {});
        EXPECT_EQ(sim_modem_sock_open_count(), 0u) << "every SNTP socket closed";
        epilogue();
        return 0;
      },
      RTOS_TIME_REAL);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(peer.queries(), 2);
}

}  // namespace
