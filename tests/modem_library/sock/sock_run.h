// The kernel run of the socket tests: real time, the modem core's IP
// service installed, the modem up; at the end no modem socket may be left
// open.
#ifndef TESTS_MODEM_LIBRARY_SOCK_SOCK_RUN_H_
#define TESTS_MODEM_LIBRARY_SOCK_SOCK_RUN_H_

#include <functional>

#include "modem_test.h"
#include "sim_modem/at.h"
#include "sim_modem/sock.h"

namespace modem_test {

// Runs body in real time; with at_service the modem core answers AT
// commands too.
inline void run_real(std::function<void()> body, bool at_service = false) {
  static bool with_at;
  with_at = at_service;
  soc_reset();
  sim_modem_attach();
  sim_modem_reset();
  sim_modem_sock_install();
  g_rec = {};
  g_body = std::move(body);
  const int rc = rtos_kernel_run(
      [] {
        EXPECT_EQ(vlk_modem_init(&kParams), 0);
        if (with_at) {
          sim_modem_at_service_install();
        }
        g_body();
        EXPECT_EQ(sim_modem_sock_open_count(), 0u) << "modem sockets left open";
        epilogue();
        return 0;
      },
      RTOS_TIME_REAL);
  EXPECT_EQ(rc, 0);
}

}  // namespace modem_test

#endif  // TESTS_MODEM_LIBRARY_SOCK_SOCK_RUN_H_
