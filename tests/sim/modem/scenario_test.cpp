// Scenario files of the simulated modem core.
#include <gtest/gtest.h>

#include <string>

#include "sim_modem/modem.h"

namespace {

// Feeds JSON text to the scenario loader and reads the outcome back through
// sim_modem_scenario_get. The loaded scenario is shared state that outlives the load call, so each
// test resets the modem before loading. One test follows a full document field by field, the other
// shows that refused input leaves the earlier scenario in force.
TEST(SimModemScenario, ReadsEveryField) {
  sim_modem_reset();
  std::string err;
  ASSERT_TRUE(sim_modem_scenario_load_json(R"({
      "fault": {"reason": "0x321", "pc": 4096, "at_client_start": true, "after_messages": 3},
      "start": ["0x5500001", "eio", "silence", 65568, "normal"],
      "stop": {"ack": false},
      "publish_reversed": true})",
                                           &err))
      << err;
  sim_modem_scenario sc = sim_modem_scenario_get();
  ASSERT_EQ(sc.starts.size(), 5u);
  EXPECT_EQ(sc.starts[0].kind, sim_modem_start_outcome::RESULT);
  EXPECT_EQ(sc.starts[0].result, 0x5500001u);
  EXPECT_EQ(sc.starts[1].kind, sim_modem_start_outcome::RESULT);
  EXPECT_EQ(sc.starts[1].result, 0x321u) << "eio reports the fault reason";
  EXPECT_EQ(sc.starts[2].kind, sim_modem_start_outcome::SILENCE);
  // A bare JSON number works as a result too: decimal 65568 is 0x10020.
  EXPECT_EQ(sc.starts[3].result, 0x10020u);
  EXPECT_EQ(sc.starts[4].kind, sim_modem_start_outcome::NORMAL);
  EXPECT_EQ(sc.fault_pc, 4096u);
  EXPECT_TRUE(sc.fault_at_client_start);
  EXPECT_EQ(sc.fault_after_messages, 3u);
  EXPECT_FALSE(sc.stop_ack);
  EXPECT_TRUE(sc.publish_reversed);
}

TEST(SimModemScenario, MalformedTextKeepsTheOldScenario) {
  sim_modem_reset();
  ASSERT_TRUE(sim_modem_scenario_load_json(R"({"stop": {"ack": false}})"));
  for (const char *bad : {"", "[1]", R"({"start": "normal"})", R"({"start": ["later"]})",
                          R"({"fault": {"reason": true}})", R"({"stop": {"ack": 1}})", "{"}) {
    std::string err;
    EXPECT_FALSE(sim_modem_scenario_load_json(bad, &err)) << bad;
    EXPECT_FALSE(err.empty()) << bad;
    // The false value comes from the valid load before the loop, so it must outlast each refused
    // text in turn.
    EXPECT_FALSE(sim_modem_scenario_get().stop_ack) << bad;
  }
  EXPECT_FALSE(sim_modem_scenario_load_file("/nonexistent/scenario.json"));
}

}  // namespace
