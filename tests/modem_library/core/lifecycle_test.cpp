// Lifecycle against the simulated modem core: starts and their outcomes,
// update results, faults while running, stops and restarts.
#include "modem_test.h"
#include "soc/regs/clock_power.h"
#include "vlk_modem_internal.h"

using namespace modem_test;

namespace {

// Starts, stops and breaks the simulated modem, then checks what the library returned, which
// handlers ran and whether a later start works. Where a test needs special modem behaviour it sets
// a scenario before vlk_modem_init, and the handlers record their calls in g_rec, which run()
// clears for each test. Waiter threads hold a wait open while the modem faults or stops. Kernel
// time is virtual here, so time-outs of minutes can be asserted as elapsed time. The epilogue of
// run() adds a start if needed, a round trip and a stop, so leftovers of a test show up there.
TEST(ModemLifecycle, StartStopAndRestart) {
  run([] {
    ASSERT_EQ(vlk_modem_init(&kParams), 0);
    EXPECT_TRUE(vlk_modem_is_initialized());
    EXPECT_EQ(sim_modem_state_get(), SIM_MODEM_RUNNING);
    EXPECT_EQ(SOC_CLOCK_POWER_NS.POWERSTATUS().read() & 1, 1u);

    EXPECT_EQ(vlk_modem_shutdown(), 0);
    EXPECT_FALSE(vlk_modem_is_initialized());
    EXPECT_EQ(SOC_CLOCK_POWER_NS.POWERSTATUS().read() & 1, 0u);
    EXPECT_EQ(SOC_CLOCK_POWER_NS.LTEMODEM_STARTN().read(), 1u) << "modem held after the stop";
    EXPECT_EQ(sim_modem_stats_get().stops, 1u);
    // The first stop brought the library down, so a second one has nothing to stop and reports
    // -EPERM.
    EXPECT_EQ(vlk_modem_shutdown(), -EPERM);

    ASSERT_EQ(vlk_modem_init(&kParams), 0);
    dfu_answer_service(0);
    // A round trip proves that messages flow again after the restart, which the initialized flag
    // alone would not show.
    EXPECT_EQ(dfu_round_trip(), 0);
    EXPECT_EQ(sim_modem_stats_get().starts, 2u);
    EXPECT_EQ(g_rec.faults, 0);
    EXPECT_TRUE(g_rec.dfu.empty());
  });
}

TEST(ModemLifecycle, SecondStartIsRefusedAndLeavesTheFirstIntact) {
  run([] {
    ASSERT_EQ(vlk_modem_init(&kParams), 0);
    EXPECT_EQ(vlk_modem_init(&kParams), -EPERM);
    EXPECT_TRUE(vlk_modem_is_initialized());
    dfu_answer_service(0);
    // The refused start must not have disturbed the running transport, so a request still gets its
    // answer.
    EXPECT_EQ(dfu_round_trip(), 0);
    EXPECT_EQ(sim_modem_stats_get().starts, 1u);
  });
}

TEST(ModemLifecycle, ParametersAreChecked) {
  run([] {
    EXPECT_EQ(vlk_modem_init(nullptr), -EFAULT);
    vlk_modem_init_params p = kParams;
    p.fault_handler = nullptr;
    EXPECT_EQ(vlk_modem_init(&p), -EINVAL);
    // Starting again from kParams keeps a single fault in each attempt, so an earlier one cannot
    // cause the expected error.
    p = kParams;
    p.dfu_handler = nullptr;
    EXPECT_EQ(vlk_modem_init(&p), -EINVAL);
    p = kParams;
    // 1832 is 0x728, the distance from the control region's base to the next region at 0x20004728;
    // the accepted size is 1256.
    p.shmem.ctrl.size = 1832;  // the whole partition instead of the region
    EXPECT_EQ(vlk_modem_init(&p), -EINVAL);
    p = kParams;
    // 0x20000 is 131072 bytes, more than any region in kShmem.
    p.shmem.trace.size = 0x20000;
    EXPECT_EQ(vlk_modem_init(&p), -EINVAL);
    EXPECT_EQ(vlk_modem_shutdown(), -EPERM);
    EXPECT_EQ(sim_modem_stats_get().starts, 0u) << "the modem never ran";
  });
}

// The update result the modem reports at its first start, what vlk_modem_init must return for it,
// and how many modem starts that takes.
struct update_case {
  uint32_t code;
  int result;
  uint32_t starts;
};

class UpdateResultAtStart : public ::testing::TestWithParam<update_case> {};

// Applied or failed-with-old-firmware restart the modem and succeed; a
// postponed update gives -EAGAIN; a fatal update error gives -EIO. The
// handler always hears of the result first.
TEST_P(UpdateResultAtStart, ReportsAndRestartsAsPrescribed) {
  update_case c = GetParam();
  run([c] {
    // The normal outcome is used only when the library starts the modem a second time; for a
    // postponed or fatal result it stays unused.
    sim_modem_scenario_set(starts({result(c.code), kNormal}));
    EXPECT_EQ(vlk_modem_init(&kParams), c.result);
    // Comparing the whole vector also checks that the handler ran exactly once, with no second
    // report from the restart.
    EXPECT_EQ(g_rec.dfu, std::vector<uint32_t>{c.code});
    EXPECT_EQ(bool(vlk_modem_is_initialized()), c.result == 0);
    EXPECT_EQ(sim_modem_stats_get().starts, c.starts);
    EXPECT_EQ(g_rec.faults, 0) << "an update result is no fault";
    if (c.result == 0) {
      dfu_answer_service(0);
      EXPECT_EQ(dfu_round_trip(), 0);
    } else {
      EXPECT_EQ(vlk_modem_shutdown(), -EPERM) << "the library is left down";
      EXPECT_EQ(SOC_CLOCK_POWER_NS.LTEMODEM_STARTN().read(), 1u);
    }
  });
}

// Two starts mean that the modem ran once to report the result and once more to work normally. The
// results that fail the init allow no second try.
INSTANTIATE_TEST_SUITE_P(Codes, UpdateResultAtStart,
                         ::testing::Values(update_case{VLK_MODEM_DFU_RESULT_APPLIED, 0, 2},
                                           update_case{VLK_MODEM_DFU_RESULT_FAILED_A, 0, 2},
                                           update_case{VLK_MODEM_DFU_RESULT_FAILED_B, 0, 2},
                                           update_case{VLK_MODEM_DFU_RESULT_POSTPONED, -EAGAIN, 1},
                                           update_case{VLK_MODEM_DFU_RESULT_FATAL_A, -EIO, 1},
                                           update_case{VLK_MODEM_DFU_RESULT_FATAL_B, -EIO, 1}));

TEST(ModemLifecycle, UpdateResultOnTheSecondStartIsNoSuccess) {
  run([] {
    sim_modem_scenario_set(starts({result(VLK_MODEM_DFU_RESULT_APPLIED), result(VLK_MODEM_DFU_RESULT_APPLIED)}));
    EXPECT_EQ(vlk_modem_init(&kParams), -EIO);
    // The second result is not passed to the handler. It ends the init with -EIO, so a modem that
    // keeps reporting results cannot cause endless restarts.
    EXPECT_EQ(g_rec.dfu.size(), 1u) << "no further update check";
    EXPECT_FALSE(vlk_modem_is_initialized());
  });
}

// How the modem's start goes wrong, the error vlk_modem_init must return, and how often the fault
// handler must run.
struct start_error_case {
  sim_modem_start_outcome outcome;
  int result;
  int faults;
};

class StartError : public ::testing::TestWithParam<start_error_case> {};

TEST_P(StartError, FailsWithTheMappedErrorAndCanStartAgain) {
  start_error_case c = GetParam();
  run([c] {
    // The second outcome is for the retry at the end of the test, which must find a modem that
    // starts normally.
    sim_modem_scenario sc = starts({c.outcome, kNormal});
    // Set for every case but checked only where a fault is expected.
    sc.fault_pc = 0x0004A0C2;
    sim_modem_scenario_set(sc);
    int64_t t0 = k_uptime_get();
    EXPECT_EQ(vlk_modem_init(&kParams), c.result);
    EXPECT_FALSE(vlk_modem_is_initialized());
    EXPECT_EQ(g_rec.faults, c.faults);
    if (c.faults) {
      // The handler receives the low 12 bits of the modem's result, so 0x00C0FBAD is reported as
      // 0xBAD.
      EXPECT_EQ(g_rec.last.reason, c.outcome.result & 0xFFF);
      EXPECT_EQ(g_rec.last.program_counter, 0x0004A0C2u);
      EXPECT_TRUE(g_rec.fault_in_isr);
    }
    if (c.result == -ETIMEDOUT) {
      // A modem that stays silent is given at least 150 s before the start is abandoned.
      EXPECT_GE(k_uptime_get() - t0, 150000);
    }
    EXPECT_TRUE(g_rec.dfu.empty());
    EXPECT_EQ(vlk_modem_init(&kParams), 0) << "nothing of the failed start is left behind";
  });
}

// Three results have an error of their own and do not reach the fault handler. 0x00C0FBAD is
// treated as a fault, with -EIO and one handler call, while silence ends in a time-out without
// one.
INSTANTIATE_TEST_SUITE_P(Outcomes, StartError,
                         ::testing::Values(start_error_case{result(0x10020), -EINVAL, 0},
                                           start_error_case{result(0x10021), -ENOTSUP, 0},
                                           start_error_case{result(0x10022), -ENOMEM, 0},
                                           start_error_case{result(0x00C0FBAD), -EIO, 1},
                                           start_error_case{kSilence, -ETIMEDOUT, 0}));

// A modem fault while requests wait: every waiter ends with -ESHUTDOWN, the
// fault handler runs once in interrupt context, the stop skips the stop
// request, and a new start works.
TEST(ModemLifecycle, FaultWhileRunningEndsEveryWait) {
  // Static because the lambdas capture nothing and the threads use these objects, stacks included,
  // while the body runs.
  static waiter dfu_waiter, ip_waiter, plain_waiter;
  static int dfu_rc, ip_rc, plain_rc;
  run([] {
    ASSERT_EQ(vlk_modem_init(&kParams), 0);
    sim_modem_service_register(RPC_CLIENT_DFU, [](sim_modem_request &) {});  // never answers
    sim_modem_service_register(RPC_CLIENT_IP, [](sim_modem_request &) {});
    // 1 marks a wait that has not returned; none of the results expected below has that value.
    dfu_rc = ip_rc = plain_rc = 1;
    dfu_waiter.start(5, [] { dfu_rc = dfu_round_trip(8, 32); });
    ip_waiter.start(5, [] {
      uint32_t cookie;
      rpc_client_msg *msg = rpc_client_msg_alloc(8, 0);
      ip_rc = msg ? _req_forward(0x7009, msg, &cookie) : -ENOMEM;
    });
    plain_waiter.start(6, [] {
      int32_t forever = VLK_MODEM_OS_FOREVER;
      // A return of 0 only says that an event came or that this was the thread's first wait, so
      // the loop goes on until an error ends it.
      do {
        plain_rc = vlk_modem_os_timedwait(VLK_MODEM_OS_EVENT_CTRL, &forever);
      } while (plain_rc == 0);
    });
    // Gives all three threads time to send their requests and block. A fault before that would not
    // test waking them.
    settle();
    EXPECT_EQ(dfu_rc, 1) << "still waiting";
    EXPECT_EQ(ip_rc, 1);

    // Only the low 12 bits reach the handler, so 0x7321 is reported as 0x321.
    sim_modem_fault(0x7321, 0x00010F00);
    // The joins come before the result checks, so each thread has stored its final value by the
    // time it is read.
    EXPECT_EQ(dfu_waiter.join(), 0);
    EXPECT_EQ(ip_waiter.join(), 0);
    EXPECT_EQ(plain_waiter.join(), 0);
    EXPECT_EQ(dfu_rc, -ESHUTDOWN);
    EXPECT_EQ(ip_rc, ESHUTDOWN) << "the IP request reports a positive errno";
    EXPECT_EQ(plain_rc, -ESHUTDOWN);
    EXPECT_EQ(g_rec.faults, 1);
    EXPECT_EQ(g_rec.last.reason, 0x321u);
    EXPECT_EQ(g_rec.last.program_counter, 0x00010F00u);
    EXPECT_TRUE(g_rec.fault_in_isr);
    EXPECT_FALSE(vlk_modem_is_initialized());

    // After a fault at run time the library still has to be stopped, and that succeeds although it
    // no longer counts as initialized. A failed start, in contrast, leaves nothing to stop.
    EXPECT_EQ(vlk_modem_shutdown(), 0);
    EXPECT_EQ(sim_modem_stats_get().stops, 0u) << "no stop request after a fault";
    ASSERT_EQ(vlk_modem_init(&kParams), 0);
  });
}

// A fault injected by the scenario right after the modem took a request.
TEST(ModemLifecycle, FaultMidCommandFromTheScenario) {
  run([] {
    sim_modem_scenario sc;
    sc.fault_after_messages = 2;  // the client start, then the request
    sc.fault_reason = 0x042;
    sim_modem_scenario_set(sc);
    ASSERT_EQ(vlk_modem_init(&kParams), 0);
    // The service would answer, but the fault strikes as soon as the request is taken, so the
    // caller gets -ESHUTDOWN.
    dfu_answer_service(0);
    EXPECT_EQ(dfu_round_trip(9, 100), -ESHUTDOWN);
    EXPECT_EQ(g_rec.faults, 1);
    EXPECT_EQ(g_rec.last.reason, 0x042u);
    EXPECT_EQ(vlk_modem_shutdown(), 0);
  });
}

// A client start that fails after the transport came up takes the
// transport down again, so the next start finds the IPC driver free.
TEST(ModemLifecycle, ClientStartFailureUnwindsTheTransport) {
  run([] {
    sim_modem_scenario sc;
    sc.fault_at_client_start = true;
    sim_modem_scenario_set(sc);
    EXPECT_EQ(vlk_modem_init(&kParams), -ESHUTDOWN);
    EXPECT_FALSE(vlk_modem_is_initialized());
    EXPECT_EQ(g_rec.faults, 1);
    // -EPERM shows that the failed init already undid its own work and leaves no stop to the
    // caller.
    EXPECT_EQ(vlk_modem_shutdown(), -EPERM);
    // The scenario stays in force across starts, so without this reset the next init would fault
    // in the same way.
    sim_modem_scenario_set({});
    EXPECT_EQ(vlk_modem_init(&kParams), 0);
  });
}

// A stop the modem never acknowledges still ends (30 s, then the power
// poll) and wakes a waiter with -ESHUTDOWN.
TEST(ModemLifecycle, UnacknowledgedStopEndsAndWakesWaiters) {
  static waiter w;
  static int rc;
  run([] {
    sim_modem_scenario sc;
    sc.stop_ack = false;
    sim_modem_scenario_set(sc);
    ASSERT_EQ(vlk_modem_init(&kParams), 0);
    rc = 1;
    w.start(5, [] {
      int32_t forever = VLK_MODEM_OS_FOREVER;
      do {
        rc = vlk_modem_os_timedwait(VLK_MODEM_OS_EVENT_DATA, &forever);
      } while (rc == 0);
    });
    // Lets the waiter block before the stop begins, so that the stop is what wakes it.
    k_msleep(1);
    int64_t t0 = k_uptime_get();
    EXPECT_EQ(vlk_modem_shutdown(), 0);
    // At least 30 s waiting for the acknowledgement plus 48 s polling the power state, 78000 ms
    // together. The stop still returns 0.
    EXPECT_GE(k_uptime_get() - t0, 30000 + 48000);
    EXPECT_EQ(w.join(), 0);
    EXPECT_EQ(rc, -ESHUTDOWN);
    EXPECT_FALSE(vlk_modem_is_initialized());
  });
}

TEST(ModemLifecycle, BootloaderStartChecksTheRegion) {
  run([] {
    vlk_modem_bootloader_init_params bp = {{0x20004000, 4096}, 1, on_fault};
    EXPECT_EQ(vlk_modem_bootloader_init(nullptr), -EFAULT);
    // 4096 bytes are too few for bootloader mode, which gives -ENOMEM; the bootloader tests pass
    // 0xBC00 at the same address.
    EXPECT_EQ(vlk_modem_bootloader_init(&bp), -ENOMEM);
    bp.fault_handler = nullptr;
    // The region is still too small, yet the result is now -EINVAL, so the missing handler is
    // found before the size is checked.
    EXPECT_EQ(vlk_modem_bootloader_init(&bp), -EINVAL);
    EXPECT_EQ(vlk_modem_shutdown(), -EPERM);
  });
}

}  // namespace
