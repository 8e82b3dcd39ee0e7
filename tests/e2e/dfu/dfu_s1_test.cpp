/*
 * A host-fed second-stage bootloader update at the AT channel of a whole
 * module started from reset through the boot chain: the new s1 build fed
 * over the channel is copied into s1 at the next reset, keelboot boots it,
 * and "AT#XBOOTINFO" reports its version and slot.
 */
#include <string>
#include <vector>

#include "dfu_chain.h"

using namespace dfu_chain;

namespace {

TEST(DfuApp, SecondStageBootloaderImageGoesIntoS1) {
  const std::vector<uint8_t> s1 = staged_image(S1_V2_FLASH);
  ASSERT_GT(s1.size(), 0x200u);
  ModuleHarness m;
  start(m, true);
  std::string rsp = at(m, "AT#XBOOTINFO=0");
  EXPECT_NE(rsp.find("#XBOOTINFO: 1\r\n"), std::string::npos) << rsp;
  ASSERT_TRUE(transfer(m, 3, s1, 4096));
  ASSERT_TRUE(reset_ready(m)) << m.received();
  rsp = at(m, "AT#XBOOTINFO=0");
  EXPECT_NE(rsp.find("#XBOOTINFO: 2\r\n"), std::string::npos) << rsp;
  rsp = at(m, "AT#XBOOTINFO=1");
  EXPECT_NE(rsp.find("#XBOOTINFO: 1\r\n"), std::string::npos) << rsp;
  m.stop();
  EXPECT_NE(m.uart1().find("Attempting to boot slot 1."), std::string::npos) << m.uart1();
}

}  // namespace
