// The modem library's integration against the simulated modem core: the
// hook lists in their fixed order at start, on functional-mode changes, on
// update results and at stop; the IPC priority, trace start and the stop's
// functional-mode check. The trace thread is stood in for here.
#include <string>
#include <vector>

#include "hook_record.h"
#include "modem_test.h"
#include "sim_modem/bootloader.h"
#include "sim_modem/at.h"
#include "soc/memmap.h"
#include "vlk_modem_at.h"
#include "vlk_modem_lib.h"
#include "vlk_modem_lib_trace.h"

using namespace modem_test;
using strings = std::vector<std::string>;

namespace hook_test {
std::vector<std::string> calls;
void note(const char *list, const char *who, long value) {
  calls.push_back(std::string(list) + ":" + who + ":" + std::to_string(value));
}
}  // namespace hook_test

using hook_test::calls;

extern const vlk_modem_lib_init_cb vlk_modem_hook_cfun_hooks;

/* Stand-ins: the application's fault handler and the trace thread. */
int g_app_faults;
void vlk_modem_fault_handler(const vlk_modem_fault_info *) { g_app_faults++; }
void vlk_modem_lib_trace_init(void) { calls.push_back("trace:init"); }
int vlk_modem_lib_trace_level_set(vlk_modem_lib_trace_level) { return 0; }
int vlk_modem_lib_trace_processing_done_wait(k_timeout_t timeout) {
  // Records whether the wait was unbounded, because the stop is expected to wait for the trace
  // without a time limit.
  calls.push_back(K_TIMEOUT_EQ(timeout, K_FOREVER) ? "trace:wait:forever" : "trace:wait");
  return 0;
}

