// The modem trace thread with a backend whose deinit fails: the library
// stop still learns that processing is over and returns, and the next
// start and stop work the same way. Virtual time against the simulated
// modem core.
#include <vector>

#include "modem_test.h"
#include "sim_modem/at.h"
#include "vlk_modem_at.h"
#include "vlk_modem_lib.h"
#include "vlk_modem_lib_trace.h"

using namespace modem_test;

namespace {

vlk_modem_lib_trace_processed_cb processed;
int inits, deinits;

int backend_init(vlk_modem_lib_trace_processed_cb cb) {
  processed = cb;
  inits++;
  return 0;
}
int backend_deinit(void) {
  deinits++;
  return -EIO;
}
int backend_write(const void *, size_t len) {
  (void)processed(len);
  return static_cast<int>(len);
}

}  // namespace

extern const vlk_modem_lib_trace_backend trace_backend = {
    backend_init, backend_deinit, backend_write, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};

void vlk_modem_fault_handler(const vlk_modem_fault_info *) {}

namespace {

TEST(VlkModemLibTrace, FailedBackendDeinitStillLetsTheStopReturn) {
  run([] {
    sim_modem_at_service_install();
    inits = deinits = 0;
    for (int round = 1; round <= 2; round++) {
      SCOPED_TRACE(round);
      ASSERT_EQ(vlk_modem_lib_init(), 0);
      EXPECT_EQ(inits, round);
      static k_sem stopped;
      k_sem_init(&stopped, 0, 1);
      waiter stopper;
      stopper.start(5, [] {
        EXPECT_EQ(vlk_modem_lib_shutdown(), 0);
        k_sem_give(&stopped);
      });
      // Virtual time: the bound costs nothing when the stop returns.
      ASSERT_EQ(k_sem_take(&stopped, K_SECONDS(120)), 0) << "the library stop waits for ever";
      ASSERT_EQ(stopper.join(), 0);
      EXPECT_EQ(deinits, round);
    }
  });
}

}  // namespace
