// The modem trace thread at a library stop: a backend whose deinit fails
// still lets the stop return, and a stop that comes while the backend
// takes a piece ends the run instead of stopping the system. Virtual time
// against the simulated modem core.
#include "modem_test.h"
#include "sim_modem/at.h"
#include "vlk_modem.h"
#include "vlk_modem_at.h"
#include "vlk_modem_lib.h"
#include "vlk_modem_lib_trace.h"

using namespace modem_test;

namespace {

vlk_modem_lib_trace_processed_cb processed;
int inits, deinits, writes;
int deinit_result;
bool stop_in_write;
k_sem deinit_done;
k_sem stop_now;

int backend_init(vlk_modem_lib_trace_processed_cb cb) {
  processed = cb;
  inits++;
  return 0;
}
int backend_deinit(void) {
  deinits++;
  k_sem_give(&deinit_done);
  return deinit_result;
}
int backend_write(const void *, size_t len) {
  writes++;
  if (stop_in_write && writes == 1) {
    // The library stops while the backend holds the piece (once the
    // test's own AT command is answered): a stop from any other thread
    // that falls between two reads looks the same to the trace thread.
    EXPECT_EQ(k_sem_take(&stop_now, K_SECONDS(60)), 0);
    EXPECT_EQ(vlk_modem_shutdown(), 0);
  }
  (void)processed(len);
  return static_cast<int>(len);
}

void reset(int deinit_res, bool stop) {
  sim_modem_at_service_install();
  inits = deinits = writes = 0;
  deinit_result = deinit_res;
  stop_in_write = stop;
  k_sem_init(&deinit_done, 0, 10);
  k_sem_init(&stop_now, 0, 1);
}

}  // namespace

extern const vlk_modem_lib_trace_backend trace_backend = {
    backend_init, backend_deinit, backend_write, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};

void vlk_modem_fault_handler(const vlk_modem_fault_info *) {}

namespace {

TEST(VlkModemLibTrace, FailedBackendDeinitStillLetsTheStopReturn) {
  run([] {
    reset(-EIO, false);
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

TEST(VlkModemLibTrace, StopWhileTheBackendTakesAPieceEndsTheRun) {
  run([] {
    reset(0, true);
    ASSERT_EQ(vlk_modem_lib_init(), 0);
    // Trace on: the modem emits a block, which the thread hands to the
    // backend; the stop comes during that write.
    ASSERT_EQ(vlk_modem_lib_trace_level_set(VLK_MODEM_LIB_TRACE_LEVEL_FULL), 0);
    k_sem_give(&stop_now);
    ASSERT_EQ(k_sem_take(&deinit_done, K_SECONDS(60)), 0) << "the trace run did not end";
    EXPECT_GE(writes, 1);
    EXPECT_EQ(deinits, 1);
    EXPECT_EQ(vlk_modem_lib_trace_processing_done_wait(K_SECONDS(1)), 0);
    // The library is stopped already; its stop still returns, and a new
    // start traces again.
    EXPECT_EQ(vlk_modem_lib_shutdown(), 0);
    stop_in_write = false;
    ASSERT_EQ(vlk_modem_lib_init(), 0);
    EXPECT_EQ(inits, 2);
    EXPECT_EQ(vlk_modem_lib_shutdown(), 0);
    EXPECT_EQ(deinits, 2);
  });
}

}  // namespace
