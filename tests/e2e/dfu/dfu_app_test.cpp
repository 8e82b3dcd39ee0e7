/*
 * A host-fed application update at the AT channel of a whole module
 * started from reset through the boot chain: the signed image fed in chunks
 * lands in the secondary slot, the second stage installs it at the next
 * reset and the new image boots (and stays, confirmed); a damaged image is
 * fed and applied like any other but never installed, so the running one
 * stays; writes and applies with no transfer open are refused.
 */
#include <string>
#include <vector>

#include "dfu_chain.h"

using namespace dfu_chain;

namespace {

TEST(DfuApp, ImageFedOverTheChannelBootsAfterResetAndADamagedOneNever) {
  const std::vector<uint8_t> good = staged_image(APP_V2_FLASH);
  ASSERT_GT(good.size(), 0x8000u);
  std::vector<uint8_t> damaged = good;
  damaged[0x200 + 0x1000] ^= 0x01;  // one bit of the code: the hash no longer matches

  ModuleHarness m;
  start(m);
  ASSERT_EQ(primary_major(m), 1);
  const uint8_t junk[16] = {0x3D, 0xB8, 0xF3, 0x96};
  auto refused_out_of_order = [&] {
    EXPECT_NE(write_chunk(m, 0, 0, junk, sizeof(junk)).find(step(0, 1, -1)), std::string::npos) << m.received();
    std::string rsp = at(m, "AT#XDFUAPPLY=0");
    EXPECT_TRUE(ok(rsp)) << rsp;
    EXPECT_TRUE(wait_for(m, step(0, 2, -1))) << m.received();
  };
  // Nothing initialised yet: the write is refused before data mode.
  EXPECT_TRUE(error(at(m, "AT#XDFUWRITE=0,0,16"))) << m.received();
  std::string rsp = at(m, "AT#XDFUAPPLY=0");
  EXPECT_TRUE(ok(rsp)) << rsp;
  EXPECT_TRUE(wait_for(m, step(0, 2, -1))) << m.received();

  // A second init without an apply closes the open transfer and starts over.
  ASSERT_TRUE(ok(at(m, "AT#XDFUINIT=0,1000"))) << m.received();
  ASSERT_TRUE(transfer(m, 0, damaged, 4096));
  EXPECT_EQ(m.read_flash(kSecondary, 16), std::vector<uint8_t>(damaged.begin(), damaged.begin() + 16));
  ASSERT_TRUE(reset_ready(m)) << m.received();
  EXPECT_EQ(primary_major(m), 1) << "the damaged image was installed";

  ASSERT_TRUE(transfer(m, 0, good, 3000));
  refused_out_of_order();  // the transfer was applied: the staged image stays whole
  ASSERT_TRUE(reset_ready(m)) << m.received();
  EXPECT_EQ(primary_major(m), 2);
  // Confirmed by the new image at its start: a further reset keeps it.
  ASSERT_TRUE(reset_ready(m)) << m.received();
  EXPECT_EQ(primary_major(m), 2);
  m.stop();
}

}  // namespace