namespace {

const strings kInitOrder = {"lwm2m_init_hook", "memfault_cereg", "memfault_init", "vlk_provisioning",
                            "cv_gnss",         "cv_vlkcloud",    "cv_provisioning"};

// Leaves out the ctx entry that memfault_cereg adds, so callers insert it themselves.
strings init_calls(long result) {
  strings out;
  for (const auto &who : kInitOrder) {
    out.push_back("init:" + who + ":" + std::to_string(result));
  }
  return out;
}

void prepare() {
  sim_modem_at_service_install();
  // An installed CFUN handler outlives a library stop. Without this, one left by an earlier test
  // would still reach the hooks after a failed start.
  vlk_modem_at_cfun_handler_set(nullptr);
  calls.clear();
}

TEST(VlkModemLib, ListsHoldTheirEntries) {
  EXPECT_EQ(vlk_modem_lib_init_hooks().size(), 8u) << "the installer and seven test hooks";
  EXPECT_EQ(vlk_modem_lib_cfun_hooks().size(), 2u);
  EXPECT_EQ(vlk_modem_lib_dfu_hooks().size(), 3u);
  EXPECT_EQ(vlk_modem_lib_shutdown_hooks().size(), 2u);
  EXPECT_EQ(&vlk_modem_lib_init_hooks()[0], &vlk_modem_hook_cfun_hooks) << "the CFUN installer runs first";
}

TEST(VlkModemLib, StartRunsTheHooksInOrder) {
  run([] {
    prepare();
    // Starts from another priority, so the 1 read afterwards must come from the library start.
    irq_priority_set(SOC_IRQ_IPC, 5, 0);
    ASSERT_EQ(vlk_modem_lib_init(), 0);
    EXPECT_EQ(irq_priority_get(SOC_IRQ_IPC), 1u);
    // The application hook sends AT+CFUN=4 during its own call, so the two cfun entries come
    // before the next init hook.
    strings expected = {"trace:init", "init:lwm2m_init_hook:0", "cfun:vlk_provisioning:4", "cfun:sms:4"};
    strings rest = init_calls(0);
    // The first init entry already stands in expected. Once it is gone, memfault_cereg is at index
    // 0 and its ctx entry belongs at index 1.
    rest.erase(rest.begin());
    rest.insert(rest.begin() + 1, "ctx:memfault_cereg:42");
    expected.insert(expected.end(), rest.begin(), rest.end());
    EXPECT_EQ(calls, expected);

    calls.clear();
    EXPECT_EQ(vlk_modem_at_printf("AT+CFUN=%d", 1), 0);
    char buf[32];
    // The modem answers this mode with an error, 65536, and the hooks must not hear of a change
    // that did not happen.
    EXPECT_EQ(vlk_modem_at_cmd(buf, sizeof(buf), "AT+CFUN=7"), 65536);
    EXPECT_EQ(calls, (strings{"cfun:vlk_provisioning:1", "cfun:sms:1"}));

    // Stop in mode 1: the library switches the modem off first.
    calls.clear();
    sim_modem_at_history_clear();
    EXPECT_EQ(vlk_modem_lib_shutdown(), 0);
    // The stop hooks run while the modem is still on, then the switch to mode 0 reaches the cfun
    // hooks, and the wait for the trace comes last.
    EXPECT_EQ(calls, (strings{"stop:a:0", "stop:b:0", "cfun:vlk_provisioning:0", "cfun:sms:0", "trace:wait:forever"}));
    EXPECT_EQ(sim_modem_at_history(), (strings{"AT+CFUN?", "AT+CFUN=0"}));
    EXPECT_FALSE(vlk_modem_is_initialized());
    EXPECT_EQ(vlk_modem_lib_shutdown(), 0) << "a stop never fails";

    // A new start keeps the CFUN handler; a stop in mode 4 sends nothing more.
    ASSERT_EQ(vlk_modem_lib_init(), 0);
    // The start hook has put the modem in mode 4, so only the query is expected in the history.
    sim_modem_at_history_clear();
    calls.clear();
    EXPECT_EQ(vlk_modem_lib_shutdown(), 0);
    EXPECT_EQ(sim_modem_at_history(), (strings{"AT+CFUN?"}));
    EXPECT_EQ(calls, (strings{"stop:a:0", "stop:b:0", "trace:wait:forever"}));
    EXPECT_EQ(g_app_faults, 0);
  });
}

TEST(VlkModemLib, UpdateResultComesBeforeTheOnInitHooks) {
  run([] {
    prepare();
    // The first start reports an update result and the second is normal, so a single library start
    // has to try twice and still return 0.
    sim_modem_scenario_set(starts({result(VLK_MODEM_DFU_RESULT_APPLIED), kNormal}));
    ASSERT_EQ(vlk_modem_lib_init(), 0);
    const std::string r = std::to_string(VLK_MODEM_DFU_RESULT_APPLIED);
    ASSERT_GE(calls.size(), 4u);
    EXPECT_EQ(strings(calls.begin(), calls.begin() + 4),
              (strings{"dfu:fota_download:" + r, "dfu:main_dfu_hook:" + r, "dfu:vlk_cloud_fota:" + r, "trace:init"}));
    EXPECT_EQ(calls[4], "init:lwm2m_init_hook:0");
    EXPECT_EQ(vlk_modem_lib_shutdown(), 0);
  });
}

TEST(VlkModemLib, FailedStartStillRunsTheHooks) {
  run([] {
    prepare();
    sim_modem_scenario_set(starts({result(VLK_MODEM_DFU_RESULT_FATAL_A)}));
    EXPECT_EQ(vlk_modem_lib_init(), -EIO);
    strings expected = {"dfu:fota_download:71303169", "dfu:main_dfu_hook:71303169", "dfu:vlk_cloud_fota:71303169"};
    strings hooks = init_calls(-EIO);
    // Nothing was erased here, so memfault_cereg is at index 1 and its ctx entry goes to index 2.
    hooks.insert(hooks.begin() + 2, "ctx:memfault_cereg:42");
    expected.insert(expected.end(), hooks.begin(), hooks.end());
    EXPECT_EQ(calls, expected) << "no trace, every hook with -EIO";

    // The CFUN installer only logged: functional-mode changes reach no hook.
    sim_modem_scenario_set({});
    // Starts the modem core directly. A library start would run the installer again and hide what
    // the failed one left behind.
    ASSERT_EQ(vlk_modem_init(&kParams), 0);
    calls.clear();
    EXPECT_EQ(vlk_modem_at_printf("AT+CFUN=1"), 0);
    EXPECT_TRUE(calls.empty());
  });
}

TEST(VlkModemLib, BootloaderStartRunsNoHooks) {
  run([] {
    prepare();
    sim_modem_bootloader_install();
    EXPECT_EQ(vlk_modem_lib_bootloader_init(), 0);
    EXPECT_TRUE(calls.empty());
    // Stops the core directly, without going through the library's stop and its hooks.
    EXPECT_EQ(vlk_modem_shutdown(), 0);
  });
}

}  // namespace
