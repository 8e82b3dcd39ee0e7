// The delta-update client (RPC client 6) against the modem core's update
// service: the value requests, write phases, statuses as the modem gives
// them, and refusals before the modem runs.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "modem_test.h"
#include "sim_modem/dfu.h"
#include "vlk_modem_delta_dfu.h"

namespace {

using namespace modem_test;

// The service is installed and cleared before the library starts, so the first request already
// finds a peer with no stored image. The ASSERT returns from this helper alone; the calling body
// runs on after a failed init.
void start_with_service() {
  sim_modem_dfu_install();
  sim_modem_dfu_clear();
  ASSERT_EQ(vlk_modem_init(&kParams), 0);
}

// Pointers and lengths here are valid, so -EPERM can come only from the modem not running and not
// from an argument check.
TEST(DeltaDfuClient, RefusesBeforeTheModemRuns) {
  run([] {
    struct vlk_modem_delta_dfu_uuid uuid;
    size_t v;
    uint8_t b[4] = {};
    EXPECT_EQ(vlk_modem_delta_dfu_uuid(&uuid), -EPERM);
    EXPECT_EQ(vlk_modem_delta_dfu_area(&v), -EPERM);
    EXPECT_EQ(vlk_modem_delta_dfu_offset(&v), -EPERM);
    EXPECT_EQ(vlk_modem_delta_dfu_write_init(), -EPERM);
    EXPECT_EQ(vlk_modem_delta_dfu_write(b, sizeof(b)), -EPERM);
    EXPECT_EQ(vlk_modem_delta_dfu_write_done(), -EPERM);
    EXPECT_EQ(vlk_modem_delta_dfu_update(), -EPERM);
    EXPECT_EQ(vlk_modem_delta_dfu_erase(), -EPERM);
  });
}

// Null pointers give -EFAULT and a zero length gives -EINVAL, both with the modem running, so
// these results are distinct from the -EPERM of a stopped library.
TEST(DeltaDfuClient, ValueRequestsAndArgumentChecks) {
  run([] {
    start_with_service();
    struct vlk_modem_delta_dfu_uuid uuid;
    std::memset(&uuid, 0, sizeof(uuid));
    ASSERT_EQ(vlk_modem_delta_dfu_uuid(&uuid), 0);
    // The string is built with the field's full size, so the comparison covers the whole array and
    // does not depend on a terminator.
    EXPECT_EQ(std::string(uuid.data, sizeof(uuid.data)), sim_modem_dfu_state_get().uuid);
    // The offset starts at 1 so that the expected 0 proves the call wrote the value.
    size_t area = 0, offset = 1;
    ASSERT_EQ(vlk_modem_delta_dfu_area(&area), 0);
    EXPECT_EQ(area, 0x1A0000u);
    ASSERT_EQ(vlk_modem_delta_dfu_offset(&offset), 0);
    EXPECT_EQ(offset, 0u);
    EXPECT_EQ(vlk_modem_delta_dfu_uuid(nullptr), -EFAULT);
    EXPECT_EQ(vlk_modem_delta_dfu_area(nullptr), -EFAULT);
    EXPECT_EQ(vlk_modem_delta_dfu_offset(nullptr), -EFAULT);
    uint8_t b[4] = {};
    EXPECT_EQ(vlk_modem_delta_dfu_write(nullptr, 4), -EFAULT);
    EXPECT_EQ(vlk_modem_delta_dfu_write(b, 0), -EINVAL);
  });
}

TEST(DeltaDfuClient, WritePhasesAndOffsets) {
  run([] {
    start_with_service();
    auto img = sim_modem_dfu_make_image(3000, "11111111-2222-3333-4444-555555555555", 9);
    int64_t t0 = k_uptime_get();
    ASSERT_EQ(vlk_modem_delta_dfu_write_init(), 0);
    EXPECT_GE(k_uptime_get() - t0, 200) << "the write-phase pause";
    EXPECT_TRUE(sim_modem_dfu_state_get().write_phase);
    EXPECT_EQ(vlk_modem_delta_dfu_write_init(), -EALREADY);
    // Two uneven writes, 1001 + 999 bytes, must add up to a stored offset of 2000; the second
    // starts at an odd source address offset.
    ASSERT_EQ(vlk_modem_delta_dfu_write(img.data(), 1001), 0);
    ASSERT_EQ(vlk_modem_delta_dfu_write(img.data() + 1001, 999), 0);
    size_t offset = 0;
    ASSERT_EQ(vlk_modem_delta_dfu_offset(&offset), 0);
    EXPECT_EQ(offset, 2000u);
    EXPECT_EQ(vlk_modem_delta_dfu_update(), 19) << "incomplete image: the modem's code";
    ASSERT_EQ(vlk_modem_delta_dfu_write_done(), 0);
    EXPECT_FALSE(sim_modem_dfu_state_get().write_phase);
    // A new phase continues at the stored offset.
    ASSERT_EQ(vlk_modem_delta_dfu_write_init(), 0);
    // Nothing is sent again after the phase is reopened: 2000 stored bytes plus these 1000 give
    // the 3000 of the image, which is then compared as a whole.
    ASSERT_EQ(vlk_modem_delta_dfu_write(img.data() + 2000, 1000), 0);
    ASSERT_EQ(vlk_modem_delta_dfu_write_done(), 0);
    EXPECT_EQ(sim_modem_dfu_state_get().data, img);
    ASSERT_EQ(vlk_modem_delta_dfu_update(), 0);
    EXPECT_TRUE(sim_modem_dfu_state_get().scheduled);
  });
}

TEST(DeltaDfuClient, ModemStatusesComeBackNegated) {
  run([] {
    start_with_service();
    // An injected status is tied to a request number, here 8 for the erase, and is used up by one
    // request: further down, the second end of the write phase succeeds without clearing anything.
    sim_modem_dfu_status_inject(8, 3);
    EXPECT_EQ(vlk_modem_delta_dfu_erase(), -3);
    sim_modem_dfu_status_inject(8, sim_modem_dfu_code(17));
    EXPECT_EQ(vlk_modem_delta_dfu_erase(), 17);
    // A failed write-phase start leaves no phase open.
    sim_modem_dfu_status_inject(3, 5);
    EXPECT_EQ(vlk_modem_delta_dfu_write_init(), -5);
    sim_modem_dfu_status_inject(6, 7);
    ASSERT_EQ(vlk_modem_delta_dfu_write_init(), 0);
    EXPECT_EQ(vlk_modem_delta_dfu_write_done(), -7);
    EXPECT_EQ(vlk_modem_delta_dfu_write_init(), -EALREADY) << "a failed end keeps the phase open";
    ASSERT_EQ(vlk_modem_delta_dfu_write_done(), 0);
  });
}

TEST(DeltaDfuClient, WaitEndsWithShutdownWhenTheModemFaults) {
  run([] {
    start_with_service();
    sim_modem_service_register(RPC_CLIENT_DFU, [](sim_modem_request &) {});  // never answers
    waiter w;
    int result = 0;
    w.start(5, [&] {
      size_t off;
      result = vlk_modem_delta_dfu_offset(&off);
    });
    // The pause lets the waiter send its request and block before the fault, so the fault has to
    // wake a thread that is already waiting.
    k_msleep(50);
    sim_modem_fault(0x123, 0x456);
    // The join must come before result is read, because the waiter writes it through a reference
    // to this stack frame.
    ASSERT_EQ(w.join(), 0);
    EXPECT_EQ(result, -ESHUTDOWN);
    EXPECT_EQ(g_rec.faults, 1);
  });
}

}  // namespace
