// The modem delta target (through the dispatcher where it matters) against
// the simulated modem core: streaming, resume from the stored offset,
// scheduling, the update applied at the next modem start, the erase of a
// banked image with its events, and the modem codes the target maps.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <unistd.h>
#include <vector>

#include "dfu/dfu_target.h"
#include "dfu/dfu_target_modem_delta.h"
#include "modem_test.h"
#include "sim_modem/dfu.h"
#include "vlk_modem_delta_dfu.h"

namespace {

using namespace modem_test;
using bytes = std::vector<uint8_t>;

// Sends modem delta images through the dfu_target calls and checks return codes, events and the
// state of the simulated modem. A test body runs inside run() and calls start() first, which
// empties g_events, clears the simulated area and starts the modem library; then come init, write,
// done and schedule. A scheduled update takes effect only at a vlk_modem_init after a shutdown,
// which leaves its result in g_rec.dfu. Failures are queued with sim_modem_dfu_status_inject
// before the call that is to meet them.
constexpr const char *kNewUuid = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";

// The callback has no context argument, so events land here in order of arrival. Only start()
// empties the list: a second init in the same test adds to the events of the first.
std::vector<int> g_events;
void on_event(dfu_target_evt_id evt) { g_events.push_back(evt); }

// The scenario is loaded after the clear and before the library starts, so the modem start already
// runs with it. A failed ASSERT leaves only this helper; the calling test goes on.
void start(const char *scenario = nullptr) {
  g_events.clear();
  sim_modem_dfu_install();
  sim_modem_dfu_clear();
  if (scenario) {
    std::string err;
    ASSERT_TRUE(sim_modem_scenario_load_json(scenario, &err)) << err;
  }
  ASSERT_EQ(vlk_modem_init(&kParams), 0);
}

// Writes img from byte from to its end, going round the piece sizes as often as needed. from must
// equal the offset the modem holds. pieces needs at least one entry, as the index is taken modulo
// its size, and a list of zeros would never end.
void write_all(const bytes &img, size_t from, std::vector<size_t> pieces) {
  size_t at = from, i = 0;
  while (at < img.size()) {
    // The last piece is cut to what is left: 5003 bytes in pieces of 7, 1021 and 333 take three
    // rounds (4083), then 7, then 913 instead of 1021.
    size_t n = std::min(pieces[i++ % pieces.size()], img.size() - at);
    ASSERT_EQ(dfu_target_write(img.data() + at, n), 0) << "at " << at;
    at += n;
  }
}

// Ends the transfer and the dispatcher's target, leaving no write phase.
void finish() {
  (void)dfu_target_done(true);
  (void)dfu_target_reset();
}

TEST(DfuTargetModemDelta, StreamScheduleAndTheResultAtTheNextModemStart) {
  run([] {
    start();
    bytes img = sim_modem_dfu_make_image(5003, kNewUuid, 4);
    ASSERT_EQ(dfu_target_img_type(img.data(), 32), DFU_TARGET_IMAGE_TYPE_MODEM_DELTA);
    ASSERT_EQ(dfu_target_init(DFU_TARGET_IMAGE_TYPE_MODEM_DELTA, 0, img.size(), on_event), 0);
    EXPECT_TRUE(g_events.empty()) << "an empty area needs no erase";
    write_all(img, 0, {7, 1021, 333});
    size_t off = 0;
    ASSERT_EQ(dfu_target_offset_get(&off), 0);
    EXPECT_EQ(off, img.size());
    ASSERT_EQ(dfu_target_done(true), 0);
    ASSERT_EQ(dfu_target_schedule_update(0), 0);
    EXPECT_TRUE(sim_modem_dfu_state_get().scheduled);

    // The next start applies the update and reports it; the library starts
    // the modem once more with the new firmware.
    ASSERT_EQ(vlk_modem_shutdown(), 0);
    ASSERT_EQ(vlk_modem_init(&kParams), 0);
    EXPECT_EQ(g_rec.dfu, std::vector<uint32_t>{0x5500001});
    struct vlk_modem_delta_dfu_uuid uuid;
    ASSERT_EQ(vlk_modem_delta_dfu_uuid(&uuid), 0);
    EXPECT_EQ(std::string(uuid.data, 36), kNewUuid);

    // The area now holds the banked image: the next transfer erases it first.
    ASSERT_EQ(dfu_target_init(DFU_TARGET_IMAGE_TYPE_MODEM_DELTA, 0, img.size(), on_event), 0);
    EXPECT_EQ(g_events, (std::vector<int>{DFU_TARGET_EVT_ERASE_PENDING, DFU_TARGET_EVT_ERASE_DONE}));
    ASSERT_EQ(dfu_target_offset_get(&off), 0);
    EXPECT_EQ(off, 0u);
    finish();
  });
}

TEST(DfuTargetModemDelta, LongEraseRaisesTimeoutEvery61Seconds) {
  run([] {
    start(R"({"dfu": {"erase_ms": 130000}})");
    // A reset starts the erase and returns; the next init waits for it.
    ASSERT_EQ(dfu_target_init(DFU_TARGET_IMAGE_TYPE_MODEM_DELTA, 0, 100, on_event), 0);
    ASSERT_EQ(dfu_target_reset(), 0);
    EXPECT_TRUE(sim_modem_dfu_state_get().erasing);
    int64_t t0 = k_uptime_get();
    ASSERT_EQ(dfu_target_init(DFU_TARGET_IMAGE_TYPE_MODEM_DELTA, 0, 100, on_event), 0);
    // The erase began before t0 was read, so the bound stays 5 s below the 130 s of the scenario.
    EXPECT_GE(k_uptime_get() - t0, 125000);
    // Timeouts at 61 s and 122 s fall within the 130 s; a third at 183 s would not, so exactly two
    // are expected.
    EXPECT_EQ(g_events, (std::vector<int>{DFU_TARGET_EVT_ERASE_PENDING, DFU_TARGET_EVT_TIMEOUT,
                                          DFU_TARGET_EVT_TIMEOUT, DFU_TARGET_EVT_ERASE_DONE}));
    finish();
  });
}

TEST(DfuTargetModemDelta, PartialImageResumesFromTheStoredOffset) {
  run([] {
    start();
    bytes img = sim_modem_dfu_make_image(4000, kNewUuid, 1);
    ASSERT_EQ(dfu_target_init(DFU_TARGET_IMAGE_TYPE_MODEM_DELTA, 0, img.size(), on_event), 0);
    write_all(bytes(img.begin(), img.begin() + 1537), 0, {1537});
    ASSERT_EQ(dfu_target_done(false), 0);
    EXPECT_EQ(dfu_target_schedule_update(0), -EINVAL) << "incomplete image";

    // The modem restarts (as after a reset of the module); the transfer goes on.
    ASSERT_EQ(vlk_modem_shutdown(), 0);
    ASSERT_EQ(vlk_modem_init(&kParams), 0);
    const uint32_t erases = sim_modem_dfu_state_get().erases;
    ASSERT_EQ(dfu_target_init(DFU_TARGET_IMAGE_TYPE_MODEM_DELTA, 0, img.size(), on_event), 0);
    EXPECT_EQ(sim_modem_dfu_state_get().erases, erases) << "a partial image is kept";
    EXPECT_TRUE(g_events.empty());
    size_t off = 0;
    ASSERT_EQ(dfu_target_offset_get(&off), 0);
    // ASSERT, not EXPECT: the next writes start at this offset, and a wrong one would misplace the
    // data.
    ASSERT_EQ(off, 1537u);
    // 2463 bytes remain: 100 and 901 twice (2002), then 100 and 361.
    write_all(img, off, {100, 901});
    ASSERT_EQ(dfu_target_done(true), 0);
    EXPECT_EQ(sim_modem_dfu_state_get().data, img);
    ASSERT_EQ(dfu_target_schedule_update(0), 0);
    finish();
  });
}

TEST(DfuTargetModemDelta, AreaSurvivesARestartOfTheModemCoreFromItsFile) {
  char dir[] = "/tmp/dfu_target_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/flash.dfu";
  run([&] {
    start();
    sim_modem_dfu_path_set(path);
    bytes img = sim_modem_dfu_make_image(3000, kNewUuid, 2);
    ASSERT_EQ(dfu_target_init(DFU_TARGET_IMAGE_TYPE_MODEM_DELTA, 0, img.size(), on_event), 0);
    write_all(img, 0, {1000});
    ASSERT_EQ(dfu_target_done(true), 0);
    ASSERT_EQ(dfu_target_schedule_update(0), 0);
    ASSERT_EQ(vlk_modem_shutdown(), 0);
    // A new module run: the modem core loads its area from the file.
    sim_modem_dfu_path_set(path + ".other");
    // Under another path nothing is scheduled, so the flag seen after switching back must come
    // from the file and not from memory.
    EXPECT_FALSE(sim_modem_dfu_state_get().scheduled);
    sim_modem_dfu_path_set(path);
    EXPECT_TRUE(sim_modem_dfu_state_get().scheduled);
    ASSERT_EQ(vlk_modem_init(&kParams), 0);
    EXPECT_EQ(g_rec.dfu, std::vector<uint32_t>{0x5500001});
    // Setting the same path once more loads the file again, so the next two checks read what the
    // modem start saved.
    sim_modem_dfu_path_set(path);
    EXPECT_EQ(sim_modem_dfu_state_get().uuid, kNewUuid);
    EXPECT_TRUE(sim_modem_dfu_state_get().banked);
    sim_modem_dfu_clear();
    sim_modem_dfu_path_set("");
    finish();
  });
  std::remove(path.c_str());
  std::remove((path + ".other").c_str());
  rmdir(dir);
}

TEST(DfuTargetModemDelta, FailedUpdateResultsAtStart) {
  // result is both the code the scenario feeds in and the one expected in g_rec.dfu; init is what
  // vlk_modem_init must return with it.
  struct row {
    uint32_t result;
    int init;
  };
  for (row r : {row{0x4400003, 0}, row{0x4400005, -EAGAIN}, row{0x4400001, -EIO}}) {
    run([r] {
      char scenario[64];
      std::snprintf(scenario, sizeof(scenario), R"({"dfu": {"result": "0x%x"}})", r.result);
      start(scenario);
      bytes img = sim_modem_dfu_make_image(100, kNewUuid);
      ASSERT_EQ(dfu_target_init(DFU_TARGET_IMAGE_TYPE_MODEM_DELTA, 0, img.size(), on_event), 0);
      ASSERT_EQ(dfu_target_write(img.data(), img.size()), 0);
      ASSERT_EQ(dfu_target_done(true), 0);
      ASSERT_EQ(dfu_target_schedule_update(0), 0);
      // Read before the restart, since the update is tried inside the next vlk_modem_init.
      std::string before = sim_modem_dfu_state_get().uuid;
      ASSERT_EQ(vlk_modem_shutdown(), 0);
      EXPECT_EQ(vlk_modem_init(&kParams), r.init);
      EXPECT_EQ(g_rec.dfu, std::vector<uint32_t>{r.result});
      EXPECT_EQ(sim_modem_dfu_state_get().uuid, before) << "old firmware still runs";
      EXPECT_EQ(sim_modem_dfu_state_get().scheduled, r.result == 0x4400005) << "postponed stays scheduled";
      sim_modem_dfu_clear();
      // After a failed start the library is started again, so that finish() has a modem to talk
      // to. The clear comes first, or the postponed update would still be scheduled at this start.
      if (!vlk_modem_is_initialized()) {
        ASSERT_EQ(vlk_modem_init(&kParams), 0);
      }
      finish();
    });
  }
}

TEST(DfuTargetModemDelta, WriteAnsweredEraseNeededErasesAndWritesOnceMore) {
  run([] {
    start();
    bytes img = sim_modem_dfu_make_image(600, kNewUuid);
    ASSERT_EQ(dfu_target_init(DFU_TARGET_IMAGE_TYPE_MODEM_DELTA, 0, img.size(), on_event), 0);
    // Request 4 is the write. An injected answer is used once, so the write repeated after the
    // erase gets the simulator's normal answer.
    sim_modem_dfu_status_inject(4, sim_modem_dfu_code(11));
    ASSERT_EQ(dfu_target_write(img.data(), 300), 0);
    EXPECT_EQ(sim_modem_dfu_state_get().erases, 1u);
    EXPECT_EQ(g_events, (std::vector<int>{DFU_TARGET_EVT_ERASE_PENDING, DFU_TARGET_EVT_ERASE_DONE}));
    EXPECT_EQ(sim_modem_dfu_state_get().offset, 300u) << "the data went in after the erase";
    // Code 14 again, and the second write fails too: the image is refused.
    sim_modem_dfu_status_inject(4, sim_modem_dfu_code(14));
    sim_modem_dfu_status_inject(4, sim_modem_dfu_code(2));
    // Code 2 on a first write gives -E2BIG (see ModemCodesMapToErrors); on the write repeated
    // after an erase it gives -EINVAL.
    EXPECT_EQ(dfu_target_write(img.data() + 300, 300), -EINVAL);
    finish();
  });
}

TEST(DfuTargetModemDelta, ModemCodesMapToErrors) {
  // request picks the modem call that fails and raw is what that call returns. Modem codes go
  // through sim_modem_dfu_code; the plain 7 is an error of the library itself.
  struct row {
    uint16_t request;
    uint32_t raw;
    int expected;
    const char *what;
  };
  const row rows[] = {
      {4, sim_modem_dfu_code(1), -ENOMEM, "write: no memory"},
      {4, sim_modem_dfu_code(2), -E2BIG, "write: too big"},
      {4, sim_modem_dfu_code(3), -EINVAL, "write: refused 3"},
      {4, sim_modem_dfu_code(5), -EINVAL, "write: refused 5"},
      {4, sim_modem_dfu_code(9), -EINVAL, "write: refused 9"},
      {4, sim_modem_dfu_code(42), -EFAULT, "write: other code"},
      {4, 7, -EFAULT, "write: library error"},
      {3, sim_modem_dfu_code(8), -EFAULT, "write-phase start fails"},
  };
  run([&rows] {
    start();
    bytes img = sim_modem_dfu_make_image(1000, kNewUuid);
    ASSERT_EQ(dfu_target_init(DFU_TARGET_IMAGE_TYPE_MODEM_DELTA, 0, img.size(), on_event), 0);
    for (const row &r : rows) {
      // Ending the write phase makes the next write send request 3 first. Without this the last
      // row's injected answer would wait unused and its write would not fail.
      ASSERT_EQ(dfu_target_done(true), 0); /* every row starts a write phase */
      sim_modem_dfu_status_inject(r.request, r.raw);
      EXPECT_EQ(dfu_target_write(img.data(), 10), r.expected) << r.what;
    }
    // Scheduling: incomplete image, another error.
    EXPECT_EQ(dfu_target_schedule_update(0), -EINVAL);
    sim_modem_dfu_status_inject(5, sim_modem_dfu_code(4));
    EXPECT_EQ(dfu_target_schedule_update(0), -EFAULT);
    // Ending the transfer fails.
    sim_modem_dfu_status_inject(6, sim_modem_dfu_code(4));
    EXPECT_EQ(dfu_target_done(true), -EFAULT);
    // Offset look-up fails.
    size_t off;
    sim_modem_dfu_status_inject(9, sim_modem_dfu_code(4));
    EXPECT_EQ(dfu_target_offset_get(&off), -EFAULT);
    finish();
  });
}

TEST(DfuTargetModemDelta, InitErrorsAndEveryInitReachesTheTarget) {
  run([] {
    start();
    EXPECT_EQ(dfu_target_init(DFU_TARGET_IMAGE_TYPE_MODEM_DELTA, 0, 0x1A0001, on_event), -EFBIG);
    sim_modem_dfu_status_inject(2, sim_modem_dfu_code(1));
    EXPECT_EQ(dfu_target_init(DFU_TARGET_IMAGE_TYPE_MODEM_DELTA, 0, 10, on_event), -EFAULT) << "area size";
    sim_modem_dfu_status_inject(9, sim_modem_dfu_code(4));
    EXPECT_EQ(dfu_target_init(DFU_TARGET_IMAGE_TYPE_MODEM_DELTA, 0, 10, on_event), -EFAULT) << "offset";
    // The same call passes once no answer is queued, so the failed inits before it left nothing
    // that blocks a new try.
    ASSERT_EQ(dfu_target_init(DFU_TARGET_IMAGE_TYPE_MODEM_DELTA, 0, 10, on_event), 0);
    // Current already with the same number: still the target's init, which
    // asks the modem again (here its UUID request fails).
    sim_modem_dfu_status_inject(1, sim_modem_dfu_code(1));
    EXPECT_EQ(dfu_target_init(DFU_TARGET_IMAGE_TYPE_MODEM_DELTA, 0, 10, on_event), -EFAULT);
    // An erase without a callback gives no events and no crash.
    sim_modem_dfu_status_inject(9, sim_modem_dfu_code(17));
    EXPECT_EQ(dfu_target_init(DFU_TARGET_IMAGE_TYPE_MODEM_DELTA, 0, 10, nullptr), 0);
    // An erase the modem refuses, and a poll error during the erase.
    sim_modem_dfu_status_inject(9, sim_modem_dfu_code(17));
    sim_modem_dfu_status_inject(8, sim_modem_dfu_code(4));
    EXPECT_EQ(dfu_target_init(DFU_TARGET_IMAGE_TYPE_MODEM_DELTA, 0, 10, on_event), -EFAULT);
    // Request 9 also serves as the poll during an erase. The first answer (17) asks for the erase,
    // the second (5) keeps the wait going and the third (33) ends it.
    sim_modem_dfu_status_inject(9, sim_modem_dfu_code(17));
    sim_modem_dfu_status_inject(9, sim_modem_dfu_code(5));
    sim_modem_dfu_status_inject(9, sim_modem_dfu_code(33));
    // Here init returns the modem's code itself, a positive 33, so a caller has to test for
    // non-zero and not just for negative values.
    EXPECT_EQ(dfu_target_init(DFU_TARGET_IMAGE_TYPE_MODEM_DELTA, 0, 10, on_event), 33);
    finish();
  });
}

}  // namespace
