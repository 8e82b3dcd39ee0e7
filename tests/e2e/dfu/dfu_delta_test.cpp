/*
 * Host-fed modem delta updates at the AT channel of a whole module: bad
 * parameters answered with ERROR; an image that is not a delta refused by
 * the modem, leaving its area empty; a good image stored through the
 * modem's update area, applied at the next modem start and erased before
 * the next transfer.
 */
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "dfu_at.h"

using namespace dfu_at;

namespace {

constexpr const char *kNewUuid = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";

std::vector<uint8_t> delta_image(size_t size, uint32_t magic) {
  std::vector<uint8_t> img(size);
  for (size_t i = 0; i < size; i++) {
    img[i] = static_cast<uint8_t>(i * 13 + 5);
  }
  const uint32_t len = static_cast<uint32_t>(size);
  std::memcpy(img.data(), &len, 4);
  std::memcpy(img.data() + 4, &magic, 4);
  std::memcpy(img.data() + 8, kNewUuid, 36);
  return img;
}

TEST(DfuModem, BadParametersAnswerErrorAndTestFormsListTheTypes) {
  ModuleHarness m;
  start_direct(m);
  struct Case {
    const char *line;
    const char *answer;  // a text of the answer; ERROR cases end there
  };
  const Case cases[] = {
      {"AT#XDFUINIT=?", "\r\n#XDFUINIT: (0,1,2,3),<size>\r\n\r\nOK\r\n"},
      {"AT#XDFUWRITE=?", "\r\n#XDFUWRITE: (0,1,2,3),<addr>,<len>\r\n\r\nOK\r\n"},
      {"AT#XDFUAPPLY=?", "\r\n#XDFUAPPLY: (0,1,2,3)\r\n\r\nOK\r\n"},
      {"AT#XDFUINIT=4,100", "ERROR"},
      {"AT#XDFUINIT", "ERROR"},
      {"AT#XDFUINIT?", "ERROR"},
      {"AT#XDFUINIT=0", "ERROR"},               // no size
      {"AT#XDFUINIT=0,446465", "ERROR"},        // one byte more than the secondary slot
      {"AT#XDFUWRITE=0,0,0", "ERROR"},          // length 0
      {"AT#XDFUWRITE=0,0", "ERROR"},            // no length
      {"AT#XDFUWRITE=0,0,10,1", "ERROR"},       // one parameter too many
      {"AT#XDFUWRITE=5,0,10", "ERROR"},
      {"AT#XDFUAPPLY=7", "ERROR"},
      {"AT#XDFUAPPLYX=0", "ERROR"},
      // No transfer to write to: refused before data mode, so the next
      // line is a command again.
      {"AT#XDFUWRITE=0,0,10", "ERROR"},
      {"AT#XDFUWRITE=1,0,10", "ERROR"},
      {"AT#XDFUWRITE=3,0,10", "ERROR"},
  };
  for (const Case &c : cases) {
    std::string rsp = at(m, c.line);
    EXPECT_NE(rsp.find(c.answer), std::string::npos) << c.line << ": " << rsp;
  }
  // The host is still in command mode after all of them.
  EXPECT_TRUE(ok(at(m, "AT"))) << m.received();
  m.stop();
}

TEST(DfuModem, DeltaImageAppliedAtTheNextStartAndARefusedOneLeavesNothing) {
  ModuleHarness m;
  start_direct(m);
  const std::string area = m.flash_path() + ".dfu";

  // Not a delta image: the modem refuses the first chunk, the apply finds
  // nothing complete, and the chunk line carries -1 without ending data mode.
  std::vector<uint8_t> bad = delta_image(1500, 0x12345678);
  ASSERT_TRUE(ok(at(m, "AT#XDFUINIT=1,1500"))) << m.received();
  std::string rsp = write_chunk(m, 1, 0, bad.data(), 1000);
  EXPECT_NE(rsp.find("#XDATAMODE: 0"), std::string::npos) << rsp;
  EXPECT_NE(rsp.find(step(1, 1, -1)), std::string::npos) << rsp;
  rsp = at(m, "AT#XDFUAPPLY=1");
  EXPECT_TRUE(ok(rsp)) << rsp;
  ASSERT_TRUE(wait_for(m, step(1, 2, -1))) << m.received();
  EXPECT_EQ(first_line(area), "corvane-modem-dfu 1 - 0 0 0");

  // A good image in three chunks, the last one short of 1024.
  std::vector<uint8_t> img = delta_image(3000, 0x7544656D);
  ASSERT_TRUE(ok(at(m, "AT#XDFUINIT=1,3000"))) << m.received();
  ASSERT_TRUE(feed(m, 1, 0, img, 1024));
  rsp = at(m, "AT#XDFUAPPLY=1");
  EXPECT_TRUE(ok(rsp)) << rsp;
  ASSERT_TRUE(wait_for(m, step(1, 2, 0))) << m.received();
  EXPECT_EQ(first_line(area), "corvane-modem-dfu 1 - 0 1 3000");

  ASSERT_TRUE(reset_into(m, "Ready")) << m.received() << m.console();
  EXPECT_EQ(first_line(area), std::string("corvane-modem-dfu 1 ") + kNewUuid + " 1 0 3000");

  // The applied image is banked now: the next transfer erases the area first.
  EXPECT_TRUE(ok(at(m, "AT#XDFUINIT=1,3000", 60000))) << m.received();
  m.stop();
  const std::string &log = m.console();
  EXPECT_NE(log.find("Modem update OK, running new firmware"), std::string::npos) << log;
  const size_t pending = log.find("Delta DFU erase pending"), done = log.find("Delta DFU erase done");
  EXPECT_NE(pending, std::string::npos) << log;
  EXPECT_NE(done, std::string::npos) << log;
  EXPECT_LT(pending, done) << log;
  EXPECT_EQ(first_line(area), std::string("corvane-modem-dfu 1 ") + kNewUuid + " 0 0 0");
}

}  // namespace
